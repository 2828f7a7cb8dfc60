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
  # The outputs are the files the run wrote beside its inputs, found by
  # their time: the program alone applies its options and its name rule.
  dirs=()
  for a in "$@"; do
    [ -f "$a" ] && dirs+=("$(dirname "$a")")
  done
  written=0
  if ((${#dirs[@]})); then
    mapfile -t dirs < <(printf '%s\n' "${dirs[@]}" | sort -u)
    while IFS= read -r -d '' out; do
      echo "run: wrote $out ($(stat -c %s "$out") bytes)" >&2
      written=1
    done < <(find "${dirs[@]}" -maxdepth 1 -type f -newer "$start" -print0)
  fi
  ((written)) || echo "run: no new output (see the messages above)" >&2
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
