#!/usr/bin/env bash
# Seeds for ZipDirectoryFuzz: the archives of ZipSeeds.sh, written into the folder given as $1.
exec bash "$(dirname "$0")/ZipSeeds.sh" "$1"
