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
# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
ensure_packages lintian pkg-config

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
for f in bin/ombrette bin/ombrette-mp share/man/man1/ombrette.1.gz share/man/man1/ombrette-mp.1.gz; do
  [ -e "$scratch/prefix/$f" ] || fail "not installed: $f"
done
convert_with "$scratch/prefix/bin/ombrette"
convert_with "$scratch/prefix/bin/ombrette-mp"

echo "== the library, from a C client and a CMake client"
libdir="$(sed -n 's/^libdir=${prefix}\///p' "$build/ombrette.pc")"
version="$(sed -n 's/^Version: //p' "$build/ombrette.pc")"
major="${version%%.*}"
for f in include/ombrette.h "$libdir/libombrette.so.$major" "$libdir/libombrette.a" "$libdir/pkgconfig/ombrette.pc" \
  "$libdir/cmake/ombrette/ombrette-config.cmake" share/man/man3/ombrette.3.gz; do
  [ -e "$scratch/prefix/$f" ] || fail "not installed: $f"
done
export PKG_CONFIG_PATH="$scratch/prefix/$libdir/pkgconfig"
[ "$(pkg-config --variable=includedir ombrette)" = "$scratch/prefix/include" ] ||
  fail "ombrette.pc names no plain include folder: $(pkg-config --cflags ombrette)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$scratch/api_test" "$root/tests/client/api_test.c" $(pkg-config --cflags --libs ombrette) ||
  fail "a C client does not build with pkg-config"
LD_LIBRARY_PATH="$scratch/prefix/$libdir" "$scratch/api_test" "$scratch/sample.png" >/dev/null || fail "the C client failed"
cmake -S "$root/tests/client" -B "$scratch/client" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null ||
  fail "find_package(ombrette) failed"
cmake --build "$scratch/client" >/dev/null || fail "the CMake client does not build"
LD_LIBRARY_PATH="$scratch/prefix/$libdir" "$scratch/client/api_test" "$scratch/sample.png" >/dev/null ||
  fail "the CMake client failed"
"$scratch/client/api_test_static" "$scratch/sample.png" >/dev/null || fail "the static CMake client failed"
unset PKG_CONFIG_PATH

if [ -d "$build/python/ombrette" ]; then
  echo "== the Python module"
  site="$(ls -d "$scratch"/prefix/lib/python3.*/dist-packages)" || fail "the Python module is not installed"
  (cd "$scratch" && PYTHONPATH="$site" /usr/bin/python3 -c \
    "import ombrette, sys; sys.exit(0 if ombrette.convert(open('sample.png', 'rb').read())[:4] == b'\x89PNG' else 1)") ||
    fail "the installed Python module does not work"
fi

