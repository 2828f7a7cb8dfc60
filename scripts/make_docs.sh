#!/usr/bin/env bash
# Remakes the README's picture (docs/results.png) and its results table from
# the program's own output: the generated sample converted with diffusion and
# with -ordered at 256, 64 and 16 colours, over a checkerboard; then input
# size, output size and time for a few generated images.
#   scripts/make_docs.sh        (builds into build/ first)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >/dev/null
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

section="$(printf '%b' "![The sample image (left) and its conversions over a checkerboard: Floyd-Steinberg on the top row, -ordered below, at 256, 64 and 16 colours](docs/results.png)\n\nOutput sizes of the sample (the input is $(stat -c %s "$work/sample.png") bytes):\n\n$sizes\nA few generated inputs, converted on $(nproc)-processor $(uname -m) Linux:\n\n$table")"
python3 - README.md "$section" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = open(path).read()
begin, end = "<!-- results:begin -->", "<!-- results:end -->"
new = f"{begin}\n{section}\n{end}"
text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda m: new, text, flags=re.S) if begin in text else text + "\n" + new + "\n"
open(path, "w").write(text)
PY
echo "wrote docs/results.png and the results section of README.md"
