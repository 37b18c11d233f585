#!/bin/bash
# Times 100,000 Synchronize round trips from a worker to the main thread running the main
# loop, beside a bare condition-variable ping-pong in the same run, and prints both medians
# and their ratio (target: at most 2). Builds nothing.
#   bench/Synchronize.sh [build folder]     (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/Synchronize
[ -x "$program" ] || { echo "no $program: build the Synchronize target first" >&2; exit 1; }
exec "$program"
