#!/bin/bash
# Times opening and listing a 200,000-entry archive made by zip: our archiver
# (bench/ZipList.cpp) against unzip -l and python's zipfile.ZipFile(...).infolist() in the
# same run, and prints the ratios (ours / theirs). Builds nothing.
#   bench/ZipList.sh [build folder]     (default: build)
# Environment: KW_ZIPLIST_TREE (where the archive is made once; default $TMPDIR or /tmp),
# REPS (pairs, ours first in each; default 7, least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/ZipList
[ -x "$program" ] || { echo "no $program: build the ZipList target first" >&2; exit 1; }
dir=${KW_ZIPLIST_TREE:-${TMPDIR:-/tmp}/kw-ziplist}
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-7}")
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

run_unzip() {
  local s e
  s=$(us)
  pinned unzip -l "$archive" >/dev/null || return
  e=$(us)
  echo $(( (e - s) / 1000 ))
}
# Microseconds and entries.
python_run() {
  pinned /usr/bin/python3 - "$archive" <<'PY'
import sys, time, zipfile
t = time.perf_counter()
n = len(zipfile.ZipFile(sys.argv[1]).infolist())
print(int((time.perf_counter() - t) * 1e6), n)
PY
}
# Milliseconds and entries.
ours_run() { KW_ZIPLIST_ARCHIVE=$archive gbench real_time,entries pinned "$program"; }
run_python() {
  local out
  out=$(python_run) || return
  echo "${out%% *}"
}
run_ours() {
  local out
  out=$(ours_run) || return
  awk -v t="${out%% *}" 'BEGIN {printf "%d\n", t * 1000}'
}

np=$(python_run)
no=$(ours_run)
echo "entries: python ${np#* }, ours ${no#* }" >&2
[ "${np#* }" = "${no#* }" ] || { echo "the two disagree" >&2; exit 1; }

interleave "$pairs" run_ours run_unzip
report "list (us)" 1.0 "unzip -l"
interleave "$pairs" run_ours run_python
report "list (us)" 0.5 "zipfile.infolist"
