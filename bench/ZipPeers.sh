#!/bin/bash
# Times kestrowan-zip extract against its peers in the same run, each on the same archive made
# by zip -6, and prints the ratios (ours / theirs):
#   50,200 files of under 300 bytes in 101 folders     vs  unzip -oq   (target 1.0)
#   a tree of text (compressible), MiB as given         vs  7zz x       (target 1.0)
#   a mixed tree (text, random data, small files)       vs  7zz x       (target 1.0)
# Builds nothing.
#   bench/ZipPeers.sh [size in MiB] [build folder]    (default 1024, build)
# Environment: KW_ZIPPEERS_DIR (where the archives are made once; default $TMPDIR or /tmp), REPS
# (pairs, ours first in each; default and least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-1024}
build=$(cd "${2:-$here/build}" && pwd)
tool=$build/kestrowan-zip
[ -x "$tool" ] || { echo "no $tool: build the kestrowan-zip target first" >&2; exit 1; }
dir=${KW_ZIPPEERS_DIR:-${TMPDIR:-/tmp}/kw-zippeers}
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")

# make KIND MiB ARCHIVE: the tree of that kind under $dir/KIND and its archive (once).
make() {
  local kind=$1 mib=$2 archive=$3
  [ -e "$archive.complete" ] && return
  echo "making $archive (once) ..." >&2
  rm -rf "$dir/$kind" "$archive"
  mkdir -p "$dir/$kind"
  /usr/bin/python3 - "$dir/$kind" "$kind" "$mib" <<'PY'
import os, random, sys
root, kind, total = sys.argv[1], sys.argv[2], int(sys.argv[3]) * 1024 * 1024
r = random.Random(11)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(4000)]
def text(want):
    lines, have = [], 0
    while have < want:
        line = ' '.join(r.choice(words) for _ in range(10)) + ' %d\n' % r.randint(0, 10**6)
        lines.append(line)
        have += len(line)
    return ''.join(lines).encode()
if kind == 'small':
    for n in range(50200):
        folder = os.path.join(root, 'd%03d' % (n // 500))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'f%05d.txt' % n), 'wb') as f:
            f.write(text(r.randint(1, 280))[:299])
    sys.exit()
made = n = 0
while made < total:
    folder = os.path.join(root, 'd%02d' % (n % 37), 's%d' % (n % 5))
    os.makedirs(folder, exist_ok=True)
    k = n % 10 if kind == 'mixed' else 0
    if k < 6:
        data = text(r.randint(1000, 4 * 1024 * 1024))
    elif k < 9:
        data = os.urandom(r.randint(1000, 2 * 1024 * 1024))
    else:
        data = b'small %d\n' % n
    with open(os.path.join(folder, 'f%06d.%s' % (n, 'txt' if k < 6 else 'bin')), 'wb') as f:
        f.write(data)
    made += len(data)
    n += 1
PY
  (cd "$dir/$kind" && zip -qr -6 "$archive" .)
  touch "$archive.complete"
}

small=$dir/small.zip text=$dir/text-$size.zip mixed=$dir/mixed-$size.zip
make small 0 "$small"
make text "$size" "$text"
make mixed "$size" "$mixed"
ls -l "$small" "$text" "$mixed" >&2

out=$dir/out
# Each side must give the tree back before anything is timed.
for archive in "$small" "$text" "$mixed"; do
  timed "$out/ours" "$tool" extract "$archive" "$out/ours" >/dev/null
  timed "$out/theirs" 7zz x -bd -bso0 -y "-o$out/theirs" "$archive" >/dev/null
  diff -r "$out/ours" "$out/theirs" >/dev/null || { echo "extracted trees of $archive differ" >&2; exit 1; }
done

ours() { timed "$out/ours" "$tool" extract "$archive" "$out/ours"; }
unzip_side() { timed "$out/theirs" unzip -oq "$archive" -d "$out/theirs"; }
sevenzip_side() { timed "$out/theirs" 7zz x -bd -bso0 -y "-o$out/theirs" "$archive"; }

archive=$small
interleave "$pairs" ours unzip_side
report "extract 50,200 small files (us)" 1.0 "unzip -oq"
# The system calls of each side for one small file.
calls() { strace -f -c -o /dev/stdout "$@" 2>/dev/null | awk '$NF == "total" {print $4}'; }
if command -v strace >/dev/null; then
  rm -rf "$out/ours" "$out/theirs"
  o=$(calls "$tool" extract "$small" "$out/ours")
  t=$(calls unzip -oq "$small" -d "$out/theirs")
  awk -v o="$o" -v t="$t" 'BEGIN {printf "system calls a small file: ours %.1f, unzip %.1f\n", o / 50200, t / 50200}'
fi
archive=$text
interleave "$pairs" ours sevenzip_side
report "extract $size MiB of text (us)" 1.0 "7zz x"
archive=$mixed
interleave "$pairs" ours sevenzip_side
report "extract $size MiB mixed (us)" 1.0 "7zz x"
rm -rf "$out"
