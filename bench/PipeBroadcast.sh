#!/bin/bash
# Broadcasts 100,000 status records of 796 bytes to 10 pipe clients through the pipe server,
# beside a bare loop writing the same framed bytes to 10 sockets in the same run, and prints
# records per second, their ratio (target: at least 0.5) and the p99 latency from the
# broadcast call to the client's read (target: under 5 ms). Builds nothing.
#   bench/PipeBroadcast.sh [build folder]     (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
program=$build/bench/PipeBroadcast
[ -x "$program" ] || { echo "no $program: build the PipeBroadcast target first" >&2; exit 1; }
exec "$program"
