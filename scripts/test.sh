#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal
# build, every fuzz target for a fixed time, and the sanitizer build.
# Exits non-zero on any failure.
#   DBS_SKIP_SANITIZE=1  leave out the sanitizer build
#   DBS_SKIP_FUZZ=1      leave out the fuzz targets
#   DBS_FUZZ_SECONDS=N   seconds per fuzz target (default 20)
#   DBS_FUZZ_SEED=N      libFuzzer seed (default 1, so that a run can be repeated)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${DBS_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDBS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j "$jobs"
  bash scripts/fuzz.sh build-fuzz "${DBS_FUZZ_SECONDS:-20}"
fi

if [ "${DBS_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== sanitizer build"
  cmake -S . -B build-asan -G Ninja -DDBS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi
