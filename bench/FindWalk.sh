#!/bin/bash
# Times a recursive walk of 200,000 files in 20,000 folders: our long-path search
# (bench/FindWalk.cpp) against find printing the same fields, in turns (ours, find, ours, ...);
# then the walk with the metadata fetched by one thread. Builds nothing.
#   bench/FindWalk.sh [build folder]     (default: build)
# Environment: KW_FINDWALK_TREE (where the tree is made once; default $TMPDIR or /tmp),
# REPS (pairs of each comparison; at least 5), KW_BENCH_CORES (a taskset core list that both
# sides run on).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/FindWalk
[ -x "$program" ] || { echo "no $program: build the FindWalk target first" >&2; exit 1; }
tree=${KW_FINDWALK_TREE:-${TMPDIR:-/tmp}/kw-findwalk-tree}
. "$here/bench/common.sh"
reps=$(bench_pairs "${REPS:-5}")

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
find_side() { local s e; s=$(ms); pinned find "$tree" -printf '%y %s %T@ %f\n' >/dev/null; e=$(ms); echo $(( (e - s) / 1000 )); }
walk() {  # -> microseconds and entries; KW_POOL_THREADS passes through
  KW_FINDWALK_DIR=$tree pinned "$program" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["real_time"]*1000), int(b["entries"]))'
}
ours() { walk | cut -d' ' -f1; }
ours_one() { KW_POOL_THREADS=1 walk | cut -d' ' -f1; }

# Warm the cache for both.
find_side >/dev/null
echo "entries walked: $(walk | cut -d' ' -f2), $(nproc) cores, pinned to ${KW_BENCH_CORES:-no cores}"

interleave "$reps" ours find_side
report "FindFirstW walk vs find -printf" "at most 0.6" "find"
interleave "$reps" ours_one find_side
report "FindFirstW walk, one thread, vs find -printf" "at most 1.5" "find"
