#!/usr/bin/env bash
# bench/run net: 8 ping-pong clients with 64-byte messages against the QX echo
# script and against node's `net` echo server in the same run; then a 1 MiB
# stream through the QX server, and a connect flood under a connection limit
# with the server's RSS before and after.
# The UDP row: 512-byte datagrams, at most 128 unanswered, to the QX counting
# script and to node's `dgram` counting server in the same run; then a flood
# with a small event queue (QX_NET_EVENT_QUEUE=256) against fresh servers, and
# the CPU time of an idle bound socket.
# WebSocket: the same ping-pong through the QX echo script and npm's `ws`
# echo server (scripts/install-deps --bench puts it in bench/.node), then
# 1000 idle connections to QX: RSS and CPU time while they sit.
#   QX=build/qx  SECONDS_PER_RUN=5  CLIENTS=8  SIZE=64  FLOOD=200000  IDLE_SECONDS=10
set -u
cd "$(dirname "$0")/../.." || exit 1
QX=${QX:-build/qx}
secs=${SECONDS_PER_RUN:-5}
clients=${CLIENTS:-8}
size=${SIZE:-64}
flood=${FLOOD:-200000}
idle=${IDLE_SECONDS:-10}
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
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# compare UNIT REFERENCE QX_RATE REFERENCE_RATE: the two rates and their ratio.
compare() {
  printf "  qx       %8s %s\n  %-8s %8s %s\n  qx/%s %s\n" "$3" "$1" "$2" "$4" "$1" "$2" \
    "$(awk -v a="$3" -v b="$4" 'BEGIN { printf "%.2f", a / b }')"
}

start qx "$QX" bench/net/echo.qx
qx_pid=$pid qx_port=$port
start node node bench/net/echo.js
node_pid=$pid node_port=$port

qx_rate=$(node bench/net/load.js "$qx_port" pingpong "$clients" "$size" "$secs")
node_rate=$(node bench/net/load.js "$node_port" pingpong "$clients" "$size" "$secs")
echo "ping-pong, $clients clients, $size-byte messages, ${secs}s each:"
compare "round trips/s" node "$qx_rate" "$node_rate"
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

start qx "$QX" bench/net/udp_count.qx
qx_port=$port
start node node bench/net/udp_count.js
node_port=$port
read -r qx_rate qx_lost < <(node bench/net/udp_load.js "$qx_port" window "$secs")
read -r node_rate node_lost < <(node bench/net/udp_load.js "$node_port" window "$secs")
echo "UDP, 512-byte datagrams, at most 128 unanswered, ${secs}s each:"
printf "  qx    %8s datagrams/s  lost %s\n  node  %8s datagrams/s  lost %s\n  qx/node %s\n" \
  "$qx_rate" "$qx_lost" "$node_rate" "$node_lost" "$(awk -v a="$qx_rate" -v b="$node_rate" 'BEGIN { printf "%.2f", a / b }')"

QX_NET_EVENT_QUEUE=256 start qxf "$QX" bench/net/udp_count.qx
qxf_pid=$pid qxf_port=$port
start nodef node bench/net/udp_count.js
nodef_port=$port
before=$(rss_kb "$qxf_pid")
read -r qx_got qx_lost < <(node bench/net/udp_load.js "$qxf_port" flood "$flood")
after=$(rss_kb "$qxf_pid")
read -r node_got node_lost < <(node bench/net/udp_load.js "$nodef_port" flood "$flood")
echo "flood of $flood datagrams, no window: qx (QX_NET_EVENT_QUEUE=256) counted $qx_got, lost $qx_lost," \
  "RSS ${before} kB -> ${after} kB, $(kill -0 "$qxf_pid" 2> /dev/null && echo alive || echo DEAD); node counted $node_got, lost $node_lost"

start qxi "$QX" bench/net/udp_count.qx
t0=$(cpu_ticks "$pid")
sleep "$idle"
t1=$(cpu_ticks "$pid")
echo "idle bound socket for ${idle}s: $(( (t1 - t0) * 1000 / $(getconf CLK_TCK) )) ms of CPU"
# ---- WebSocket ---------------------------------------------------------------
export NODE_PATH=$PWD/bench/.node/node_modules
if ! node -e "require('ws')" 2> /dev/null; then
  echo "bench/run net: npm's ws is missing (scripts/install-deps --bench); WebSocket rows skipped" >&2
  exit 0
fi
start wsqx "$QX" bench/net/ws_echo.qx
wsqx_pid=$pid wsqx_port=$port
start wsnode node bench/net/ws_echo.js
wsnode_pid=$pid wsnode_port=$port
wsqx_rate=$(node bench/net/ws_load.js "$wsqx_port" pingpong "$clients" "$size" "$secs")
wsnode_rate=$(node bench/net/ws_load.js "$wsnode_port" pingpong "$clients" "$size" "$secs")
echo "WebSocket ping-pong, $clients clients, $size-byte messages, ${secs}s each:"
compare "messages/s" "node ws" "$wsqx_rate" "$wsnode_rate"
kill "$wsqx_pid" "$wsnode_pid"

start wsidle "$QX" bench/net/ws_echo.qx
before=$(rss_kb "$pid")
node bench/net/ws_load.js "$port" idle 1000 4 > "$tmp/idle.out" &
loader=$!
pids+=("$loader")
for _ in $(seq 1 1000); do
  [ -s "$tmp/idle.out" ] && break
  sleep 0.01
done
sleep 0.5
open_rss=$(rss_kb "$pid")
t0=$(cpu_ticks "$pid")
sleep 2
t1=$(cpu_ticks "$pid")
wait "$loader"
echo "1000 idle WebSocket connections to qx: RSS ${before} kB before, ${open_rss} kB open; CPU over 2 s idle: $(( (t1 - t0) * 1000 / $(getconf CLK_TCK) )) ms"
