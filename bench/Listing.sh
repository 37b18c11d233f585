#!/bin/bash
# Times the answer to a listing request (bench/Listing.cpp) of a tree of 1,000,000 entries
# (1,000 folders of 1,000 files) against find printing kind, size, time and path of every
# entry; then the same listing with include, exclude and folder masks against the plain one;
# then the peak memory of a listing of 100,000 and of 1,000,000 entries. Builds nothing.
#   bench/Listing.sh [build folder]     (default: build)
# Environment: KW_LISTING_TREES (where the trees are made once; default $TMPDIR or /tmp),
# REPS (runs of each, alternating; default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/Listing
[ -x "$program" ] || { echo "no $program: build the Listing target first" >&2; exit 1; }
trees=${KW_LISTING_TREES:-${TMPDIR:-/tmp}/kw-listing-trees}
reps=${REPS:-3}

make_tree() {  # folder, number of folders (of 1,000 files each)
  local tree=$1 folders=$2
  [ -e "$tree/.complete" ] && return
  echo "making $tree (once) ..." >&2
  rm -rf "$tree"
  /usr/bin/python3 - "$tree" "$folders" <<'PY'
import os, sys
root, folders = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for d in range(folders):
    folder = os.path.join(root, "d%04d" % d)
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, "file%03d.dat" % f), "wb") as out:
            out.write(b"x" * ((d * 7 + f) % 61))
PY
  touch "$tree/.complete"
}

big=$trees/tree-1000000
small=$trees/tree-100000
make_tree "$big" 1000
make_tree "$small" 100
work=$(mktemp -d "${TMPDIR:-/tmp}/kw-listing-work.XXXXXX")
root=$(mktemp -d "${TMPDIR:-/tmp}/kw-listing-root.XXXXXX")
trap 'rm -rf "$work" "$root"' EXIT
export KESTROWAN_ROOT=$root  # our settings and temp folder, not the machine's

ms() { date +%s%N; }
run_find() {  # tree -> microseconds
  local s e
  s=$(ms)
  find "$1" -printf '%y %s %T@ %p\n' >/dev/null
  e=$(ms)
  echo $(((e - s) / 1000))
}
run_ours() {  # tree, benchmark -> microseconds
  KW_LISTING_TREE=$1 KW_LISTING_WORK=$work "$program" --benchmark_filter="^$2/" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["real_time"]*1000))'
}
. "$here/bench/common.sh"

# Warm the cache for both.
run_find "$big" >/dev/null
run_ours "$big" BM_Listing >/dev/null

finds=() plain=() masks=()
for ((i = 0; i < reps; i++)); do
  finds+=("$(run_find "$big")")
  plain+=("$(run_ours "$big" BM_Listing)")
  masks+=("$(run_ours "$big" BM_ListingMasks)")
done
mf=$(median "${finds[@]}")
mp=$(median "${plain[@]}")
mm=$(median "${masks[@]}")
echo "1,000,000 entries"
echo "find            (us): ${finds[*]}  median $mf"
echo "listing         (us): ${plain[*]}  median $mp"
echo "listing, masks  (us): ${masks[*]}  median $mm"
awk -v o="$mp" -v f="$mf" 'BEGIN {printf "ratio listing/find:            %.2f  (goal at most 1.3)\n", o / f}'
awk -v m="$mm" -v p="$mp" 'BEGIN {printf "ratio listing with masks/plain: %.2f  (goal at most 1.2)\n", m / p}'

peak() {  # tree -> peak resident set in KiB
  KW_LISTING_TREE=$1 KW_LISTING_WORK=$work /usr/bin/time -v "$program" --benchmark_filter='^BM_Listing/' \
    2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
}
p1=$(peak "$small")
p2=$(peak "$big")
echo "peak RSS, 100,000 entries:   $p1 KiB"
echo "peak RSS, 1,000,000 entries: $p2 KiB"
awk -v a="$p1" -v b="$p2" 'BEGIN {printf "ratio peak RSS 1,000,000/100,000: %.2f  (flat: near 1)\n", b / a}'
