#!/usr/bin/env bash
# Builds the Debian package of the programs, the systemd unit and the desktop entry:
#   bash scripts/package.sh [BUILD_DIR [OUT_DIR]]
# BUILD_DIR (default build/, configured as a Release build when it does not exist yet) gets the
# programs built; the package lands in OUT_DIR (default: BUILD_DIR) as
# kestrowan-remote-service_<version>_<arch>.deb, whose path is the last line printed.
# KW_PACKAGE_COMPRESSION chooses the compression of its data (xz; the tests take none).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")
out=$(realpath -m "${2:-$build}")

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g1 >/dev/null
fi
cmake --build "$build" --target KestrowanRemoteService KestrowanRemoteServiceCPL kestrowan-sc kestrowan-zip
mkdir -p "$out"
# The programs are built above: the install step of the package builds nothing more.
(cd "$build" && cpack -G DEB -B "$out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE="${KW_PACKAGE_COMPRESSION:-xz}" >&2)
deb=$(ls -t "$out"/kestrowan-remote-service_*.deb | head -n 1)
echo "$deb"
