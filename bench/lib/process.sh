#!/usr/bin/env bash
# Child processes against python3's subprocess: the spawn-and-wait rate of
# process("/bin/true").status() and the throughput of output() collecting
# 100 MiB from `head -c`. One run of each; prints one line per figure.
# Usage: bench/lib/process.sh [path/to/qx]   (default build/qx)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
qx=${1:-$here/../../build/qx}
py=${PYTHON3:-$(command -v /usr/bin/python3 || command -v python3)}
n=${QX_BENCH_SPAWNS:-2000}
mib=${QX_BENCH_MIB:-100}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/spawn.qx" <<QX
let p = process("/bin/true")
let i = 0
while i < $n { p.status(); i = i + 1 }
QX
cat > "$tmp/spawn.py" <<PY
import subprocess
for _ in range($n): subprocess.run(["/bin/true"])
PY
cat > "$tmp/output.qx" <<QX
let o = process("head").args(["-c", "$((mib * 1048576))", "/dev/zero"]).output()
if o["stdout"].len() != $((mib * 1048576)) { println "short output" }
QX
cat > "$tmp/output.py" <<PY
import subprocess
o = subprocess.run(["head", "-c", "$((mib * 1048576))", "/dev/zero"], capture_output=True)
assert len(o.stdout) == $((mib * 1048576))
PY

seconds() {  # command... -> wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

qs=$(seconds "$qx" "$tmp/spawn.qx")
ps=$(seconds "$py" "$tmp/spawn.py")
printf 'spawn+wait x%d   qx %.0f/s   python3 %.0f/s   qx/python3 %.2f\n' "$n" \
  "$(echo "$n / $qs" | bc -l)" "$(echo "$n / $ps" | bc -l)" "$(echo "$ps / $qs" | bc -l)"

qo=$(seconds "$qx" "$tmp/output.qx")
po=$(seconds "$py" "$tmp/output.py")
printf 'output %d MiB    qx %.0f MB/s   python3 %.0f MB/s   qx/python3 %.2f\n' "$mib" \
  "$(echo "$mib * 1.048576 / $qo" | bc -l)" "$(echo "$mib * 1.048576 / $po" | bc -l)" "$(echo "$po / $qo" | bc -l)"
