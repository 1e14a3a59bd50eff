#!/usr/bin/env bash
# The desktop runner's resolution and start-up report of a 4096-entry .qxr
# (`qx_app app.qxr`, which ends after the report until the window shell
# exists) against `qx_app info app.qxr` on the same file: both open and
# validate the whole archive, so the runner's own part is the difference.
set -u
cd "$(dirname "$0")/../.." || exit 1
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
    z.writestr("app.json", '{"app":{"name":"bench","entry":"index.html"}}')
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
