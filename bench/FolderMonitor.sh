#!/bin/bash
# Sets up the folder change monitor on a tree of many folders (three levels) against
# `inotifywait -r -m` reaching "Watches established.", in the same run; then the latency of a
# request written three levels down until it is recorded (median and p99), against the same
# event printed by inotifywait. Builds nothing.
#   bench/FolderMonitor.sh [build folder] [folders]   (default: build, 5000; 50000 for the full size)
# Environment: KW_MONITOR_TREE (where the trees are made once; default $TMPDIR or /tmp),
# REPS (pairs of set-ups and of latency runs, ours first in each; default and least 5),
# LATENCY_N (requests a latency run; default 200), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
folders=${2:-5000}
program=$build/bench/FolderMonitor
[ -x "$program" ] || { echo "no $program: build the FolderMonitor target first" >&2; exit 1; }
command -v inotifywait >/dev/null || { echo "inotifywait missing: bash scripts/install-deps.sh" >&2; exit 1; }
dir=${KW_MONITOR_TREE:-${TMPDIR:-/tmp}/kw-monitor}-$folders
latency_n=${LATENCY_N:-200}

if [ ! -e "$dir/.complete" ]; then
  echo "making $folders folders in $dir (once) ..." >&2
  rm -rf "$dir"
  /usr/bin/python3 - "$dir" "$folders" <<'PY'
import os, sys
d, total = sys.argv[1], int(sys.argv[2])
made = 0
i = 0
while made < total:
    for j in range(20):
        for k in range(10):
            if made >= total:
                break
            p = os.path.join(d, "d%03d" % i, "e%03d" % j, "f%03d" % k)
            os.makedirs(p)
            open(os.path.join(p, "data.bin"), "wb").close()
            made += 1
    i += 1
PY
  touch "$dir/.complete"
fi
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Warm the cache; both watch the same number of folders.
read -r _ watches < <("$program" setup "$dir")
"$program" toolsetup "$dir" >/dev/null
echo "folders watched: $watches (find: $(find "$dir" -type d | wc -l))" >&2

ours_setup() {
  local out
  out=$(pinned "$program" setup "$dir") || return
  echo "${out%% *}"
}
theirs_setup() { pinned "$program" toolsetup "$dir"; }
interleave "$pairs" ours_setup theirs_setup
report "set-up (us)" "at most 1.0" "inotifywait -r -m"

pct() { sort -g | awk -v p="$1" '{a[NR]=$1} END {i=int(NR*p/100+0.999); if (i<1) i=1; print a[i]}'; }
# One latency run of MODE: prints its median, keeps its p99 in $scratch/MODE.p99.
latency() {
  local all
  all=$(pinned "$program" "$1" "$dir" "$latency_n") || return
  echo "$all" | pct 99 >> "$scratch/$1.p99"
  echo "$all" | pct 50
}
ours_latency() { latency latency; }
theirs_latency() { latency toollatency; }
interleave "$pairs" ours_latency theirs_latency
echo "latency: $latency_n requests a run, close -> recorded (ours), close -> printed (inotifywait); limit 100 ms"
if [ "$(median "${THEIRS[@]}")" = 0 ]; then
  echo "latency median (us): ours ${OURS[*]}, inotifywait ${THEIRS[*]} (below 1 us: no ratio)"
else
  report "latency median (us)" - "inotifywait"
fi
report "latency p99 (us)" - "inotifywait" $(cat "$scratch/latency.p99") $(cat "$scratch/toollatency.p99")
