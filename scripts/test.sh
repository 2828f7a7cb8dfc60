#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite through ctest. Under CI
# (CI set in the environment) warnings are errors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
bash "$root/scripts/setup.sh" -DOMBRETTE_WERROR="$werror"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)"
