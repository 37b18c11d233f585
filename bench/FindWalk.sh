#!/bin/bash
# Times a recursive walk of 200,000 files in 20,000 folders: our long-path search
# (bench/FindWalk.cpp) against find printing the same fields. Builds nothing.
#   bench/FindWalk.sh [build folder]     (default: build)
# Environment: KW_FINDWALK_TREE (where the tree is made once; default $TMPDIR or /tmp),
# REPS (runs of each, alternating; default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/FindWalk
[ -x "$program" ] || { echo "no $program: build the FindWalk target first" >&2; exit 1; }
tree=${KW_FINDWALK_TREE:-${TMPDIR:-/tmp}/kw-findwalk-tree}
reps=${REPS:-5}

if [ ! -e "$tree/.complete" ]; then
  echo "making the tree in $tree (once) ..." >&2
  rm -rf "$tree"
  /usr/bin/python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
# 100 top folders with 199 folders each: 20,000 folders; 10 files in each: 200,000 files.
for top in range(100):
    t = os.path.join(root, "top%03d" % top)
    for sub in range(200):
        d = t if sub == 0 else os.path.join(t, "sub%03d" % sub)
        os.makedirs(d, exist_ok=True)
        for f in range(10):
            with open(os.path.join(d, "file%02d.dat" % f), "wb") as out:
                out.write(b"x" * ((top * 7 + sub * 3 + f) % 97))
PY
  touch "$tree/.complete"
fi

ms() { date +%s%N; }
run_find() { local s e; s=$(ms); find "$tree" -printf '%y %s %T@ %f\n' >/dev/null; e=$(ms); echo $(( (e - s) / 1000 )); }
run_ours() {
  KW_FINDWALK_DIR=$tree "$program" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["real_time"]*1000), int(b["entries"]))'
}

# Warm the cache for both.
run_find >/dev/null
read -r _ entries < <(run_ours)
echo "entries walked: $entries" >&2

finds=() ours=()
for ((i = 0; i < reps; i++)); do
  finds+=("$(run_find)")
  read -r t _ < <(run_ours)
  ours+=("$t")
done
. "$here/bench/common.sh"
mf=$(median "${finds[@]}")
mo=$(median "${ours[@]}")
echo "find  (us): ${finds[*]}  median $mf"
echo "ours  (us): ${ours[*]}  median $mo"
awk -v o="$mo" -v f="$mf" 'BEGIN {printf "ratio ours/find: %.2f\n", o / f}'
