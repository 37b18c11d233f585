#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in the release build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer; the threaded suites once more under
# ThreadSanitizer; then every fuzz target for half a minute. Each step says how long it took.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

jobs=$(nproc)
# Many tests wait on other processes, the clock or the disk: twice as many run as there are
# processors.
test_jobs=$((jobs * 2))

# ctest in a build folder, with its arguments; where the tests ran as shards of their programs,
# also the count of the tests that the shards passed.
run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@")
  if grep -q '^KESTROWAN_TEST_SHARDS:BOOL=ON' "$dir/CMakeCache.txt"; then
    grep -ho '^\[  PASSED  \] [0-9]* test' "$dir/Testing/Temporary/LastTest.log" |
      awk '{n += $4} END {print "the shards passed " n " tests"}'
  fi
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  run_ctest "$dir"
}

step_start=$SECONDS
took() {
  echo "== $1: $((SECONDS - step_start)) s =="
  step_start=$SECONDS
}

echo "== plain build (Release) =="
# The release build, with line tables (-g1) so that stack traces keep their lines; line tables
# only make the builds a fifth faster than full debug information.
run_suite build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g1
took "plain build"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKESTROWAN_SANITIZE=ON \
  -DKESTROWAN_TEST_SHARDS=ON
took "AddressSanitizer + UndefinedBehaviorSanitizer"
echo "== ThreadSanitizer: the threaded suites =="
# Only the suites whose subject is threads (threads and events, the main loops, the service
# host, QvThreads, per-thread checkpoints, pipes, the service's task threads, the folder change
# monitors, the folder search's pool, the helper threads and reads at offsets, the checksum
# hashing threads) are built, as the one program test_threads, and only they run.
tsan_filter='ThreadTest.*:EventTest.*:MainLoopTest.*:QtMainLoopTest.*:ServiceManagerTest.*:QvThreadsTest.*:QvCheckpointsTest.*:PipesTest.*:RemoteServiceMain.*:FolderChanges.*:RSCheckNetwork.*:MonitoredCycle.*:WorkerPoolTest.*:FolderSearchTest.*:WorkerGroupTest.*:BlockReadsTest.*:ChecksumSlicesTest.*:ChecksumThreadsTest.*'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DKESTROWAN_TSAN=ON \
  -DKESTROWAN_TEST_SHARDS=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target test_threads
GTEST_FILTER="$tsan_filter" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest build-tsan --no-tests=error
took "ThreadSanitizer"
echo "== fuzz targets =="
bash scripts/fuzz.sh "${KESTROWAN_FUZZ_SECONDS:-30}"
took "fuzz targets"
