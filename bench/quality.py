#!/usr/bin/python3
"""Quality benchmark: how close each quantizer's output looks to the original
for its file size.

For every image of bench/quality_images.txt (scripts/quality_images.sh fetches
them into BUILD_DIR/bench-data/quality) and every colour count (256, 64, 16):
the outputs of ombrette (diffusion, -ordered, and -best, -best -ordered when the
program accepts -best), ImageMagick 6 (-dither None, FloydSteinberg, Riemersma;
written as PNG8: and as plain PNG) and Pillow (quantize methods 0, 1 and 2,
each without and with Floyd-Steinberg; methods 0 and 1 take no alpha and
Pillow dithers only RGB, so those run on opaque images only). Each output's
size is taken after `optipng -o2` on a copy, so that no tool wins on its
deflate settings. The measures, against the original, with both composited
over white and over black so that alpha counts:

  de     mean CIEDE2000 (both backgrounds together)
  de99   its 99th percentile
  blur   mean CIEDE2000 after a Gaussian blur of sigma 1 px in linear light
  ssim   SSIM of the luma, Gaussian window of sigma 1.5 (mean of the two)
  alpha  mean alpha error (0-255) on the pixels of partial alpha

The report (markdown) has the tables per class and colour count, the dominance
counts (a point is an image and colour count of one ombrette mode; it is beaten
on a measure when some output of another program for the same image, at any
colour count, is no larger and no worse), the targets of the best-quality mode
checked with pass or fail, and contact sheets of the worst crops.

    bench/quality.py BUILD_DIR [-j N] [--counts 256,64,16] [--classes photo,ui]
        [--images SUBSTR,...] [--tools ombrette,im,pil] [--report FILE]
        [--sheets DIR] [--json FILE] [--reuse FILE] [--from-json FILE]
"""
import argparse
import json
import math
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

IMAGEMAGICK = "/usr/bin/convert-im6.q16"
CLASSES = ["photo", "rgba", "ui", "icon"]
CLASS_TITLES = {"photo": "photographs", "rgba": "RGBA artwork with soft alpha",
                "ui": "screenshots and UI", "icon": "colour-rich icons"}
MEASURES = ["de", "de99", "blur", "ssim", "alpha"]
HIGHER_IS_BETTER = {"ssim"}
DOMINANCE_MEASURES = ["de", "blur", "ssim"]
CROP = 64  # side of a contact sheet's crop, in source pixels

# Tool labels. The ombrette modes first: their points are the ones counted.
OMBRETTE_MODES = {
    "ombrette": [],
    "ombrette -ordered": ["-ordered"],
    "ombrette -best": ["-best"],
    "ombrette -best -ordered": ["-best", "-ordered"],
}
IM_DITHERS = {"None": "None", "FS": "FloydSteinberg", "Riemersma": "Riemersma"}
PIL_METHODS = {"mediancut": 0, "maxcoverage": 1, "fastoctree": 2}


def im_label(dither, png8):
    return f"im {dither}" + (" PNG8" if png8 else "")


def pil_label(method, fs):
    return f"pil {method}" + (" FS" if fs else "")


ALL_PEERS = ([im_label(d, p) for p in (True, False) for d in IM_DITHERS]
             + [pil_label(m, fs) for m in PIL_METHODS for fs in (False, True)])
SHEET_PEERS = [im_label("None", True), im_label("FS", True)]


# ---- colour -------------------------------------------------------------

def srgb_to_linear(v):
    v = np.asarray(v, dtype=np.float64)
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(np.asarray(v, dtype=np.float64), 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


_SRGB_TO_XYZ = np.array([[0.4124564, 0.3575761, 0.1804375],
                         [0.2126729, 0.7151522, 0.0721750],
                         [0.0193339, 0.1191920, 0.9503041]])
_WHITE_D65 = np.array([0.95047, 1.0, 1.08883])


def lab_from_linear(lin):
    """CIELAB (D65) of linear-light sRGB values, shape (..., 3)."""
    xyz = (lin @ _SRGB_TO_XYZ.T) / _WHITE_D65
    eps = 216 / 24389
    f = np.where(xyz > eps, np.cbrt(xyz), (24389 / 27 * xyz + 16) / 116)
    return np.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]),
                     200 * (f[..., 1] - f[..., 2])], axis=-1)


