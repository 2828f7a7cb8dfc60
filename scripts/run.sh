#!/usr/bin/env bash
# Sets up and builds, then runs ombrette. With no argument it converts the
# project's generated sample image with -verbose; otherwise the arguments go
# to ombrette as they are, and each input's output is reported afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -x "$root/build/ombrette" ]; then
  echo "run: installing what is missing and building into build/ (the first time takes a minute or so)..." >&2
fi
bash "$root/scripts/setup.sh" >/dev/null

if (($#)); then
  start="$(mktemp)"
  trap 'rm -f "$start"' EXIT
  status=0
  "$root/build/ombrette" "$@" || status=$?
  # Which files the program took: options first, then the colour count, then
  # the files; the last of -fs and -ordered (or their prefixes) names the outputs.
  suffix=-fs8.png
  files=()
  counted=0
  for a in "$@"; do
    if ((counted)); then
      files+=("$a")
    elif [[ "$a" == -* ]]; then
      case "$a" in
        -or | -ord* | -nofl* | -nofs*) suffix=-or8.png ;;
        -fs | -fl*) suffix=-fs8.png ;;
      esac
    else
      counted=1
    fi
  done
  for f in "${files[@]}"; do
    out="${f%.png}$suffix"
    if [ -s "$out" ] && [ "$out" -nt "$start" ]; then
      echo "run: $f -> $out ($(stat -c %s "$f") -> $(stat -c %s "$out") bytes)" >&2
    else
      echo "run: $f: no new output (see the messages above)" >&2
    fi
  done
  exit "$status"
fi

mkdir -p "$root/out"
"$root/build/make-images" sample "$root/out/sample.png"
status=0
"$root/build/ombrette" -verbose -force 256 "$root/out/sample.png" || status=$?
if [ "$status" -eq 0 ]; then
  echo "converted out/sample.png -> out/sample-fs8.png ($(stat -c %s "$root/out/sample.png") -> $(stat -c %s "$root/out/sample-fs8.png") bytes)"
fi
exit "$status"
