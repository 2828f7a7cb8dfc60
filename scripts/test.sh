#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite through ctest: on the
# release build, on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (leaks included), on a build without any vector
# code, and on a build with clang; the conversions on several threads once
# more under ThreadSanitizer; then each fuzz target for a short while
# (OMBRETTE_FUZZ_SECONDS, default 60; 0 skips fuzzing). The release build's
# installation, manual page and Debian package are checked too, and the
# WebAssembly build: the npm package from its tarball and the web page in
# headless Chromium (scripts/test_js.sh).
# Under CI (CI set in the environment) warnings are errors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
jobs="$(nproc)"

echo "== release build"
bash scripts/setup.sh -DOMBRETTE_WERROR="$werror"
(cd build && ctest --output-on-failure -j "$jobs")
bash scripts/check_install.sh build

echo "== WebAssembly: the npm package and the web page"
OMBRETTE_WERROR="$werror" bash scripts/test_js.sh

echo "== sanitizer build"
cmake -S . -B build-asan -DOMBRETTE_WERROR="$werror" -DOMBRETTE_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$jobs" >/dev/null
# A refused huge allocation must come back as null, as it does without ASan.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1
(cd build-asan && ctest --output-on-failure -j "$jobs")

unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== portable build"
cmake -S . -B build-portable -DOMBRETTE_WERROR="$werror" -DOMBRETTE_PORTABLE=ON -DOMBRETTE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-portable -j "$jobs" >/dev/null
(cd build-portable && ctest --output-on-failure -j "$jobs")

. scripts/packages.sh
ensure_packages clang libclang-rt-14-dev libomp-dev

echo "== clang build"
CC=clang CXX=clang++ cmake -S . -B build-clang -DOMBRETTE_WERROR="$werror" -DOMBRETTE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-clang -j "$jobs" >/dev/null
(cd build-clang && ctest --output-on-failure -j "$jobs")

echo "== thread sanitizer build"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DOMBRETTE_WERROR="$werror" -DOMBRETTE_SANITIZE=thread \
  -DOMBRETTE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target thread_tests >/dev/null
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/thread_tests

seconds="${OMBRETTE_FUZZ_SECONDS:-60}"
if [ "$seconds" != 0 ]; then
  echo "== fuzzing, ${seconds}s per target"
  bash scripts/fuzz.sh "$seconds"
fi
