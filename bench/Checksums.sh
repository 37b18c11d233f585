#!/bin/bash
# Times version-5 checksum files (bench/Checksums.cpp, BM_Slices) against md5sum, on 4 hashing
# threads and on one (that run and its md5sum pinned to the same core), and the whole-file
# form (BM_WholeFile) against openssl dgst -md5, on the same file with the page cache warm,
# in interleaved pairs. Builds nothing.
#   bench/Checksums.sh [build folder]     (default: build)
# Environment: KW_CHECKSUM_MIB (file size in MiB, default 4096), REPS (pairs, at least 5),
# KW_BENCH_CORES (cores of the 4-thread and whole-file runs, both sides), KW_BENCH_ONE_CORE (the
# core of the one-thread pairs; default: the first this script may use), KESTROWAN_MD5_LANES
# (the widest MD5 lanes our side may take: avx512, avx2 or scalar; default: the widest the
# processor has), TMPDIR (where the scratch folder with the file goes; removed at the end).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
build=${1:-$here/build}
program=$build/bench/Checksums
[ -x "$program" ] || { echo "no $program: build the Checksums target first" >&2; exit 1; }
mib=${KW_CHECKSUM_MIB:-4096}
reps=$(bench_pairs "${REPS:-5}")
one_core=${KW_BENCH_ONE_CORE:-$(taskset -cp $$ | sed 's/.*: *//; s/[-,].*//')}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kw-checksums-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
file=$scratch/data.bin
bytes=$((mib * 1048576))
# Our temp and spill files stay in the scratch folder too.
export KESTROWAN_ROOT=$scratch/root
mkdir -p "$KESTROWAN_ROOT"

# Random-looking data, fast: AES-CTR of zeros.
head -c "$bytes" /dev/zero |
  openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 >"$file"

seconds() { # command... -> wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}
ours() { # benchmark name (Slices/4, Slices/1, WholeFile) -> seconds
  KW_CHECKSUM_FILE=$file pinned "$program" --benchmark_filter="^BM_$1/" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b.get("error_message") or "%.6f" % (b["real_time"] / 1000))'
}
# Throughput ratio ours/theirs of the last report's medians (the report's ratio is of times).
throughput() {
  awk -v o="$(median "${OURS[@]}")" -v t="$(median "${THEIRS[@]}")" -v w="$1" -v g="$2" -v b="$bytes" 'BEGIN {
    printf "%s: ours %.1f MiB/s, theirs %.1f MiB/s: %.2fx their throughput (goal %s)\n", w, b / o / 1048576, b / t / 1048576, t / o, g }'
}

slices4() { ours Slices/4; }
slices1() { KW_BENCH_CORES=$one_core ours Slices/1; }
whole() { ours WholeFile; }
md5sum_all() { seconds pinned md5sum "$file"; }
md5sum_one() { KW_BENCH_CORES=$one_core seconds pinned md5sum "$file"; }
openssl_md5() { seconds pinned openssl dgst -md5 "$file"; }

# A warm page cache for all.
cat "$file" >/dev/null
md5sum "$file" >/dev/null

echo "file: $mib MiB of random data, page cache warm, $(nproc) processors, seconds per run"
echo "MD5 lanes: ${KESTROWAN_MD5_LANES:-the widest the processor has}"
interleave "$reps" slices4 md5sum_all
report "slices, 4 threads" "0.33" "md5sum"
throughput "slices, 4 threads" "3x"
interleave "$reps" slices1 md5sum_one
report "slices, 1 thread on core $one_core" "1.0" "md5sum on core $one_core"
throughput "slices, 1 thread on core $one_core" "1.0x"
interleave "$reps" whole openssl_md5
report "whole file" "none set" "openssl dgst -md5"
throughput "whole file" "none set"
