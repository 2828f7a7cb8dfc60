#!/usr/bin/env bash
# Sets up and builds, then runs ombrette. With no argument it converts the
# project's generated sample image with -verbose; otherwise the arguments go
# to ombrette as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >/dev/null
if (($#)); then
  exec "$root/build/ombrette" "$@"
fi
mkdir -p "$root/out"
"$root/build/make-images" sample "$root/out/sample.png"
status=0
"$root/build/ombrette" -verbose -force 256 "$root/out/sample.png" || status=$?
if [ "$status" -eq 0 ]; then
  echo "converted out/sample.png -> out/sample-fs8.png ($(stat -c %s "$root/out/sample.png") -> $(stat -c %s "$root/out/sample-fs8.png") bytes)"
fi
exit "$status"
