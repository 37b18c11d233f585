#!/bin/bash
# Start to the first shown window of the control panel beside a minimal Qt Widgets program
# (QApplication and one QWidget), started alternately in the same run; offscreen unless
# QT_QPA_PLATFORM says otherwise. Prints the medians and the ratio. Builds nothing.
#   bench/PanelStart.sh [build folder]     (default: build)
# Environment: REPS (starts of each; default 20).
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
python3 - "$program" "${REPS:-20}" <<'PY'
import statistics, subprocess, sys, time
program, reps = sys.argv[1], int(sys.argv[2])
def once(args):
    t0 = time.time_ns()
    out = subprocess.run([program] + args, capture_output=True, text=True, check=True).stdout
    return (int(out.split()[0]) - t0) / 1e6
panel, minimal = [], []
for _ in range(reps):
    panel.append(once([]))
    minimal.append(once(["--minimal"]))
mp, mm = statistics.median(panel), statistics.median(minimal)
print(f"control panel start to first shown window (ms): median {mp:.1f}")
print(f"minimal Qt Widgets program (ms):                  median {mm:.1f}")
print(f"ratio panel / minimal: {mp / mm:.2f}")
PY
