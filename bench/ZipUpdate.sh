#!/bin/bash
# Times adding a 5-byte file to a 1 GiB archive: our archiver (bench/ZipUpdate.cpp, one commit
# of AddFiles) against zip -q adding the same file to its own copy of the same archive, in the
# same run, and prints the time ratio. Both write a new archive beside the old one; ours copies
# the unchanged head in the kernel. Builds nothing.
#   bench/ZipUpdate.sh [build folder] [megabytes]     (default: build, 1024)
# Environment: KW_ZIPUPDATE_FLUSH=1 (our commit also flushes the new archive to disk, as the
# service does; zip does not), KW_ZIPUPDATE_DIR (where the archive is made once per size; default $TMPDIR or
# /tmp), REPS (pairs, ours first in each; default and least 5), KW_BENCH_CORES (cores for both
# sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
megabytes=${2:-1024}
program=$build/bench/ZipUpdate
[ -x "$program" ] || { echo "no $program: build the ZipUpdate target first" >&2; exit 1; }
dir=${KW_ZIPUPDATE_DIR:-${TMPDIR:-/tmp}/kw-zipupdate}/$megabytes
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")

if [ ! -e "$dir/.complete" ]; then
  echo "making a $megabytes MB archive in $dir (once) ..." >&2
  rm -rf "$dir"
  mkdir -p "$dir/src" "$dir/add"
  # Incompressible data, stored: the archive is as large as asked.
  head -c $((megabytes * 1024 * 1024)) /dev/urandom > "$dir/src/data.bin"
  (cd "$dir/src" && zip -q -0 ../base.zip data.bin)
  rm -f "$dir/src/data.bin"
  touch "$dir/.complete"
fi
printf 'five!' > "$dir/add/five.txt"
cp "$dir/base.zip" "$dir/ours.zip"
cp "$dir/base.zip" "$dir/theirs.zip"
ls -l "$dir/base.zip" >&2

# Each run adds the file again: the first adds it, the later ones replace the last entry.
run_zip() {
  local s e
  s=$(us)
  (cd "$dir/add" && pinned zip -q ../theirs.zip five.txt) || return
  e=$(us)
  echo $(( (e - s) / 1000 ))
}
run_ours() {
  local out
  out=$(KW_ZIPUPDATE_FILE=$dir/add/five.txt KW_ZIPUPDATE_ARCHIVE=$dir/ours.zip gbench real_time pinned "$program") ||
    return
  awk -v t="$out" 'BEGIN {printf "%d\n", t * 1000}'
}

interleave "$pairs" run_ours run_zip
unzip -tq "$dir/ours.zip" >/dev/null || { echo "our archive does not pass unzip -t" >&2; exit 1; }
[ "$(unzip -p "$dir/ours.zip" five.txt)" = "five!" ] || { echo "our archive lacks the added file" >&2; exit 1; }
report "add 5 bytes to $megabytes MB (us)" "at most 1.0" "zip -q"
