#!/usr/bin/env bash
# Date formatting and parsing: qx against python3's datetime, in one run under
# the same TZ (default Europe/Berlin, whose rules have summer time).
#   bench/lib/dates.sh [path/to/qx]     N=1000000 (instants formatted)  P=200000 (texts parsed)  RUNS=3
set -eu
cd "$(dirname "$0")/../.."
qx=${1:-build/qx}
export TZ=${TZ:-Europe/Berlin}
n=${N:-1000000}
p=${P:-200000}
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/format.qx" <<QX
let t = 1700000000
let total = 0
let i = 0
while i < $n {
  total = total + date(t + i).format("%Y-%m-%d %H:%M:%S").len()
  i = i + 1
}
println total
QX
cat > "$work/format.py" <<PY
from datetime import datetime
t = 1700000000
total = 0
for i in range($n):
    total += len(datetime.fromtimestamp(t + i).strftime("%Y-%m-%d %H:%M:%S"))
print(total)
PY
cat > "$work/parse.qx" <<QX
let total = 0
let i = 0
while i < $p {
  total = total + date("2024-03-05 07:08:09").timestamp() % 7
  i = i + 1
}
println total
QX
cat > "$work/parse.py" <<PY
from datetime import datetime
total = 0
for i in range($p):
    total += int(datetime.strptime("2024-03-05 07:08:09", "%Y-%m-%d %H:%M:%S").timestamp()) % 7
print(total)
PY

# Median wall time in milliseconds of `runs` runs; the outputs must agree.
time_ms() {
  local best=() out
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    out=$("$@")
    end=$(date +%s%N)
    best+=($(( (end - start) / 1000000 )))
    echo "$out" > "$work/last.out"
  done
  printf '%s\n' "${best[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

report() {  # name count qx_ms py_ms
  awk -v name="$1" -v n="$2" -v q="$3" -v y="$4" 'BEGIN {
    printf "%-8s %8d ops  qx %7d ms (%6.2f M/s)  python3 %7d ms (%6.2f M/s)  qx/python3 rate %.2fx\n",
      name, n, q, n / q / 1000, y, n / y / 1000, y / q }'
}

echo "TZ=$TZ"
fq=$(time_ms "$qx" "$work/format.qx"); fqo=$(cat "$work/last.out")
fp=$(time_ms python3 "$work/format.py"); fpo=$(cat "$work/last.out")
[ "$fqo" = "$fpo" ] || { echo "format outputs differ: qx $fqo, python3 $fpo" >&2; exit 1; }
report format "$n" "$fq" "$fp"
pq=$(time_ms "$qx" "$work/parse.qx"); pqo=$(cat "$work/last.out")
pp=$(time_ms python3 "$work/parse.py"); ppo=$(cat "$work/last.out")
[ "$pqo" = "$ppo" ] || { echo "parse outputs differ: qx $pqo, python3 $ppo" >&2; exit 1; }
report parse "$p" "$pq" "$pp"
