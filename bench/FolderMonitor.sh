#!/bin/bash
# Sets up the folder change monitor on a tree of many folders (three levels) against
# `inotifywait -r -m` reaching "Watches established.", in the same run; then the latency of a
# request written three levels down until it is recorded (median and p99), against the same
# event printed by inotifywait. Builds nothing.
#   bench/FolderMonitor.sh [build folder] [folders]   (default: build, 5000; 50000 for the full size)
# Environment: KW_MONITOR_TREE (where the trees are made once; default $TMPDIR or /tmp),
# REPS (set-ups of each, alternating; default 5), LATENCY_N (requests; default 200).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
folders=${2:-5000}
program=$build/bench/FolderMonitor
[ -x "$program" ] || { echo "no $program: build the FolderMonitor target first" >&2; exit 1; }
command -v inotifywait >/dev/null || { echo "inotifywait missing: bash scripts/install-deps.sh" >&2; exit 1; }
dir=${KW_MONITOR_TREE:-${TMPDIR:-/tmp}/kw-monitor}-$folders
reps=${REPS:-5}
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

# Warm the cache; both watch the same number of folders.
read -r _ watches < <("$program" setup "$dir")
"$program" toolsetup "$dir" >/dev/null
echo "folders watched: $watches (find: $(find "$dir" -type d | wc -l))" >&2

ours=() tool=()
for ((i = 0; i < reps; i++)); do
  read -r t _ < <("$program" setup "$dir")
  ours+=("$t")
  tool+=("$("$program" toolsetup "$dir")")
done
mo=$(median "${ours[@]}")
mt=$(median "${tool[@]}")
echo "set-up, ours        (us): ${ours[*]}  median $mo"
echo "set-up, inotifywait (us): ${tool[*]}  median $mt"
awk -v o="$mo" -v t="$mt" 'BEGIN {printf "ratio ours/inotifywait: %.2f (limit 1.0)\n", o / t}'

pct() { sort -g | awk -v p="$1" '{a[NR]=$1} END {i=int(NR*p/100+0.999); if (i<1) i=1; print a[i]}'; }
lo=$("$program" latency "$dir" "$latency_n")
lt=$("$program" toollatency "$dir" "$latency_n")
echo "latency close -> recorded, ours        (us): median $(echo "$lo" | pct 50), p99 $(echo "$lo" | pct 99)"
echo "latency close -> printed,  inotifywait (us): median $(echo "$lt" | pct 50), p99 $(echo "$lt" | pct 99)"
awk -v o="$(echo "$lo" | pct 50)" -v t="$(echo "$lt" | pct 50)" \
  'BEGIN {if (t > 0) printf "latency ratio ours/inotifywait (median): %.2f; limit 100 ms\n", o / t;
         else print "latency: both below 1 us at the median; limit 100 ms"}'
