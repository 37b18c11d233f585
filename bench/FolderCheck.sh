#!/bin/bash
# Times one folder check of a folder holding 200,000 files and 100 request files: our search
# (bench/FolderCheck.cpp, the folder check's own code) against
#   find DIR -maxdepth 1 -name 'Kestrowan.*request*$$$*'
# in the same run. Builds nothing.
#   bench/FolderCheck.sh [build folder]     (default: build)
# Environment: KW_FOLDERCHECK_TREE (where the folder is made once; default $TMPDIR or /tmp),
# REPS (runs of each, alternating; default 7).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/FolderCheck
[ -x "$program" ] || { echo "no $program: build the FolderCheck target first" >&2; exit 1; }
dir=${KW_FOLDERCHECK_TREE:-${TMPDIR:-/tmp}/kw-foldercheck}
reps=${REPS:-7}

if [ ! -e "$dir/.complete" ]; then
  echo "making the folder in $dir (once) ..." >&2
  rm -rf "$dir"
  /usr/bin/python3 - "$dir" <<'PY'
import os, sys
d = sys.argv[1]
os.makedirs(d)
for i in range(200000):
    open(os.path.join(d, "file%06d.dat" % i), "wb").close()
for i in range(50):
    open(os.path.join(d, "Kestrowan.listrequest%02d$$$" % i), "wb").write(b"BASEPATH:C:\\\r\n")
    open(os.path.join(d, "Kestrowan.checksumrequest%02d$$$" % i), "wb").write(b"file000001.dat\r\n")
PY
  touch "$dir/.complete"
fi

ms() { date +%s%N; }
run_find() {
  local s e n
  s=$(ms)
  n=$(find "$dir" -maxdepth 1 -name 'Kestrowan.*request*$$$*' | wc -l)
  e=$(ms)
  echo $(( (e - s) / 1000 )) "$n"
}
run_ours() {
  KW_FOLDERCHECK_DIR=$dir "$program" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["real_time"]*1000), int(b["requests"]))'
}

# Warm the cache for both, and check that both find the same requests.
read -r _ nf < <(run_find)
read -r _ no < <(run_ours)
echo "requests found: find $nf, ours $no" >&2
[ "$nf" = "$no" ] || { echo "the two disagree" >&2; exit 1; }

finds=() ours=()
for ((i = 0; i < reps; i++)); do
  read -r t _ < <(run_find)
  finds+=("$t")
  read -r t _ < <(run_ours)
  ours+=("$t")
done
. "$here/bench/common.sh"
mf=$(median "${finds[@]}")
mo=$(median "${ours[@]}")
echo "find  (us): ${finds[*]}  median $mf"
echo "ours  (us): ${ours[*]}  median $mo"
awk -v o="$mo" -v f="$mf" 'BEGIN {printf "ratio ours/find: %.2f (limit 1.5)\n", o / f}'
