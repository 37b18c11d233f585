#!/bin/bash
# Times the first read of three large registry hives (one 20 MiB string value; 20,000 sibling
# keys; a key path of 300,000 levels): our registry (bench/RegistryLoad.cpp: open a key, read a
# value, which parses the whole hive) against python3 reading the same file and parsing it with
# configparser, in the same run. Builds nothing.
#   bench/RegistryLoad.sh [build folder]     (default: build)
# Environment: REPS (runs of each; default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
program=$build/bench/RegistryLoad
[ -x "$program" ] || { echo "no $program: build the RegistryLoad target first" >&2; exit 1; }
reps=${REPS:-5}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
state=$root/var/lib/kestrowan
mkdir -p "$state"
hive=$state/HKEY_LOCAL_MACHINE.reg
. "$here/bench/common.sh"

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
  /usr/bin/python3 - "$hive" <<'PY'
import configparser, sys, time
t = time.perf_counter()
text = open(sys.argv[1], encoding="utf-8").read()
cp = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",))
cp.read_string(text[text.index("\n") + 1:])
print((time.perf_counter() - t) * 1000)
PY
}

ours_ms() {
  KESTROWAN_ROOT=$root KW_REGISTRY_KEY=$1 KW_REGISTRY_VALUE=$2 KW_REGISTRY_LEVELS=${3:-0} "$program" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])'
}

for kind in value siblings levels; do
  make_hive "$kind"
  case $kind in
    value) key='Software\Big' value=Text levels=0 ;;
    siblings) key='Software\Siblings\Key19999' value=Value levels=0 ;;
    levels) key='Software\Deep' value=Bottom levels=300000 ;;
  esac
  pys=() ours=()
  for ((i = 0; i < reps; i++)); do
    pys+=("$(python_ms)")
    ours+=("$(ours_ms "$key" "$value" "$levels")")
  done
  mp=$(median "${pys[@]}")
  mo=$(median "${ours[@]}")
  echo "$kind: hive $(stat -c %s "$hive") bytes"
  echo "  python3 configparser (ms): ${pys[*]}  median $mp"
  echo "  ours (ms):                 ${ours[*]}  median $mo"
  awk -v o="$mo" -v p="$mp" 'BEGIN {printf "  ratio ours/python3: %.2f\n", o / p}'
done
