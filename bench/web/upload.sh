#!/usr/bin/env bash
# The upload row of bench/run web: a 30 MiB multipart upload with curl -F
# (file and body limits raised to 64 MiB) to a QX entry script that answers
# the saved file's size, beside a node `http` server piping the same request
# body to a file, in the same run. MB/s of each upload (body bytes / curl's
# total time), and QX's resident memory before, after and at its peak.
#   QX=build/qx  UPLOAD_RUNS=5  SERVER_CPUS=0-3 (taskset list; unset: no pinning)
set -u
cd "$(dirname "$0")/../.." || exit 1
QX=$(realpath "${QX:-build/qx}")
runs=${UPLOAD_RUNS:-5}
for tool in curl node python3; do
  command -v "$tool" > /dev/null || { echo "bench/web/upload.sh: $tool is missing" >&2; exit 1; }
done
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null; wait "$p" 2> /dev/null; done; rm -rf "$tmp"; }
trap cleanup EXIT
server_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

head -c $((30 * 1024 * 1024)) /dev/urandom > "$tmp/upload.bin"
mkdir -p "$tmp/up/site" "$tmp/up/tmp" "$tmp/node"
echo 'print web.files.doc[0].size' > "$tmp/up/site/main.qx"
touch -d '-10 seconds' "$tmp/up/site/main.qx"
cat > "$tmp/up/server.qx" << 'QX'
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{root: "site"}]})
QX
(cd "$tmp/up" && exec env QX_WEB_SESSION_KEY=$(head -c 48 /dev/urandom | base64 -w0 | head -c 64) \
  QX_WEB_UPLOAD_FILE_LIMIT=67108864 QX_WEB_REQUEST_BODY_LIMIT=67108864 TMPDIR="$tmp/up/tmp" \
  "${server_pin[@]}" "$QX" server.qx > "$tmp/qx.out" 2> "$tmp/qx.err") &
pids+=("$!")
for _ in $(seq 1 500); do [ -s "$tmp/qx.out" ] && break; sleep 0.01; done
qx_port=$(head -1 "$tmp/qx.out" | sed 's/.*://')
[ -n "$qx_port" ] || { echo "bench/web/upload.sh: qx did not start: $(cat "$tmp/qx.err")" >&2; exit 1; }
qx_pid=$(pgrep -n -x qx -P "${pids[0]}" || echo "${pids[0]}")

node_port=$(free_port)
cat > "$tmp/node.js" << 'JS'
const http = require("http"), fs = require("fs");
let n = 0;
http.createServer((req, res) => {
  const out = fs.createWriteStream(process.argv[3] + "/body" + (n++));
  req.pipe(out);
  out.on("finish", () => res.end("ok"));
}).listen(+process.argv[2], "127.0.0.1");
JS
"${server_pin[@]}" node "$tmp/node.js" "$node_port" "$tmp/node" &
node_pid=$!
pids+=("$node_pid")
for _ in $(seq 1 500); do curl -s -o /dev/null "http://127.0.0.1:$node_port/" && break; sleep 0.01; done
rm -f "$tmp/node/"*

# upload URL -> "MB/s" for each run, the saved copies removed between runs.
upload() {
  local i out
  for i in $(seq 1 "$runs"); do
    out=$(curl -s -o "$tmp/answer" -w '%{time_total} %{size_upload} %{http_code}' -F "doc=@$tmp/upload.bin" "$1")
    read -r t bytes code <<< "$out"
    [ "$code" = 200 ] || { echo "bench/web/upload.sh: $1 answered $code: $(head -c 200 "$tmp/answer")" >&2; exit 1; }
    awk -v t="$t" -v b="$bytes" 'BEGIN { printf "%.1f ", b / t / 1e6 }'
    rm -rf "$tmp/up/temp" "$tmp/node/"*
  done
}
stats() { tr ' ' '\n' | awk 'NF { s += $1; n++; if ($1 > m) m = $1 } END { printf "%.1f %.1f", s / n, m }'; }

echo "bench/web/upload.sh: $(nproc) cores, $runs uploads of 30 MiB per server; load: $(uptime | sed 's/.*load average: //')"
echo
echo "| row | mean MB/s | best MB/s | RSS before kB | RSS after kB | peak RSS kB | ratio to node |"
echo "|---|---|---|---|---|---|---|"
node_rates=$(upload "http://127.0.0.1:$node_port/")
read -r node_mean node_best <<< "$(echo "$node_rates" | stats)"
printf "| node http piping to a file | %s | %s | - | %s | %s | - |\n" "$node_mean" "$node_best" \
  "$(status_kb "$node_pid" VmRSS)" "$(status_kb "$node_pid" VmHWM)"
rss_before=$(status_kb "$qx_pid" VmRSS)
qx_rates=$(upload "http://127.0.0.1:$qx_port/")
read -r qx_mean qx_best <<< "$(echo "$qx_rates" | stats)"
printf "| qx multipart upload, saved | %s | %s | %s | %s | %s | %s |\n" "$qx_mean" "$qx_best" "$rss_before" \
  "$(status_kb "$qx_pid" VmRSS)" "$(status_kb "$qx_pid" VmHWM)" \
  "$(awk -v a="$qx_mean" -v b="$node_mean" 'BEGIN { printf "%.2f", a / b }')"
echo
echo "per upload MB/s: node $node_rates; qx $qx_rates; QX temporary files left: $(ls "$tmp/up/tmp" | wc -l)"
