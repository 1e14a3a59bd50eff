#!/usr/bin/env bash
# MySQL through the script interface against python3's MySQLdb (Debian
# python3-mysqldb) and node's mysql2, on one private MariaDB server in one run:
# sequential point SELECTs with one bind (round trips per second) and all()
# of 10,000 rows against fetchall. Each side also runs with no work but one
# point SELECT, so that loading the client and connecting count on no side
# (python3 connects at its start, node and qx on their first statement); the
# difference is the measured time.
#   bench/lib/mysql.sh [path/to/qx]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
qx=${1:-$here/../../build/qx}
root=$here/../..
source "$here/mysql_server.sh"
mariadb --no-defaults --protocol=socket --socket="$QX_TEST_MYSQL_SOCKET" -uroot qx_test <<'SQL'
CREATE TABLE bench_point (id INT PRIMARY KEY, v VARCHAR(32));
INSERT INTO bench_point SELECT seq, CONCAT('value-', seq) FROM seq_1_to_1000;
CREATE TABLE bench_rows (id INT PRIMARY KEY, a BIGINT, b DOUBLE, v VARCHAR(64));
INSERT INTO bench_rows SELECT seq, seq * 7, seq / 3, CONCAT('row number ', seq) FROM seq_1_to_10000;
SQL
points=${QX_BENCH_POINTS:-20000}
alls=${QX_BENCH_ALLS:-20}
side() {  # name command...
  local base work_ns
  base=$(QX_BENCH_N=1 QX_BENCH_ALL=0 best_ns "$@")
  work_ns=$(QX_BENCH_N=$((points + 1)) QX_BENCH_ALL=0 best_ns "$@")
  echo "$1 point $(( work_ns - base ))"
  work_ns=$(QX_BENCH_N=1 QX_BENCH_ALL=$alls best_ns "$@")
  echo "$1 all $(( work_ns - base ))"
}
export NODE_PATH=$node_dir/node_modules
results=$( { side "$qx" "$here/mysql_point.qx"; side /usr/bin/python3 "$here/mysql_point.py"; side node "$here/mysql_point.js"; } )
figure() { echo "$results" | awk -v who="$1" -v what="$2" '$1 ~ who && $2 == what { print $3 }'; }
per_sec() { awk -v n="$1" -v ns="$2" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }
qp=$(per_sec "$points" "$(figure qx point)"); pp=$(per_sec "$points" "$(figure python3 point)"); np=$(per_sec "$points" "$(figure node point)")
qa=$(per_sec "$((alls * 10000))" "$(figure qx all)"); pa=$(per_sec "$((alls * 10000))" "$(figure python3 all)"); na=$(per_sec "$((alls * 10000))" "$(figure node all)")
faster=$(( pp > np ? pp : np ))
echo "point SELECTs/s: qx $qp, python3 MySQLdb $pp, node mysql2 $np; qx / faster peer $(ratio "$qp" "$faster")"
echo "all() rows/s:    qx $qa, python3 fetchall $pa, node mysql2 $na; qx / python3 $(ratio "$qa" "$pa")"
