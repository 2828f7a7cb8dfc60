#!/usr/bin/env python3
"""The Python module in the benchmark; run by run.py with the build's python3.

    python_bench.py PROGRAM ICON_DIR PHOTO RUNS

Prints the median wall time of: the icons through convert_files (default
workers, a process of its own) against the program's one-process batch and
against Pillow's fast octree (quantize(256, method=FASTOCTREE) and save, one
process); then the photo through quantize against Pillow's fast octree, in
this process, the image already decoded. The icons' -ordered outputs of the
module and the program are compared byte for byte.
"""
import os
import statistics
import subprocess
import sys
import time

from run import icon_names  # bench/run.py, beside this script

PROGRAM, ICONS, PHOTO, RUNS = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
names = icon_names(ICONS)

MODULE = """
import sys, time, ombrette
t0 = time.perf_counter()
r = ombrette.convert_files(sys.argv[2:], dither=sys.argv[1] == "fs")
print(time.perf_counter() - t0)
sys.exit(any(not isinstance(x, str) for x in r))
"""
PILLOW = """
import sys
from PIL import Image
for n in sys.argv[1:]:
    Image.open(n).quantize(256, method=Image.Quantize.FASTOCTREE).save(n[:-4] + "-pil.png")
"""


def wall(cmd, suffix):
    """Whole-process wall time, and what the process printed (the module's
    own time of convert_files). Earlier outputs are removed first, as
    run.py does for the program: every run writes new files."""
    for n in names:
        out = n[:-4] + suffix
        if os.path.exists(out):
            os.remove(out)
    t0 = time.perf_counter()
    r = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True)
    return time.perf_counter() - t0, r.stdout.strip()


rows, inner = {}, {}
for _ in range(RUNS):  # interleaved
    for label, cmd, suffix in (("program -ordered", [PROGRAM, "-force", "-ordered", "256", *names], "-or8.png"),
                               ("program", [PROGRAM, "-force", "256", *names], "-fs8.png"),
                               ("convert_files -ordered", [sys.executable, "-c", MODULE, "or", *names], "-or8.png"),
                               ("convert_files", [sys.executable, "-c", MODULE, "fs", *names], "-fs8.png"),
                               ("Pillow fast octree", [sys.executable, "-c", PILLOW, *names], "-pil.png")):
        t, out = wall(cmd, suffix)
        rows.setdefault(label, []).append(t)
        if out:
            inner.setdefault(label, []).append(float(out))
med = {k: statistics.median(v) for k, v in rows.items()}
med_in = {k: statistics.median(v) for k, v in inner.items()}
print(f"200 icons, {os.cpu_count()} processors (median s; convert_files also timed inside its process):")
for k, v in med.items():
    extra = f"   (convert_files itself {med_in[k]:.3f})" if k in med_in else ""
    print(f"  {k:24} {v:7.3f}{extra}")
print(f"  program / convert_files, whole process: {med['program -ordered'] / med['convert_files -ordered']:.2f} "
      f"(-ordered), {med['program'] / med['convert_files']:.2f} (diffusion)")
print(f"  program / convert_files itself: {med['program -ordered'] / med_in['convert_files -ordered']:.2f} "
      f"(-ordered), {med['program'] / med_in['convert_files']:.2f} (diffusion)")
print(f"  Pillow fast octree / convert_files, whole process: {med['Pillow fast octree'] / med['convert_files']:.2f}")

# The -ordered outputs of the module (written last) and of the program.
import ombrette  # noqa: E402
module_out = {n: open(n[:-4] + "-or8.png", "rb").read() for n in names}
subprocess.run([PROGRAM, "-force", "-ordered", "256", *names], check=True)
same = sum(module_out[n] == open(n[:-4] + "-or8.png", "rb").read() for n in names)
print(f"  -ordered outputs equal to the program's: {same} of {len(names)}")

from PIL import Image  # noqa: E402
photo = Image.open(PHOTO)
photo.load()
times = {"quantize": [], "quantize -ordered": [], "Pillow fast octree": []}
for _ in range(RUNS):
    for label, f in (("quantize", lambda: ombrette.quantize(photo)),
                     ("quantize -ordered", lambda: ombrette.quantize(photo, dither=False)),
                     ("Pillow fast octree", lambda: photo.quantize(256, method=Image.Quantize.FASTOCTREE))):
        t0 = time.perf_counter()
        f()
        times[label].append(time.perf_counter() - t0)
pm = {k: statistics.median(v) for k, v in times.items()}
print(f"{os.path.basename(PHOTO)}, in one process, decoded (median s):")
for k, v in pm.items():
    print(f"  {k:24} {v:7.3f}")
print(f"  Pillow fast octree / quantize: {pm['Pillow fast octree'] / pm['quantize']:.2f} (diffusion), "
      f"{pm['Pillow fast octree'] / pm['quantize -ordered']:.2f} (-ordered)")
