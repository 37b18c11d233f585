#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark: the compilers,
# linker (lld, the test run's) and libraries of the build, the outside tools the tests and the
# benchmarks compare with (bench/), clang for the fuzz targets, and for the control panel's X
# tests Xvfb (with xauth, which xvfb-run needs), xwininfo (x11-utils) and DejaVu, the fonts of a
# Debian desktop.
# Idempotent: packages already present are left alone; apt runs only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev lld
  libgtest-dev libbenchmark-dev
  zlib1g-dev libssl-dev libicu-dev libdeflate-dev
  qt6-base-dev qt6-qpa-plugins xvfb xauth x11-utils fonts-dejavu-core
  python3 python3-cryptography
  zip unzip 7zip libarchive-tools ziptool zipcmp openssl xxd attr util-linux findutils bfs coreutils time
  inotify-tools
  dpkg-dev systemd procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
