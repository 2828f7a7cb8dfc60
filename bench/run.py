#!/usr/bin/env python3
"""Benchmark: each program against the I/O floor of the same conversion.

For every generated input and for `ombrette -ordered`, `ombrette` (diffusion),
`ombrette-mp` (diffusion) and the library's `omb_convert_png` in one process
(library-convert, with and without diffusion): the median wall time of several interleaved
runs, the peak resident memory, the floor (open and decode with the reader's
transforms + create and encode the very output at level 9; one repetition
right after each run, so that both see the machine alike, and the best of
them), the ratio of time to floor, and the time per megapixel. Then a
per-stage breakdown.

    bench/run.py BUILD_DIR [--runs N] [--quick]
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys
import time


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


def floor_of(build, inp, out, reps=3):
    res = subprocess.run([f"{build}/io-floor", inp, out, str(reps)], capture_output=True, text=True, check=True)
    return float(res.stdout.split()[2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="smaller set, for a smoke run")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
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
    for name, recipe in inputs:
        path = os.path.join(data, name + ".png")
        if not os.path.exists(path):
            subprocess.run([gen, *recipe, path], check=True)
    icons = os.path.join(data, "icons")
    if not os.path.isdir(icons):
        os.makedirs(icons)
        subprocess.run([gen, "icons", "200", icons], check=True)

    passive = dict(os.environ, OMP_WAIT_POLICY="passive")
    modes = [("ombrette -ordered", "ombrette", ["-ordered"], "-or8.png", None),
             ("ombrette", "ombrette", [], "-fs8.png", None),
             ("ombrette-mp", "ombrette-mp", [], "-fs8.png", None),
             ("ombrette-mp passive", "ombrette-mp", [], "-fs8.png", passive),
             ("omb_convert_png -ord", "library-convert", ["-ordered"], "-or8.png", None),
             ("omb_convert_png", "library-convert", [], "-fs8.png", None)]
    print(f"machine: {os.cpu_count()} processors, {platform.processor() or platform.machine()}, "
          f"{platform.system()} {platform.release()}")
    print(f"{'input':18} {'program':20} {'median s':>9} {'peak MiB':>9} {'floor s':>8} {'ratio':>6} {'ms/MP':>7} {'B/px':>6}")
    for name, recipe in inputs:
        path = os.path.join(data, name + ".png")
        w, h = int(recipe[1]), int(recipe[2])
        mp = w * h / 1e6
        times = {m[0]: [] for m in modes}
        floors = {m[0]: [] for m in modes}
        rss = {m[0]: 0 for m in modes}
        for _ in range(args.runs):  # interleaved, each run followed by a repetition of its floor
            for label, prog, opts, suffix, env in modes:
                out = path[:-4] + suffix
                t, r = run([f"{build}/{prog}", "-force", *opts, "256", path], env, [out])
                times[label].append(t)
                rss[label] = max(rss[label], r)
                floors[label].append(floor_of(build, path, out, 1))
        for label, prog, opts, suffix, _env in modes:
            fl = min(floors[label])
            med = statistics.median(times[label])
            print(f"{name:18} {label:20} {med:9.3f} {rss[label] / 1024:9.1f} {fl:8.3f} {med / fl:6.2f} "
                  f"{1000 * med / mp:7.1f} {rss[label] * 1024 / (w * h):6.2f}")

    names = sorted(os.path.join(icons, n) for n in os.listdir(icons)
                   if n.endswith(".png") and "-fs8" not in n and "-or8" not in n and "-pil" not in n)
    once_through = []
    for label, prog, opts, suffix, env in modes:
        outs = [n[:-4] + suffix for n in names]
        ts, fls, onces = [], [], []
        for _ in range(args.runs):
            ts.append(run([f"{build}/{prog}", "-force", *opts, "256", *names], env, outs)[0])
            # Each icon's floor is the best of three in one process, warm as
            # the batch is after its first file; beside it, the I/O alone of
            # one pass over the batch in one process, each icon once.
            res = subprocess.run([f"{build}/io-floor", "--batch", suffix, *names],
                                 capture_output=True, text=True, check=True)
            best, once = (float(v) for v in res.stdout.split())
            fls.append(best)
            onces.append(once)
        fl = min(fls)
        med = statistics.median(ts)
        once_through.append((label, statistics.median(onces), fl))
        print(f"{'200 icons':18} {label:20} {med:9.3f} {'':>9} {fl:8.3f} {med / fl:6.2f}")
    for label, once, fl in once_through:
        print(f"{'200 icons I/O once':18} {label:20} {once:9.3f} {'':>9} {fl:8.3f} {once / fl:6.2f}"
              "   (decode + encode only, each icon once in one process)")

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

    print("\nper stage (ombrette; -ordered, then diffusion):")
    jobs = [(name, [os.path.join(data, name + ".png")]) for name, _recipe in inputs]
    jobs.append(("200 icons (warm)", ["-rounds", "3", *names]))
    for name, args_ in jobs:
        for opt in (["-ordered"], []):
            res = subprocess.run([f"{build}/stage-times", *opt, *args_], capture_output=True, text=True, check=True)
            print(f"  {name:18} {'-ordered ' if opt else 'diffusion'} {res.stdout.strip()}")


if __name__ == "__main__":
    main()
