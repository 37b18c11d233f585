#!/usr/bin/env bash
# Seeds for ZipUpdateFuzz: the archives of ZipSeeds.sh, written into the folder given as $1.
exec bash "$(dirname "$0")/ZipSeeds.sh" "$1"
