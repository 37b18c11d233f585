#!/bin/bash
# Times packing one large text file at mode 1: our archiver (bench/ZipDeflate.cpp, AddFiles of
# one file into a new archive) against zip -1 -q in the same run, and prints the time ratio and
# the size ratio (ours / theirs). Builds nothing.
#   bench/ZipDeflate.sh [build folder] [megabytes]     (default: build, 100; the target is 500)
# Environment: KW_ZIPDEFLATE_DIR (where the text is made once per size; default $TMPDIR or
# /tmp), REPS (pairs, ours first in each; default and least 5), KW_BENCH_CORES (cores for both
# sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
megabytes=${2:-100}
program=$build/bench/ZipDeflate
[ -x "$program" ] || { echo "no $program: build the ZipDeflate target first" >&2; exit 1; }
dir=${KW_ZIPDEFLATE_DIR:-${TMPDIR:-/tmp}/kw-zipdeflate}/$megabytes
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
text=$dir/data.txt

if [ ! -e "$dir/.complete" ]; then
  echo "making $megabytes MB of text in $dir (once) ..." >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  /usr/bin/python3 - "$text" "$megabytes" <<'PY'
import random, sys
r = random.Random(11)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(5000)]
limit = int(sys.argv[2]) * 1024 * 1024
with open(sys.argv[1], 'w') as f:
    size = 0
    while size < limit:
        line = ' '.join(r.choice(words) for _ in range(12)) + ' %d\n' % r.randint(0, 10**9)
        f.write(line)
        size += len(line)
PY
  touch "$dir/.complete"
fi
cat "$text" >/dev/null
ls -l "$text" >&2

run_zip() {
  local s e
  rm -f "$dir/theirs.zip"
  s=$(us)
  (cd "$dir" && pinned zip -1 -q theirs.zip data.txt) || return
  e=$(us)
  echo $(( (e - s) / 1000 ))
}
# Microseconds; the archive's size lands in ours.bytes.
run_ours() {
  local out
  out=$(KW_ZIPDEFLATE_FILE=$text KW_ZIPDEFLATE_ARCHIVE=$dir/ours.zip gbench real_time,bytes pinned "$program") || return
  echo "${out#* }" > "$dir/ours.bytes"
  awk -v t="${out%% *}" 'BEGIN {printf "%d\n", t * 1000}'
}

interleave "$pairs" run_ours run_zip
unzip -tq "$dir/ours.zip" >/dev/null || { echo "our archive does not pass unzip -t" >&2; exit 1; }
report "deflate -1 (us)" "at most 1.0" "zip -1 -q"
theirs=$(stat -c %s "$dir/theirs.zip")
bytes=$(cat "$dir/ours.bytes")
echo "archive bytes: zip $theirs, ours $bytes"
awk -v o="$bytes" -v z="$theirs" 'BEGIN {printf "size ratio ours/zip -1: %.3f (target within 2%%)\n", o / z}'
