#!/usr/bin/env bash
# The remote service on a demo watch folder: installs what is needed, builds, makes a fresh
# scratch KESTROWAN_ROOT (./demo) whose registry names the watch folder, installs and starts
# the service there through the service manager, and then puts a listing request and, once that
# is answered, a checksum request into the folder. Status lines from the service's pipe are
# shown when they change; each answer is shown with its path and a one-line summary.
# Ctrl-C stops the service and removes its installation, also when the output is piped (as in
# `bash scripts/run-demo.sh | tee demo.log`) and the reader is gone. Nothing outside ./demo and
# ./build is touched (KW_BUILD_DIR and KW_DEMO_ROOT choose other folders; KW_DEMO_NO_BUILD=1
# uses the programs already in KW_BUILD_DIR and installs and builds nothing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${KW_BUILD_DIR:-$top/build}
if [ "${KW_DEMO_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of build jobs; all processors otherwise.
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target KestrowanRemoteService kestrowan-sc
fi

program=$build/KestrowanRemoteService
sc=$build/kestrowan-sc
name=Kestrowan_RemoteService

export KESTROWAN_ROOT="${KW_DEMO_ROOT:-$top/demo}"
if [ -x "$sc" ] && [ -d "$KESTROWAN_ROOT" ]; then
  "$sc" stop $name >/dev/null 2>&1 || true  # a demo left running by an earlier run
  "$program" /UNINSTALL /SILENT >/dev/null 2>&1 || true
fi
rm -rf "$KESTROWAN_ROOT"
mkdir -p "$KESTROWAN_ROOT/etc/kestrowan" "$KESTROWAN_ROOT/var/lib/kestrowan" "$KESTROWAN_ROOT/srv/watch/data"
cat > "$KESTROWAN_ROOT/etc/kestrowan/platform.conf" <<CONF
[Drives]
D=$KESTROWAN_ROOT/srv
CONF
# HKEY_LOCAL_MACHINE\Software\Kestrowan: requests in D:\watch, ZIP packages below D:\watch,
# a scan every 2 seconds (RemoteServiceFlag: interval * 65536 + switches; the switches 1 and 2
# name log files that the service does not write, 4 watches subfolders).
cat > "$KESTROWAN_ROOT/var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg" <<'REG'
REGEDIT4

[Software\Kestrowan]
"WatchFoldersForZIPPackages"="D:\\watch"
"WatchFoldersForChecksumming"="D:\\watch"
"RemoteServiceFlag"="131072"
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

# The service first, then the words: a reader of our output that is gone (Ctrl-C also ends
# `tee`) must not end the cleanup before the service is stopped and removed.
installed=0
finish() {
  trap '' PIPE INT TERM
  set +e
  [ $installed = 1 ] || return 0
  installed=0
  local stopped removed
  stopped=$("$sc" stop $name 2>&1 | grep STATE)
  "$program" /UNINSTALL /SILENT >/dev/null 2>&1 && removed="removed" || removed="not removed"
  [ -n "${watcher:-}" ] && kill "$watcher" 2>/dev/null
  wait 2>/dev/null
  {
    echo
    echo "Service stopped (${stopped:-not running}), installation $removed."
    echo "The demo root stays in $KESTROWAN_ROOT."
  } 2>/dev/null
  return 0
}
trap finish EXIT
trap 'exit 0' INT TERM

installed=1
"$program" /INSTALL /SILENT
"$sc" start $name | grep STATE

# The peer: a pipe client that puts the requests into the watch folder one after the other (the
# listing of data\ must not see the checksum files being written there), asks for a scan
# cycle after each, prints each status line whose row changed (a line that repeats one of the
# last two lines of its row is left out; an idle scan cycle writes two lines in the folder row)
# and each answer with its path and summary. It ends quietly when its output is closed.
python3 - "$KESTROWAN_ROOT/run/kestrowan/pipe/KestrowanRemoteServiceCommPipe" \
  "$KESTROWAN_ROOT/srv/watch" <<'PY' &
import datetime, os, re, signal, socket, struct, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
path, watch = sys.argv[1], sys.argv[2]
LISTING = ("Kestrowan.listrequest$$$", "BASEPATH:D:\\watch\\data\r\n")
CHECKSUMS = ("Kestrowan.checksumrequest$$$", "data\\sample.bin\r\ndata\\hello.txt\r\n")

def say(line):
    try:
        print(line, flush=True)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)

for _ in range(100):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("cannot connect to " + path)

def scan_now():
    s.sendall(struct.pack("<I", 1) + b"\x01")

def put(request):
    name, text = request
    # Written under a name the service does not look for, then renamed: never read half-written.
    temp = os.path.join(watch, ".incoming-" + name.replace("$", ""))
    with open(temp, "w", encoding="cp1252", newline="") as f:
        f.write(text)
    os.rename(temp, os.path.join(watch, name))
    say("(%s put into D:\\watch)" % name)
    scan_now()

def exact(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise SystemExit(0)
        b += c
    return b

def native(line):
    return os.path.join(watch, *line.split("\\"))

def listing_summary():
    answer = os.path.join(watch, LISTING[0].replace("request", ""))
    parts = [answer] if os.path.exists(answer) else []
    while os.path.exists("%s.%03d" % (answer, len(parts))):
        parts.append("%s.%03d" % (answer, len(parts)))
    if not parts:
        return "listing: no answer at " + answer
    entries = 0
    for part in parts:
        with open(part, "rb") as f:
            entries += sum(1 for ln in f if re.match(rb"A:[0-9A-F]{8}S:[0-9A-F]{16}M:", ln))
    return "listing %s: %d part%s, %d entries" % (answer, len(parts), "" if len(parts) == 1 else "s", entries)

def checksum_summary():
    files = [native(ln) + ".KestrowanMD5" for ln in CHECKSUMS[1].split("\r\n") if ln]
    made = [f for f in files if os.path.exists(f) and os.path.getsize(f) > 0]
    return "checksums %s: %d of %d files checksummed" % (", ".join(files), len(made), len(files))

rows = {1: "service ", 2: "packages", 3: "folders ", 4: "requests"}
recent = {}
put(LISTING)
while True:
    (n,) = struct.unpack("<I", exact(4))
    rec = exact(n)
    local, since, _, _, row = struct.unpack_from("<ddiIi", rec)
    text = rec[541:541 + rec[540]].decode("cp1252", "replace").replace("\r\n", " ")
    stamp = (datetime.datetime(1899, 12, 30) + datetime.timedelta(days=local)).strftime("%H:%M:%S")
    seen = recent.setdefault(row, [])
    if text not in seen:
        say("%s  [%s]  %s" % (stamp, rows.get(row, str(row)), text))
    else:
        seen.remove(text)
    seen.insert(0, text)
    del seen[2:]
    if text.startswith("Done with listing request, allok="):
        say("%s  [answer  ]  %s" % (stamp, listing_summary()))
        put(CHECKSUMS)
    elif text.startswith("Done with checksums, allok="):
        say("%s  [answer  ]  %s" % (stamp, checksum_summary()))
        say("(both requests are answered; Ctrl-C stops the demo)")
PY
watcher=$!
wait "$watcher" || true
