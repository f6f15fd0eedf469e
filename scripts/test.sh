#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in two trees:
# the normal build (gcc) with its tests, and one clang tree with
# AddressSanitizer and UBSan that runs the tests again and every fuzz target
# for a short time. Exits non-zero on any failure.
#   DBS_SKIP_SANITIZE=1  leave out the sanitizer tests
#   DBS_SKIP_FUZZ=1      leave out the fuzz targets
#   DBS_FUZZ_SECONDS=N   seconds per fuzz target (default: a budget of
#                        DBS_FUZZ_BUDGET seconds, 180, shared over the cores)
#   DBS_FUZZ_SEED=N      libFuzzer seed (default 1, so that a run can be repeated)
#   DBS_TEST_SEED=N      order of the normal build's tests (1..99999; default
#                        a random one, printed, so that a run can be repeated)
#   DBS_TEST_JOBS=N      test programs run at once (default: twice the cores, at most four more)
# Compiles through ccache when it is installed (CCACHE_DISABLE=1 to compile
# everything afresh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# The tests spend most of their time waiting for their peers (the servers,
# stand-ins and sessions they start): on two cores the normal build's tests
# used about 400 s of processor time in 600 s. Twice as many tests as cores (at
# most four more, for the memory of the sanitizer build's) keep the cores
# busy; each wait is bounded only to end a hang, so a loaded machine makes
# them slower, not wrong.
test_jobs=${DBS_TEST_JOBS:-$((jobs * 2 < jobs + 4 ? jobs * 2 : jobs + 4))}
began=$SECONDS
phase_began=$SECONDS
phase() {
  echo "== $1 (at $((SECONDS - began)) s)"
  phase_began=$SECONDS
}
phase_done() {
  echo "   $1: $((SECONDS - phase_began)) s"
}

phase "normal build"
# Line-table debug information only: full -g costs a third more compile
# time, and a test failure's stack still names files and lines.
# The test programs' own sources compile at -O1 (a quarter faster); the
# libraries under test keep -O2.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBS_TEST_OPT=-O1 -DDBS_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"
phase_done "built"
sanitize=1
fuzz=1
[ "${DBS_SKIP_SANITIZE:-0}" != 1 ] || sanitize=0
[ "${DBS_SKIP_FUZZ:-0}" != 1 ] || fuzz=0

# Each test program runs its tests in an order of its own, so that a test
# that leans on what another left behind fails here rather than later.
# One program's order again: build/tests/.../<program> --gtest_shuffle
# --gtest_random_seed=N.
test_seed=${DBS_TEST_SEED:-$((RANDOM % 99999 + 1))}
normal_tests() {
  GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$test_seed ctest --test-dir build --output-on-failure -j "$test_jobs"
}
if [ $sanitize = 0 ] && [ $fuzz = 0 ]; then
  echo "   tests in shuffled order, seed $test_seed (DBS_TEST_SEED=$test_seed repeats it)"
  normal_tests
  phase_done "built and tested"
else
  # The normal build's tests run while the sanitizer tree builds: they
  # leave most of the cores idle, and the build, at a lower priority, takes
  # what they leave. Their output follows the build.
  normal_log=build/normal-tests.log
  tests_began=$SECONDS
  (
    status=0
    normal_tests >"$normal_log" 2>&1 || status=$?
    echo "$status $((SECONDS - tests_began))" >build/normal-tests.status
  ) &
  normal_pid=$!

  # One tree for both: the libraries carry the sanitizers and the fuzzers'
  # coverage instrumentation; without the sanitizer tests only the fuzz
  # targets are built.
  phase "sanitizer build (clang, AddressSanitizer + UBSan, with the fuzz targets), beside the normal build's tests"
  # The benchmarks are compiled once, in the normal tree.
  built=0
  if CC=clang CXX=clang++ cmake -S . -B build-sanitize -G Ninja -DDBS_SANITIZE=ON -DDBS_FUZZ=ON -DDBS_BENCH=OFF \
      -DDBS_WERROR=ON -DDBS_TEST_OPT=-O1 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; then
    if [ $sanitize = 1 ]; then
      nice -n 10 cmake --build build-sanitize -j "$jobs" && built=1
    else
      nice -n 10 cmake --build build-sanitize -j "$jobs" --target fuzzers && built=1
    fi
  fi
  [ $built = 0 ] || phase_done "built"

  tested=0
  wait "$normal_pid" || true
  echo "== the normal build's tests, in shuffled order, seed $test_seed (DBS_TEST_SEED=$test_seed repeats it)"
  cat "$normal_log"
  if read -r status seconds <build/normal-tests.status && [ "$status" = 0 ]; then
    tested=1
    echo "   tested: $seconds s"
  fi
  [ $tested = 1 ] || { echo "the normal build's tests failed"; exit 1; }
  [ $built = 1 ] || { echo "the sanitizer build failed"; exit 1; }

  if [ $sanitize = 1 ]; then
    phase "sanitizer tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" ctest --test-dir build-sanitize --output-on-failure -j "$test_jobs"
    phase_done "tested"
  fi
  if [ $fuzz = 1 ]; then
    phase "fuzz targets"
    bash scripts/fuzz.sh build-sanitize "${DBS_FUZZ_SECONDS:-}"
    phase_done "fuzzed"
  fi
fi
echo "== all passed in $((SECONDS - began)) s"
