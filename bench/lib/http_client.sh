#!/usr/bin/env bash
# The HTTP client against python3's http.client and curl, over loopback GETs
# of a 1 KiB file served by nginx (installed when missing; it is not the
# bottleneck), in one run:
#   bench/lib/http_client.sh [path/to/qx] [requests]
# Sequential keep-alive GETs on one connection: qx, python3 http.client, one
# curl process over the same URLs. Then 8 at a time: qx background tasks
# against curl --parallel --parallel-max 8.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
qx=${1:-$here/../../build/qx}
n=${2:-5000}
if ! command -v nginx > /dev/null && [ ! -x /usr/sbin/nginx ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light > /dev/null
fi
work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$work/f.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work;
  server { listen 127.0.0.1:$port; root $work; }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/f.txt" > /dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port/f.txt"

cat > "$work/seq.qx" <<QX
let r = reqwest("$url")
let total = 0
for i in $n { total = total + r.send().body.len() }
println total
QX
cat > "$work/par.qx" <<QX
let ts = []
for t in 8 {
  ts.push(task(fn(k) {
    let r = reqwest("$url")
    let total = 0
    for i in $((n / 8)) { total = total + r.send().body.len() }
    return total
  }, t))
}
let total = 0
for t in ts { total = total + t.await() }
println total
QX
cat > "$work/seq.py" <<PY
import http.client
c = http.client.HTTPConnection("127.0.0.1", $port)
total = 0
for i in range($n):
    c.request("GET", "/f.txt")
    total += len(c.getresponse().read())
print(total)
PY
for _ in $(seq "$n"); do echo "url = \"$url\""; echo "output = /dev/null"; done > "$work/urls.cfg"
for _ in $(seq $((n / 8 * 8))); do echo "url = \"$url\""; echo "output = /dev/null"; done > "$work/purls.cfg"

# Every side must do the work: a reference that fails at once would look fast.
[ "$("$qx" "$work/seq.qx")" = $((n * 1024)) ] || { echo "qx read the wrong bytes" >&2; exit 1; }
[ "$("$qx" "$work/par.qx")" = $((n / 8 * 8 * 1024)) ] || { echo "qx tasks read the wrong bytes" >&2; exit 1; }
[ "$(python3 "$work/seq.py")" = $((n * 1024)) ] || { echo "python3 read the wrong bytes" >&2; exit 1; }
qx_seq=$(best_ns "$qx" "$work/seq.qx")
py_seq=$(best_ns python3 "$work/seq.py")
curl_seq=$(best_ns curl -s -K "$work/urls.cfg")
qx_par=$(best_ns "$qx" "$work/par.qx")
quiet_curl() { curl "$@" 2> /dev/null; }  # --parallel draws its meter despite -s
curl_par=$(best_ns quiet_curl -s --parallel --parallel-max 8 -K "$work/purls.cfg")
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / (t / 1e9) }'; }
echo "http_client sequential $n GETs: qx $(rate "$n" "$qx_seq")/s  python3 http.client $(rate "$n" "$py_seq")/s" \
  " curl $(rate "$n" "$curl_seq")/s  qx/python3 $(ratio "$py_seq" "$qx_seq")x  qx/curl $(ratio "$curl_seq" "$qx_seq")x"
echo "http_client 8 parallel $((n / 8 * 8)) GETs: qx tasks $(rate $((n / 8 * 8)) "$qx_par")/s" \
  " curl --parallel $(rate $((n / 8 * 8)) "$curl_par")/s  qx/curl $(ratio "$curl_par" "$qx_par")x"
