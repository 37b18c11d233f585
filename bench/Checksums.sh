#!/bin/bash
# Times version-5 checksum files (bench/Checksums.cpp, BM_Slices) against md5sum, and the
# whole-file form (BM_WholeFile) against openssl dgst -md5, on the same file with the page
# cache warm, alternating runs. Builds nothing.
#   bench/Checksums.sh [build folder]     (default: build)
# Environment: KW_CHECKSUM_MIB (file size in MiB, default 4096), REPS (runs of each, default 3),
# TMPDIR (where the scratch folder with the file goes; removed at the end).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/Checksums
[ -x "$program" ] || { echo "no $program: build the Checksums target first" >&2; exit 1; }
mib=${KW_CHECKSUM_MIB:-4096}
reps=${REPS:-3}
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
ours() {
  KW_CHECKSUM_FILE=$file "$program" --benchmark_filter="^BM_$1/" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b.get("error_message") or "%.6f" % (b["real_time"] / 1000))'
}

# A warm page cache for all.
cat "$file" >/dev/null
seconds md5sum "$file" >/dev/null

declare -a ms os ow od
for ((i = 0; i < reps; i++)); do
  ms+=("$(seconds md5sum "$file")")
  os+=("$(ours Slices)")
  od+=("$(seconds openssl dgst -md5 "$file")")
  ow+=("$(ours WholeFile)")
done

. "$here/bench/common.sh"
report() {
  local what=$1 tool=$2 t=$3 o=$4
  awk -v w="$what" -v n="$tool" -v t="$t" -v o="$o" -v b="$bytes" 'BEGIN {
    printf "%-10s %-16s %8.1f MiB/s   ours %8.1f MiB/s   ratio ours/%s %.3f\n", w, n, b / t / 1048576, b / o / 1048576, n, t / o }'
}
echo "file: $mib MiB of random data, page cache warm, $reps runs each (seconds)"
echo "md5sum:           ${ms[*]}"
echo "ours slices:      ${os[*]}"
echo "openssl dgst:     ${od[*]}"
echo "ours whole file:  ${ow[*]}"
report slices md5sum "$(median "${ms[@]}")" "$(median "${os[@]}")"
report whole-file "openssl-dgst" "$(median "${od[@]}")" "$(median "${ow[@]}")"
