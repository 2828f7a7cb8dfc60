#!/usr/bin/env bash
# Byte comparison of two builds (before and after a change): every input is
# converted by both with -ordered (ombrette) and with diffusion at seed 0
# (library-convert), and the exit statuses and outputs must agree.
#   scripts/compare_outputs.sh BEFORE_DIR AFTER_DIR [INPUT...]
# A directory holds ombrette and library-convert (a build folder, or a copy
# of those two programs). Without inputs: the PngSuite files beside the
# project if present, images made by AFTER_DIR/make-images, and the
# benchmark's real images if fetched.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

inputs=("$@")
if ((${#inputs[@]} == 0)); then
  inputs+=("$root"/tests/data/pngsuite/*.png)
  if [ -x "$after/make-images" ]; then
    for recipe in "photo 640 480" "graphic 700 500" "flat 900 300" "spread 1000 1000" "photo 2000 2000"; do
      name="$work/made-${recipe// /-}.png"
      # shellcheck disable=SC2086
      "$after/make-images" $recipe "$name" && inputs+=("$name")
    done
    mkdir "$work/icons" && "$after/make-images" icons 40 "$work/icons" && inputs+=("$work"/icons/*.png)
  fi
  real="$root/build/bench-data/real"
  [ -d "$real" ] && inputs+=("$real"/*.png "$real"/icons/*.png)
fi

differ=0
n=0
for f in "${inputs[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in *-or8.png | *-fs8.png) continue ;; esac
  n=$((n + 1))
  cp "$f" "$work/in.png"
  for side in before after; do
    dir="${!side}"
    "$dir/ombrette" -force -ordered 256 "$work/in.png" >/dev/null 2>"$work/$side.err"
    echo "$?" >"$work/$side.rc"
    mv "$work/in-or8.png" "$work/$side-or8.png" 2>/dev/null || : >"$work/$side-or8.png"
    "$dir/library-convert" -force -fs 256 "$work/in.png" >/dev/null 2>&1
    echo "$?" >>"$work/$side.rc"
    mv "$work/in-fs8.png" "$work/$side-fs8.png" 2>/dev/null || : >"$work/$side-fs8.png"
  done
  for part in rc err or8.png fs8.png; do
    case "$part" in
      rc | err) a="$work/before.$part" b="$work/after.$part" ;;
      *) a="$work/before-$part" b="$work/after-$part" ;;
    esac
    if ! cmp -s "$a" "$b"; then
      echo "differ: $f ($part)"
      differ=$((differ + 1))
    fi
  done
done
echo "compared $n inputs: $differ differences"
((n > 0 && differ == 0))
