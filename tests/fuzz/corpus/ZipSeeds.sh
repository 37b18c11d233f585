#!/usr/bin/env bash
# Seeds of the ZIP fuzz targets, made by outside tools into the folder given as $1: small archives
# of zip (plain, Zip64, split), 7zz, bsdtar and python's zipfile (Zip64, streamed, a long
# comment, fake end records), a stub in front, and truncated copies.
set -euo pipefail
out=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p tree/dir/sub
printf 'alpha %.0s' {1..40} > tree/a.txt
printf 'bravo' > tree/dir/b.txt
: > tree/empty.txt
head -c 3000 /dev/urandom > tree/dir/sub/r.bin
(cd tree && zip -qr "$out/zip.zip" . && zip -qr -fz "$out/zip64.zip" . && zip -qr -0 "$out/stored.zip" .)
(cd tree && 7zz a -tzip -bd "$out/7zz.zip" . >/dev/null)
# Encrypted entries, with the password the fuzz target tries.
(cd tree && zip -qr -P secret "$out/zip20.zip" .)
(cd tree && 7zz a -tzip -bd -psecret -mem=AES256 "$out/aes256.zip" a.txt dir/b.txt empty.txt >/dev/null)
(cd tree && bsdtar -a -cf "$out/bsdtar.zip" .)
for kind in plain force64 streamed fakepass fakefail trailing emptyfile; do
  /usr/bin/python3 "$here/zip/zip_archives.py" make "$kind" "$out/py-$kind.zip"
done
/usr/bin/python3 - "$out" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + '/py-comment.zip', 'w') as z:
    z.writestr('x', b'x')
    z.comment = b'c' * 4000
PY
head -c 2000 /dev/urandom | tr -d 'PK' > stub.bin
cat stub.bin "$out/zip.zip" > "$out/stub.exe"
cat stub.bin "$out/zip64.zip" > "$out/stub64.exe"
# The last volume of a split set alone: the directory names volumes that are not there.
head -c 70000 /dev/urandom > tree/big.bin
(cd tree && zip -qr -s 64k ../split.zip .)
cp split.zip "$out/split-last.zip"
for f in zip.zip py-streamed.zip zip64.zip; do
  size=$(stat -c %s "$out/$f")
  head -c $((size - 30)) "$out/$f" > "$out/cut-$f"
  head -c $((size / 2)) "$out/$f" > "$out/half-$f"
done
