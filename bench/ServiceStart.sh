#!/bin/bash
# Times the start of the service program to RUNNING through our service manager
# (kestrowan-sc start, which spawns the program and waits until it reports RUNNING) beside
# start-stop-daemon --background starting the same program (which returns once it has
# forked; we also time until the program's control socket reports RUNNING). Everything lives
# below a scratch KESTROWAN_ROOT. In pairs, ours first in each; the ratio that compares like
# with like is against start-stop-daemon until RUNNING. Builds nothing.
#   bench/ServiceStart.sh [build folder]     (default: build)
# Environment: REPS (pairs; default 10, least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/KestrowanRemoteService
sc=$build/kestrowan-sc
for p in "$program" "$sc"; do [ -x "$p" ] || { echo "no $p: build it first" >&2; exit 1; }; done
command -v start-stop-daemon >/dev/null || { echo "start-stop-daemon is missing (package dpkg)" >&2; exit 1; }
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

. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-10}")

# Microseconds to RUNNING through our service manager.
ours() {
  local s e
  s=$(ns)
  pinned "$sc" start $name >/dev/null || return
  e=$(ns)
  "$sc" stop $name >/dev/null
  wait_stopped || return
  echo $(( (e - s) / 1000 ))
}
# Microseconds until the program started by start-stop-daemon reports RUNNING; the time until
# start-stop-daemon itself returned goes to $root/ssd.us.
theirs() {
  local s e r pidfile=$root/ssd.pid
  s=$(ns)
  KESTROWAN_SERVICE_NAME=$name pinned start-stop-daemon --start --background --quiet --make-pidfile \
    --pidfile "$pidfile" --exec "$program" || return
  e=$(ns)
  until running; do :; done
  r=$(ns)
  "$sc" stop $name >/dev/null
  wait_stopped || return
  rm -f "$pidfile"
  echo $(( (e - s) / 1000 )) >> "$root/ssd.us"
  echo $(( (r - s) / 1000 ))
}

interleave "$pairs" ours theirs
report "start to RUNNING (us)" - "start-stop-daemon until RUNNING"
mapfile -t ssd < "$root/ssd.us"
echo "start-stop-daemon --background alone (us): ${ssd[*]} median $(median "${ssd[@]}") range $(range "${ssd[@]}")"
