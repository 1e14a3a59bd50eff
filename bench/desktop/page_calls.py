#!/usr/bin/env python3
"""bench/desktop/page_calls.py QX_APP REF_WEBVIEW: the page calls' road (run it
inside tests/gui/headless). qx_app runs a project whose page calls
qx.call('ping') as its first script and then fetches "first"; the time from
the start of the process to that fetch is the first row. After the load event
the page makes 2000 sequential qx.call('echo', i), then 2000
qx.app.platform(), then 128 qx.call('echo', i) in flight (each answer checked
against its own i), and reports the times. The reference is plain WebKitGTK
(ref_webview.c) with the same page posting "echo:..." to its "qx" message
handler, which answers at once on the GUI thread. Runs interleaved; medians."""
import os, subprocess, sys, tempfile, time, urllib.parse

qx_app, ref = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
runs = int(os.environ.get("PAGE_RUNS", "5"))
n = int(os.environ.get("PAGE_CALLS", "2000"))

PAGE = """<!doctype html><html><head><script>
const call = %(call)s, platform = %(platform)s;
call("ping").then(() => fetch("first"));
addEventListener("load", async () => {
  for (let i = 0; i < 50; i++) { await call(i); await platform(); }  // warm-up
  let t0 = performance.now();
  for (let i = 0; i < %(n)d; i++) await call(i);
  const a = performance.now() - t0;
  t0 = performance.now();
  for (let i = 0; i < %(n)d; i++) await platform();
  const b = performance.now() - t0;
  t0 = performance.now();
  const flight = [];
  for (let i = 0; i < 128; i++) flight.push(call(i));
  const answers = await Promise.all(flight);
  const c = performance.now() - t0;
  const mixed = answers.filter((v, i) => v !== i).length;
  await fetch("report/" + a + "/" + b + "/" + c + "/" + mixed);
});
</script></head><body><p>bench</p></body></html>"""

QX = {"call": "(x) => qx.call(x === 'ping' ? 'ping' : 'echo', x)", "platform": "() => qx.app.platform()"}
# The reference's handler echoes what follows "echo:" as the answer's value.
REF = {"call": '(x) => webkit.messageHandlers.qx.postMessage("echo:" + JSON.stringify(x))'
               '.then(t => JSON.parse(t).value)',
       "platform": '() => webkit.messageHandlers.qx.postMessage("echo:\\"linux\\"").then(t => JSON.parse(t).value)'}


def site(kind):
    d = tempfile.mkdtemp(prefix="bench-pcalls-")
    with open(os.path.join(d, "index.html"), "w") as f:
        f.write(PAGE % dict(kind, n=n))
    with open(os.path.join(d, "main.qx"), "w") as f:
        f.write('fn ping() { return "pong" }\nfn echo(x) { return x }\n')
    with open(os.path.join(d, "app.json"), "w") as f:
        f.write('{"app": {"name": "bench", "entry": "index.html", "storage": "global"},'
                ' "dev": {"watch": false}}')
    return d


def one(cmd, env, d):
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, **env), cwd=d)
    first, got = None, None
    for line in iter(p.stdout.readline, b""):
        s = line.decode()
        if first is None and s.rstrip().endswith(" -> first"):
            first = time.monotonic() - start
        if "/report/" in s:
            path = urllib.parse.unquote(s.split("/report/", 1)[1].split(" ")[0].strip())
            got = tuple(float(x) for x in path.split("/")[:4])
            break
    p.terminate()
    p.wait()
    if first is None or got is None:
        sys.exit("bench/desktop/page_calls.py: no report from %s" % cmd[0])
    return (first,) + got


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


qd, rd = site(QX), site(REF)
res = {"qx": [], "ref": []}
for _ in range(runs):  # interleaved, so a change of load hits both
    res["qx"].append(one([qx_app, "run", qd], {"QX_APP_TRACE_PROTOCOL": "1"}, qd))
    res["ref"].append(one([ref, rd], {}, rd))
q = [median([r[i] for r in res["qx"]]) for i in range(5)]
r = [median([x[i] for x in res["ref"]]) for i in range(5)]
for name, rows in res.items():  # each run, for a reader who doubts a median
    for x in rows:
        print("%s: first %.3f s, echo %.1f ms, platform %.1f ms, in flight %.1f ms, mixed %d"
              % ((name,) + x), file=sys.stderr)
mixed = int(max(x[4] for x in res["qx"]))
with open("/proc/loadavg") as f:
    load = " ".join(f.read().split()[:3])
print("| page calls (%d runs, median; load %s) | qx_app | reference | ratio | goal |" % (runs, load))
print("|---|---|---|---|---|")
print("| start to the first qx.call('ping') answered (then a fetch), ms | %.0f | %.0f | %.2f (time) | <= 1.2 |"
      % (q[0] * 1000, r[0] * 1000, q[0] / r[0]))
print("| %d sequential qx.call('echo', i), round trips/s | %.0f | %.0f | %.2f | >= 0.5 |"
      % (n, n * 1000 / q[1], n * 1000 / r[1], r[1] / q[1]))
print("| %d sequential qx.app.platform(), round trips/s | %.0f | %.0f | %.2f | >= 0.8 |"
      % (n, n * 1000 / q[2], n * 1000 / r[2], r[2] / q[2]))
print("| 128 qx.call('echo', i) in flight, ms for all; answers mixed: %d | %.1f | %.1f | %.2f | none mixed |"
      % (mixed, q[3], r[3], r[3] / q[3]))
