#!/usr/bin/env bash
# The remote service on a demo watch folder: installs what is needed, builds, makes a fresh
# scratch KESTROWAN_ROOT (./demo) whose registry names the watch folder, installs and starts
# the service there through the service manager, drops a listing request and a checksum
# request into the folder, and shows the service's status lines as they come over its pipe.
# Ctrl-C stops the service cleanly and removes its installation. Nothing outside ./demo and
# ./build is touched (KW_BUILD_DIR and KW_DEMO_ROOT choose other folders).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
build=${KW_BUILD_DIR:-$top/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target KestrowanRemoteService kestrowan-sc

program=$build/KestrowanRemoteService
sc=$build/kestrowan-sc
name=Kestrowan_RemoteService

export KESTROWAN_ROOT="${KW_DEMO_ROOT:-$top/demo}"
if [ -x "$sc" ] && [ -d "$KESTROWAN_ROOT" ]; then
  "$sc" stop $name >/dev/null 2>&1 || true  # a demo left running by an earlier run
fi
rm -rf "$KESTROWAN_ROOT"
mkdir -p "$KESTROWAN_ROOT/etc/kestrowan" "$KESTROWAN_ROOT/var/lib/kestrowan" "$KESTROWAN_ROOT/srv/watch/data"
cat > "$KESTROWAN_ROOT/etc/kestrowan/platform.conf" <<CONF
[Drives]
D=$KESTROWAN_ROOT/srv
CONF
# HKEY_LOCAL_MACHINE\Software\Kestrowan: requests in D:\watch, ZIP packages below D:\watch,
# a scan every 2 seconds (RemoteServiceFlag: interval * 65536 + switches; 1 = log file on).
cat > "$KESTROWAN_ROOT/var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg" <<'REG'
REGEDIT4

[Software\Kestrowan]
"WatchFoldersForZIPPackages"="D:\\watch"
"WatchFoldersForChecksumming"="D:\\watch"
"RemoteServiceFlag"="131073"
"MaxParallelListings"=dword:00000002
"MaxParallelMD5s"=dword:00000002
"ThreadPriority"=dword:00000002
REG
head -c 300000 /dev/urandom > "$KESTROWAN_ROOT/srv/watch/data/sample.bin"
echo "hello" > "$KESTROWAN_ROOT/srv/watch/data/hello.txt"

echo "Demo root:      $KESTROWAN_ROOT"
echo "Watch folder:   D:\\watch = $KESTROWAN_ROOT/srv/watch"
echo "Registry:       $KESTROWAN_ROOT/var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg"
echo "Service log:    $KESTROWAN_ROOT/var/lib/kestrowan/services/$name.log"

stopping=0
finish() {
  [ $stopping = 1 ] && return
  stopping=1
  echo
  echo "Stopping the service ..."
  "$sc" stop $name | grep STATE || true
  "$program" /UNINSTALL /SILENT || true
  [ -n "${watcher:-}" ] && kill "$watcher" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "Stopped. The demo root stays in $KESTROWAN_ROOT."
}
trap 'finish; exit 0' INT TERM

"$program" /INSTALL /SILENT
"$sc" start $name | grep STATE

# Status lines as they come: a pipe client that asks for one scan cycle and then prints every
# status record (row and current action) that the service broadcasts.
python3 - "$KESTROWAN_ROOT/run/kestrowan/pipe/KestrowanRemoteServiceCommPipe" <<'PY' &
import datetime, signal, socket, struct, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
path = sys.argv[1]
for _ in range(100):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("cannot connect to " + path)
s.sendall(struct.pack("<I", 1) + b"\x01")
def exact(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise SystemExit(0)
        b += c
    return b
rows = {1: "service ", 2: "packages", 3: "folders ", 4: "requests"}
while True:
    (n,) = struct.unpack("<I", exact(4))
    rec = exact(n)
    local, since, _, _, row = struct.unpack_from("<ddiIi", rec)
    text = rec[541:541 + rec[540]].decode("cp1252", "replace").replace("\r\n", " ")
    stamp = (datetime.datetime(1899, 12, 30) + datetime.timedelta(days=local)).strftime("%H:%M:%S")
    print("%s  [%s]  %s" % (stamp, rows.get(row, str(row)), text), flush=True)
PY
watcher=$!

sleep 1
printf 'BASEPATH:D:\\watch\\data\r\n' > "$KESTROWAN_ROOT/srv/watch/Kestrowan.listrequest\$\$\$"
printf 'data\\sample.bin\r\ndata\\hello.txt\r\n' > "$KESTROWAN_ROOT/srv/watch/Kestrowan.checksumrequest\$\$\$"
echo "(a listing request and a checksum request were put into D:\\watch; Ctrl-C stops the demo)"
wait "$watcher" || true
finish
