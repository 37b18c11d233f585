#!/bin/bash
# Times the ZIP engine's SHA-1, AES-256 counter mode, CRC-32 and PBKDF2 against the libraries
# called in the same program over the same buffer (bench/ZipCrypto.cpp): OpenSSL's EVP
# functions, zlib's crc32 and libdeflate's crc32. Each benchmark runs in a process of its own,
# ours and theirs in turn; prints medians, ranges, the load average and the ratios (ours /
# theirs; below 1 means we are faster), also for our portable code (no crypto instructions).
# Builds nothing.
#   bench/ZipCrypto.sh [build folder] [size in MiB, default 1024]
# Environment: REPS (pairs; default and least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mib=${2:-1024}
prog=$build/bench/ZipCrypto
[ -x "$prog" ] || { echo "missing $prog (build the ZipCrypto target first)" >&2; exit 1; }
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
export KW_ZIPCRYPTO_MIB=$mib

ZIPCRYPTO_CHECK=1 "$prog" || { echo "ours and the libraries disagree" >&2; exit 1; }

# One benchmark of the program, its real time.
run() { gbench real_time pinned "$prog" --benchmark_filter="^$1(/|\$)"; }
portable() { ZIPCRYPTO_PORTABLE=1 run "$1"; }

# compare WHAT TARGET THEIRS_NAME OURS_BENCHMARK THEIRS_BENCHMARK
compare() {
  local what=$1 target=$2 name=$3
  eval "ours_side() { run $4; }; theirs_side() { run $5; }; portable_side() { portable $4; }"
  interleave "$pairs" ours_side theirs_side
  report "$what" "$target" "$name"
  interleave "$pairs" portable_side theirs_side
  report "$what, our portable code" "-" "$name"
}

compare "SHA-1 $mib MiB (ms)" 3 "EVP sha1" BM_Sha1_Ours BM_Sha1_Evp
compare "AES-256 CTR $mib MiB in place (ms)" - "EVP aes-256-ctr" BM_Aes256Ctr_Ours BM_Aes256Ctr_Evp
compare "CRC-32 $mib MiB (ms)" 1.2 "zlib crc32" BM_Crc32_Ours BM_Crc32_Zlib
compare "CRC-32 $mib MiB (ms)" 1.2 "libdeflate crc32" BM_Crc32_Ours BM_Crc32_Libdeflate
compare "PBKDF2-HMAC-SHA1 1000 x 66 bytes (us)" 2 "PKCS5_PBKDF2_HMAC" BM_Pbkdf2_Ours BM_Pbkdf2_Evp
