#!/usr/bin/env bash
# MySQL batches and transactions through the script interface against
# python3's MySQLdb (Debian python3-mysqldb) and node's mysql2, on one private
# MariaDB server in one run: 100,000 rows of three columns inserted with
# batch(1000) (qx with 1 and with 4 workers; executemany and the bulk
# "VALUES ?" form in chunks of 1000), then begin/exec/commit cycles. Each side
# also runs with no work; the difference is the measured time. The tables are
# emptied before every run, untimed.
#   bench/lib/mysql_batch.sh [path/to/qx]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
qx=${1:-$here/../../build/qx}
root=$here/../..
source "$here/mysql_server.sh"
sql() { mariadb --no-defaults --protocol=socket --socket="$QX_TEST_MYSQL_SOCKET" -uroot qx_test; }
sql <<'SQL'
CREATE TABLE bench_batch (id INT AUTO_INCREMENT PRIMARY KEY, a BIGINT, b BIGINT, v VARCHAR(64));
CREATE TABLE bench_tx (id INT AUTO_INCREMENT PRIMARY KEY, v BIGINT);
SQL
export BEFORE='echo "TRUNCATE bench_batch; TRUNCATE bench_tx;" | sql'
rows=${QX_BENCH_ROWS:-100000}
cycles=${QX_BENCH_TX:-2000}
side() {  # label workers command...
  local label=$1 workers=$2 base work_ns
  shift 2
  base=$(QX_BENCH_ROWS=0 QX_BENCH_TX=0 QX_BENCH_WORKERS=$workers best_ns "$@")
  work_ns=$(QX_BENCH_ROWS=$rows QX_BENCH_TX=0 QX_BENCH_WORKERS=$workers best_ns "$@")
  echo "$label batch $(( work_ns - base ))"
  work_ns=$(QX_BENCH_ROWS=0 QX_BENCH_TX=$cycles QX_BENCH_WORKERS=$workers best_ns "$@")
  echo "$label tx $(( work_ns - base ))"
}
export NODE_PATH=$node_dir/node_modules
export -f sql
results=$( {
  side qx1 1 "$qx" "$here/mysql_batch.qx"
  side qx4 4 "$qx" "$here/mysql_batch.qx"
  side python3 1 /usr/bin/python3 "$here/mysql_batch.py"
  side node 1 node "$here/mysql_batch.js"
} )
figure() { echo "$results" | awk -v who="$1" -v what="$2" '$1 == who && $2 == what { print $3 }'; }
per_sec() { awk -v n="$1" -v ns="$2" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }
q1=$(per_sec "$rows" "$(figure qx1 batch)"); q4=$(per_sec "$rows" "$(figure qx4 batch)")
pb=$(per_sec "$rows" "$(figure python3 batch)"); nb=$(per_sec "$rows" "$(figure node batch)")
qt=$(per_sec "$cycles" "$(figure qx1 tx)"); pt=$(per_sec "$cycles" "$(figure python3 tx)"); nt=$(per_sec "$cycles" "$(figure node tx)")
echo "batch(1000) rows/s: qx 1 worker $q1, qx 4 workers $q4, python3 executemany $pb, node mysql2 bulk $nb; qx(1) / python3 $(ratio "$q1" "$pb"), qx(4) / python3 $(ratio "$q4" "$pb")"
echo "begin/exec/commit cycles/s: qx $qt, python3 MySQLdb $pt, node mysql2 $nt; qx / python3 $(ratio "$qt" "$pt")"
