#!/usr/bin/env bash
# Serves the web page on this machine: bash scripts/web.sh [PORT] (default
# 8080; 0 takes a free port), at http://127.0.0.1:PORT/. Builds the
# WebAssembly module first when it is missing. The page and the package's
# files are put together in build-wasm/web/: the page loads nothing from
# outside its own folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
[ -f js/dist/ombrette.wasm ] || bash scripts/build_wasm.sh
site="$root/build-wasm/web"
rm -rf "$site"
mkdir -p "$site/ombrette"
cp web/index.html web/app.js web/worker.js web/style.css "$site/"
cp -r js/lib js/dist js/package.json "$site/ombrette/"
exec node scripts/serve.mjs "$site" "${1:-8080}"
