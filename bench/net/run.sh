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
# One Markdown table: rate, p50 and p99 of the round trip, errors (lost
# datagrams, failed checks), the server's peak RSS and the ratio to the row's
# reference in the same run.
#   QX=build/qx  SECONDS_PER_RUN=5  CLIENTS=8  SIZE=64  FLOOD=200000  IDLE_SECONDS=10
#   CPUS=0-7 (servers on the first half, load on the second) or SERVER_CPUS / LOAD_CPUS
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
. bench/lib/pin.sh

# start NAME CMD...: runs a server that prints its address first; sets port and pid.
start() {
  local name=$1
  shift
  "${server_pin[@]}" "$@" > "$tmp/$name.out" 2> "$tmp/$name.err" &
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
peak_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
load() { "${load_pin[@]}" node "$@"; }
# row NAME RATE UNIT P50 P99 ERRORS PEAK_KB REFERENCE_RATE NOTE
row() {
  local ratio="-"
  [ -n "$8" ] && ratio=$(awk -v a="$2" -v b="$8" 'BEGIN { printf "%.2f", a / b }')
  printf "| %s | %s %s | %s | %s | %s | %s | %s | %s |\n" "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$ratio" "$9"
}

echo "bench/run net: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), ${secs}s per rate${SERVER_CPUS:+, servers on $SERVER_CPUS}${LOAD_CPUS:+, load on $LOAD_CPUS}"
echo
echo "| row | rate | p50 ms | p99 ms | errors | peak server RSS kB | ratio to reference | notes |"
echo "|---|---|---|---|---|---|---|---|"

# ---- TCP -------------------------------------------------------------------------
start qx "$QX" bench/net/echo.qx
qx_pid=$pid qx_port=$port
start node node bench/net/echo.js
node_pid=$pid node_port=$port
read -r node_rate node_p50 node_p99 < <(load bench/net/load.js "$node_port" pingpong "$clients" "$size" "$secs")
read -r qx_rate qx_p50 qx_p99 < <(load bench/net/load.js "$qx_port" pingpong "$clients" "$size" "$secs")
row "node net echo, $clients clients, $size B" "$node_rate" "trips/s" "$node_p50" "$node_p99" 0 "$(peak_kb "$node_pid")" "" ""
row "qx echo, $clients clients, $size B" "$qx_rate" "trips/s" "$qx_p50" "$qx_p99" 0 "$(peak_kb "$qx_pid")" "$node_rate" "ratio to node"
s0=$(date +%s%N)
check=$(load bench/net/load.js "$qx_port" stream 1048576)
s1=$(date +%s%N)
row "qx echo, 1 MiB stream" "$(awk -v n="$(( s1 - s0 ))" 'BEGIN { printf "%.1f", 1048576 / 1048576 / (n / 1e9) }')" "MiB/s" - - \
  "$([ "$check" = ok ] && echo 0 || echo 1)" "$(peak_kb "$qx_pid")" "" "round trip through the server: $check (the whole check, node start included)"
kill "$qx_pid" "$node_pid"

QX_NET_CONNECTION_LIMIT=64 start qxl "$QX" bench/net/echo.qx
before=$(rss_kb "$pid")
load bench/net/load.js "$port" flood 2000 > /dev/null
mid=$(rss_kb "$pid")
s0=$(date +%s%N)
load bench/net/load.js "$port" flood 20000 > /dev/null
s1=$(date +%s%N)
after=$(rss_kb "$pid")
alive=$(load bench/net/load.js "$port" stream 65536)
row "qx connect flood, QX_NET_CONNECTION_LIMIT=64" "$(awk -v n="$(( s1 - s0 ))" 'BEGIN { printf "%.0f", 20000 / (n / 1e9) }')" "conn/s" - - \
  "$([ "$alive" = ok ] && echo 0 || echo 1)" "$(peak_kb "$pid")" "" \
  "RSS ${before} kB, ${mid} kB after 2000, ${after} kB after 22000; served after: $alive"
kill "$pid"

# ---- UDP -------------------------------------------------------------------------
start qxu "$QX" bench/net/udp_count.qx
qxu_pid=$pid qxu_port=$port
start nodeu node bench/net/udp_count.js
nodeu_pid=$pid nodeu_port=$port
read -r node_rate node_lost < <(load bench/net/udp_load.js "$nodeu_port" window "$secs")
read -r qx_rate qx_lost < <(load bench/net/udp_load.js "$qxu_port" window "$secs")
row "node dgram count, 512 B, 128 in flight" "$node_rate" "datagrams/s" - - "$node_lost lost" "$(peak_kb "$nodeu_pid")" "" ""
row "qx udp count, 512 B, 128 in flight" "$qx_rate" "datagrams/s" - - "$qx_lost lost" "$(peak_kb "$qxu_pid")" "$node_rate" "ratio to node"
kill "$qxu_pid" "$nodeu_pid"

QX_NET_EVENT_QUEUE=256 start qxf "$QX" bench/net/udp_count.qx
qxf_pid=$pid qxf_port=$port
start nodef node bench/net/udp_count.js
nodef_pid=$pid nodef_port=$port
before=$(rss_kb "$qxf_pid")
read -r node_got node_lost < <(load bench/net/udp_load.js "$nodef_port" flood "$flood")
read -r qx_got qx_lost < <(load bench/net/udp_load.js "$qxf_port" flood "$flood")
after=$(rss_kb "$qxf_pid")
row "node dgram flood of $flood" "$node_got" "counted" - - "$node_lost lost" "$(peak_kb "$nodef_pid")" "" ""
row "qx udp flood of $flood, QX_NET_EVENT_QUEUE=256" "$qx_got" "counted" - - "$qx_lost lost" "$(peak_kb "$qxf_pid")" "$node_got" \
  "RSS ${before} kB -> ${after} kB, $(kill -0 "$qxf_pid" 2> /dev/null && echo alive || echo DEAD)"
kill "$qxf_pid" "$nodef_pid"

start qxi "$QX" bench/net/udp_count.qx
t0=$(cpu_ticks "$pid")
sleep "$idle"
t1=$(cpu_ticks "$pid")
row "qx idle bound UDP socket, ${idle}s" "$(( (t1 - t0) * 1000 / $(getconf CLK_TCK) ))" "ms of CPU" - - 0 "$(peak_kb "$pid")" "" ""
kill "$pid"

# ---- WebSocket ---------------------------------------------------------------------
export NODE_PATH=$PWD/bench/.node/node_modules
if ! node -e "require('ws')" 2> /dev/null; then
  echo "bench/run net: npm's ws is missing (scripts/install-deps --bench); WebSocket rows skipped" >&2
  exit 0
fi
start wsqx "$QX" bench/net/ws_echo.qx
wsqx_pid=$pid wsqx_port=$port
start wsnode node bench/net/ws_echo.js
wsnode_pid=$pid wsnode_port=$port
read -r wsnode_rate wsnode_p50 wsnode_p99 < <(load bench/net/ws_load.js "$wsnode_port" pingpong "$clients" "$size" "$secs")
read -r wsqx_rate wsqx_p50 wsqx_p99 < <(load bench/net/ws_load.js "$wsqx_port" pingpong "$clients" "$size" "$secs")
row "node ws echo, $clients clients, $size B" "$wsnode_rate" "messages/s" "$wsnode_p50" "$wsnode_p99" 0 "$(peak_kb "$wsnode_pid")" "" ""
row "qx ws echo, $clients clients, $size B" "$wsqx_rate" "messages/s" "$wsqx_p50" "$wsqx_p99" 0 "$(peak_kb "$wsqx_pid")" \
  "$wsnode_rate" "ratio to node ws"
kill "$wsqx_pid" "$wsnode_pid"

start wsidle "$QX" bench/net/ws_echo.qx
before=$(rss_kb "$pid")
load bench/net/ws_load.js "$port" idle 1000 4 > "$tmp/idle.out" &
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
row "qx 1000 idle WebSocket connections, 2 s" "$(( (t1 - t0) * 1000 / $(getconf CLK_TCK) ))" "ms of CPU" - - 0 "$(peak_kb "$pid")" "" \
  "RSS ${before} kB before, ${open_rss} kB open"
