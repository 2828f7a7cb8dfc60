#!/usr/bin/env python3
"""Peak memory of hostile inputs against the stated bound.

    bench/memory.py BUILD_DIR [--small]

Each case runs as its own process (the program, the library through
library-convert on every thread, and the Python module when it is built),
and its peak resident memory is set beside the bound the README states:
4 bytes a pixel (5 when the indexed image is kept whole: an interlaced image,
no diffusion on a team, or the best mode) + 64 MiB + 1.5 MiB a thread. The
inputs: an 8 x 8 image with 300 zTXt chunks of 7.5 KB, each inflating to
7.7 MB (made here, 2.3 MB); a 16384 x 16384 interlaced image and a
1,000,000 x 268 one (made by make-images into BUILD_DIR/bench-data/memory/
once, about 500 MB each; --small leaves them out). A case over its bound
makes the exit status 1.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

MIB = 1 << 20


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def many_ztxt(path):
    raw = b"".join(b"\0" + bytes([200, 120, 40, 255] * 8) for _ in range(8))
    comment = chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"x" * 7700000, 9))
    author = chunk(b"zTXt", b"author\0\0" + zlib.compress(b"the author", 9))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 6, 0, 0, 0)))
        f.write(comment * 300 + author + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def run(argv, env=None):
    # Through /usr/bin/time, a small process: a child's peak counts what its
    # parent held when it was made, and this script holds more than that.
    with tempfile.NamedTemporaryFile("r") as report:
        proc = subprocess.run(["/usr/bin/time", "-f", "%M %e", "-o", report.name] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        peak_kb, wall = report.read().split()[-2:]
    return proc.returncode, int(peak_kb) * 1024, float(wall), proc.stderr.decode(errors="replace")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    small = "--small" in sys.argv[2:]
    data = os.path.join(build, "bench-data", "memory")
    os.makedirs(data, exist_ok=True)
    threads = os.cpu_count() or 1

    inputs = []
    z = os.path.join(data, "ztxt-300.png")
    if not os.path.exists(z):
        many_ztxt(z)
    inputs.append((z, 8, 8, False))
    if not small:
        for name, kind, w, h in (("interlaced-16384.png", "large-interlaced", 16384, 16384),
                                 ("wide-1000000x268.png", "large", 1000000, 268)):
            path = os.path.join(data, name)
            if not os.path.exists(path):
                print(f"making {name}...", flush=True)
                subprocess.run([os.path.join(build, "make-images"), kind, str(w), str(h), path + ".tmp"], check=True)
                os.replace(path + ".tmp", path)
            inputs.append((path, w, h, kind == "large-interlaced"))

    out_dir = os.path.join(data, "out")
    os.makedirs(out_dir, exist_ok=True)
    python_dir = os.path.join(build, "python")
    has_module = os.path.isdir(os.path.join(python_dir, "ombrette"))
    over = 0
    print(f"{'input':26} {'entry':34} {'peak MiB':>9} {'bound MiB':>9} {'time s':>7}  status")
    for path, w, h, interlaced in inputs:
        local = os.path.join(out_dir, os.path.basename(path))
        if not os.path.exists(local):
            os.symlink(path, local)
        entries = [
            ("ombrette", [os.path.join(build, "ombrette"), "-force", "256", local], None, 1),
            ("ombrette-mp", [os.path.join(build, "ombrette-mp"), "-force", "256", local], None, threads),
            ("ombrette-mp -best", [os.path.join(build, "ombrette-mp"), "-best", "-force", "256", local], None,
             threads),
            (f"library, {threads} threads",
             [os.path.join(build, "library-convert"), "-force", "-fs", "-threads", "0", "256", local], None, threads),
            (f"library, -ordered, {threads} threads",
             [os.path.join(build, "library-convert"), "-force", "-ordered", "-threads", "0", "256", local], None,
             threads),
        ]
        if has_module:
            env = dict(os.environ, PYTHONPATH=python_dir)
            code = ("import ombrette, sys; "
                    "ombrette.convert_file(sys.argv[1], sys.argv[1] + '.py.png', force=True, threads=0)")
            entries.append((f"Python module, {threads} threads", [sys.executable, "-c", code, local], env, threads))
        for label, argv, env, team in entries:
            status, peak, wall, err = run(argv, env)
            # library-convert holds the file's bytes and the output's.
            held = 0
            ordered = "-ordered" in argv
            if label.startswith("library"):
                held = os.path.getsize(path) + os.path.getsize(local[:-4] + ("-or8.png" if ordered else "-fs8.png"))
            # The indexed image is kept whole when interlaced, without
            # diffusion on a team, and in the best mode.
            whole = interlaced or (ordered and team > 1) or "-best" in argv
            bound = w * h * (5 if whole else 4) + 64 * MIB + team * 3 * MIB // 2 + held
            mark = "" if peak <= bound else "  OVER"
            over += peak > bound
            print(f"{os.path.basename(path):26} {label:34} {peak / MIB:9.1f} {bound / MIB:9.1f} {wall:7.2f}  "
                  f"{status}{mark}", flush=True)
            if status != 0:
                print("   " + err.strip().replace("\n", "\n   "))
    sys.exit(1 if over else 0)


if __name__ == "__main__":
    main()
