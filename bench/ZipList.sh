#!/bin/bash
# Times opening and listing a 200,000-entry archive made by zip: our archiver
# (bench/ZipList.cpp) against unzip -l and python's zipfile.ZipFile(...).infolist() in the
# same run, and prints the ratios (ours / theirs). Builds nothing.
#   bench/ZipList.sh [build folder]     (default: build)
# Environment: KW_ZIPLIST_TREE (where the archive is made once; default $TMPDIR or /tmp),
# REPS (runs of each, alternating; default 7).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/ZipList
[ -x "$program" ] || { echo "no $program: build the ZipList target first" >&2; exit 1; }
dir=${KW_ZIPLIST_TREE:-${TMPDIR:-/tmp}/kw-ziplist}
reps=${REPS:-7}
archive=$dir/list.zip

if [ ! -e "$dir/.complete" ]; then
  echo "making the archive in $dir (once) ..." >&2
  rm -rf "$dir"
  mkdir -p "$dir/tree"
  /usr/bin/python3 - "$dir/tree" <<'PY'
import os, sys
d = sys.argv[1]
for f in range(200):
    sub = os.path.join(d, "folder%03d" % f)
    os.makedirs(sub)
    for i in range(1000):
        with open(os.path.join(sub, "file%04d.txt" % i), "wb") as out:
            out.write(b"x" * (i % 7))
PY
  (cd "$dir/tree" && find . -type f | sort | zip -q -D "$archive" -@)
  rm -rf "$dir/tree"
  touch "$dir/.complete"
fi
cat "$archive" >/dev/null

us() { date +%s%N; }
run_unzip() {
  local s e
  s=$(us)
  unzip -l "$archive" >/dev/null
  e=$(us)
  echo $(( (e - s) / 1000 ))
}
run_python() {
  /usr/bin/python3 - "$archive" <<'PY'
import sys, time, zipfile
t = time.perf_counter()
n = len(zipfile.ZipFile(sys.argv[1]).infolist())
print(int((time.perf_counter() - t) * 1e6), n)
PY
}
run_ours() {
  KW_ZIPLIST_ARCHIVE=$archive "$program" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["real_time"]*1000), int(b["entries"]))'
}

read -r _ np < <(run_python)
read -r _ no < <(run_ours)
echo "entries: python $np, ours $no" >&2
[ "$np" = "$no" ] || { echo "the two disagree" >&2; exit 1; }

unzips=() pythons=() ours=()
for ((i = 0; i < reps; i++)); do
  unzips+=("$(run_unzip)")
  read -r t _ < <(run_python)
  pythons+=("$t")
  read -r t _ < <(run_ours)
  ours+=("$t")
done
. "$here/bench/common.sh"
mu=$(median "${unzips[@]}")
mp=$(median "${pythons[@]}")
mo=$(median "${ours[@]}")
echo "unzip -l          (us): ${unzips[*]}  median $mu"
echo "zipfile.infolist  (us): ${pythons[*]}  median $mp"
echo "ours              (us): ${ours[*]}  median $mo"
awk -v o="$mo" -v u="$mu" 'BEGIN {printf "ratio ours/unzip -l: %.2f (target 1.0)\n", o / u}'
awk -v o="$mo" -v p="$mp" 'BEGIN {printf "ratio ours/zipfile: %.2f (target 0.5)\n", o / p}'
