#!/usr/bin/env python3
"""The Python module's quantize against Pillow's, on decoded images in memory.

    python_vs_pillow.py [--rounds N] [--threads T] [--mediancut] IMAGE...

Each image is decoded once; then, round after round, Pillow's
quantize(256, FASTOCTREE) (and MEDIANCUT with --mediancut, which Pillow
takes for RGB images only), and
ombrette.quantize without and with diffusion on T threads (0: one per
processor) take turns, so that a busy machine weighs on all of them alike.
Prints the fastest time of each in milliseconds and the ratio of ombrette
without diffusion to Pillow's fast octree. Run it with the interpreter the
module is built for, with the module on the path (PYTHONPATH=BUILD/python).
"""
import argparse
import time

import ombrette
from PIL import Image


def timed(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--mediancut", action="store_true")
    ap.add_argument("images", nargs="+")
    args = ap.parse_args()
    print(f"{'image':34} {'FASTOCTREE':>10} {'MEDIANCUT':>10} {'none':>8} {'diffusion':>9} {'none/oct':>8}")
    for path in args.images:
        image = Image.open(path)
        image.load()
        calls = {
            "octree": lambda: image.quantize(256, method=Image.Quantize.FASTOCTREE),
            "none": lambda: ombrette.quantize(image, dither=False, threads=args.threads),
            "diffusion": lambda: ombrette.quantize(image, dither=True, threads=args.threads),
        }
        if args.mediancut and image.mode == "RGB":
            calls["mediancut"] = lambda: image.quantize(256, method=Image.Quantize.MEDIANCUT)
        best = {name: float("inf") for name in calls}
        for _ in range(args.rounds):
            for name, call in calls.items():
                best[name] = min(best[name], timed(call))
        name = f"{path.rsplit('/', 1)[-1]} {image.width}x{image.height} {image.mode}"
        cut = f"{best['mediancut']:10.1f}" if "mediancut" in best else f"{'-':>10}"
        print(f"{name:34} {best['octree']:10.1f} {cut} {best['none']:8.1f} {best['diffusion']:9.1f} "
              f"{best['none'] / best['octree']:8.2f}")


if __name__ == "__main__":
    main()
