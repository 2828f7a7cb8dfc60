#!/usr/bin/env bash
# Builds the WebAssembly modules of the npm package (js/) with Debian's
# emscripten, against zlib and libpng built from Debian's own source
# packages of the versions the native build links, so that the deflate
# streams, and so the PNG bytes, are the native ones.
#
# On the machine it installs what is missing (emscripten, dpkg-dev) and,
# when apt has no deb-src entry for bookworm, adds one in
# /etc/apt/sources.list.d/ombrette-deb-src.sources (remove that file and
# run apt-get update to undo it). Everything else stays in build-wasm/:
#   build-wasm/deps     the source packages, checked, and their builds
#   build-wasm/ombrette the project built with emcc
# and the modules are copied into js/dist/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/packages.sh
ensure_packages emscripten dpkg-dev xz-utils bzip2

# Debian's emcc runs its JavaScript tools with node, which does not search
# Debian's own module folder by itself.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

out="$root/build-wasm"
deps="$out/deps"
prefix="$deps/prefix"
mkdir -p "$deps/src"

zlib_version=1:1.2.13.dfsg-1
libpng_version=1.6.39-2+deb12u5
# The files of the two source packages and their SHA-256 sums.
checksums="3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8  zlib_1.2.13.dfsg-1.dsc
71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1  zlib_1.2.13.dfsg.orig.tar.bz2
f66cf3d4f2d7defcd4d1fd1fb0a11ee39f1e01b42ec7d059c9dc5c1695133c44  zlib_1.2.13.dfsg-1.debian.tar.xz
7b86211030a34deb6b0a2cd7e1d9db0fe92443fd30cab537fb89b1e7f7c9f188  libpng1.6_1.6.39-2+deb12u5.dsc
a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441  libpng1.6_1.6.39.orig.tar.gz
ab14906eda9fddf14cbb1e589b9ba7439c22e233dc3c5e3cf9356c9625565a82  libpng1.6_1.6.39-2+deb12u5.debian.tar.xz"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# Runs a command with its output in a log, shown only when it fails.
logged() {
  local log="$1"
  shift
  "$@" >>"$log" 2>&1 || { cat "$log" >&2; echo "build_wasm.sh: failed: $*" >&2; exit 1; }
}

fetch_sources() {
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "adding a deb-src entry: /etc/apt/sources.list.d/ombrette-deb-src.sources" >&2
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      "${sudo[@]}" tee /etc/apt/sources.list.d/ombrette-deb-src.sources >/dev/null
    "${sudo[@]}" apt-get update -q
  fi
  # apt checks each file against the archive's signed index; the sums
  # below pin the very files besides.
  (cd "$deps/src" && logged "$deps/fetch.log" apt-get source --download-only -q "zlib=$zlib_version" \
    "libpng1.6=$libpng_version")
}

cd "$deps/src"
if ! sha256sum --quiet -c <<<"$checksums" >/dev/null 2>&1; then
  fetch_sources
fi
sha256sum --quiet -c <<<"$checksums"

# Unpacks (with Debian's patches) and builds each library once.
if [ ! -f "$prefix/lib/libpng16.a" ] || [ ! -f "$prefix/lib/libz.a" ]; then
  rm -rf zlib-1.2.13.dfsg libpng1.6-1.6.39 "$deps/zlib-build" "$deps/libpng-build" "$prefix"
  # (dpkg-source checks the files against the .dsc; it cannot check the
  # .dsc's own signature without Debian's keyring, and says so in its log:
  # the signed index and the sums above stand for it.)
  for dsc in zlib_1.2.13.dfsg-1.dsc libpng1.6_1.6.39-2+deb12u5.dsc; do
    logged "$deps/unpack.log" dpkg-source -x "$dsc"
  done
  cp -r zlib-1.2.13.dfsg "$deps/zlib-build"
  # Debian's flags for amd64 (debian/rules): -O3, and whole 16-bit
  # compares in the match search, which WebAssembly's loads allow too.
  (cd "$deps/zlib-build" &&
    logged "$deps/build.log" env CFLAGS="-O3 -DUNALIGNED_OK -D_REENTRANT" emconfigure ./configure --static --prefix="$prefix" &&
    logged "$deps/build.log" emmake make -j "$(nproc)" libz.a && logged "$deps/build.log" emmake make install)
  logged "$deps/build.log" emcmake cmake -S libpng1.6-1.6.39 -B "$deps/libpng-build" -DCMAKE_BUILD_TYPE=Release \
    -DPNG_SHARED=OFF -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF -DPNG_HARDWARE_OPTIMIZATIONS=OFF \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
  logged "$deps/build.log" cmake --build "$deps/libpng-build" -j "$(nproc)" --target install
fi

cd "$root"
: >"$out/build.log"
logged "$out/build.log" emcmake cmake -S . -B "$out/ombrette" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DOMBRETTE_BENCH=OFF -DOMBRETTE_WERROR="${OMBRETTE_WERROR:-OFF}" "$@" \
  -DPNG_LIBRARY="$prefix/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$prefix/include" \
  -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"
logged "$out/build.log" cmake --build "$out/ombrette" -j "$(nproc)"
# The project's own warnings, which the log would hide.
grep -E "warning:" "$out/build.log" >&2 || :

built="$out/ombrette/js"
mkdir -p js/dist
cp "$built/ombrette.js" js/dist/ombrette-module.js
cp "$built/ombrette.wasm" js/dist/ombrette.wasm
cp "$built/ombrette-cli.js" js/dist/ombrette-cli.cjs
cp "$built/ombrette-cli.wasm" js/dist/ombrette-cli.wasm
cp LICENSE js/LICENSE
for f in js/dist/ombrette.wasm js/dist/ombrette-cli.wasm; do
  echo "made $f: $(stat -c %s "$f") bytes, $(gzip -9c "$f" | wc -c) gzip-compressed"
done
