#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan + UBSan) and runs each for the
# given number of seconds, all at once on the machine's cores.
#   bash scripts/fuzz.sh SECONDS [NAME...]     NAME: WideMask for tests/fuzz/WideMaskFuzz.cpp
#   bash scripts/fuzz.sh build [NAME...]       builds them only
# Seeds: tests/fuzz/corpus/<NAME>/ and whatever tests/fuzz/corpus/<NAME>.sh writes into the
# folder it is given. New inputs go to a scratch corpus, never into the source tree. A crash,
# a leak, a hang (10 s per input) or an allocation above 512 MiB fails the run; the input that
# did it is kept in <build folder>/artifacts/<NAME>/ (build-fuzz by default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:?usage: fuzz.sh SECONDS [NAME...]}
shift
if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for f in tests/fuzz/*Fuzz.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n%Fuzz}")
  done
fi

# KESTROWAN_FUZZ_BUILD: a build folder already configured with KESTROWAN_FUZZ (the test run's
# sanitizer build) instead of an optimised one of their own.
build=${KESTROWAN_FUZZ_BUILD:-build-fuzz}
if [ -z "${KESTROWAN_FUZZ_BUILD:-}" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DKESTROWAN_FUZZ=ON >/dev/null
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}Fuzz"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
[ "$seconds" = build ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for n in "${names[@]}"; do
  corpus="$work/$n/corpus"
  mkdir -p "$corpus" "$work/$n/root" "$build/artifacts/$n"
  if [ -d "tests/fuzz/corpus/$n" ]; then cp -r "tests/fuzz/corpus/$n/." "$corpus/"; fi
  (
    # Seeds are made beside the other targets' runs, each just before its own.
    if [ -f "tests/fuzz/corpus/$n.sh" ]; then bash "tests/fuzz/corpus/$n.sh" "$corpus" || exit 1; fi
    cd "$work/$n"
    KESTROWAN_ROOT="$work/$n/root" ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$top/$build/${n}Fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -print_final_stats=1 \
      -artifact_prefix="$top/$build/artifacts/$n/" "$corpus" >"$work/$n/log" 2>&1
  ) &
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  n=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$n/log" | grep -o '[0-9]*$' || true)
    # The last status line: coverage (cov), features (ft) and corpus size.
    last=$(grep -E '^#[0-9]+' "$work/$n/log" | tail -n 1 || true)
    echo "fuzz $n: ok (${runs:-?} runs in ${seconds} s; ${last:-no status line})"
  else
    failed=1
    echo "fuzz $n: FAILED; its input is in $build/artifacts/$n/"
    tail -n 60 "$work/$n/log"
  fi
done
exit $failed
