#!/bin/bash
# Times inflating one ~200 MB entry made by zip -6: our entry decoder (bench/ZipInflate.cpp)
# against unzip -p ... >/dev/null in the same run, and prints the ratio (ours / theirs).
# Builds nothing.
#   bench/ZipInflate.sh [build folder]     (default: build)
# Environment: KW_ZIPINFLATE_DIR (where the archive is made once; default $TMPDIR or /tmp),
# REPS (runs of each, alternating; default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/ZipInflate
[ -x "$program" ] || { echo "no $program: build the ZipInflate target first" >&2; exit 1; }
dir=${KW_ZIPINFLATE_DIR:-${TMPDIR:-/tmp}/kw-zipinflate}
reps=${REPS:-5}
archive=$dir/inflate.zip

if [ ! -e "$dir/.complete" ]; then
  echo "making the archive in $dir (once) ..." >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  # Text with some randomness, so that it deflates to roughly a third.
  /usr/bin/python3 - "$dir/data.txt" <<'PY'
import random, sys
r = random.Random(7)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(5000)]
with open(sys.argv[1], 'w') as f:
    size = 0
    while size < 380 * 1024 * 1024:
        line = ' '.join(r.choice(words) for _ in range(12)) + ' %d\n' % r.randint(0, 10**9)
        f.write(line)
        size += len(line)
PY
  (cd "$dir" && zip -q -6 "$archive" data.txt && rm data.txt)
  touch "$dir/.complete"
fi
cat "$archive" >/dev/null
ls -l "$archive" >&2

us() { date +%s%N; }
run_unzip() {
  local s e
  s=$(us)
  unzip -p "$archive" >/dev/null
  e=$(us)
  echo $(( (e - s) / 1000 ))
}
run_ours() {
  KW_ZIPINFLATE_ARCHIVE=$archive "$program" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["real_time"]*1000), int(b["bytes"]))'
}

read -r _ bytes < <(run_ours)
theirs=$(unzip -p "$archive" | wc -c)
echo "bytes: unzip $theirs, ours $bytes" >&2
[ "$theirs" = "$bytes" ] || { echo "the two disagree" >&2; exit 1; }

unzips=() ours=()
for ((i = 0; i < reps; i++)); do
  unzips+=("$(run_unzip)")
  read -r t _ < <(run_ours)
  ours+=("$t")
done
. "$here/bench/common.sh"
mu=$(median "${unzips[@]}")
mo=$(median "${ours[@]}")
echo "unzip -p >/dev/null (us): ${unzips[*]}  median $mu"
echo "ours                (us): ${ours[*]}  median $mo"
awk -v o="$mo" -v u="$mu" 'BEGIN {printf "ratio ours/unzip -p: %.2f (target 1.0)\n", o / u}'
