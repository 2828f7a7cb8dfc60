#!/usr/bin/env python3
"""Benchmark: each program against the I/O floor of the same conversion.

For every generated input and for `ombrette -ordered`, `ombrette` (diffusion),
`ombrette-mp` (diffusion) and the library's `omb_convert_png` in one process
(library-convert, with and without diffusion): the median wall time of several interleaved
runs (four times as many for an image under half a megapixel), the peak
resident memory, the floor (open and decode with the reader's
transforms + create and encode the very output at level 9; one repetition
right after each run, so that both see the machine alike, and the best of
them), plus the start of a process (the best wall time of process-start,
which loads libpng and zlib and ends, run after each timed run), the ratio
of time to floor, and the time per megapixel. Then a per-stage breakdown.

The real images (scripts/real_images.sh fetches them from Debian packages
into BUILD_DIR/bench-data/real) come after the generated ones, with their
folder of small icons as a second batch. --baseline puts the programs of
another build (an earlier commit, say) into the same interleaved runs, as
rows marked "base", so that before and after are measured alike; --real
leaves out the generated inputs and the Python part, --generated the real
images.

    bench/run.py BUILD_DIR [--runs N] [--quick] [--real | --generated] [--baseline OTHER_BUILD_DIR]
"""
import argparse
import os
import platform
import statistics
import struct
import subprocess
import sys
import time


# Images under this many megapixels are run SMALL_RUNS times as often.
SMALL_MP = 0.5
SMALL_RUNS = 4


def run(cmd, env=None, outputs=()):
    """Wall time in seconds and peak RSS in KiB of one process. The outputs
    are removed first: every run writes new files, as the floor does (a
    file truncated in place costs the file system more)."""
    for out in outputs:
        if os.path.exists(out):
            os.remove(out)
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{err}")
    return wall, usage.ru_maxrss


def process_start(build):
    """The wall time of a process that loads libpng and zlib and ends: the
    floor's share of starting a program, timed as the programs are."""
    return run([f"{build}/process-start"])[0]


def floor_of(build, inp, out, reps=3):
    res = subprocess.run([f"{build}/io-floor", inp, out, str(reps)], capture_output=True, text=True, check=True)
    return float(res.stdout.split()[2])


