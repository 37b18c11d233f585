#!/bin/bash
# Times the start of the service program to RUNNING through our service manager
# (kestrowan-sc start, which spawns the program and waits until it reports RUNNING) beside
# start-stop-daemon --background starting the same program (which returns once it has
# forked; we also time until the program's control socket reports RUNNING). Everything lives
# below a scratch KESTROWAN_ROOT. Builds nothing.
#   bench/ServiceStart.sh [build folder]     (default: build)
# Environment: REPS (starts of each, alternating; default 10).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/KestrowanRemoteService
sc=$build/kestrowan-sc
for p in "$program" "$sc"; do [ -x "$p" ] || { echo "no $p: build it first" >&2; exit 1; }; done
command -v start-stop-daemon >/dev/null || { echo "start-stop-daemon is missing (package dpkg)" >&2; exit 1; }
reps=${REPS:-10}
name=Kestrowan_RemoteService

root=$(mktemp -d "${TMPDIR:-/tmp}/kw-servicestart-XXXXXX")
export KESTROWAN_ROOT=$root
cleanup() {
  "$sc" stop $name >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/etc/kestrowan" "$root/var/lib/kestrowan" "$root/srv/watch"
printf '[Drives]\nD=%s/srv\n' "$root" > "$root/etc/kestrowan/platform.conf"
printf 'REGEDIT4\n\n[Software\\Kestrowan]\n"WatchFoldersForChecksumming"="D:\\\\watch"\n"RemoteServiceFlag"="65537"\n' \
  > "$root/var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg"
"$program" /INSTALL /SILENT

ns() { date +%s%N; }
wait_stopped() {
  for _ in $(seq 1 500); do
    "$sc" query $name 2>/dev/null | grep -q "STATE: 1 STOPPED" && return 0
    sleep 0.01
  done
  return 1
}
running() { "$sc" query $name 2>/dev/null | grep -q "STATE: 4 RUNNING"; }

ours=() ssd=() ssdready=()
for ((i = 0; i < reps; i++)); do
  s=$(ns)
  "$sc" start $name >/dev/null
  e=$(ns)
  ours+=($(( (e - s) / 1000 )))
  "$sc" stop $name >/dev/null
  wait_stopped

  pidfile=$root/ssd.pid
  s=$(ns)
  KESTROWAN_SERVICE_NAME=$name start-stop-daemon --start --background --quiet --make-pidfile --pidfile "$pidfile" \
    --exec "$program"
  e=$(ns)
  until running; do :; done
  r=$(ns)
  ssd+=($(( (e - s) / 1000 )))
  ssdready+=($(( (r - s) / 1000 )))
  "$sc" stop $name >/dev/null
  wait_stopped
  rm -f "$pidfile"
done

. "$here/bench/common.sh"
mo=$(median "${ours[@]}")
ms=$(median "${ssd[@]}")
mr=$(median "${ssdready[@]}")
echo "kestrowan-sc start to RUNNING     (us): ${ours[*]}  median $mo"
echo "start-stop-daemon --background    (us): ${ssd[*]}  median $ms"
echo "start-stop-daemon, then RUNNING   (us): ${ssdready[*]}  median $mr"
awk -v o="$mo" -v s="$ms" -v r="$mr" 'BEGIN {printf "ratio ours/start-stop-daemon: %.2f; ours/(start-stop-daemon until RUNNING): %.2f\n", o / s, o / r}'
