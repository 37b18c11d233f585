#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in the release build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer; the threaded suites once more under
# ThreadSanitizer; then every fuzz target for half a minute. Each step says how long it took.
# On two otherwise idle processors the whole run takes twelve to thirteen minutes.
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

configure() {
  local dir=$1; shift
  # A build folder configured with another compiler is configured afresh.
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "${CXX:-c++}")" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  # Every build links with lld, in a third to a fifth of the time of GNU ld.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "$@" >/dev/null
}
# The sanitized build is clang's, and also builds the fuzz targets: one build for both. Its
# libraries are optimised a little (-O1, which costs clang hardly more time than none and halves
# the time of the ZIP suites); the tests' own code never is (tests/CMakeLists.txt).
asan_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DKESTROWAN_SANITIZE=ON -DKESTROWAN_FUZZ=ON
  -DKESTROWAN_TEST_SHARDS=ON)
# Unoptimised: the threaded suites run half a minute, their build takes minutes. Clang's too: it
# compiles them in two thirds of GCC's time.
tsan_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKESTROWAN_TSAN=ON -DKESTROWAN_TEST_SHARDS=ON)

# While a build or a suite runs, the next builds (their configuring too) go on at the lowest
# priority (nice 19), and take only what it leaves: the configuring and the last sources of a
# build run on one processor, and the tests wait on processes and the clock much of the time.
# Each one's output goes to a log, shown when it fails. The command is a function of this
# script or a program.
bg_pids=()
bg_logs=()
background_build() {
  local log=$1; shift
  mkdir -p "$(dirname "$log")"
  ( renice -n 19 -p "$BASHPID" >/dev/null && "$@" ) >"$log" 2>&1 &
  bg_pids+=($!)
  bg_logs+=("$log")
}
asan_build() {
  CC=clang-14 CXX=clang++-14 configure build-asan "${asan_flags[@]}" && cmake --build build-asan -j "$jobs"
}
tsan_build() {
  CC=clang-14 CXX=clang++-14 configure build-tsan "${tsan_flags[@]}" &&
    cmake --build build-tsan -j "$jobs" --target test_threads
}
wait_builds() {
  local i
  for i in "${!bg_pids[@]}"; do
    if ! wait "${bg_pids[$i]}"; then
      cat "${bg_logs[$i]}"
      echo "== the build in the background failed =="
      exit 1
    fi
  done
  bg_pids=()
  bg_logs=()
}

step_start=$SECONDS
took() {
  echo "== $1: $((SECONDS - step_start)) s =="
  step_start=$SECONDS
}

echo "== plain build (Release) =="
# The release build, with line tables (-g1) so that stack traces keep their lines; line tables
# only make the builds a fifth faster than full debug information. Its suites run as shards
# too: a test program takes 30 ms of processor time to start and end, a thousand times over.
background_build build-asan/background-build.log asan_build
configure build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g1 -DKESTROWAN_TEST_SHARDS=ON
# Every folder but the benchmarks', which no test needs: they are built beside the suite.
cmake --build build -j "$jobs" --target platform/all foundation/all zip/all service/all controlpanel/all tests/all
background_build build/bench-build.log cmake --build build -j "$jobs" --target bench/all
run_ctest build
took "plain build"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
wait_builds
# Only the suites whose subject is threads (threads and events, the main loops, the service
# host, QvThreads, per-thread checkpoints, pipes, the service's task threads, the folder change
# monitors, the folder search's pool, the helper threads and reads at offsets, the checksum
# hashing threads) are built under ThreadSanitizer, as the one program test_threads, and only
# they run.
background_build build-tsan/background-build.log tsan_build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan
took "AddressSanitizer + UndefinedBehaviorSanitizer"
echo "== ThreadSanitizer: the threaded suites =="
wait_builds
tsan_filter='ThreadTest.*:EventTest.*:MainLoopTest.*:QtMainLoopTest.*:ServiceManagerTest.*:QvThreadsTest.*:QvCheckpointsTest.*:PipesTest.*:RemoteServiceMain.*:FolderChanges.*:RSCheckNetwork.*:MonitoredCycle.*:WorkerPoolTest.*:FolderSearchTest.*:WorkerGroupTest.*:BlockReadsTest.*:ChecksumSlicesTest.*:ChecksumThreadsTest.*'
GTEST_FILTER="$tsan_filter" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest build-tsan --no-tests=error
took "ThreadSanitizer"
echo "== fuzz targets =="
KESTROWAN_FUZZ_BUILD=build-asan bash scripts/fuzz.sh "${KESTROWAN_FUZZ_SECONDS:-30}"
took "fuzz targets"
