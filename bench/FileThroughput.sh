#!/bin/bash
# Writes and reads a 2 GiB file in 1 MiB blocks through our file objects
# (bench/FileThroughput.cpp) and with dd on the same file, page cache warm, alternating.
# Builds nothing.
#   bench/FileThroughput.sh [build folder]     (default: build)
# Environment: KW_FILE_DIR (folder for the file, which is removed at the end; default a new
# scratch folder under $TMPDIR or /tmp, removed too), KW_FILE_MIB (size in MiB, default 2048),
# REPS (runs of each, default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/FileThroughput
[ -x "$program" ] || { echo "no $program: build the FileThroughput target first" >&2; exit 1; }
mib=${KW_FILE_MIB:-2048}
reps=${REPS:-3}
if [ -n "${KW_FILE_DIR:-}" ]; then
  file=$KW_FILE_DIR/kw-filethroughput.bin
  trap 'rm -f "$file"' EXIT
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kw-filethroughput-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  file=$scratch/data.bin
fi
bytes=$((mib * 1048576))

# Seconds as dd reports them ("... copied, 0.61 s, 3.5 GB/s").
dd_seconds() { awk '/copied/ { for (i = 1; i <= NF; i++) if ($(i) == "s,") print $(i - 1) }'; }
dd_write() { dd if=/dev/zero of="$file" bs=1M count="$mib" conv=notrunc 2>&1 | dd_seconds; }
dd_read() { dd if="$file" of=/dev/null bs=1M 2>&1 | dd_seconds; }
ours() {
  KW_FILE_PATH=$file KW_FILE_MIB=$mib "$program" --benchmark_filter="^BM_$1/" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b.get("error_message") or "%.6f" % (b["real_time"] / 1000))'
}

# The file and a warm page cache for both.
dd_write >/dev/null
dd_read >/dev/null
ours Read >/dev/null

declare -a dw ow dr or_
for ((i = 0; i < reps; i++)); do
  dw+=("$(dd_write)")
  ow+=("$(ours Write)")
  dr+=("$(dd_read)")
  or_+=("$(ours Read)")
done

. "$here/bench/common.sh"
report() {
  local what=$1 d=$2 o=$3
  awk -v w="$what" -v d="$d" -v o="$o" -v b="$bytes" 'BEGIN {
    printf "%-5s dd %8.1f MiB/s   ours %8.1f MiB/s   ratio ours/dd %.3f\n", w, b / d / 1048576, b / o / 1048576, d / o }'
}
echo "file: $mib MiB in 1 MiB blocks, $reps runs each (seconds)"
echo "write dd:   ${dw[*]}"
echo "write ours: ${ow[*]}"
echo "read  dd:   ${dr[*]}"
echo "read  ours: ${or_[*]}"
report write "$(median "${dw[@]}")" "$(median "${ow[@]}")"
report read "$(median "${dr[@]}")" "$(median "${or_[@]}")"
