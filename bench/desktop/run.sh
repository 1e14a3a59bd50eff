#!/usr/bin/env bash
# The desktop runner's resolution and start-up report of a 4096-entry .qxr
# (`qx_app app.qxr` without a display: it ends after the report and the
# shell's failed display open) against `qx_app info app.qxr` on the same
# file: both open and validate the whole archive, so the runner's own part is
# the difference. Then (unless DESKTOP_WINDOW=0) the main window in a private
# X server against plain WebKitGTK (ref_webview.c) on the same page.
set -u
cd "$(dirname "$0")/../.." || exit 1
unset DISPLAY WAYLAND_DISPLAY
qx=${QX:-build/qx}
[ -x "$qx" ] || { echo "bench/run desktop: build $qx first" >&2; exit 1; }
runs=${RUNS:-30}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$qx" "$dir/qx_app"
python3 - "$dir/app.qxr" <<'PY'
import json, random, sys, zipfile
rnd = random.Random(7)
manifest = json.dumps({"format": "qxr", "format_version": 1, "qx_version": "1.1.3", "qx_min_version": "1.1.3"})
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("qxr.json", manifest)
    # No worker: this row is the resolution and the report; the preparation has its own below.
    z.writestr("app.json", '{"app":{"name":"bench","entry":"index.html","main":false}}')
    z.writestr("index.html", "<h1>bench</h1>")
    z.writestr("main.qx", "fn hi() { return 1 }\n")
    for i in range(4092):
        body = "".join("<p>%d %s</p>\n" % (rnd.randrange(10**6), "x" * rnd.randrange(40)) for _ in range(20))
        z.writestr("pages/%02d/page%04d.html" % (i % 64, i), body)
