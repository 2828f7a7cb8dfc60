#!/usr/bin/env bash
# The benchmark in one command: set-up and build, then bench/run.py on the
# release build (inputs are generated under build/bench-data/ once, the real
# images fetched into build/bench-data/real/ once).
#   scripts/bench.sh [--runs N] [--quick | --real | --generated] [--baseline OTHER_BUILD]
#   scripts/bench.sh --memory [--small]   peak memory of hostile inputs (bench/memory.py)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >/dev/null
command -v python3 >/dev/null || { echo "bench: python3 is needed" >&2; exit 1; }
if [ "${1:-}" = "--memory" ]; then
  shift
  . "$root/scripts/packages.sh"
  ensure_packages time  # /usr/bin/time reports each process's peak
  exec python3 "$root/bench/memory.py" "$root/build" "$@"
fi
exec python3 "$root/bench/run.py" "$root/build" "$@"
