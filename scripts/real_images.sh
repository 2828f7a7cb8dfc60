#!/usr/bin/env bash
# Fetches the benchmark's real images from Debian packages (apt-get download,
# then dpkg-deb -x; nothing is installed) and copies the chosen files into
# DIR (default build/bench-data/real). JPEG photographs become PNG with
# Pillow. DIR/SOURCES lists each package and version it took. Runs once:
# an existing SOURCES means the set is there.
#   scripts/real_images.sh [DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/build/bench-data/real}"
[ -s "$dest/SOURCES" ] && exit 0

. "$root/scripts/packages.sh"
ensure_packages python3-pil dpkg-dev  # Debian's python3 with Pillow converts the JPEGs

# package|file in the package|name in DIR
files=(
  "oxygen-icon-theme|usr/share/icons/oxygen/base/256x256/apps/konqueror.png|icon-256-konqueror.png"
  "oxygen-icon-theme|usr/share/icons/oxygen/base/256x256/apps/akonadi.png|icon-256-akonadi.png"
  "adwaita-icon-theme|usr/share/icons/Adwaita/512x512/mimetypes/image-x-generic.png|icon-512-image.png"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/chelsea.png|photo-451x300-chelsea.png"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/coffee.png|photo-600x400-coffee.png"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/astronaut.png|photo-512-astronaut.png"
  "gimp-data|usr/share/gimp/2.0/images/gimp-splash.png|rgba-art-2MP-gimp-splash.png"
  "plasma-workspace-wallpapers|usr/share/wallpapers/Path/contents/images/2560x1600.jpg|photo-4MP-path.jpg"
  "plasma-workspace-wallpapers|usr/share/wallpapers/Canopee/contents/images/3840x2160.png|photo-8MP-canopee.png"
  "plasma-workspace-wallpapers|usr/share/wallpapers/Patak/contents/images/5120x2880.png|rgba-art-15MP-patak.png"
)
# The folder of small icons: the 48-pixel application icons of one theme.
icons_package=oxygen-icon-theme
icons_folder=usr/share/icons/oxygen/base/48x48/apps

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 777 "$work"  # apt downloads as its own user
mkdir -p "$dest/icons"
packages=()
for entry in "${files[@]}"; do packages+=("${entry%%|*}"); done
sources="$(unpack_packages "$work" "${packages[@]}" "$icons_package")"

for entry in "${files[@]}"; do
  IFS='|' read -r pkg path name <<<"$entry"
  cp "$work/$pkg/$path" "$dest/$name"
  if [[ "$name" == *.jpg ]]; then
    /usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' \
      "$dest/$name" "$dest/${name%.jpg}.png"
    rm "$dest/$name"
  fi
done
find "$work/$icons_package/$icons_folder" -name '*.png' -type f -exec cp {} "$dest/icons/" \;

printf '%s\n' "$sources" >"$dest/SOURCES"
echo "real images in $dest:" >&2
cat "$dest/SOURCES" >&2
