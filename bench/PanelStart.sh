#!/bin/bash
# Start to the first shown window of the control panel beside a minimal Qt Widgets program
# (QApplication and one QWidget), started in pairs (the panel first in each) in the same run;
# offscreen unless QT_QPA_PLATFORM says otherwise. Prints medians, ranges, the load average and
# the ratio. Builds nothing.
#   bench/PanelStart.sh [build folder]     (default: build)
# Environment: REPS (pairs; default 20, least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/PanelStart
[ -x "$program" ] || { echo "no $program: build it first" >&2; exit 1; }
root=$(mktemp -d "${TMPDIR:-/tmp}/kw-panelstart-XXXXXX")
trap 'rm -rf "$root"' EXIT
export KESTROWAN_ROOT=$root QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
mkdir -p "$root/var/lib/kestrowan"
printf 'REGEDIT4\n\n[Software\\Kestrowan]\n"RemoteServiceFlag"="65537"\n' > "$root/var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg"
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-20}")
# Milliseconds from the start to the first shown window, which the program stamps (ns since
# the epoch) as the first word it prints.
start() {
  local t0 out
  t0=$(date +%s%N)
  out=$(pinned "$program" "$@" 2>/dev/null) || return
  awk -v us=$(( (${out%%[!0-9]*} - t0) / 1000 )) 'BEGIN {printf "%.1f\n", us / 1000}'
}
panel() { start; }
minimal() { start --minimal; }
interleave "$pairs" panel minimal
report "start to first shown window (ms)" - "minimal Qt Widgets program"
