# Shared by the bench scripts (sourced): the two sides run in turn (ours, theirs, ours, ...),
# each side's median and range are printed with the load average, and the ratio is of medians.

# Median of the numbers given as arguments (sort -g also takes 1.5e3 and the like).
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# "lowest..highest" of the numbers given as arguments.
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo ".." hi}'; }

# The 1, 5 and 15 minute load averages.
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# At least this many pairs, whatever REPS asks (medians of fewer say little).
bench_pairs() {
  local n=${1:-5}
  [ "$n" -lt 5 ] && n=5
  echo "$n"
}

# Runs a command on the cores of KW_BENCH_CORES (a taskset list such as 0-3), so that both
# sides get the same cores; without it the command runs as it is.
pinned() {
  if [ -n "${KW_BENCH_CORES:-}" ]; then
    taskset -c "$KW_BENCH_CORES" "$@"
  else
    "$@"
  fi
}

# The clock in nanoseconds.
us() { date +%s%N; }

# timed FOLDER COMMAND...: runs the command (pinned) after FOLDER is emptied and made anew;
# prints the microseconds it took, or fails with the command.
timed() {
  local out=$1 s e
  shift
  rm -rf "$out"
  mkdir -p "$out"
  sync
  s=$(us)
  pinned "$@" >/dev/null || return
  e=$(us)
  echo $(( (e - s) / 1000 ))
}

# interleave N OURS_FN THEIRS_FN: runs the two shell functions in turn, N pairs (ours first in
# each); each prints one number. The numbers land in the arrays OURS and THEIRS. A side that
# fails or prints no number ends the script: a failure is never timed as a fast answer.
interleave() {
  local n=$1 ours_fn=$2 theirs_fn=$3 i a b
  OURS=() THEIRS=()
  for ((i = 0; i < n; i++)); do
    a=$("$ours_fn") || { echo "$ours_fn failed" >&2; exit 1; }
    b=$("$theirs_fn") || { echo "$theirs_fn failed" >&2; exit 1; }
    [[ $a =~ ^[0-9]+([.][0-9]+)?([eE][+-]?[0-9]+)?$ ]] || { echo "$ours_fn gave no time: '$a'" >&2; exit 1; }
    [[ $b =~ ^[0-9]+([.][0-9]+)?([eE][+-]?[0-9]+)?$ ]] || { echo "$theirs_fn gave no time: '$b'" >&2; exit 1; }
    OURS+=("$a")
    THEIRS+=("$b")
  done
}

# report WHAT TARGET THEIRS [OURS... THEIRS...]: both sides' times, medians and ranges, the load
# average, and the ratio of the medians. Without times after THEIRS, the arrays OURS and THEIRS
# (of interleave) are taken.
report() {
  local what=$1 target=$2 theirs=$3
  shift 3
  local o=() t=()
  if [ $# -eq 0 ]; then
    o=("${OURS[@]}")
    t=("${THEIRS[@]}")
  else
    local a=("$@") n=$(($# / 2)) i
    for ((i = 0; i < n; i++)); do o+=("${a[i]}"); t+=("${a[n + i]}"); done
  fi
  local mo mt
  mo=$(median "${o[@]}")
  mt=$(median "${t[@]}")
  echo "$what: ours ${o[*]} median $mo range $(range "${o[@]}")"
  echo "$what: $theirs ${t[*]} median $mt range $(range "${t[@]}")"
  echo "$what: ${#o[@]} pairs, load average $(load_average)"
  awk -v o="$mo" -v t="$mt" -v w="$what" -v g="$target" 'BEGIN {printf "ratio %s ours/theirs: %.2f (target %s)\n", w, o / t, g}'
}

# gbench FIELDS PROGRAM [ARGS...]: runs a Google Benchmark program (ARGS such as a
# --benchmark_filter) and prints the comma-separated FIELDS (real_time, cpu_time, a counter
# ...) of its first benchmark, separated by spaces; over several repetitions of it, the median
# of each. Whatever the program prints itself is not looked at; a failed or skipped benchmark
# fails the call.
gbench() {
  local fields=$1 json status=0
  shift
  json=$(mktemp)
  "$@" --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    /usr/bin/python3 - "$json" "$fields" <<'PY' || status=$?
import json, statistics, sys
text = open(sys.argv[1]).read()
runs = [b for b in json.loads(text)["benchmarks"] if b.get("run_type", "iteration") == "iteration"] if text else []
if not runs:
    sys.exit("no benchmark ran")
first = [b for b in runs if b["run_name"] == runs[0]["run_name"]]
for b in first:
    if b.get("error_occurred"):
        sys.exit("%s: %s" % (b["name"], b.get("error_message", "failed")))
def show(v):
    return "%d" % round(v) if abs(v) >= 1000 else "%.6g" % v
print(" ".join(show(statistics.median(float(b[f]) for b in first)) for f in sys.argv[2].split(",")))
PY
  else
    echo "failed ($status): $*" >&2
  fi
  rm -f "$json"
  return "$status"
}

# make_tree FOLDER N: a tree of N folders of 1,000 small files each, made once (a tree that
# was completed before is kept).
make_tree() {  # folder, number of folders (of 1,000 files each)
  local tree=$1 folders=$2
  [ -e "$tree/.complete" ] && return
  echo "making $tree (once) ..." >&2
  rm -rf "$tree"
  /usr/bin/python3 - "$tree" "$folders" <<'PY'
import os, sys
root, folders = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for d in range(folders):
    folder = os.path.join(root, "d%04d" % d)
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, "file%03d.dat" % f), "wb") as out:
            out.write(b"x" * ((d * 7 + f) % 61))
PY
  touch "$tree/.complete"
}