def ciede2000(lab1, lab2):
    """CIEDE2000 colour difference, element-wise over (..., 3) arrays."""
    L1, a1, b1 = (np.asarray(lab1, dtype=np.float64)[..., i] for i in range(3))
    L2, a2, b2 = (np.asarray(lab2, dtype=np.float64)[..., i] for i in range(3))
    c_bar = (np.hypot(a1, b1) + np.hypot(a2, b2)) / 2
    c7 = c_bar ** 7
    g = 0.5 * (1 - np.sqrt(c7 / (c7 + 25.0 ** 7)))
    a1p, a2p = a1 * (1 + g), a2 * (1 + g)
    c1p, c2p = np.hypot(a1p, b1), np.hypot(a2p, b2)
    h1p = np.degrees(np.arctan2(b1, a1p)) % 360
    h2p = np.degrees(np.arctan2(b2, a2p)) % 360
    dl = L2 - L1
    dc = c2p - c1p
    dh = h2p - h1p
    dh = np.where(dh > 180, dh - 360, np.where(dh < -180, dh + 360, dh))
    dh = np.where(c1p * c2p == 0, 0.0, dh)
    dH = 2 * np.sqrt(c1p * c2p) * np.sin(np.radians(dh) / 2)
    l_bar = (L1 + L2) / 2
    cp_bar = (c1p + c2p) / 2
    hsum = h1p + h2p
    h_bar = np.where(np.abs(h1p - h2p) > 180,
                     np.where(hsum < 360, hsum + 360, hsum - 360), hsum) / 2
    h_bar = np.where(c1p * c2p == 0, hsum, h_bar)
    t = (1 - 0.17 * np.cos(np.radians(h_bar - 30)) + 0.24 * np.cos(np.radians(2 * h_bar))
         + 0.32 * np.cos(np.radians(3 * h_bar + 6)) - 0.20 * np.cos(np.radians(4 * h_bar - 63)))
    d_theta = 30 * np.exp(-(((h_bar - 275) / 25) ** 2))
    cp7 = cp_bar ** 7
    rc = 2 * np.sqrt(cp7 / (cp7 + 25.0 ** 7))
    sl = 1 + 0.015 * (l_bar - 50) ** 2 / np.sqrt(20 + (l_bar - 50) ** 2)
    sc = 1 + 0.045 * cp_bar
    sh = 1 + 0.015 * cp_bar * t
    rt = -np.sin(np.radians(2 * d_theta)) * rc
    return np.sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dH / sh) ** 2 + rt * (dc / sc) * (dH / sh))


def composite(rgba, background):
    """sRGB values in [0, 1] of an RGBA uint8 image over a plain background
    (0 black, 1 white), blended on the encoded values as a viewer does."""
    rgb = rgba[..., :3].astype(np.float64) / 255
    a = rgba[..., 3:4].astype(np.float64) / 255
    return rgb * a + background * (1 - a)


def luma(srgb):
    return srgb @ np.array([0.2126, 0.7152, 0.0722])


def blurred_lab(srgb):
    from scipy.ndimage import gaussian_filter
    lin = srgb_to_linear(srgb)
    out = np.empty_like(lin)
    for c in range(3):
        out[..., c] = gaussian_filter(lin[..., c], sigma=1.0, mode="reflect", truncate=4.0)
    return lab_from_linear(out)


def ssim_luma(y1, y2):
    from skimage.metrics import structural_similarity
    return float(structural_similarity(y1, y2, gaussian_weights=True, sigma=1.5,
                                       use_sample_covariance=False, data_range=1.0))


class Reference:
    """What every output of one image is compared with, computed once."""

    def __init__(self, rgba):
        self.rgba = rgba
        self.views = []
        for bg in (1.0, 0.0):
            srgb = composite(rgba, bg)
            self.views.append((bg, lab_from_linear(srgb_to_linear(srgb)), blurred_lab(srgb), luma(srgb)))
        alpha = rgba[..., 3]
        self.partial = (alpha > 0) & (alpha < 255)


