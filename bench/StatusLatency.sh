#!/bin/bash
# Status record to label update in the control panel (records every 200 ms), beside a bare
# Python client that reads the same records from the same pipe and stamps their arrival.
# Both read every record of a run at the same time, so each run gives one pair; prints both
# sides' p99 over the runs with medians, ranges, the load average and the ratio. Builds nothing.
#   bench/StatusLatency.sh [build folder]     (default: build)
# Environment: RECORDS (a run; default 50, i.e. 10 s), REPS (runs; default and least 5),
# KW_BENCH_CORES (cores for both sides).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/StatusLatency
[ -x "$program" ] || { echo "no $program: build it first" >&2; exit 1; }
root=$(mktemp -d "${TMPDIR:-/tmp}/kw-statuslatency-XXXXXX")
trap 'rm -rf "$root"' EXIT
export KESTROWAN_ROOT=$root QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
records=${RECORDS:-50}
socket=$root/run/kestrowan/pipe/KestrowanRemoteServiceCommPipe
. "$here/bench/common.sh"
runs=$(bench_pairs "${REPS:-5}")

# One run: the panel's p99 and the Python client's, in ms.
one_run() {
  local panel
  rm -f "$socket"
  pinned "$program" "$records" > "$root/panel.txt" &
  panel=$!
  pinned python3 - "$socket" "$records" > "$root/python.txt" <<'PY' || { wait $panel; return 1; }
import socket, struct, sys, time
path, n = sys.argv[1], int(sys.argv[2])
for _ in range(200):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.connect(path); break
    except OSError:
        time.sleep(0.01)
def exact(k):
    b = b""
    while len(b) < k:
        c = s.recv(k - len(b))
        if not c: raise SystemExit("closed")
        b += c
    return b
ms = []
s.settimeout(30)
while len(ms) < n:
    try:
        size = struct.unpack("<I", exact(4))[0]
    except SystemExit:
        break
    body = exact(size)
    t = time.time_ns()
    alen = body[540]
    ms.append((t - int(body[541:541 + alen])) / 1e6)
ms.sort()
print("python p99 %.3f" % ms[min(len(ms) - 1, int(0.99 * (len(ms) - 1) + 0.5))])
PY
  wait $panel || return
  echo "$(awk '/^panel records/ {print $7}' "$root/panel.txt") $(awk '{print $3}' "$root/python.txt")"
}

panel99=() python99=()
for ((i = 0; i < runs; i++)); do
  out=$(one_run)
  read -r a b <<< "$out"
  panel99+=("$a") python99+=("$b")
done
report "record to label p99 (ms)" - "bare Python client" "${panel99[@]}" "${python99[@]}"