echo "== manual page"
warnings="$(LC_ALL=C groff -ww -man -Tutf8 "$root/docs/ombrette.1" "$root/docs/ombrette.3" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings="$(cd "$scratch/prefix/share/man" && LC_ALL=C MANWIDTH=80 man -l man1/ombrette-mp.1.gz 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man warns: $warnings"
for page in ombrette.1 ombrette-mp.1; do
  LC_ALL=C MANWIDTH=80 man -l "$root/docs/$page" | grep -q "EXIT STATUS" || fail "man -l docs/$page renders no EXIT STATUS"
done

echo "== Debian packages"
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb="$(ls "$scratch"/pkg/ombrette_*.deb)"
lib_deb="$(ls "$scratch"/pkg/libombrette"$major"_*.deb)"
dev_deb="$(ls "$scratch"/pkg/libombrette-dev_*.deb)"
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
contents "$lib_deb" | grep -qF "/libombrette.so.$version" || fail "libombrette$major has no shared library"
contents "$lib_deb" | grep -q 'include\|\.a$\|bin/' && fail "libombrette$major holds more than the library"
for f in include/ombrette.h libombrette.a libombrette.so ombrette.pc ombrette-config.cmake man3/ombrette.3.gz \
  doc/libombrette-dev/examples/convert.c; do
  contents "$dev_deb" | grep -q "$f\$" || fail "libombrette-dev has no $f"
done
contents "$deb" | grep -q 'libombrette' && fail "the programs' package holds the library"
[[ "$(dpkg-deb -f "$dev_deb" Depends)" == *"libombrette$major (= $version)"* ]] ||
  fail "libombrette-dev does not depend on libombrette$major"
[ "$(dpkg-deb -f "$lib_deb" Version)" = "$version" ] || fail "libombrette$major is not version $version"

# The C99 client against the packages themselves, unpacked into a root of
# their own, with pkg-config and with CMake.
for d in "$lib_deb" "$dev_deb"; do dpkg-deb -x "$d" "$scratch/devroot"; done
pcdir="$scratch/devroot/usr/$libdir/pkgconfig"
[ "$(PKG_CONFIG_PATH="$pcdir" pkg-config --modversion ombrette)" = "$version" ] || fail "the package's ombrette.pc is not $version"
[ "$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=includedir ombrette)" = /usr/include ] ||
  fail "the package's ombrette.pc does not name /usr/include"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$scratch/api_test_deb" "$root/tests/client/api_test.c" \
  -I"$scratch/devroot/usr/include" -L"$scratch/devroot/usr/$libdir" -lombrette ||
  fail "a C client does not build against the packages"
LD_LIBRARY_PATH="$scratch/devroot/usr/$libdir" "$scratch/api_test_deb" "$scratch/sample.png" >/dev/null ||
  fail "the C client of the packages failed"
cmake -S "$root/tests/client" -B "$scratch/client-deb" -DCMAKE_PREFIX_PATH="$scratch/devroot/usr" >/dev/null ||
  fail "find_package(ombrette $major.0) fails on the packages"
cmake --build "$scratch/client-deb" >/dev/null || fail "the CMake client does not build against the packages"
LD_LIBRARY_PATH="$scratch/devroot/usr/$libdir" "$scratch/client-deb/api_test" "$scratch/sample.png" >/dev/null ||
  fail "the CMake client of the packages failed"
cc -std=c99 -Wall -Werror -fsyntax-only -I"$scratch/devroot/usr/include" \
  "$scratch/devroot/usr/share/doc/libombrette-dev/examples/convert.c" || fail "the installed example does not build"
depends="$(dpkg-deb -f "$deb" Depends)"
for p in libpng16-16 zlib1g libgomp1; do
  [[ "$depends" == *"$p"* ]] || fail "the package does not depend on $p: $depends"
done
dpkg-deb -x "$deb" "$scratch/debroot"
convert_with "$scratch/debroot/usr/bin/ombrette"
convert_with "$scratch/debroot/usr/bin/ombrette-mp"
[ -e "$scratch/debroot/usr/share/man/man1/ombrette.1.gz" ] || fail "the package has no manual page"
packages=("$deb" "$lib_deb" "$dev_deb")
if [ -d "$build/python/ombrette" ]; then
  py_deb="$(ls "$scratch"/pkg/python3-ombrette_*.deb)"
  dpkg-deb -x "$py_deb" "$scratch/pyroot"
  (cd "$scratch" && PYTHONPATH="$scratch/pyroot/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    "import ombrette; assert ombrette.__version__ == '$version'") || fail "python3-ombrette does not import"
  packages+=("$py_deb")
fi
for d in "${packages[@]}"; do
  name="$(dpkg-deb -f "$d" Package)"
  for f in copyright changelog.gz; do
    contents "$d" | grep -q "/usr/share/doc/$name/$f\$" || fail "$name has no /usr/share/doc/$name/$f"
  done
  # Debian's checker: no error and no warning (an override in the package
  # says why its tag does not apply).
  report="$(lintian --fail-on error,warning "$d" 2>&1)" ||
    fail "lintian on $name: $report"
done
echo "install, library clients, manual pages and packages: ok ($(basename "$deb") $(basename "$lib_deb") $(basename "$dev_deb"); Depends: $depends)"