PY
# Median wall time of $runs runs, in microseconds.
median_us() {
  local i s e
  for ((i = 0; i < runs; i++)); do
    s=$(date +%s%N)
    "$@" > /dev/null 2>&1
    e=$(date +%s%N)
    echo $(((e - s) / 1000))
  done | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
(cd "$dir" && ./qx_app app.qxr > report.txt 2> /dev/null)
grep -q '^Desktop project configuration loaded successfully$' "$dir/report.txt" ||
  { echo "bench/run desktop: unexpected report" >&2; cat "$dir/report.txt" >&2; exit 1; }
r=$(cd "$dir" && median_us ./qx_app app.qxr)
i=$(cd "$dir" && median_us ./qx_app info app.qxr)
echo "| desktop, 4096-entry .qxr ($runs runs, median) | us |"
echo "|---|---|"
echo "| resolve_launch + report (\`qx_app app.qxr\`) | $r |"
echo "| \`qx_app info app.qxr\` (reference) | $i |"
echo "| ratio | $(awk -v a="$r" -v b="$i" 'BEGIN { printf "%.2f", a / b }') |"

# prepare_launch of a .qxr with 2000 resources and main.qx (copy, worker,
# entry check, release) against unzip of it plus `qx main.qx` there.
ops=${DESKTOP_OPS:-build/bench/desktop_ops}
if [ -x "$ops" ] && command -v unzip > /dev/null; then
  python3 - "$dir/prep.qxr" <<'PY'
import json, random, sys, zipfile
rnd = random.Random(11)
manifest = json.dumps({"format": "qxr", "format_version": 1, "qx_version": "1.1.3", "qx_min_version": "1.1.3"})
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("qxr.json", manifest)
    z.writestr("app.json", '{"app":{"name":"prep"}}')
    z.writestr("index.html", "<h1>prep</h1>")
    z.writestr("main.qx", "fn add(a, b) { return a + b }\n")
    for i in range(1997):
        body = "".join("<p>%d %s</p>\n" % (rnd.randrange(10**6), "x" * rnd.randrange(40)) for _ in range(20))
        z.writestr("pages/%02d/page%04d.html" % (i % 40, i), body)
PY
  prep_runs=${PREP_RUNS:-10}
  p=$(TMPDIR="$dir" "$ops" prepare "$dir/prep.qxr" "$prep_runs")
  unzip_once() { rm -rf "$dir/unz" && unzip -q -d "$dir/unz" "$dir/prep.qxr" && "$qx" "$dir/unz/main.qx"; }
  start=$(date +%s%N)
  for ((k = 0; k < prep_runs; k++)); do unzip_once > /dev/null || exit 1; done
  end=$(date +%s%N)
  u=$(awk -v t=$((end - start)) -v n="$prep_runs" 'BEGIN { printf "%.6f", t / n / 1e9 }')
  echo
  echo "| prepare_launch, 2000-resource .qxr with main.qx ($prep_runs runs, mean) | s |"
  echo "|---|---|"
  echo "| prepare_launch + stop_services | $p |"
  echo "| \`unzip -q -d\` + \`qx main.qx\` (reference) | $u |"
  echo "| ratio | $(awk -v a="$p" -v b="$u" 'BEGIN { printf "%.2f", a / b }') |"
  mkdir -p "$dir/calls"
  read -r queued inline before after <<< "$("$ops" calls "$dir/calls" "${CALLS:-100000}")"
  echo
  echo "| add(2, 40), ${CALLS:-100000} calls | us per call |"
  echo "|---|---|"
  echo "| VmCall round trip through the worker | $(awk -v x="$queued" 'BEGIN { printf "%.2f", x * 1e6 }') |"
  echo "| call_function_by_name + the same JSON conversions, one thread (reference) | $(awk -v x="$inline" 'BEGIN { printf "%.2f", x * 1e6 }') |"
  echo "| speed ratio (reference time / round-trip time) | $(awk -v a="$inline" -v b="$queued" 'BEGIN { printf "%.2f", a / b }') |"
  echo "| RSS before / after the calls (KiB) | $before / $after |"
  mkdir -p "$dir/page"
  read -r sequential bare flight mixed <<< "$("$ops" page "$dir/page" "${PAGE_CALLS:-2000}")"
  echo
  echo "| qx_call('echo', i) as page messages, ${PAGE_CALLS:-2000} calls, without a web view | us per call |"
  echo "|---|---|"
  echo "| one after the other: message, rules, pool, worker, event, answer text | $(awk -v x="$sequential" 'BEGIN { printf "%.2f", x * 1e6 }') |"
  echo "| bare VmCall round trip (reference) | $(awk -v x="$bare" 'BEGIN { printf "%.2f", x * 1e6 }') |"
  echo "| speed ratio (reference time / page-call time) | $(awk -v a="$bare" -v b="$sequential" 'BEGIN { printf "%.2f", a / b }') |"
  echo "| 128 in flight, per call ($mixed) | $(awk -v x="$flight" 'BEGIN { printf "%.2f", x * 1e6 }') |"
else
  echo "bench/run desktop: $ops or unzip missing; the preparation and call figures are skipped" >&2
fi

if [ "${DESKTOP_WINDOW:-1}" != 0 ]; then
  if command -v xvfb-run > /dev/null && pkg-config --exists webkit2gtk-4.1; then
    cc -O2 bench/desktop/ref_webview.c -o "$dir/ref_webview" $(pkg-config --cflags --libs webkit2gtk-4.1) || exit 1
    echo
    tests/gui/headless bench/desktop/window.py "$dir/qx_app" "$dir/ref_webview" 2> /dev/null
    # The clipboard against xclip itself.
    if command -v xclip > /dev/null; then
      echo
      tests/gui/headless bench/desktop/clipboard.py "$dir/qx_app" 2> /dev/null
    fi
    echo
    tests/gui/headless bench/desktop/window_calls.py "$dir/qx_app" "$dir/ref_webview" 2> /dev/null
    # The page calls: first qx.call('ping'), echo and app.platform round trips, 128 in flight.
    echo
    tests/gui/headless bench/desktop/page_calls.py "$dir/qx_app" "$dir/ref_webview" 2> /dev/null
    # A page's watch of 10,000 new files against inotifywait, and a hot reload.
    if command -v inotifywait > /dev/null; then
      echo
      tests/gui/headless bench/desktop/watch_reload.py "$dir/qx_app" 2> /dev/null
    fi
    if [ -x "$ops" ] && command -v import > /dev/null && command -v xrandr > /dev/null; then
      echo
      tests/gui/headless bench/desktop/screen.sh "$ops" 2> /dev/null
    fi
    # pick_color to its first sample against the main window's creation to load.
    if command -v xdotool > /dev/null; then
      echo
      tests/gui/headless bench/desktop/screen_pick.py "$dir/qx_app" 2> /dev/null
    fi
  else
    echo "bench/run desktop: xvfb-run or WebKitGTK's headers missing; the window figures are skipped" >&2
  fi
fi

# Streaming requests: a 4,000,000-byte loopback body to "done" through the
# commands (events serialised, not evaluated) against `curl -s -o /dev/null`;
# native processes: process_start of /bin/true to "exit" against python3's
# subprocess.run. The peer is the HTTP tests' python3 server.
native=${NATIVE_OPS:-build/bench/native_ops}
if [ -x "$native" ] && command -v curl > /dev/null; then
  streams=${STREAM_RUNS:-20}
  spawns=${SPAWN_RUNS:-500}
  python3 tests/unit/libs/reqwest/stream_peer.py "$dir/peer.log" > "$dir/peer.ports" &
  peer=$!
  for _ in $(seq 100); do [ -s "$dir/peer.ports" ] && break; sleep 0.05; done
  port=$(cut -d' ' -f1 "$dir/peer.ports")
  url="http://127.0.0.1:$port/bytes/4000000"
  ours=$("$native" stream "$url" "$streams")
  s=$(date +%s%N)
  for ((i = 0; i < streams; i++)); do curl -s -o /dev/null "$url"; done
  e=$(date +%s%N)
  kill "$peer"
  wait "$peer" 2> /dev/null
  theirs=$(awk -v a="$s" -v b="$e" -v n="$streams" 'BEGIN { printf "%.6f", (b - a) / 1e9 / n }')
  spawn=$("$native" spawn "$spawns")
  py=$(python3 -c "
import subprocess, time
n = $spawns
s = time.perf_counter()
for _ in range(n): subprocess.run(['/bin/true'])
print('%.6f' % ((time.perf_counter() - s) / n))")
  echo
  echo "| production commands | per run | rate |"
  echo "|---|---|---|"
  echo "| 4,000,000-byte stream to \"done\" ($streams runs) | $(awk -v x="$ours" 'BEGIN { printf "%.2f ms", x * 1e3 }') | $(awk -v x="$ours" 'BEGIN { printf "%.1f MB/s", 4 / x }') |"
  echo "| \`curl -s -o /dev/null\` (reference) | $(awk -v x="$theirs" 'BEGIN { printf "%.2f ms", x * 1e3 }') | $(awk -v x="$theirs" 'BEGIN { printf "%.1f MB/s", 4 / x }') |"
  echo "| stream ratio (ours / curl MB/s) | $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", b / a }') | |"
  echo "| process_start of /bin/true to \"exit\" ($spawns runs) | $(awk -v x="$spawn" 'BEGIN { printf "%.3f ms", x * 1e3 }') | $(awk -v x="$spawn" 'BEGIN { printf "%.0f /s", 1 / x }') |"
  echo "| python3 subprocess.run (reference) | $(awk -v x="$py" 'BEGIN { printf "%.3f ms", x * 1e3 }') | $(awk -v x="$py" 'BEGIN { printf "%.0f /s", 1 / x }') |"
  echo "| spawn ratio (ours / python3 rate) | $(awk -v a="$spawn" -v b="$py" 'BEGIN { printf "%.2f", b / a }') | |"
else
  echo "bench/run desktop: $native or curl missing; the stream and process figures are skipped" >&2
fi
