#!/bin/bash
# Times 100,000 Synchronize round trips from a worker to the main thread running the main
# loop, beside a bare condition-variable ping-pong (bench/Synchronize.cpp), each side in a
# process of its own, ours and theirs in turn; a process's figure is the median round trip of
# its runs. Prints medians, ranges, the load average and the ratio (target: at most 2). Builds
# nothing.
#   bench/Synchronize.sh [build folder]     (default: build)
# Environment: REPS (pairs; default and least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/Synchronize
[ -x "$program" ] || { echo "no $program: build the Synchronize target first" >&2; exit 1; }
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
ours() { gbench median_ns pinned "$program" --benchmark_filter='^BM_SynchronizeRoundTrip(/|$)'; }
theirs() { gbench median_ns pinned "$program" --benchmark_filter='^BM_ConditionVariablePingPong(/|$)'; }
interleave "$pairs" ours theirs
report "round trip (ns)" "at most 2" "condition-variable ping-pong"
