# Sourced by the MySQL benchmarks (needs $root): the python3 and node peers,
# and one private MariaDB server for the run, stopped on exit; sets $work,
# $node_dir and the server's QX_TEST_MYSQL_* variables.
if ! /usr/bin/python3 -c 'import MySQLdb' 2>/dev/null; then
  apt-get install -y -q --no-install-recommends python3-mysqldb > /dev/null
fi
node_dir=${QX_BENCH_NODE_DIR:-$HOME/.cache/qx-bench-node}
if [ ! -d "$node_dir/node_modules/mysql2" ]; then
  mkdir -p "$node_dir"
  (cd "$node_dir" && npm install --silent --no-audit --no-fund mysql2 > /dev/null)
fi
work=$(mktemp -d)
state=$work/server.env
trap '"$root/tests/support/mariadb-test-server" stop "$state"; rm -rf "$work"' EXIT
QX_TEST_MYSQL_WATCH_PID=$$ "$root/tests/support/mariadb-test-server" start "$state" > /dev/null
set -a; source "$state"; set +a
