#!/usr/bin/env bash
# Installs the packages the build and the tests need that are missing, then
# configures and builds into build/. Extra arguments go to cmake's configure.
# (SciPy and scikit-image: the Python tests of the quality benchmark's measures.)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
ensure_packages cmake make g++ libpng-dev zlib1g-dev libgtest-dev groff-base man-db pkg-config \
  python3-dev pybind11-dev python3-pil python3-numpy python3-pytest python3-distributed \
  python3-scipy python3-skimage

cmake -S . -B build "$@"
cmake --build build -j "$(nproc)"
