#!/usr/bin/env bash
# bench/run web: QX's web server against nginx on the same files in the same
# run, both on free loopback ports, driven by wrk with keep-alive:
#   - a 1 KiB static file (wrk -t2 -c32): req/s, p50, p99, errors, peak RSS;
#   - a 10 MiB static file (wrk -t2 -c8): MB/s;
#   - a missing file (404) on QX beside its static hit;
#   - a dynamic request (entry `print "ok"`, wrk -t2 -c64) against a node `http`
#     server answering "ok";
#   - past the blocking pool's limit (QX_IO_BLOCKING_QUEUE=8, wrk -c512, three
#     runs, LIMIT_RUNS=N for more): the answers by kind (200, 500 "queue
#     full", other), the RSS and the page faults of each run;
#   - a 30 MiB upload against node piping the body to a file (bench/web/upload.sh);
#   - slow peers: the RSS of 1000 slow POST bodies and of 50 stalled readers of
#     10 MiB answers, at the start, at the peak and after they left
#     (bench/web/slow_clients.py; QX_BASE=other/qx adds that binary's rows);
#   - peers faster than the script or slower than its answers: WebSocket
#     messages and a UDP burst at slow callbacks, sequential large forms,
#     HTTP/2 clients that never open their window (bench/web/peer_memory.py,
#     QX_BASE too; node's dgram beside the UDP row);
#   - over TLS with a self-signed pair: the 1 KiB file over HTTP/2 (h2load -c32
#     -m100) against QX's own HTTP/1.1 keep-alive over TLS (wrk -t2 -c32) and
#     against nginx's HTTP/2, and the dynamic "ok" over HTTP/2 (h2load -c8 -m8)
#     beside HTTP/1.1 over TLS (wrk -t2 -c64).
#   QX=build/qx  SECONDS_PER_RUN=5  SERVER_CPUS=0-3  LOAD_CPUS=4-7 (taskset lists; unset: no pinning)
#   CPUS=0-7: split in two halves, servers on the first, load generators on the second
set -u
cd "$(dirname "$0")/../.." || exit 1
QX=${QX:-build/qx}
QX=$(realpath "$QX")
secs=${SECONDS_PER_RUN:-5}
for tool in wrk h2load nginx python3 node openssl; do
  command -v "$tool" > /dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "bench/run web: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null; wait "$p" 2> /dev/null; done; rm -rf "$tmp"; }
trap cleanup EXIT
. bench/lib/pin.sh

mkdir -p "$tmp/site/web/static"
# nginx's workers run as an unprivileged user.
chmod 755 "$tmp" "$tmp/site" "$tmp/site/web" "$tmp/site/web/static"
head -c 1024 /dev/urandom > "$tmp/site/web/static/1k.bin"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" \
  > /dev/null 2>&1 || { echo "bench/run web: openssl could not make a TLS pair" >&2; exit 1; }
chmod 644 "$tmp/key.pem" "$tmp/cert.pem"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$tmp/site/web/static/10m.bin"
chmod 644 "$tmp/site/web/static/"*
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rss_peak_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

# qx: the port comes from its banner.
cat > "$tmp/site/server.qx" << 'QX'
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}}]})
QX
QX_WEB_SESSION_KEY=$(head -c 48 /dev/urandom | base64 -w0 | head -c 64) \
  "${server_pin[@]}" "$QX" "$tmp/site/server.qx" > "$tmp/qx.out" 2> "$tmp/qx.err" &
qx_pid=$!
pids+=("$qx_pid")
for _ in $(seq 1 500); do [ -s "$tmp/qx.out" ] && break; sleep 0.01; done
qx_port=$(head -1 "$tmp/qx.out" | sed 's/.*://')
[ -n "$qx_port" ] || { echo "bench/run web: qx did not start: $(cat "$tmp/qx.err")" >&2; exit 1; }

nginx_port=$(free_port)
nginx_tls_port=$(free_port)
mkdir -p "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" << NGINX
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /static/ { alias $tmp/site/web/static/; }
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    http2_max_concurrent_streams 100;
    location /static/ { alias $tmp/site/web/static/; }
  }
}
NGINX
"${server_pin[@]}" "$NGINX" -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 1 500); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/static/1k.bin" && break; sleep 0.01; done

