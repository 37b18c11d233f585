#!/bin/bash
# Times the service's package unpacker and ZIPOK listings against the outside tools in the same
# run and prints the ratios (ours / theirs):
#   a package of many files unpacked by a package scan  vs  unzip -oq into the same places
#   a ZIPOK listing request (100 entries a file)         vs  the plain listing + zip -1 of its parts
#   bench/Packages.sh [MiB] [files] [build folder]   (default 48 MiB in 1,000 files; the full
#                                                      size is 1024 10000)
# Environment: REPS (pairs, ours first in each; default and least 5), KW_BENCH_CORES (cores for
# both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-48}
files=${2:-1000}
build=$(cd "${3:-$here/build}" && pwd)
tool=$build/bench/Packages
[ -x "$tool" ] || { echo "no $tool: build the Packages target first" >&2; exit 1; }
root=$(mktemp -d "${TMPDIR:-/tmp}/kw-packages.XXXXXX")
trap 'rm -rf "$root"' EXIT
export KESTROWAN_ROOT=$root  # our settings and temp folder, not the machine's
mkdir -p "$root/etc/kestrowan" "$root/c"
printf '[Drives]\nC=%s/c\n' "$root" > "$root/etc/kestrowan/platform.conf"
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")

# A tree of text and random files, zipped once as a package of relative names.
/usr/bin/python3 - "$root/tree" "$size" "$files" <<'PY'
import os, random, sys
root, total, count = sys.argv[1], int(sys.argv[2]) * 1024 * 1024, int(sys.argv[3])
r = random.Random(5)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(3000)]
each = max(1, total // count)
for n in range(count):
    folder = os.path.join(root, 'd%02d' % (n % 41), 's%d' % (n % 7))
    os.makedirs(folder, exist_ok=True)
    want = r.randint(each // 2, each * 3 // 2)
    if n % 3:
        text, have = [], 0
        while have < want:
            line = ' '.join(r.choice(words) for _ in range(10)) + '\n'
            text.append(line)
            have += len(line)
        data = ''.join(text).encode()[:want]
    else:
        data = os.urandom(want)
    with open(os.path.join(folder, 'f%05d.dat' % n), 'wb') as f:
        f.write(data)
PY
(cd "$root/tree" && zip -qr -6 "$root/package.zip" .)
ls -l "$root/package.zip" >&2
incoming="$root/c/watch/Incoming Kestrowan Packages"

ours_unpack() {
  rm -rf "$root/c/watch"; mkdir -p "$incoming"; cp "$root/package.zip" "$incoming/p.zip"; sync
  pinned "$tool" unpack 'C:\watch'
}
theirs_unpack() {
  rm -rf "$root/c/watch"; mkdir -p "$incoming"; cp "$root/package.zip" "$incoming/p.zip"; sync
  local s e
  s=$(us); pinned unzip -oq "$incoming/p.zip" -d "$incoming" || return; e=$(us)
  echo $(( (e - s) / 1000 ))
}
# The listing: a tree of many small files.
mkdir -p "$root/c/req"
/usr/bin/python3 - "$root/c/list" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2]) * 100
for n in range(count):
    folder = os.path.join(root, 'a%03d' % (n % 900), 'b%02d' % (n % 11))
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, 'file_%07d.txt' % n), 'wb').close()
PY
request() {  # $1: extra lines
  rm -f "$root/c/req/"Kestrowan.list*
  printf 'BASEPATH:C:\\list\r\nSPLITAFTER:100000\r\n%s' "$1" > "$root/c/req/Kestrowan.listrequest\$\$\$1"
}
ours_listing() { request $'ZIPOK\r\n'; pinned "$tool" listing 'C:\req\Kestrowan.listrequest$$$1' 'C:\req\'; }
theirs_listing() {
  request ""
  local s e t
  t=$(pinned "$tool" listing 'C:\req\Kestrowan.listrequest$$$1' 'C:\req\') || return
  s=$(us)
  for f in "$root/c/req/"Kestrowan.list\$\$\$1*; do pinned zip -q -1 -j "$f.zip" "$f" || return; done
  e=$(us)
  echo $(( t + (e - s) / 1000 ))
}

# Both must give the same tree before anything is timed.
ours_unpack >/dev/null
[ ! -e "$incoming/p.zip" ] || { echo "the package was not unpacked" >&2; exit 1; }
diff -r "$incoming" "$root/tree" >/dev/null || { echo "unpacked tree differs" >&2; exit 1; }

# The listing must list the tree, not answer an error fast: every file, no error line, the last
# part ended by :::END.
request ""
"$tool" listing 'C:\req\Kestrowan.listrequest$$$1' 'C:\req\' >/dev/null || { echo "the listing failed" >&2; exit 1; }
/usr/bin/python3 - "$root/c/req" "$(find "$root/c/list" -type f | wc -l)" <<'PY' || exit 1
import glob, os, re, sys
folder, files = sys.argv[1], int(sys.argv[2])
parts = sorted(p for p in glob.glob(os.path.join(folder, "Kestrowan.list$$$1*")) if not p.endswith(".tmp"))
lines = [l for p in parts for l in open(p, "rb").read().split(b"\r\n")]
errors = [l for l in lines if l.startswith(b'"ERR":')]
listed = sum(1 for l in lines if re.fullmatch(rb"A:[0-9A-F]{8}S:[0-9A-F]{16}M:[0-9A-F]{16}R:[0-9A-F]{8}", l))
last = open(parts[-1], "rb").read().rstrip(b"\r\n").rsplit(b"\r\n", 1)[-1] if parts else b""
if not parts or errors or last != b":::END" or listed < files:
    sys.exit("the listing lists %d entries for %d files, errors %r, last line %r" % (listed, files, errors[:3], last))
PY

interleave "$pairs" ours_unpack theirs_unpack
report "unpack package (us)" 1.1 "unzip -oq"
interleave "$pairs" ours_listing theirs_listing
report "ZIPOK listing (us)" 1.3 "plain listing + zip -1"