def measure(ref, rgba):
    """The measures of one output against its reference; also the per-pixel
    CIEDE2000 map (mean over the two backgrounds) for the crops."""
    des, blurs, ssims = [], [], []
    for bg, lab, blab, y in ref.views:
        srgb = composite(rgba, bg)
        des.append(ciede2000(lab, lab_from_linear(srgb_to_linear(srgb))))
        blurs.append(float(ciede2000(blab, blurred_lab(srgb)).mean()))
        ssims.append(ssim_luma(y, luma(srgb)))
    both = np.stack(des)
    alpha = None
    if ref.partial.any():
        diff = np.abs(rgba[..., 3].astype(np.int32) - ref.rgba[..., 3].astype(np.int32))
        alpha = float(diff[ref.partial].mean())
    m = {"de": float(both.mean()), "de99": float(np.percentile(both, 99)),
         "blur": float(np.mean(blurs)), "ssim": float(np.mean(ssims)), "alpha": alpha}
    return m, both.mean(axis=0)


def worst_crop(de_map, side=CROP):
    """Top-left corner of the side x side block of highest mean error."""
    h, w = de_map.shape
    side = min(side, h, w)
    # Block means on a grid of half-side steps, from a summed-area table.
    s = np.zeros((h + 1, w + 1))
    s[1:, 1:] = de_map.cumsum(0).cumsum(1)
    step = max(1, side // 2)
    ys = np.arange(0, h - side + 1, step)
    xs = np.arange(0, w - side + 1, step)
    sums = (s[ys[:, None] + side, xs[None, :] + side] - s[ys[:, None], xs[None, :] + side]
            - s[ys[:, None] + side, xs[None, :]] + s[ys[:, None], xs[None, :]])
    i, j = np.unravel_index(np.argmax(sums), sums.shape)
    return int(ys[i]), int(xs[j]), side, float(sums[i, j] / side / side)


# ---- dominance ---------------------------------------------------------

def no_worse(peer, point, key):
    if key in HIGHER_IS_BETTER:
        return peer >= point
    return peer <= point


def beaten(point, peers, key):
    """True when some peer (dicts with 'size' and the measure) is no larger
    than the point and no worse on the measure."""
    return any(p["size"] <= point["size"] and no_worse(p[key], point[key], key) for p in peers)


def dominance(rows, modes, peers, keys=DOMINANCE_MEASURES):
    """For each ombrette mode and measure: (points beaten, points). A point
    is one image and colour count of the mode; the peers are the outputs of
    the peer tools for the same image at any colour count."""
    by_image = {}
    for r in rows:
        by_image.setdefault(r["image"], []).append(r)
    out = {}
    for mode in modes:
        counts = {k: 0 for k in keys}
        points = 0
        for image_rows in by_image.values():
            rivals = [r for r in image_rows if r["tool"] in peers]
            for p in (r for r in image_rows if r["tool"] == mode):
                points += 1
                for k in keys:
                    counts[k] += beaten(p, rivals, k)
        out[mode] = (counts, points)
    return out


def geomean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


# ---- running the tools -------------------------------------------------

def pixels(path):
    """Width times height, from the IHDR chunk."""
    import struct
    with open(path, "rb") as f:
        w, h = struct.unpack(">II", f.read(24)[16:24])
    return w * h


def load_rgba(path):
    from PIL import Image
    with Image.open(path) as im:
        return np.asarray(im.convert("RGBA"))


def optimized_size(path, work):
    """Size after `optipng -o2` on a copy, and the size before."""
    copy = os.path.join(work, "optipng-copy.png")
    shutil.copyfile(path, copy)
    subprocess.run(["optipng", "-o2", "-quiet", copy], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    size = os.path.getsize(copy)
    os.remove(copy)
    return size, os.path.getsize(path)


def run_tool(tool, ombrette, src, count, out, opaque):
    """Writes the tool's output for SRC at COUNT colours into OUT. False
    when the tool takes no such image."""
    if tool in OMBRETTE_MODES:
        with open(src, "rb") as fin, open(out, "wb") as fout:
            subprocess.run([ombrette, *OMBRETTE_MODES[tool], str(count)], stdin=fin, stdout=fout,
                           stderr=subprocess.DEVNULL, check=True)
    elif tool.startswith("im "):
        parts = tool.split()
        target = ("PNG8:" if len(parts) > 2 else "PNG:") + out
        env = dict(os.environ, MAGICK_THREAD_LIMIT="1")
        subprocess.run([IMAGEMAGICK, src, "-dither", IM_DITHERS[parts[1]], "-colors", str(count), target],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        from PIL import Image
        parts = tool.split()
        method = PIL_METHODS[parts[1]]
        fs = len(parts) > 2
        if (method != 2 or fs) and not opaque:
            return False
        with Image.open(src) as im:
            im = im.convert("RGB" if opaque else "RGBA")
            q = im.quantize(colors=count, method=method, dither=Image.Dither.NONE)
            if fs:
                # quantize() dithers only when mapping to a given palette:
                # the method's own palette, its unused entries filled with
                # copies of a used one so that no new colour comes in.
                pal = q.getpalette()
                used = sorted(i for _, i in q.getcolors(256))
                entries = [pal[3 * i:3 * i + 3] for i in used]
                entries += [entries[0]] * (256 - len(entries))
                palette = Image.new("P", (1, 1))
                palette.putpalette([v for e in entries for v in e])
                q = im.quantize(palette=palette, dither=Image.Dither.FLOYDSTEINBERG)
            q.save(out)
    return True


def accepts_best(ombrette):
    """Whether the program takes -best: a 2 x 2 image through it."""
    import zlib
    import struct

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes([9 * x, 80, 200, 255] * 2) for x in range(2))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    res = subprocess.run([ombrette, "-best", "2"], input=png, capture_output=True)
    return res.returncode == 0 and res.stdout.startswith(b"\x89PNG")


def run_point(task):
    """One image at one colour count: every tool's output, measured."""
    name, cls, src, count, tools, ombrette = task
    started = time.time()
    rgba = load_rgba(src)
    opaque = bool((rgba[..., 3] == 255).all())
    ref = Reference(rgba)
    rows, crops = [], []
    kept = {}
    with tempfile.TemporaryDirectory(prefix="quality-") as work:
        for tool in tools:
            out = os.path.join(work, "out.png")
            t0 = time.perf_counter()
            if not run_tool(tool, ombrette, src, count, out, opaque):
                continue
            seconds = time.perf_counter() - t0
            size, raw_size = optimized_size(out, work)
            got = load_rgba(out)
            if got.shape != rgba.shape:
                raise RuntimeError(f"{tool} on {name}: output of shape {got.shape}")
            m, de_map = measure(ref, got)
            colours = len(np.unique(got.reshape(-1, 4).view(np.uint32)))
            rows.append({"image": name, "class": cls, "count": count, "tool": tool, "size": size,
                         "raw_size": raw_size, "colours": colours, "seconds": seconds, **m})
            if tool in OMBRETTE_MODES:
                y, x, side, score = worst_crop(de_map)
                crops.append({"image": name, "count": count, "tool": tool, "score": score,
                              "box": (y, x, side), "tiles": {}})
                kept[tool] = got
            elif tool in SHEET_PEERS:
                kept[tool] = got
            os.remove(out)
    for c in crops:
        y, x, side = c["box"]
        c["tiles"]["original"] = rgba[y:y + side, x:x + side].copy()
        for tool in [c["tool"]] + SHEET_PEERS:
            if tool in kept:
                c["tiles"][tool] = kept[tool][y:y + side, x:x + side].copy()
    print(f"  {name} at {count}: {len(rows)} outputs in {time.time() - started:.0f} s", file=sys.stderr, flush=True)
    return rows, crops


# ---- the report --------------------------------------------------------

def fmt(v, key):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "–"
    if key == "ssim":
        return f"{v:.4f}"
    if key == "alpha":
        return f"{v:.1f}"
    return f"{v:.2f}"


def class_table(rows, cls, count, tools):
    sel = [r for r in rows if r["class"] == cls and r["count"] == count]
    images = sorted({r["image"] for r in sel})
    lines = [f"### {CLASS_TITLES[cls]}, {count} colours ({len(images)} images)", "",
             "| output | images | KB geo-mean | KB total | optipng gain | colours | mean dE | dE p99 | blurred dE "
             "| SSIM | alpha err |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for tool in tools:
        rs = [r for r in sel if r["tool"] == tool]
        if not rs:
            continue
        alphas = [r["alpha"] for r in rs if r["alpha"] is not None]
        cells = [tool, str(len(rs)), f"{geomean(r['size'] for r in rs) / 1000:.1f}",
                 f"{sum(r['size'] for r in rs) / 1000:.0f}",
                 f"{100 * (1 - sum(r['size'] for r in rs) / sum(r['raw_size'] for r in rs)):.1f}%",
                 f"{np.mean([r['colours'] for r in rs]):.0f}"]
        for k in ("de", "de99", "blur", "ssim"):
            cells.append(fmt(float(np.mean([r[k] for r in rs])), k))
        cells.append(fmt(float(np.mean(alphas)) if alphas else None, "alpha"))
        lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def class_mean(rows, cls, count, tool, key):
    vals = [r[key] for r in rows if r["class"] == cls and r["count"] == count and r["tool"] == tool]
    return float(np.mean(vals)) if vals else None


def class_geo_size(rows, cls, count, tool):
    vals = [r["size"] for r in rows if r["class"] == cls and r["count"] == count and r["tool"] == tool]
    return geomean(vals) if vals else None


def targets(rows, counts, classes):
    """The targets of the best-quality mode, each as (text, pass or None)."""
    out = []
    tools = {r["tool"] for r in rows}
    if "ombrette -best" not in tools and "ombrette -best -ordered" not in tools:
        return [("the program takes no -best: the targets of the best mode are not measured", None)]
    peers = [t for t in ALL_PEERS if t in tools]
    dom = dominance(rows, ["ombrette -best -ordered"], peers)
    if "ombrette -best -ordered" in dom:
        counts_, points = dom["ombrette -best -ordered"]
        for k, limit in (("de", 0.02), ("blur", 0.05), ("ssim", 0.05)):
            share = counts_[k] / points if points else float("nan")
            out.append((f"`-best -ordered` beaten by {k} on {counts_[k]} of {points} points "
                        f"({100 * share:.1f}%, at most {100 * limit:.0f}%)", share <= limit))
    if "ombrette -best" in tools and "photo" in classes:
        for count in counts:
            b = class_mean(rows, "photo", count, "ombrette -best", "blur")
            fs = [v for v in (class_mean(rows, "photo", count, im_label("FS", p), "blur") for p in (True, False))
                  if v is not None]
            de_b = class_mean(rows, "photo", count, "ombrette -best", "de")
            de_c = class_mean(rows, "photo", count, "ombrette", "de")
            sz_b = class_geo_size(rows, "photo", count, "ombrette -best")
            sz_c = class_geo_size(rows, "photo", count, "ombrette")
            if b is None or not fs or de_c is None:
                continue
            ok = b <= min(fs) and de_b <= de_c and sz_b <= sz_c
            out.append((f"photographs at {count}: `-best` blurred dE {b:.2f} against ImageMagick FS {min(fs):.2f}; "
                        f"mean dE {de_b:.2f} against the classic diffusion's {de_c:.2f}; "
                        f"size {sz_b / 1000:.1f} KB against {sz_c / 1000:.1f} KB", ok))
    if "ombrette -best -ordered" in tools and "ombrette -ordered" in tools:
        for cls in classes:
            for count in counts:
                b = class_mean(rows, cls, count, "ombrette -best -ordered", "de")
                c = class_mean(rows, cls, count, "ombrette -ordered", "de")
                sb = class_geo_size(rows, cls, count, "ombrette -best -ordered")
                sc = class_geo_size(rows, cls, count, "ombrette -ordered")
                if b is None or c is None:
                    continue
                out.append((f"{cls} at {count}: `-best -ordered` mean dE {b:.2f} = {b / c:.2f} x the classic "
                            f"`-ordered`'s {c:.2f} (at most 0.8 x); size {sb / 1000:.1f} KB against "
                            f"{sc / 1000:.1f} KB", b <= 0.8 * c and sb <= sc))
    best_rows = [r for r in rows if r["tool"] in ("ombrette -best", "ombrette -best -ordered")]
    if best_rows:
        raw = sum(r["raw_size"] for r in best_rows)
        opt = sum(r["size"] for r in best_rows)
        worst = max(best_rows, key=lambda r: 1 - r["size"] / r["raw_size"])
        gain = 1 - opt / raw
        out.append((f"`optipng -o2` gains {100 * gain:.2f}% on the {len(best_rows)} `-best` outputs together "
                    f"(at most 1%; the most on one: {100 * (1 - worst['size'] / worst['raw_size']):.2f}%, "
                    f"{worst['image']} at {worst['count']}, {worst['tool']})", gain <= 0.01))
    return out


def contact_sheets(crops, folder, class_of, per_class=2, scale=3):
    """One sheet per ombrette mode and colour count: the crops of highest
    error, PER_CLASS of each class, the original beside the mode and two
    peers, over black and white squares (the backgrounds measured) so that
    alpha shows."""
    from PIL import Image, ImageDraw
    os.makedirs(folder, exist_ok=True)
    names = []
    groups = {}
    for c in crops:
        groups.setdefault((c["tool"], c["count"]), []).append(c)
    for (tool, count), cs in sorted(groups.items()):
        cs = [c for cls in CLASSES
              for c in sorted((c for c in cs if class_of[c["image"]] == cls), key=lambda c: -c["score"])[:per_class]]
        columns = ["original", tool] + SHEET_PEERS
        tile = CROP * scale
        label_h = 16
        sheet = Image.new("RGB", (len(columns) * (tile + 4) + 4, len(cs) * (tile + label_h + 4) + label_h + 4),
                          (255, 255, 255))
        draw = ImageDraw.Draw(sheet)
        for j, col in enumerate(columns):
            draw.text((4 + j * (tile + 4), 2), col, fill=(0, 0, 0))
        for i, c in enumerate(cs):
            top = label_h + 4 + i * (tile + label_h + 4)
            draw.text((4, top), f"{c['image']}  box at {c['box'][1]},{c['box'][0]}  mean dE {c['score']:.1f}",
                      fill=(0, 0, 0))
            for j, col in enumerate(columns):
                t = c["tiles"].get(col)
                if t is None:
                    continue
                t = np.repeat(np.repeat(t, scale, 0), scale, 1)
                a = t[..., 3:4] / 255
                yy, xx = np.mgrid[0:t.shape[0], 0:t.shape[1]]
                bg = np.where((((yy // 48) + (xx // 48)) % 2 == 0)[..., None], 1.0, 0.0)
                rgb = (t[..., :3] / 255 * a + bg * (1 - a)) * 255
                sheet.paste(Image.fromarray(rgb.round().astype(np.uint8)), (4 + j * (tile + 4), top + label_h))
        name = f"worst-{tool.replace('ombrette', 'omb').replace(' -', '-').replace(' ', '')}-{count}.png"
        sheet.save(os.path.join(folder, name))
        names.append((tool, count, name))
    return names


def report(rows, sheets, sheet_rel, counts, classes, meta):
    tools_present = [t for t in list(OMBRETTE_MODES) + ALL_PEERS if any(r["tool"] == t for r in rows)]
    modes = [t for t in OMBRETTE_MODES if t in tools_present]
    peers = [t for t in ALL_PEERS if t in tools_present]
    lines = ["# Quality against file size", "",
             "Written by `bench/quality.py` (`bash scripts/quality.sh` measures it again on the images "
             "of `bench/quality_images.txt`). Every size is the output's after `optipng -o2`; "
             "every error is against the original with both composited over white and over black "
             "(mean CIEDE2000, its 99th percentile, mean CIEDE2000 after a Gaussian blur of sigma 1 px "
             "in linear light, SSIM of the luma with a Gaussian window of sigma 1.5, mean alpha error "
             "0-255 on the pixels of partial alpha). The values of a class are means over its images; "
             "sizes are the geometric mean and the total; the optipng gain is what `optipng -o2` took "
             "off the tool's own files, and colours the mean number of distinct RGBA values in the "
             "outputs. Pillow's methods 0 and 1 take no alpha, and Pillow dithers only to a palette "
             "given to an opaque image, so that these run on the opaque images only (method 2 without "
             "dither runs on all). The program seeds its diffusion from the clock and the process, so its "
             "diffusion figures move a little from one run to the next.", ""]
    for k, v in meta.items():
        lines.append(f"- {k}: {v}")
    lines.append("")
    lines += ["## Dominance", "",
              "A point is one image at one colour count of an ombrette mode. It is beaten on a measure "
              "when an output of another program (" + ", ".join(peers) + ") for the same image, at any "
              "colour count, is no larger and no worse on that measure.", "",
              "| mode | points | beaten by mean dE | by blurred dE | by SSIM |", "| --- | ---: | ---: | ---: | ---: |"]
    dom_all = dominance(rows, modes, peers)
    for mode in modes:
        c, n = dom_all[mode]
        lines.append(f"| {mode} | {n} | " + " | ".join(f"{c[k]} ({100 * c[k] / n:.0f}%)" if n else "–"
                                                       for k in DOMINANCE_MEASURES) + " |")
    lines += ["", "By class:", "", "| mode | class | points | mean dE | blurred dE | SSIM |",
              "| --- | --- | ---: | ---: | ---: | ---: |"]
    for mode in modes:
        for cls in classes:
            sub = [r for r in rows if r["class"] == cls]
            c, n = dominance(sub, [mode], peers)[mode]
            if n:
                lines.append(f"| {mode} | {cls} | {n} | " + " | ".join(str(c[k]) for k in DOMINANCE_MEASURES) + " |")
    lines += ["", "## Targets of the best-quality mode", "",
              "The speed and memory targets are the timing benchmark's (`scripts/bench.sh`), not measured here.", ""]
    for text, ok in targets(rows, counts, classes):
        lines.append(f"- {'–' if ok is None else ('PASS' if ok else 'FAIL')}: {text}")
    lines += ["", "## Tables", ""]
    for cls in classes:
        for count in counts:
            if any(r["class"] == cls and r["count"] == count for r in rows):
                lines += class_table(rows, cls, count, tools_present)
    if sheets:
        lines += ["## Worst crops", "",
                  f"Each sheet holds the {CROP}-pixel crops of highest mean CIEDE2000 of one mode at one colour "
                  "count, the two worst images of each class, shown three times larger over black and white "
                  "squares (the backgrounds measured): the original, the mode, then ImageMagick without dither "
                  "and with Floyd-Steinberg (PNG8:).", ""]
        for tool, count, name in sheets:
            lines.append(f"- {tool} at {count}: [{name}]({sheet_rel}/{name})")
        lines.append("")
    return "\n".join(lines)


def source_commit(build):
    """The commit of the source tree the build was configured from."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            src = next(line.split("=", 1)[1].strip() for line in f
                       if line.startswith("CMAKE_HOME_DIRECTORY:"))
        res = subprocess.run(["git", "-C", src, "log", "-1", "--format=%h %s"], capture_output=True, text=True)
        dirty = subprocess.run(["git", "-C", src, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        if res.returncode == 0:
            return f"built from commit {res.stdout.strip()}" + (" with changes" if dirty else "")
    except (OSError, StopIteration):
        pass
    return "built from a source tree outside git"


def read_list(path):
    entries = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                cls, _, _, name = line.split("|")
                entries.append((cls, name[:-4] + ".png"))
    return entries


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", help="the build folder (its ombrette and bench-data/quality)")
    ap.add_argument("-j", type=int, default=4, help="images measured at once")
    ap.add_argument("--counts", default="256,64,16")
    ap.add_argument("--classes", default=",".join(CLASSES))
    ap.add_argument("--images", default="", help="comma-separated substrings of the image names to keep")
    ap.add_argument("--tools", default="ombrette,im,pil",
                    help="comma-separated tool labels or prefixes (ombrette, 'ombrette -ordered', im, pil, ...)")
    ap.add_argument("--data", help="the image folder (default BUILD/bench-data/quality)")
    ap.add_argument("--report", help="markdown report (default: standard output)")
    ap.add_argument("--sheets", help="folder for the contact sheets (default: next to the report)")
    ap.add_argument("--json", help="also write every measured row here (and the crops to FILE.crops)")
    ap.add_argument("--reuse", help="take the rows of the tools not run from this --json file "
                    "(measure ombrette's modes alone against saved peers: --tools ombrette --reuse FILE)")
    ap.add_argument("--from-json", help="write the report from these rows instead of measuring")
    args = ap.parse_args()

    counts = [int(c) for c in args.counts.split(",")]
    classes = [c for c in args.classes.split(",") if c]
    ombrette = os.path.join(os.path.abspath(args.build), "ombrette")
    meta = {}
    crops = []
    if args.from_json:
        with open(args.from_json) as f:
            saved = json.load(f)
        rows = [r for r in saved["rows"] if r["count"] in counts and r["class"] in classes]
        meta = saved.get("meta", {})
        if os.path.exists(args.from_json + ".crops"):
            with open(args.from_json + ".crops", "rb") as f:
                crops = [c for c in pickle.load(f) if c["count"] in counts
                         and any(r["image"] == c["image"] for r in rows)]
    else:
        data = args.data or os.path.join(args.build, "bench-data", "quality")
        if not os.path.exists(os.path.join(data, "SOURCES")):
            subprocess.run(["bash", os.path.join(root, "scripts", "quality_images.sh"), data], check=True)
        wanted = [w for w in args.images.split(",") if w]
        entries = [(cls, name) for cls, name in read_list(os.path.join(root, "bench", "quality_images.txt"))
                   if cls in classes and (not wanted or any(w in name for w in wanted))]
        best = accepts_best(ombrette)
        known = [t for t in OMBRETTE_MODES if best or "-best" not in t] + ALL_PEERS
        picks = [p.strip() for p in args.tools.split(",") if p.strip()]
        tools = [t for t in known if any(t == p or t.startswith(p + " ") for p in picks)]
        tasks = [(name[:-4], cls, os.path.join(data, name), count, tools, ombrette)
                 for cls, name in entries for count in counts]
        # The largest images first, so that they do not finish last alone.
        tasks.sort(key=lambda t: -pixels(t[2]))
        print(f"{len(entries)} images x {len(counts)} counts, tools: {', '.join(tools)}", file=sys.stderr)
        import multiprocessing
        t0 = time.time()
        rows = []
        with multiprocessing.Pool(args.j) as pool:
            for r, c in pool.imap_unordered(run_point, tasks):
                rows += r
                crops += c
        if args.reuse:
            # The rows of the tools not run now, for the same images and counts.
            with open(args.reuse) as f:
                saved = json.load(f)
            old = saved["rows"]
            meta["other programs"] = ("not run: their rows taken from an earlier run (--reuse), "
                                      f"measured on {saved['meta'].get('measured on', 'an unknown day')}")
            names = {t[0] for t in tasks}
            rows += [r for r in old if r["tool"] not in tools and r["image"] in names and r["count"] in counts]
        with open(os.path.join(data, "SOURCES")) as f:
            meta["images from"] = ", ".join(line.strip() for line in f if line.strip())
        meta["ombrette"] = source_commit(args.build)
        meta["-best"] = "accepted" if best else "not accepted by this build"
        meta["measured on"] = time.strftime("%Y-%m-%d", time.gmtime())
        meta["measured in"] = f"{time.time() - t0:.0f} s with {args.j} workers"
        if args.json:
            os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
            with open(args.json, "w") as f:
                json.dump({"meta": meta, "rows": rows}, f, indent=0)
            with open(args.json + ".crops", "wb") as f:
                pickle.dump(crops, f)
    from PIL import __version__ as pil_version
    im_version = subprocess.run([IMAGEMAGICK, "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    meta["ImageMagick"] = im_version.replace("Version: ", "").split(" https")[0]
    meta["Pillow"] = pil_version
    meta["optipng"] = subprocess.run(["optipng", "-v"], capture_output=True, text=True).stdout.split("\n")[0]
    sheets = []
    sheet_dir = args.sheets or (os.path.join(os.path.dirname(os.path.abspath(args.report)), "quality")
                                if args.report else None)
    if crops and sheet_dir:
        sheets = contact_sheets(crops, sheet_dir, {r["image"]: r["class"] for r in rows})
    rel = os.path.relpath(sheet_dir, os.path.dirname(os.path.abspath(args.report))) if args.report and sheet_dir else "."
    text = report(rows, sheets, rel, counts, classes, meta)
    if args.report:
        os.makedirs(os.path.dirname(os.path.abspath(args.report)), exist_ok=True)
        with open(args.report, "w") as f:
            f.write(text + "\n")
    else:
        print(text)


if __name__ == "__main__":
    main()