# wrk_run THREADS CONNS URL -> "req/s p50 p99 errors MB/s"
wrk_run() {
  local out
  out=$("${load_pin[@]}" wrk -t"$1" -c"$2" -d"${secs}s" --latency "$3")
  echo "$out" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    function mb(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0; if (v ~ /KB$/) return v / 1024; return v / 1048576 }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Transfer\/sec/ { tput = mb($2) }
    /Non-2xx/ { non2xx = $NF }
    /Socket errors/ { gsub(",", ""); errs = $4 + $6 + $8 + $10 }
    END { printf "%s %.3f %.3f %d %.1f\n", rps, p50, p99, errs + non2xx, tput }'
}

# h2load_run CLIENTS STREAMS URL -> "req/s p50 p99 errors MB/s" (percentiles from its per-request log)
h2load_run() {
  local out log=$tmp/h2load.log
  out=$("${load_pin[@]}" h2load -c"$1" -m"$2" -t2 -D"$secs" --warm-up-time=1 --log-file="$log" "$3" 2>&1)
  local p50 p99
  read -r p50 p99 < <(awk '{ print $3 / 1000 }' "$log" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) { print "- -"; exit } i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f %.3f\n", v[int((NR + 1) / 2)], v[i] }')
  echo "$out" | awk -v p50="$p50" -v p99="$p99" '
    function mb(v) { if (v ~ /GB\/s$/) return v * 1024; if (v ~ /MB\/s$/) return v + 0; if (v ~ /KB\/s$/) return v / 1024; return v / 1048576 }
    /^finished in/ { rps = $4; tput = mb($6) }
    /^requests:/ { errs = $10 + $12 + $14 }
    /^status codes:/ { non2xx = $5 + $7 + $9 }
    END { printf "%s %s %s %d %.1f\n", rps, p50, p99, errs + non2xx, tput }'
}

row() { # name ref_rps result
  read -r rps p50 p99 errs tput <<< "$3"
  local ratio="-"
  [ -n "$2" ] && ratio=$(awk -v a="$rps" -v b="$2" 'BEGIN { printf "%.2f", a / b }')
  printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n" "$1" "$rps" "$p50" "$p99" "$errs" "$tput" "$4" "$ratio"
}

echo "bench/run web: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), wrk ${secs}s per row, keep-alive"
echo
echo "| row | req/s | p50 ms | p99 ms | errors (incl. non-2xx) | MB/s | peak RSS kB | ratio to reference |"
echo "|---|---|---|---|---|---|---|---|"
nginx_small=$(wrk_run 2 32 "http://127.0.0.1:$nginx_port/static/1k.bin")
qx_small=$(wrk_run 2 32 "http://127.0.0.1:$qx_port/static/1k.bin")
nginx_rps=${nginx_small%% *}
row "nginx 1 KiB static (-t2 -c32)" "" "$nginx_small" "$(rss_peak_kb "$nginx_pid")"
row "qx 1 KiB static (-t2 -c32)" "$nginx_rps" "$qx_small" "$(rss_peak_kb "$qx_pid")"
# Errors: socket errors plus non-2xx answers, so this row counts its 404s.
qx_404=$(wrk_run 2 32 "http://127.0.0.1:$qx_port/static/missing.bin")
row "qx 404 (-t2 -c32), ratio to qx static hit" "${qx_small%% *}" "$qx_404" "$(rss_peak_kb "$qx_pid")"
nginx_big=$(wrk_run 2 8 "http://127.0.0.1:$nginx_port/static/10m.bin")
qx_big=$(wrk_run 2 8 "http://127.0.0.1:$qx_port/static/10m.bin")
row "nginx 10 MiB static (-t2 -c8)" "" "$nginx_big" "$(rss_peak_kb "$nginx_pid")"
row "qx 10 MiB static (-t2 -c8)" "${nginx_big%% *}" "$qx_big" "$(rss_peak_kb "$qx_pid")"

