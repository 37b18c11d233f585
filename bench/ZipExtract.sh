#!/bin/bash
# Times the extract and test loop through kestrowan-zip against the outside tools in the same
# run, each on the same archive, and prints the ratios (ours / theirs):
#   extract a mixed tree made by zip -6       vs  unzip -oq
#   test the same archive                     vs  unzip -tq
#   extract the tree made by 7zz with AES-256 vs  7zz x
# Builds nothing.
#   bench/ZipExtract.sh [size in MiB] [build folder]    (default 160 MiB, build; 1024 is the full size)
# Environment: KW_ZIPEXTRACT_DIR (where the archives are made once per size; default $TMPDIR or
# /tmp), REPS (pairs, ours first in each; default and least 5), KW_BENCH_CORES (cores for both
# sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-160}
build=$(cd "${2:-$here/build}" && pwd)
tool=$build/kestrowan-zip
[ -x "$tool" ] || { echo "no $tool: build the kestrowan-zip target first" >&2; exit 1; }
dir=${KW_ZIPEXTRACT_DIR:-${TMPDIR:-/tmp}/kw-zipextract}/$size
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")

if [ ! -e "$dir/.complete" ]; then
  echo "making the archives of $size MiB in $dir (once) ..." >&2
  rm -rf "$dir"
  mkdir -p "$dir/tree"
  # Folders of text (deflates to about a third), random data (stored as it is) and many
  # small files, as a package of a synchronised folder holds.
  /usr/bin/python3 - "$dir/tree" "$size" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
r = random.Random(11)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(4000)]
made = n = 0
while made < total:
    folder = os.path.join(root, 'd%02d' % (n % 37), 's%d' % (n % 5))
    os.makedirs(folder, exist_ok=True)
    kind = n % 10
    if kind < 6:
        want = r.randint(1000, 4 * 1024 * 1024)
        lines, have = [], 0
        while have < want:
            line = ' '.join(r.choice(words) for _ in range(10)) + ' %d\n' % r.randint(0, 10**6)
            lines.append(line)
            have += len(line)
        data = ''.join(lines).encode()
    elif kind < 9:
        data = os.urandom(r.randint(1000, 2 * 1024 * 1024))
    else:
        data = b'small %d\n' % n
    with open(os.path.join(folder, 'f%06d.%s' % (n, 'txt' if kind < 6 else 'bin')), 'wb') as f:
        f.write(data)
    made += len(data)
    n += 1
PY
  (cd "$dir/tree" && zip -qr -6 ../tree.zip . && 7zz a -bd -bso0 -tzip -mem=AES256 -ppw ../aes.zip . )
  touch "$dir/.complete"
fi
cat "$dir/tree.zip" "$dir/aes.zip" >/dev/null
ls -l "$dir/tree.zip" "$dir/aes.zip" >&2

out=$dir/out
# Both must give the tree back before anything is timed.
timed "$out/ours" "$tool" extract "$dir/tree.zip" "$out/ours" >/dev/null
timed "$out/theirs" unzip -oq "$dir/tree.zip" -d "$out/theirs" >/dev/null
diff -r "$out/ours" "$out/theirs" >/dev/null || { echo "extracted trees differ" >&2; exit 1; }
timed "$out/ours" "$tool" extract "$dir/aes.zip" "$out/ours" --password pw >/dev/null
diff -r "$out/ours" "$dir/tree" >/dev/null || { echo "AES tree differs" >&2; exit 1; }

ours_extract() { timed "$out/ours" "$tool" extract "$dir/tree.zip" "$out/ours"; }
theirs_extract() { timed "$out/theirs" unzip -oq "$dir/tree.zip" -d "$out/theirs"; }
ours_test() { timed "$out/none" "$tool" test "$dir/tree.zip"; }
theirs_test() { timed "$out/none" unzip -tq "$dir/tree.zip"; }
ours_aes() { timed "$out/ours" "$tool" extract "$dir/aes.zip" "$out/ours" --password pw; }
theirs_aes() { timed "$out/theirs" 7zz x -bd -bso0 -y -ppw "-o$out/theirs" "$dir/aes.zip"; }

interleave "$pairs" ours_extract theirs_extract
report "extract (us)" 1.0 "unzip -oq"
interleave "$pairs" ours_test theirs_test
report "test (us)" 1.0 "unzip -tq"
interleave "$pairs" ours_aes theirs_aes
report "extract AES-256 (us)" 1.2 "7zz x"
rm -rf "$out"
