#!/bin/bash
# Times inflating one ~200 MB entry made by zip -6: our entry decoder (bench/ZipInflate.cpp)
# against unzip -p ... >/dev/null in the same run, and prints the ratio (ours / theirs).
# Builds nothing.
#   bench/ZipInflate.sh [build folder]     (default: build)
# Environment: KW_ZIPINFLATE_DIR (where the archive is made once; default $TMPDIR or /tmp),
# REPS (pairs, ours first in each; default and least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/ZipInflate
[ -x "$program" ] || { echo "no $program: build the ZipInflate target first" >&2; exit 1; }
dir=${KW_ZIPINFLATE_DIR:-${TMPDIR:-/tmp}/kw-zipinflate}
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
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

run_unzip() {
  local s e
  s=$(us)
  pinned unzip -p "$archive" >/dev/null || return
  e=$(us)
  echo $(( (e - s) / 1000 ))
}
# Milliseconds and bytes produced.
ours_run() { KW_ZIPINFLATE_ARCHIVE=$archive gbench real_time,bytes pinned "$program"; }
run_ours() {
  local out
  out=$(ours_run) || return
  awk -v t="${out%% *}" 'BEGIN {printf "%d\n", t * 1000}'
}

first=$(ours_run)
bytes=${first#* }
theirs=$(unzip -p "$archive" | wc -c)
echo "bytes: unzip $theirs, ours $bytes" >&2
[ "$theirs" = "$bytes" ] || { echo "the two disagree" >&2; exit 1; }

interleave "$pairs" run_ours run_unzip
report "inflate (us)" 1.0 "unzip -p >/dev/null"
