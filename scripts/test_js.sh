#!/usr/bin/env bash
# Builds the WebAssembly modules and the npm package's tarball, installs the
# tarball as a user would, and runs the package's tests (Node's test
# runner) and the web page's test in headless Chromium against it. Needs the
# native build in build/ (scripts/setup.sh), which the tests compare with.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/packages.sh
# Node and npm as the machine has them (Debian's packages where it has none).
command -v npm >/dev/null || ensure_packages nodejs npm
ensure_packages chromium

bash scripts/build_wasm.sh
(cd js && npm ci --no-audit --no-fund --loglevel=error)
out="$root/build-wasm"
rm -f "$out"/ombrette-*.tgz
tarball="$(cd js && npm pack --silent --pack-destination "$out")"
echo "packed $out/$tarball"

# A project with the tarball installed by npm, as a user has it (with the
# command's link in node_modules/.bin), and the development tools of js/
# beside it.
project="$out/npm-test"
rm -rf "$project"
mkdir -p "$project"
printf '{ "name": "ombrette-tests", "private": true, "type": "module" }\n' >"$project/package.json"
(cd "$project" && npm install --offline --no-audit --no-fund --loglevel=error "$out/$tarball")
for tool in js/node_modules/*; do
  [ -e "$project/node_modules/$(basename "$tool")" ] || ln -s "$root/$tool" "$project/node_modules/$(basename "$tool")"
done
cp -r js/test "$project/test"

export OMBRETTE_NATIVE="$root/build" OMBRETTE_SOURCE="$root"
# The page's picture in the README is made by its test: with
# OMBRETTE_UPDATE_SCREENSHOT=1 it is written to docs/web.png.
export OMBRETTE_SCREENSHOT="$out/web.png"
[ -n "${OMBRETTE_UPDATE_SCREENSHOT:-}" ] && OMBRETTE_SCREENSHOT="$root/docs/web.png"
export OMBRETTE_PNGSUITE="$root/tests/data/pngsuite"
(cd "$project" && node --test test/*.test.mjs)
