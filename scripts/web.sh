#!/usr/bin/env bash
# Serves the web page on this machine: bash scripts/web.sh [PORT] (default
# 8080; 0 takes a free port), at http://127.0.0.1:PORT/. Builds the
# WebAssembly module first when it is missing. The page and the package's
# files are put together in build-wasm/web/, the folder to deploy to a
# static host: the page loads nothing from outside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
port="${1:-8080}"
# A port held by another server (perhaps this one, serving the same folder)
# fails before anything is rebuilt.
if [ "$port" != 0 ] && ! node -e "
  const s = require('node:net').createServer();
  s.once('error', () => process.exit(1));
  s.listen(Number(process.argv[1]), '127.0.0.1', () => s.close());" "$port"; then
  echo "web.sh: port $port is in use; give another (0 takes a free one)" >&2
  exit 1
fi
[ -f js/dist/ombrette.wasm ] || bash scripts/build_wasm.sh
site="$root/build-wasm/web"
rm -rf "$site"
mkdir -p "$site/ombrette"
cp web/index.html web/app.js web/style.css "$site/"
cp -r js/lib js/dist js/package.json "$site/ombrette/"
exec node scripts/serve.mjs "$site" "$port"
