#!/usr/bin/env bash
# Files against python3 and cp:
#  - read and write of 256 MiB: fs(...).read() / write() against open().read() / .write();
#  - copy of a tree of 2000 files against `cp -r`;
#  - atomic_write of 4 KiB against a python3 temporary file + fsync + os.replace.
# Each side runs the work N times minus a run that only prepares it (start-up and
# building the text do not count); best of 3. Prints MB/s or operations per second.
#   bench/lib/files.sh [path/to/qx]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib/common.sh
. "$here/common.sh"
qx=${1:-$here/../../build/qx}
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-files-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

size=268435456
per_second() { awk -v n="$1" -v ns="$2" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }
row() {  # label unit qx_rate other_label other_rate
  printf '%-22s qx %8s %-5s  %-22s %8s %-5s  qx/other %s\n' "$1" "$3" "$2" "$4" "$5" "$2" "$(ratio "$3" "$5")"
}
# ns of one unit of work: (run with n units - run with 0 units) / n.
delta() {  # n cmd0... -- cmdn...
  local n=$1; shift
  local zero=() full=()
  while [[ $1 != -- ]]; do zero+=("$1"); shift; done
  shift
  full=("$@")
  local t0 tn
  t0=$(best_ns "${zero[@]}")
  tn=$(best_ns "${full[@]}")
  echo $(((tn - t0) / n))
}

head -c $size < <(yes 0123456789abcdef | tr -d '\n') > big.txt
mb=$((size / 1048576))

# read
for n in 0 8; do
  printf 'let i = 0\nlet n = 0\nwhile i < %d {\n  n = n + fs("big.txt").read().len()\n  i = i + 1\n}\nprintln n\n' $n > read$n.qx
  printf 'n = 0\nfor i in range(%d):\n    n += len(open("big.txt").read())\nprint(n)\n' $n > read$n.py
done
q=$(delta 8 "$qx" read0.qx -- "$qx" read8.qx)
p=$(delta 8 python3 read0.py -- python3 read8.py)
row "read 256 MiB" "MB/s" "$(per_second $mb "$q")" "python3 read()" "$(per_second $mb "$p")"

# write
for n in 0 8; do
  printf 'let s = "0123456789abcdef".repeat(%d)\nlet i = 0\nwhile i < %d {\n  fs("out.txt").write(s)\n  i = i + 1\n}\nprintln s.len()\n' $((size / 16)) $n > write$n.qx
  printf 's = "0123456789abcdef" * %d\nfor i in range(%d):\n    with open("out.txt", "w") as f:\n        f.write(s)\nprint(len(s))\n' $((size / 16)) $n > write$n.py
done
q=$(delta 8 "$qx" write0.qx -- "$qx" write8.qx)
p=$(delta 8 python3 write0.py -- python3 write8.py)
row "write 256 MiB" "MB/s" "$(per_second $mb "$q")" "python3 write()" "$(per_second $mb "$p")"
rm -f big.txt out.txt

# copy of a tree: 20 directories of 100 files of 1 KiB
for d in $(seq 20); do
  mkdir -p tree/d$d
  for f in $(seq 100); do head -c 1024 /dev/zero > tree/d$d/f$f; done
done
printf 'println fs("tree").is_dir()\n' > copy0.qx
printf 'println fs("tree").copy("copy")\n' > copy1.qx
q=$(BEFORE='rm -rf copy' delta 1 "$qx" copy0.qx -- "$qx" copy1.qx)
c=$(BEFORE='rm -rf copy' delta 1 true -- cp -r tree copy)
row "copy 2000 files" "files/s" "$(per_second 2000 "$q")" "cp -r" "$(per_second 2000 "$c")"
rm -rf tree copy

# atomic_write of 4 KiB, 200 times
ops=200
for n in 0 $ops; do
  printf 'let s = "x".repeat(4096)\nlet i = 0\nwhile i < %d {\n  fs("aw.txt").atomic_write(s)\n  i = i + 1\n}\nprintln s.len()\n' $n > aw$n.qx
  cat > aw$n.py <<PY
import os, tempfile
s = "x" * 4096
for i in range($n):
    fd, tmp = tempfile.mkstemp(dir=".", prefix=".aw.txt.")
    with os.fdopen(fd, "w") as f:
        f.write(s)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, "aw.txt")
print(len(s))
PY
done
q=$(delta $ops "$qx" aw0.qx -- "$qx" aw$ops.qx)
p=$(delta $ops python3 aw0.py -- python3 aw$ops.py)
row "atomic_write 4 KiB" "ops/s" "$(per_second 1 "$q")" "python3 mkstemp+fsync" "$(per_second 1 "$p")"
