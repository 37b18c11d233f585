#!/bin/bash
# Broadcasts 100,000 status records of 796 bytes to 10 pipe clients through the pipe server,
# beside a bare loop writing the same framed bytes to 10 sockets (bench/PipeBroadcast.cpp),
# each side in a process of its own, ours and theirs in turn; a process's figure is the median
# of its runs. Prints records per second with medians, ranges, the load average and their ratio
# (target: at least 0.5), then the latency from the broadcast call to the client's read at the
# service's own paced rate (target: p99 under 5 ms). Then, while a listing of 1,000,000 entries
# runs, records broadcast as fast as they come (and 9,000 a second) to a client that reads as
# fast as it can and one that reads 100 a second, beside a bare loop of blocking sends to the
# same two: records sent per second, each client's lag and whether it was dropped (target:
# never). Builds nothing.
#   bench/PipeBroadcast.sh [build folder]     (default: build)
# Environment: REPS (pairs; default and least 5), KW_BENCH_CORES (cores for both sides),
# KW_LISTING_TREES (where the tree is made once; default $TMPDIR or /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/PipeBroadcast
[ -x "$program" ] || { echo "no $program: build the PipeBroadcast target first" >&2; exit 1; }
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
ours() { gbench records_per_s pinned "$program" --benchmark_filter='^BM_PipeServerBroadcast(/|$)'; }
theirs() { gbench records_per_s pinned "$program" --benchmark_filter='^BM_BareSocketLoop(/|$)'; }
interleave "$pairs" ours theirs
report "records/s (higher is better)" "at least 0.5" "bare socket loop"

p50=() p99=() worst=()
for ((i = 0; i < pairs; i++)); do
  out=$(gbench p50_us,p99_us,max_us pinned "$program" --benchmark_filter='^BM_PipeServerPaced(/|$)')
  read -r a b c <<< "$out"
  p50+=("$a") p99+=("$b") worst+=("$c")
done
echo "paced (5,000 records, one every 200 us), $pairs runs, load average $(load_average):"
echo "  p50 (us) ${p50[*]} median $(median "${p50[@]}")"
echo "  p99 (us) ${p99[*]} median $(median "${p99[@]}") range $(range "${p99[@]}") (target under 5000)"
echo "  max (us) ${worst[*]} median $(median "${worst[@]}")"

trees=${KW_LISTING_TREES:-${TMPDIR:-/tmp}/kw-listing-trees}
make_tree "$trees/tree-1000000" 1000
work=$(mktemp -d "${TMPDIR:-/tmp}/kw-pipe-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
fields=records_per_s,fast_lag_p50_us,fast_lag_p99_us,fast_dropped,slow_read_per_s,slow_lag_p50_us,slow_lag_max_us,slow_dropped
during() { KW_LISTING_TREE=$trees/tree-1000000 KW_LISTING_WORK=$work gbench "$fields" pinned "$program" --benchmark_filter="^$1(/|$)"; }
echo "during a listing of 1,000,000 entries, $pairs runs each, load average $(load_average):"
echo "  (records/s sent, fast client p50 and p99 lag in us, dropped, slow client reads/s, p50 and max lag in us, dropped)"
for ((i = 0; i < pairs; i++)); do
  echo "  pipe server, as fast as they come: $(during BM_BroadcastDuringListing/0)"
  echo "  pipe server, 9,000 a second:       $(during BM_BroadcastDuringListing/9000)"
  echo "  bare loop:                         $(during BM_BareDuringListing)"
done
