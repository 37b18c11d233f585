#!/bin/bash
# Times the ZIP engine's SHA-1, AES-256 counter mode, CRC-32 and PBKDF2 against openssl and
# Python on the same data, and prints the ratios (ours / theirs; below 1 means we are faster).
# Usage: bench/ZipCrypto.sh [build folder] [size in MiB, default 1024]. Builds nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
mib=${2:-1024}
prog=$build/bench/ZipCrypto
[ -x "$prog" ] || { echo "missing $prog (build the ZipCrypto target first)" >&2; exit 1; }
py=/usr/bin/python3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
file=$scratch/data
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # page cache warm

# Best of three wall-clock runs of a command, in milliseconds.
best_ms() {
  "$py" - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    ms = (time.perf_counter() - t) * 1000
    best = ms if best is None else min(best, ms)
print('%.3f' % best)
PY
}

ZIPCRYPTO_FILE=$file "$prog" --benchmark_format=json --benchmark_out="$scratch/fast.json" >/dev/null 2>&1
ZIPCRYPTO_FILE=$file ZIPCRYPTO_PORTABLE=1 "$prog" --benchmark_format=json --benchmark_out="$scratch/portable.json" \
  >/dev/null 2>&1

# Best repetition of one of our benchmarks (name, run), in milliseconds.
ours_ms() {
  "$py" - "$scratch/$2.json" "$1" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))['benchmarks']
        if b['run_name'].split('/')[0] == sys.argv[2] and b.get('run_type') == 'iteration']
scale = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1000.0}
print('%.6f' % min(b['real_time'] * scale[b['time_unit']] for b in runs))
PY
}

ratio() { "$py" -c "print('%.2f' % ($1 / $2))"; }

report() {  # name benchmark theirs limit
  local fast portable
  fast=$(ours_ms "$2" fast)
  portable=$(ours_ms "$2" portable)
  printf '%-38s ours %9.3f ms  theirs %9.3f ms  ratio %s%s\n' "$1" "$fast" "$3" "$(ratio "$fast" "$3")" "$4"
  printf '%-38s ours %9.3f ms  (portable code)     ratio %s\n' "" "$portable" "$(ratio "$portable" "$3")"
}

sha_theirs=$(best_ms openssl dgst -sha1 "$file")
report "SHA-1 ($mib MiB) vs openssl dgst" BM_Sha1File "$sha_theirs" "  (limit 3)"

aes_theirs=$(best_ms openssl enc -aes-256-ctr -K "$(printf '5a%.0s' {1..32})" -iv 00000000000000000000000000000000 \
  -in "$file" -out /dev/null)
report "AES-256 CTR ($mib MiB) vs openssl enc" BM_Aes256CtrFile "$aes_theirs" ""

crc_theirs=$("$py" - "$file" <<'PY'
import sys, time, zlib
data = open(sys.argv[1], 'rb').read()
best = None
for _ in range(3):
    t = time.perf_counter()
    zlib.crc32(data)
    ms = (time.perf_counter() - t) * 1000
    best = ms if best is None else min(best, ms)
print('%.3f' % best)
PY
)
report "CRC-32 ($mib MiB) vs zlib.crc32" BM_Crc32Memory "$crc_theirs" "  (limit 1.2)"

kdf_theirs=$("$py" - <<'PY'
import hashlib, timeit
n = 200
best = min(timeit.repeat("hashlib.pbkdf2_hmac('sha1', b'password', b'0123456789abcdef', 1000, 66)",
                         setup='import hashlib', number=n, repeat=5))
print('%.6f' % (best / n * 1000))
PY
)
report "PBKDF2-HMAC-SHA1 1000x66 vs hashlib" BM_Pbkdf2Sha1 "$kdf_theirs" "  (limit 2)"
