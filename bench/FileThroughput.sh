#!/bin/bash
# Writes and reads a 2 GiB file in 1 MiB blocks through our file objects
# (bench/FileThroughput.cpp) and with dd on the same file, page cache warm, in pairs (ours
# first in each).
# Builds nothing.
#   bench/FileThroughput.sh [build folder]     (default: build)
# Environment: KW_FILE_DIR (folder for the file, which is removed at the end; default a new
# scratch folder under $TMPDIR or /tmp, removed too), KW_FILE_MIB (size in MiB, default 2048),
# REPS (pairs; default and least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/FileThroughput
[ -x "$program" ] || { echo "no $program: build the FileThroughput target first" >&2; exit 1; }
mib=${KW_FILE_MIB:-2048}
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")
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
dd_write() { pinned dd if=/dev/zero of="$file" bs=1M count="$mib" conv=notrunc 2>&1 | dd_seconds; }
dd_read() { pinned dd if="$file" of=/dev/null bs=1M 2>&1 | dd_seconds; }
# Seconds.
ours() {
  local ms
  ms=$(KW_FILE_PATH=$file KW_FILE_MIB=$mib gbench real_time pinned "$program" --benchmark_filter="^BM_$1(/|\$)") || return
  awk -v t="$ms" 'BEGIN {printf "%.6f\n", t / 1000}'
}
ours_write() { ours Write; }
ours_read() { ours Read; }

# The file and a warm page cache for both.
dd_write >/dev/null
dd_read >/dev/null
ours Read >/dev/null

# Throughput of the medians.
speeds() {
  awk -v o="$(median "${OURS[@]}")" -v d="$(median "${THEIRS[@]}")" -v b="$bytes" -v w="$1" \
    'BEGIN {printf "%s: ours %.1f MiB/s, dd %.1f MiB/s\n", w, b / o / 1048576, b / d / 1048576}'
}
echo "file: $mib MiB in 1 MiB blocks"
interleave "$pairs" ours_write dd_write
report "write (s)" 1.0 "dd bs=1M conv=notrunc"
speeds write
interleave "$pairs" ours_read dd_read
report "read (s)" 1.0 "dd bs=1M"
speeds read
