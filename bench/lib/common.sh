# Shared by the bench/lib scripts (sourced).

# Best wall time of 3 runs of a command, in nanoseconds; $BEFORE, when set,
# is evaluated before each run and not timed.
best_ns() {
  local best= s e t
  for _ in 1 2 3; do
    if [[ -n ${BEFORE:-} ]]; then eval "$BEFORE"; fi
    s=$(date +%s%N)
    "$@" > /dev/null
    e=$(date +%s%N)
    t=$((e - s))
    if [[ -z $best || $t -lt $best ]]; then best=$t; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
