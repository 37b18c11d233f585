#!/bin/bash
# Times the first read of three large registry hives (one 20 MiB string value; 20,000 sibling
# keys; a key path of 300,000 levels): our registry (bench/RegistryLoad.cpp: open a key, read a
# value, which parses the whole hive) against python3 reading the same file and parsing it with
# configparser, in the same run, in pairs (ours first in each). Builds nothing.
#   bench/RegistryLoad.sh [build folder]     (default: build)
# Environment: REPS (pairs; default and least 5), KW_BENCH_CORES (cores for both sides).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/RegistryLoad
[ -x "$program" ] || { echo "no $program: build the RegistryLoad target first" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
state=$root/var/lib/kestrowan
mkdir -p "$state"
hive=$state/HKEY_LOCAL_MACHINE.reg
. "$here/bench/common.sh"
pairs=$(bench_pairs "${REPS:-5}")

# Writes one of the hives; each ends with a comment line whose letter the program flips.
make_hive() {
  /usr/bin/python3 - "$1" "$hive" <<'PY'
import sys
kind, path = sys.argv[1], sys.argv[2]
with open(path, "w", encoding="utf-8", newline="\n") as f:
    f.write("REGEDIT4\n\n")
    if kind == "value":
        f.write('[Software\\Big]\n"Text"="' + "x" * (20 << 20) + '"\n')
    elif kind == "siblings":
        for i in range(20000):
            f.write('[Software\\Siblings\\Key%d]\n"Value"=dword:%08x\n' % (i, i))
    else:
        f.write("[Software\\Deep" + "\\a" * 300000 + ']\n"Bottom"="here"\n')
    f.write(";a\n")
PY
}

python_ms() {
  pinned /usr/bin/python3 - "$hive" <<'PY'
import configparser, sys, time
t = time.perf_counter()
text = open(sys.argv[1], encoding="utf-8").read()
cp = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",))
cp.read_string(text[text.index("\n") + 1:])
print("%.3f" % ((time.perf_counter() - t) * 1000))
PY
}

ours_ms() {
  KESTROWAN_ROOT=$root KW_REGISTRY_KEY=$key KW_REGISTRY_VALUE=$value KW_REGISTRY_LEVELS=$levels \
    gbench real_time pinned "$program"
}

for kind in value siblings levels; do
  make_hive "$kind"
  case $kind in
    value) key='Software\Big' value=Text levels=0 ;;
    siblings) key='Software\Siblings\Key19999' value=Value levels=0 ;;
    levels) key='Software\Deep' value=Bottom levels=300000 ;;
  esac
  echo "$kind: hive $(stat -c %s "$hive") bytes"
  interleave "$pairs" ours_ms python_ms
  report "$kind (ms)" - "python3 configparser"
done
