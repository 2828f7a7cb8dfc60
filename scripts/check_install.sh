#!/usr/bin/env bash
# Checks the installation, the manual page and the Debian package of a built
# tree: installs into a scratch prefix, builds the .deb and unpacks it into a
# scratch root, and converts a generated image with each installed program.
#   scripts/check_install.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

"$build/make-images" sample "$scratch/sample.png"
convert_with() {  # PROGRAM: converts a copy of the sample and checks the result
  local dir="$scratch/run-$RANDOM"
  mkdir "$dir" && cp "$scratch/sample.png" "$dir/s.png"
  "$1" -ordered 16 "$dir/s.png" || fail "$1 failed with status $?"
  [ "$(head -c 8 "$dir/s-or8.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "$1 wrote no PNG"
  # IHDR: colour type 3 (palette) at byte 25, bit depth 4 for 16 colours at byte 24
  [ "$(od -An -tu1 -j24 -N2 "$dir/s-or8.png" | tr -s ' ')" = " 4 3" ] || fail "$1: not a 4-bit palette PNG"
}

echo "== cmake --install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for f in bin/ombrette bin/ombrette-mp share/man/man1/ombrette.1 share/man/man1/ombrette-mp.1; do
  [ -e "$scratch/prefix/$f" ] || fail "not installed: $f"
done
convert_with "$scratch/prefix/bin/ombrette"
convert_with "$scratch/prefix/bin/ombrette-mp"

echo "== manual page"
warnings="$(LC_ALL=C groff -ww -man -Tutf8 "$root/docs/ombrette.1" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings="$(cd "$scratch/prefix/share/man" && LC_ALL=C MANWIDTH=80 man -l man1/ombrette-mp.1 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man warns: $warnings"
LC_ALL=C MANWIDTH=80 man -l "$root/docs/ombrette.1" | grep -q "EXIT STATUS" || fail "man -l renders no EXIT STATUS"

echo "== Debian package"
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb="$(ls "$scratch"/pkg/ombrette_*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
for p in libpng16-16 zlib1g libgomp1; do
  [[ "$depends" == *"$p"* ]] || fail "the package does not depend on $p: $depends"
done
dpkg-deb -x "$deb" "$scratch/debroot"
convert_with "$scratch/debroot/usr/bin/ombrette"
convert_with "$scratch/debroot/usr/bin/ombrette-mp"
[ -e "$scratch/debroot/usr/share/man/man1/ombrette.1" ] || fail "the package has no manual page"
echo "install, manual page and package: ok ($(basename "$deb"); Depends: $depends)"
