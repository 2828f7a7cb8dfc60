#!/usr/bin/env bash
# Fetches the images of bench/quality.py, listed in bench/quality_images.txt,
# from Debian packages (apt-get download, then dpkg-deb -x; nothing is
# installed) into DIR (default build/bench-data/quality). JPEG photographs
# become PNG with Pillow. DIR/SOURCES lists each package and version it took.
# Runs once: an existing SOURCES means the set is there.
#   scripts/quality_images.sh [DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/build/bench-data/quality}"
list="$root/bench/quality_images.txt"
[ -s "$dest/SOURCES" ] && exit 0

. "$root/scripts/packages.sh"
ensure_packages python3-pil dpkg-dev

mapfile -t entries < <(grep -v '^#' "$list" | grep .)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 777 "$work"  # apt downloads as its own user
mkdir -p "$dest"
packages=()
for entry in "${entries[@]}"; do
  IFS='|' read -r _ pkg _ _ <<<"$entry"
  packages+=("$pkg")
done
sources="$(unpack_packages "$work" "${packages[@]}")"

for entry in "${entries[@]}"; do
  IFS='|' read -r _ pkg path name <<<"$entry"
  if [[ "$name" == *.jpg ]]; then
    /usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).convert("RGB").save(sys.argv[2])' \
      "$work/$pkg/$path" "$dest/${name%.jpg}.png"
  else
    cp "$work/$pkg/$path" "$dest/$name"
  fi
done

printf '%s\n' "$sources" >"$dest/SOURCES"
echo "quality images in $dest:" >&2
cat "$dest/SOURCES" >&2
