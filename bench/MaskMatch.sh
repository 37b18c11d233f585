#!/usr/bin/env bash
# Runs the mask benchmark: TWideMask and glibc fnmatch(FNM_CASEFOLD) do the same 10 million
# matches inside one program (fnmatch is a library call, not a separate tool); the program
# prints both times and the ratio. Builds nothing.
#   bench/MaskMatch.sh [build folder]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
program="$build/bench/MaskMatch"
if [ ! -x "$program" ]; then
  echo "MaskMatch not built: cmake --build $build --target MaskMatch" >&2
  exit 1
fi
# The C locale, as the service compares names: fnmatch folds A..Z only, as the masks do.
LC_ALL=C exec "$program" --benchmark_counters_tabular=true
