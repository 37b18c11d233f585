#!/bin/bash
# Times the answer to a listing request (bench/Listing.cpp) of a tree of 1,000,000 entries
# (1,000 folders of 1,000 files) against find and against bfs, each printing kind, size, time
# and path of every entry, in turns (ours, theirs, ours, ...); then the listing with the
# metadata fetched by one thread against find; then the listing with include, exclude and
# folder masks against the plain one; then the peak memory of a listing of 100,000 and of
# 1,000,000 entries. Builds nothing.
#   bench/Listing.sh [build folder]     (default: build)
# Environment: KW_LISTING_TREES (where the trees are made once; default $TMPDIR or /tmp),
# REPS (pairs of each comparison; at least 5), KW_BENCH_CORES (a taskset core list that both
# sides run on).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/Listing
[ -x "$program" ] || { echo "no $program: build the Listing target first" >&2; exit 1; }
command -v bfs >/dev/null || { echo "no bfs: scripts/install-deps.sh installs it" >&2; exit 1; }
trees=${KW_LISTING_TREES:-${TMPDIR:-/tmp}/kw-listing-trees}
. "$here/bench/common.sh"
reps=$(bench_pairs "${REPS:-5}")

big=$trees/tree-1000000
small=$trees/tree-100000
make_tree "$big" 1000
make_tree "$small" 100
work=$(mktemp -d "${TMPDIR:-/tmp}/kw-listing-work.XXXXXX")
root=$(mktemp -d "${TMPDIR:-/tmp}/kw-listing-root.XXXXXX")
trap 'rm -rf "$work" "$root"' EXIT
export KESTROWAN_ROOT=$root  # our settings and temp folder, not the machine's

ms() { date +%s%N; }
run_tool() {  # tool, tree -> microseconds
  local s e
  s=$(ms)
  pinned "$1" "$2" -printf '%y %s %T@ %p\n' >/dev/null
  e=$(ms)
  echo $(((e - s) / 1000))
}
# The benchmark maps the tree as drive T: (platform.conf below KESTROWAN_ROOT) and checks that
# each answer lists every entry of the tree: an error answer fails the run (gbench).
run_ours() {  # tree, benchmark -> microseconds; KW_POOL_THREADS passes through
  local t
  t=$(KW_LISTING_TREE=$1 KW_LISTING_WORK=$work gbench real_time pinned "$program" --benchmark_filter="^$2/") || return
  awk -v t="$t" 'BEGIN {printf "%d\n", t * 1000}'
}
ours() { run_ours "$big" BM_Listing; }
ours_one() { KW_POOL_THREADS=1 run_ours "$big" BM_Listing; }
ours_masks() { run_ours "$big" BM_ListingMasks; }
find_side() { run_tool find "$big"; }
bfs_side() { run_tool bfs "$big"; }

echo "1,000,000 entries, $(nproc) cores, pinned to ${KW_BENCH_CORES:-no cores}"
# Warm the cache for all.
find_side >/dev/null
bfs_side >/dev/null
ours >/dev/null

interleave "$reps" ours find_side
report "listing vs find -printf" "at most 0.6" "find"
interleave "$reps" ours bfs_side
report "listing vs bfs -printf" "at most 0.6" "bfs"
interleave "$reps" ours_one find_side
report "listing, one thread, vs find -printf" "at most 1.5" "find"
interleave "$reps" ours_masks ours
report "listing with masks vs plain" "at most 1.2" "plain listing"

peak() {  # tree -> peak resident set in KiB (of a listing that answered)
  local out
  out=$(KW_LISTING_TREE=$1 KW_LISTING_WORK=$work /usr/bin/time -v "$program" --benchmark_filter='^BM_Listing/' \
    --benchmark_format=json 2>&1) || { echo "the listing of $1 failed" >&2; exit 1; }
  ! grep -q '"error_occurred": true' <<<"$out" || { echo "the listing of $1 failed: $out" >&2; exit 1; }
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' <<<"$out"
}
p1=$(peak "$small")
p2=$(peak "$big")
echo "peak RSS, 100,000 entries:   $p1 KiB"
echo "peak RSS, 1,000,000 entries: $p2 KiB"
awk -v a="$p1" -v b="$p2" 'BEGIN {printf "ratio peak RSS 1,000,000/100,000: %.2f  (flat: near 1)\n", b / a}'
