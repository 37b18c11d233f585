# Shared by the bench scripts (sourced).

# Median of the numbers given as arguments (sort -g also takes 1.5e3 and the like).
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Prints both sides' times (microseconds) and the ratio of their medians: WHAT TARGET THEIRS, then
# our times followed by as many of theirs.
report() {
  local what=$1 target=$2 theirs=$3
  shift 3
  local a=("$@")
  local n=$(( ${#a[@]} / 2 )) o=() t=()
  for ((i = 0; i < n; i++)); do o+=("${a[i]}"); t+=("${a[n + i]}"); done
  local mo mt
  mo=$(median "${o[@]}")
  mt=$(median "${t[@]}")
  echo "$what: ours (us) ${o[*]} median $mo; $theirs (us) ${t[*]} median $mt"
  awk -v o="$mo" -v t="$mt" -v w="$what" -v g="$target" 'BEGIN {printf "ratio %s ours/theirs: %.2f (target %s)\n", w, o / t, g}'
}
