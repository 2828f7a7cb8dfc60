#!/usr/bin/env bash
# Remakes the README's picture (docs/results.png) and its results table from
# the program's own output: the generated sample converted with diffusion and
# with -ordered at 256, 64 and 16 colours, over a checkerboard; then input
# size, output size and time for a few generated images; then the best mode
# beside the classic one on two real crops (docs/best.png) and the quality
# benchmark's figures for both, read from docs/quality.md.
#   scripts/make_docs.sh        (builds into build/ first)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >/dev/null
. scripts/packages.sh
b=build
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$b/make-images" sample "$work/sample.png"
tiles=("$work/sample.png")
sizes="| | 256 colours | 64 colours | 16 colours |\n|---|---|---|---|\n"
for mode in -fs -ordered; do
  [ "$mode" = -fs ] && suffix=-fs8.png || suffix=-or8.png
  row="| $( [ "$mode" = -fs ] && echo Floyd-Steinberg || echo '`-ordered`' ) |"
  for n in 256 64 16; do
    cp "$work/sample.png" "$work/s$n$mode.png"
    "$b/ombrette" -force $mode $n "$work/s$n$mode.png"
    out="$work/s$n$mode$suffix"
    out="${out/.png-/-}"
    tiles+=("$out")
    row+=" $(stat -c %s "$out") bytes |"
  done
  sizes+="$row\n"
  [ "$mode" = -fs ] && tiles+=("$work/sample.png")
done
"$b/contact-sheet" docs/results.png 4 "${tiles[@]}"

# Input size, output size and time (median of five runs) for a few inputs.
"$b/make-images" photo 1600 1200 "$work/photo.png"
"$b/make-images" graphic 800 600 "$work/graphic.png"
"$b/make-images" icons 3 "$work"
table="| input | pixels | input bytes | output bytes (256 colours, diffusion) | time |\n|---|---|---|---|---|\n"
for entry in "photo-like RGB:photo.png:1600 x 1200" "RGBA graphic:graphic.png:800 x 600" "RGBA icon:icon002.png:64 x 64"; do
  IFS=: read -r label file dims <<<"$entry"
  median=$(python3 - "$b/ombrette" "$work/$file" <<'PY'
import statistics, subprocess, sys, time
runs = []
for _ in range(5):
    t0 = time.perf_counter()
    subprocess.run([sys.argv[1], "-force", "256", sys.argv[2]], check=True)
    runs.append(time.perf_counter() - t0)
print(f"{statistics.median(runs) * 1000:.0f} ms")
PY
)
  table+="| $label | $dims | $(stat -c %s "$work/$file") | $(stat -c %s "$work/${file%.png}-fs8.png") | $median |\n"
done

# The best mode beside the classic one at 16 colours with diffusion, on a
# crop of a real photograph and of artwork with soft alpha (two of the
# quality benchmark's images, fetched once); then the benchmark's figures
# for both modes, read from docs/quality.md.
data="$b/bench-data/quality"
[ -e "$data/SOURCES" ] || bash scripts/quality_images.sh "$data"
ensure_packages python3-pil
/usr/bin/python3 - "$data" "$work" <<'PY'
import sys
from PIL import Image
data, work = sys.argv[1:]
for name, box, crop in [("photo-coffee.png", (150, 40, 390, 200), "photo"),
                        ("rgba-swirlaxy.png", (127, 145, 367, 305), "alpha")]:
    Image.open(f"{data}/{name}").crop(box).save(f"{work}/{crop}.png")
PY
best_tiles=()
for crop in photo alpha; do
  best_tiles+=("$work/$crop.png")
  for mode in classic best; do
    cp "$work/$crop.png" "$work/$crop-$mode.png"
    "$b/ombrette" -force $( [ $mode = best ] && echo -best ) 16 "$work/$crop-$mode.png"
    best_tiles+=("$work/$crop-$mode-fs8.png")
  done
done
"$b/contact-sheet" docs/best.png 3 "${best_tiles[@]}"
quality="$(/usr/bin/python3 - docs/quality.md <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def table(lines):
    head = [c.strip() for c in lines[0].strip("|").split("|")]
    return {r[0]: dict(zip(head, r)) for r in
            ([c.strip() for c in line.strip("|").split("|")] for line in lines[2:])}
def block(start):
    lines = text[text.index(start):].split("\n")[1:]
    lines = lines[next(i for i, l in enumerate(lines) if l.startswith("|")):]
    return lines[:next(i for i, l in enumerate(lines) if not l.startswith("|"))]
modes = ["ombrette", "ombrette -best", "ombrette -ordered", "ombrette -best -ordered"]
beaten = table(block("A point is one image"))
missing = [m for m in modes if m not in beaten]
if missing:
    sys.exit(f"docs/quality.md has no figures for {missing}: run scripts/quality.sh first")
out = ["| mode | points | beaten by mean dE | by blurred dE | by SSIM |", "|---|---:|---:|---:|---:|"]
for m in modes:
    r = beaten[m]
    out.append(f"| {m.replace('ombrette', '').strip() or 'diffusion'} | {r['points']} | {r['beaten by mean dE']} | {r['by blurred dE']} | {r['by SSIM']} |")
out += ["", "| class | colours | diffusion dE / KB | `-best` dE / KB | `-ordered` dE / KB | `-best -ordered` dE / KB |",
        "|---|---:|---:|---:|---:|---:|"]
for title in re.findall(r"^### (.+), (\d+) colours", text, flags=re.M):
    rows = table(block(f"### {title[0]}, {title[1]} colours"))
    cells = " | ".join(f"{rows[m]['mean dE']} / {rows[m]['KB geo-mean']}" for m in modes)
    out.append(f"| {title[0]} | {title[1]} | {cells} |")
print("\n".join(out))
PY
)"

section="$(printf '%b' "![The sample image (left) and its conversions over a checkerboard: Floyd-Steinberg on the top row, -ordered below, at 256, 64 and 16 colours](docs/results.png)\n\nOutput sizes of the sample (the input is $(stat -c %s "$work/sample.png") bytes):\n\n$sizes\nA few generated inputs, converted on $(nproc)-processor $(uname -m) Linux:\n\n$table")"
section+="

![Crops of a photograph (top) and of artwork with soft alpha over a checkerboard (below): the original, the classic mode and -best, each at 16 colours with diffusion](docs/best.png)

The best mode against the classic one on the quality benchmark's images (docs/quality.md): how many of each mode's points (an image at a colour count) another program beats at no larger size, then per class and colour count the mean CIEDE2000 and the geometric mean of the sizes in KB after \`optipng -o2\`:

$quality"
python3 - README.md "$section" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = open(path).read()
begin, end = "<!-- results:begin -->", "<!-- results:end -->"
new = f"{begin}\n{section}\n{end}"
text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda m: new, text, flags=re.S) if begin in text else text + "\n" + new + "\n"
open(path, "w").write(text)
PY
echo "wrote docs/results.png, docs/best.png and the results section of README.md"
