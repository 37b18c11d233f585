#!/usr/bin/env bash
# Runs the mask benchmark: TWideMask and glibc fnmatch(FNM_CASEFOLD) do the same 10 million
# matches (fnmatch is a library call, not a separate tool), each side in a process of its own
# (bench/MaskMatch.cpp), ours and theirs in turn; prints medians, ranges, the load average and
# the ratio. Builds nothing.
#   bench/MaskMatch.sh [build folder]   (default: build)
# Environment: REPS (pairs; default and least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
program="$build/bench/MaskMatch"
if [ ! -x "$program" ]; then
  echo "MaskMatch not built: cmake --build $build --target MaskMatch" >&2
  exit 1
fi
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
# The C locale, as the service compares names: fnmatch folds A..Z only, as the masks do. The
# program checks that both give the same answers before it times anything.
export LC_ALL=C
# Seconds for all the matches of one side.
side() {
  local out
  out=$(gbench real_time,iterations pinned "$program" --benchmark_filter="^$1(/|\$)") || return
  awk -v t="${out%% *}" -v n="${out#* }" 'BEGIN {printf "%.4f\n", t * n / 1000}'
}
ours() { side BM_TWideMask; }
theirs() { side BM_fnmatch; }
interleave "$pairs" ours theirs
report "10 million matches (s)" "at most 1.50" "fnmatch(FNM_CASEFOLD)"