def png_size(path):
    """Width and height from the IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def icon_names(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if n.endswith(".png") and "-fs8" not in n and "-or8" not in n and "-pil" not in n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="smaller set, for a smoke run")
    ap.add_argument("--real", action="store_true", help="the real images only")
    ap.add_argument("--generated", action="store_true", help="the generated images only")
    ap.add_argument("--baseline", help="another build whose programs run beside these")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    base = os.path.abspath(args.baseline) if args.baseline else None
    data = os.path.join(build, "bench-data")
    os.makedirs(data, exist_ok=True)
    gen = f"{build}/make-images"

    inputs = [("photo-1MP", ["photo", "1000", "1000"]),
              ("photo-4MP", ["photo", "2000", "2000"]),
              ("photo-16MP", ["photo", "4000", "4000"]),
              ("rgba-graphic-4MP", ["graphic", "2000", "2000"]),
              ("flat-graphic-3MP", ["flat", "2000", "1500"]),
              ("spread-16MP", ["spread", "4000", "4000"])]
    if args.quick:
        inputs = [("photo-1MP", ["photo", "1000", "1000"]), ("rgba-graphic-1MP", ["graphic", "1000", "1000"])]
    for name, recipe in [] if args.real else inputs:
        path = os.path.join(data, name + ".png")
        if not os.path.exists(path):
            subprocess.run([gen, *recipe, path], check=True)
    icons = os.path.join(data, "icons")
    if not args.real and not os.path.isdir(icons):
        os.makedirs(icons)
        subprocess.run([gen, "icons", "200", icons], check=True)
    # (label, path, width, height): the generated inputs, then the real ones.
    images = [] if args.real else [(name, os.path.join(data, name + ".png"), int(r[1]), int(r[2]))
                                   for name, r in inputs]
    batches = [] if args.real else [("200 icons", icon_names(icons))]
    real = os.path.join(data, "real")
    if not args.quick and not args.generated:
        subprocess.run(["bash", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                             "real_images.sh"), real], check=True)
        for n in sorted(os.listdir(real)):
            if n.endswith(".png") and "-fs8" not in n and "-or8" not in n:
                images.append((n[:-4], os.path.join(real, n), *png_size(os.path.join(real, n))))
        real_icons = icon_names(os.path.join(real, "icons"))
        batches.append((f"{len(real_icons)} real icons", real_icons))

    passive = dict(os.environ, OMP_WAIT_POLICY="passive")
    modes = [("ombrette -ordered", "ombrette", ["-ordered"], "-or8.png", None),
             ("ombrette", "ombrette", [], "-fs8.png", None),
             ("ombrette-mp", "ombrette-mp", [], "-fs8.png", None),
             ("ombrette-mp passive", "ombrette-mp", [], "-fs8.png", passive),
             ("omb_convert_png -ord", "library-convert", ["-ordered"], "-or8.png", None),
             ("omb_convert_png", "library-convert", [], "-fs8.png", None)]
    if args.real:
        modes = modes[:3]  # the programs
    # Each mode as (label, program path, options, suffix, environment).
    modes = [(label, f"{build}/{prog}", opts, suffix, env) for label, prog, opts, suffix, env in modes]
    if base:
        modes += [(label + " base", f"{base}/{prog}", opts, suffix, env)
                  for label, prog, opts, suffix, env in modes[:3]
                  for prog in [os.path.basename(prog)]]
    width = max(20, max(len(m[0]) for m in modes))
    print(f"machine: {os.cpu_count()} processors, {platform.processor() or platform.machine()}, "
          f"{platform.system()} {platform.release()}")
    if os.path.exists(os.path.join(real, "SOURCES")) and not args.quick and not args.generated:
        with open(os.path.join(real, "SOURCES")) as f:
            print("real images from: " + ", ".join(line.strip() for line in f if line.strip()))
    print(f"{'input':28} {'program':{width}} {'median s':>9} {'peak MiB':>9} {'floor s':>8} {'ratio':>6} {'ms/MP':>7} {'B/px':>6}")
    for name, path, w, h in images:
        mp = w * h / 1e6
        times = {m[0]: [] for m in modes}
        floors = {m[0]: [] for m in modes}
        rss = {m[0]: 0 for m in modes}
        starts = []
        # A small image's run takes some milliseconds, whose median over a
        # few runs moves by a tenth of its ratio: it runs four times as often.
        runs = args.runs * (SMALL_RUNS if mp < SMALL_MP else 1)
        for _ in range(runs):  # interleaved, each run followed by a repetition of its floor
            for label, prog, opts, suffix, env in modes:
                out = path[:-4] + suffix
                t, r = run([prog, "-force", *opts, "256", path], env, [out])
                times[label].append(t)
                rss[label] = max(rss[label], r)
                floors[label].append(floor_of(build, path, out, 1))
                starts.append(process_start(build))
        for label, prog, opts, suffix, _env in modes:
            fl = min(floors[label]) + min(starts)
            med = statistics.median(times[label])
            print(f"{name:28} {label:{width}} {med:9.3f} {rss[label] / 1024:9.1f} {fl:8.3f} {med / fl:6.2f} "
                  f"{1000 * med / mp:7.1f} {rss[label] * 1024 / (w * h):6.2f}")

    for batch, names in batches:
        batch_rows(build, batch, names, modes, args.runs, width)

    if not args.real:
        python_rows(build, data, inputs, icons, args)

    print("\nper stage (ombrette; -ordered, then diffusion):")
    jobs = [(name, [path]) for name, path, _w, _h in images]
    jobs += [(batch + " (warm)", ["-rounds", "3", *names]) for batch, names in batches]
    for name, args_ in jobs:
        for opt in (["-ordered"], []):
            for label, tree in [("", build)] + ([("base ", base)] if base else []):
                res = subprocess.run([f"{tree}/stage-times", *opt, *args_], capture_output=True, text=True,
                                     check=True)
                print(f"  {name:28} {label}{'-ordered ' if opt else 'diffusion'} {res.stdout.strip()}")


def batch_rows(build, batch, names, modes, runs, width):
    """One process per mode over a folder of icons, against the floor of the
    same I/O."""
    once_through = []
    for label, prog, opts, suffix, env in modes:
        outs = [n[:-4] + suffix for n in names]
        ts, fls, onces, starts = [], [], [], []
        for _ in range(runs):
            ts.append(run([prog, "-force", *opts, "256", *names], env, outs)[0])
            starts.append(process_start(build))
            # Each icon's floor is the best of three in one process, warm as
            # the batch is after its first file; beside it, the I/O alone of
            # one pass over the batch in one process, each icon once.
            res = subprocess.run([f"{build}/io-floor", "--batch", suffix, *names],
                                 capture_output=True, text=True, check=True)
            best, once = (float(v) for v in res.stdout.split())
            fls.append(best)
            onces.append(once)
        fl = min(fls) + min(starts)
        med = statistics.median(ts)
        once_through.append((label, statistics.median(onces) + min(starts), fl))
        print(f"{batch:28} {label:{width}} {med:9.3f} {'':>9} {fl:8.3f} {med / fl:6.2f}")
    for label, once, fl in once_through:
        print(f"{batch + ' I/O once':28} {label:{width}} {once:9.3f} {'':>9} {fl:8.3f} {once / fl:6.2f}"
              "   (process start + decode + encode only, each icon once in one process)")


def python_rows(build, data, inputs, icons, args):
    # The Python module, with the python3 it was built for.
    python = None
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("Python3_EXECUTABLE:") or line.startswith("_Python3_EXECUTABLE:"):
                python = line.split("=", 1)[1].strip()
    if python and os.path.isdir(os.path.join(build, "python", "ombrette")):
        print()
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
        photo = os.path.join(data, inputs[-1 if args.quick else 2][0] + ".png")
        subprocess.run([python, os.path.join(os.path.dirname(__file__), "python_bench.py"), f"{build}/ombrette",
                        icons, photo, str(args.runs)], env=env, check=True)


if __name__ == "__main__":
    main()