# ---- dynamic requests ------------------------------------------------------------------
mkdir -p "$tmp/dyn"
echo 'print "ok"' > "$tmp/dyn/main.qx"
# Older than the compiled-file cache's trust window: hits need no re-read.
touch -d '-10 seconds' "$tmp/dyn/main.qx"
cat > "$tmp/dyn/server.qx" << 'QX'
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{root: "."}]})
QX
start_qx() { # out-file env... -> pid in qx_dyn_pid, port in qx_dyn_port
  local out=$1
  shift
  # exec: the pid is the server's own, so the clean-up ends it.
  (cd "$tmp/dyn" && exec env QX_WEB_SESSION_KEY=$(head -c 48 /dev/urandom | base64 -w0 | head -c 64) "$@" \
    "${server_pin[@]}" "$QX" server.qx > "$out" 2> "$out.err") &
  qx_dyn_pid=$!
  pids+=("$qx_dyn_pid")
  for _ in $(seq 1 500); do [ -s "$out" ] && break; sleep 0.01; done
  qx_dyn_port=$(head -1 "$out" | sed 's/.*://')
  [ -n "$qx_dyn_port" ] || { echo "bench/run web: qx did not start: $(cat "$out.err")" >&2; exit 1; }
}
# The RSS of the qx process itself (the subshell's child).
qx_child() { pgrep -P "$1" -x qx || echo "$1"; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

node_port=$(free_port)
cat > "$tmp/node.js" << 'JS'
require("http").createServer((req, res) => {
  res.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
  res.end("ok");
}).listen(+process.argv[2], "127.0.0.1");
JS
"${server_pin[@]}" node "$tmp/node.js" "$node_port" &
node_pid=$!
pids+=("$node_pid")
for _ in $(seq 1 500); do curl -s -o /dev/null "http://127.0.0.1:$node_port/" && break; sleep 0.01; done

start_qx "$tmp/dyn.out"
dyn_pid=$(qx_child "$qx_dyn_pid")
node_dyn=$(wrk_run 2 64 "http://127.0.0.1:$node_port/")
qx_dyn=$(wrk_run 2 64 "http://127.0.0.1:$qx_dyn_port/")
row "node http \"ok\" (-t2 -c64)" "" "$node_dyn" "$(rss_peak_kb "$node_pid")"
row "qx dynamic print \"ok\" (-t2 -c64)" "${node_dyn%% *}" "$qx_dyn" "$(rss_peak_kb "$dyn_pid")"

# Past the pool's limit: every answer is a 200 or the queue-full 500.
cat > "$tmp/kinds.lua" << 'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; full = 0; other = 0 end
function response(status, headers, body)
  if status == 200 then ok = ok + 1
  elseif status == 500 and body == "The I/O blocking task queue is full (limit: 8)" then full = full + 1
  else other = other + 1 end
end
function done(summary, latency, requests)
  local a, b, c = 0, 0, 0
  for _, t in ipairs(threads) do a = a + t:get("ok"); b = b + t:get("full"); c = c + t:get("other") end
  io.write(string.format("200=%d full=%d other=%d timeouts=%d\n", a, b, c, summary.errors.timeout))
end
LUA
start_qx "$tmp/full.out" QX_IO_BLOCKING_QUEUE=8
full_pid=$(qx_child "$qx_dyn_pid")
# Page faults of the server in a run: each is a page it touched for the first
# time, so they count what the RSS grew by, without the noise of the figure.
minflt() { awk '{ print $10 }' "/proc/$1/stat"; }
echo
echo "Past the blocking pool's limit (QX_IO_BLOCKING_QUEUE=8, wrk -t4 -c512 -d${secs}s):"
echo
echo "| run | answers | RSS after kB | page faults in the run |"
echo "|---|---|---|---|"
ulimit -n 4096 2> /dev/null
# LIMIT_RUNS=10 shows where the RSS stops growing.
for run in $(seq 1 "${LIMIT_RUNS:-3}"); do
  faults=$(minflt "$full_pid")
  kinds=$("${load_pin[@]}" wrk -t4 -c512 -d"${secs}s" -s "$tmp/kinds.lua" "http://127.0.0.1:$qx_dyn_port/" | tail -1)
  printf "| %s | %s | %s | %s |\n" "$run" "$kinds" "$(rss_kb "$full_pid")" "$(( $(minflt "$full_pid") - faults ))"
done

# ---- TLS: HTTP/2 beside HTTP/1.1 ------------------------------------------------------
cat > "$tmp/site/tls.qx" << QX
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}, ssl: {cert: "$tmp/cert.pem", key: "$tmp/key.pem"}}]})
QX
QX_WEB_SESSION_KEY=$(head -c 48 /dev/urandom | base64 -w0 | head -c 64) \
  "${server_pin[@]}" "$QX" "$tmp/site/tls.qx" > "$tmp/tls.out" 2> "$tmp/tls.err" &
