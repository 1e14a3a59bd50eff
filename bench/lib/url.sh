#!/usr/bin/env bash
# URL parsing through the script interface: 1000 URLs parsed 200 times each,
# qx `url(s).parse()` against node's `new URL(s)`, each side reading all the
# parts. Each side also runs with no parse passes; the difference is the
# parsing time. Prints parses per second of both and their ratio.
#   bench/lib/url.sh [path/to/qx]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
qx=${1:-$here/../../build/qx}
node=$(command -v node || command -v nodejs)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/url.qx" <<'QX'
let schemes = ["http", "https", "ws", "ftp"]
let hosts = ["example.com", "WWW.Example.ORG", "127.0.0.1", "0x7f.1", "[::1]", "münchen.de", "a.b.c.d.example.net"]
let ports = [":8080", "", ":443"]
let urls = []
for i in 1000 {
  let cred = ""
  if i % 5 == 0 { cred = "user:pa%20ss@" }
  let frag = ""
  if i % 2 == 1 { frag = "#frag" }
  urls.push(schemes[i % 4] + "://" + cred + hosts[i % 7] + ports[i % 3] + "/a/" + i + "/../b/c d?q=" + i + "&x=y" + frag)
}
let passes = PASSES
let total = 0
for k in passes {
  for s in urls {
    let p = url(s).parse()
    total = total + p.scheme.len() + p.username.len() + p.host.len() + p.path.len() + p.origin.len() + p.url.len()
  }
}
println total
QX

cat > "$work/url.js" <<'JS'
const schemes = ["http", "https", "ws", "ftp"];
const hosts = ["example.com", "WWW.Example.ORG", "127.0.0.1", "0x7f.1", "[::1]", "münchen.de", "a.b.c.d.example.net"];
const ports = [":8080", "", ":443"];
const urls = [];
for (let i = 0; i < 1000; i++) {
  const cred = i % 5 == 0 ? "user:pa%20ss@" : "";
  const frag = i % 2 == 1 ? "#frag" : "";
  urls.push(schemes[i % 4] + "://" + cred + hosts[i % 7] + ports[i % 3] + "/a/" + i + "/../b/c d?q=" + i + "&x=y" + frag);
}
const passes = PASSES;
let total = 0;
for (let k = 0; k < passes; k++) {
  for (const s of urls) {
    const u = new URL(s);
    const port = u.port, password = u.password, search = u.search, hash = u.hash;
    total += u.protocol.length - 1 + u.username.length + u.hostname.length + u.pathname.length + u.origin.length +
             u.href.length + (port + password + search + hash).length * 0;
  }
}
console.log(total);
JS

# Best of three wall-clock runs, in nanoseconds.
best() {
  local best=0 t0 t1 i
  for i in 1 2 3; do
    t0=$(date +%s%N)
    "$@" > "$work/out"
    t1=$(date +%s%N)
    if (( best == 0 || t1 - t0 < best )); then best=$((t1 - t0)); fi
  done
  echo "$best"
}

measure() {  # name runner script-ext
  local name=$1 runner=$2 ext=$3
  sed 's/PASSES/200/' "$work/url.$ext" > "$work/full.$ext"
  sed 's/PASSES/0/' "$work/url.$ext" > "$work/none.$ext"
  local full none
  full=$(best "$runner" "$work/full.$ext")
  local checksum
  checksum=$(cat "$work/out")
  none=$(best "$runner" "$work/none.$ext")
  local ns=$((full - none))
  local rate=$((200000 * 1000000000 / ns))
  echo "$name: $((ns / 1000000)) ms for 200000 parses, $rate parses/s, $((ns / 200000)) ns each (checksum $checksum)" >&2
  echo "$rate"
}

qx_rate=$(measure qx "$qx" qx)
node_rate=$(measure node "$node" js)
awk -v q="$qx_rate" -v n="$node_rate" 'BEGIN { printf "qx/node parses per second: %.2f\n", q / n }'
