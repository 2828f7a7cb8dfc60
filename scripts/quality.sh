#!/usr/bin/env bash
# The quality benchmark in one command: set-up and build, the packages it
# measures with, then bench/quality.py on the release build (its images are
# fetched into build/bench-data/quality/ once). Arguments go to the script;
# without --report, the report goes to docs/quality.md, its contact sheets to
# docs/quality/ and the measured rows to build/quality-rows.json.
#   scripts/quality.sh [-j N] [--counts 256,64,16] [--classes ...] [--images ...] [--tools ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" -DCMAKE_BUILD_TYPE=Release >/dev/null
. "$root/scripts/packages.sh"
# Debian's python3 with scikit-image, SciPy, Pillow and NumPy; ImageMagick 6
# (called by its own path); optipng.
ensure_packages python3-skimage python3-scipy python3-pil python3-numpy imagemagick-6.q16 optipng dpkg-dev
[[ " $* " == *" --report "* ]] || set -- "$@" --report "$root/docs/quality.md" --json "$root/build/quality-rows.json"
exec /usr/bin/python3 "$root/bench/quality.py" "$root/build" "$@"