tls_pid=$!
pids+=("$tls_pid")
for _ in $(seq 1 500); do [ -s "$tmp/tls.out" ] && break; sleep 0.01; done
tls_port=$(head -1 "$tmp/tls.out" | sed 's/.*://')
[ -n "$tls_port" ] || { echo "bench/run web: qx (TLS) did not start: $(cat "$tmp/tls.err")" >&2; exit 1; }
cat > "$tmp/dyn/tls.qx" << QX
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{root: ".", ssl: {cert: "$tmp/cert.pem", key: "$tmp/key.pem"}}]})
QX
(cd "$tmp/dyn" && exec env QX_WEB_SESSION_KEY=$(head -c 48 /dev/urandom | base64 -w0 | head -c 64) \
  "${server_pin[@]}" "$QX" tls.qx > "$tmp/dyntls.out" 2> "$tmp/dyntls.err") &
dyntls_pid=$!
pids+=("$dyntls_pid")
for _ in $(seq 1 500); do [ -s "$tmp/dyntls.out" ] && break; sleep 0.01; done
dyntls_port=$(head -1 "$tmp/dyntls.out" | sed 's/.*://')
[ -n "$dyntls_port" ] || { echo "bench/run web: qx (dynamic, TLS) did not start: $(cat "$tmp/dyntls.err")" >&2; exit 1; }
dyntls_rss_pid=$(qx_child "$dyntls_pid")

echo
echo "Over TLS (self-signed pair; h2load ${secs}s after 1 s of warm-up, -t2):"
echo
echo "| row | req/s | p50 ms | p99 ms | errors (incl. non-2xx) | MB/s | peak RSS kB | ratio to reference |"
echo "|---|---|---|---|---|---|---|---|"
qx_tls1=$(wrk_run 2 32 "https://127.0.0.1:$tls_port/static/1k.bin")
row "qx 1 KiB static, HTTP/1.1 over TLS (wrk -t2 -c32)" "" "$qx_tls1" "$(rss_peak_kb "$tls_pid")"
nginx_h2=$(h2load_run 32 100 "https://127.0.0.1:$nginx_tls_port/static/1k.bin")
row "nginx 1 KiB static, HTTP/2 (h2load -c32 -m100)" "" "$nginx_h2" "$(rss_peak_kb "$nginx_pid")"
qx_h2=$(h2load_run 32 100 "https://127.0.0.1:$tls_port/static/1k.bin")
row "qx 1 KiB static, HTTP/2 (h2load -c32 -m100), ratio to qx HTTP/1.1 over TLS" "${qx_tls1%% *}" "$qx_h2" \
  "$(rss_peak_kb "$tls_pid")"
row "qx 1 KiB static, HTTP/2 (same run), ratio to nginx HTTP/2" "${nginx_h2%% *}" "$qx_h2" "$(rss_peak_kb "$tls_pid")"
qx_dyn_tls1=$(wrk_run 2 64 "https://127.0.0.1:$dyntls_port/")
row "qx dynamic print \"ok\", HTTP/1.1 over TLS (wrk -t2 -c64)" "" "$qx_dyn_tls1" "$(rss_peak_kb "$dyntls_rss_pid")"
qx_dyn_h2=$(h2load_run 8 8 "https://127.0.0.1:$dyntls_port/")
row "qx dynamic print \"ok\", HTTP/2 (h2load -c8 -m8), ratio to HTTP/1.1 over TLS" "${qx_dyn_tls1%% *}" "$qx_dyn_h2" \
  "$(rss_peak_kb "$dyntls_rss_pid")"

# ---- uploads ---------------------------------------------------------------------------
echo
QX="$QX" bench/web/upload.sh

# ---- slow peers ------------------------------------------------------------------------
echo
SERVER_CPUS="${SERVER_CPUS:-}" python3 bench/web/slow_clients.py ${QX_BASE:+"$QX_BASE"} "$QX"
echo
SERVER_CPUS="${SERVER_CPUS:-}" python3 bench/web/peer_memory.py ${QX_BASE:+"$QX_BASE"} "$QX"
