#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for SECONDS (default 60) on the
# generated seed corpus, plus the PngSuite copy in tests/data/pngsuite.
#   scripts/fuzz.sh [SECONDS] [JOBS]
# Crashes are saved under build-fuzz/crashes/; copy a reproducer into
# tests/data/crashers/ to keep it in the regression test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
jobs="${2:-1}"
cd "$root"

. scripts/packages.sh
ensure_packages clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DOMBRETTE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DOMBRETTE_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

mkdir -p build-fuzz/seeds/read_fuzzer build-fuzz/seeds/pipeline_fuzzer build-fuzz/crashes
pngs=()
pngs+=(tests/data/pngsuite/*.png)
build-fuzz/fuzz/make-corpus build-fuzz/seeds/read_fuzzer build-fuzz/seeds/pipeline_fuzzer "${pngs[@]}"
extra=()
extra+=(tests/data/pngsuite)
[ -d tests/data/crashers ] && extra+=(tests/data/crashers)

export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
status=0
for target in read_fuzzer pipeline_fuzzer convert_fuzzer; do
  corpus="build-fuzz/corpus-$target"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  seeds=(build-fuzz/seeds/$target)
  # The library's target takes its options as the pipeline's does.
  [ "$target" = convert_fuzzer ] && seeds=(build-fuzz/seeds/pipeline_fuzzer)
  [ "$target" = read_fuzzer ] && seeds+=("${extra[@]}")
  build-fuzz/fuzz/$target "$corpus" "${seeds[@]}" \
    -dict=fuzz/png.dict -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -jobs="$jobs" -workers="$jobs" -artifact_prefix=build-fuzz/crashes/ -print_final_stats=1 \
    -close_fd_mask=2 2>&1 | tail -n 25 || status=1
done
if compgen -G "build-fuzz/crashes/*" >/dev/null; then
  echo "fuzzing found inputs that fail: build-fuzz/crashes/" >&2
  ls -l build-fuzz/crashes >&2
  status=1
fi
exit "$status"
