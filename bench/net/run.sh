#!/usr/bin/env bash
# bench/run net: 8 ping-pong clients with 64-byte messages against the QX echo
# script and against node's `net` echo server in the same run; then a 1 MiB
# stream through the QX server, and a connect flood under a connection limit
# with the server's RSS before and after.
#   QX=build/qx  SECONDS_PER_RUN=5  CLIENTS=8  SIZE=64
set -u
cd "$(dirname "$0")/../.." || exit 1
QX=${QX:-build/qx}
secs=${SECONDS_PER_RUN:-5}
clients=${CLIENTS:-8}
size=${SIZE:-64}
command -v node > /dev/null || { echo "bench/run net: node is missing (scripts/install-deps --bench)" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done; rm -rf "$tmp"; }
trap cleanup EXIT

# start NAME CMD...: runs a server that prints its address first; sets port and pid.
start() {
  local name=$1
  shift
  "$@" > "$tmp/$name.out" 2> "$tmp/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 500); do
    [ -s "$tmp/$name.out" ] && break
    sleep 0.01
  done
  port=$(head -1 "$tmp/$name.out" | cut -d: -f2)
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

start qx "$QX" bench/net/echo.qx
qx_pid=$pid qx_port=$port
start node node bench/net/echo.js
node_pid=$pid node_port=$port

qx_rate=$(node bench/net/load.js "$qx_port" pingpong "$clients" "$size" "$secs")
node_rate=$(node bench/net/load.js "$node_port" pingpong "$clients" "$size" "$secs")
echo "ping-pong, $clients clients, $size-byte messages, ${secs}s each:"
printf "  qx    %8s round trips/s\n  node  %8s round trips/s\n  qx/node %s\n" "$qx_rate" "$node_rate" \
  "$(awk -v a="$qx_rate" -v b="$node_rate" 'BEGIN { printf "%.2f", a / b }')"
echo "1 MiB stream through qx: $(node bench/net/load.js "$qx_port" stream 1048576)"
kill "$qx_pid"

QX_NET_CONNECTION_LIMIT=64 start qxl "$QX" bench/net/echo.qx
before=$(rss_kb "$pid")
node bench/net/load.js "$port" flood 2000 > /dev/null
mid=$(rss_kb "$pid")
node bench/net/load.js "$port" flood 20000 > /dev/null
after=$(rss_kb "$pid")
alive=$(node bench/net/load.js "$port" stream 65536)
echo "connect flood under QX_NET_CONNECTION_LIMIT=64: RSS ${before} kB, after 2000 connections ${mid} kB, after 22000 ${after} kB; server then: $alive"

# The UDP row.
bench/net/udp.sh
