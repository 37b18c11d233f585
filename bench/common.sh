# Shared by the bench scripts (sourced).

# Median of the numbers given as arguments (sort -g also takes 1.5e3 and the like).
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
