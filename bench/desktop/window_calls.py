#!/usr/bin/env python3
"""bench/desktop/window_calls.py QX_APP REF_WEBVIEW: the window commands' round
trips (run it inside tests/gui/headless). A page makes 1000 sequential
qx.window.set_title calls, then 1000 qx.window.placement calls, and reports
the time of each loop; the reference is the same page posting to plain
WebKitGTK's message handler, which sets the title (or reads the placement)
and answers at once. Runs interleaved; medians."""
import os, subprocess, sys, tempfile, urllib.parse

qx_app, ref = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
runs = int(os.environ.get("WINDOW_RUNS", "3"))
n = int(os.environ.get("WINDOW_CALLS", "1000"))

PAGE = """<!doctype html><html><body><script>
addEventListener("load", async () => {
  const title = %(title)s, placement = %(placement)s, other = %(other)s;
  for (let i = 0; i < 50; i++) { await title(i); await placement(); }  // warm-up
  let t0 = performance.now();
  for (let i = 0; i < %(n)d; i++) await title(i);
  const a = performance.now() - t0;
  t0 = performance.now();
  for (let i = 0; i < %(n)d; i++) await placement();
  const b = performance.now() - t0;
  t0 = performance.now();
  for (let i = 0; i < %(n)d; i++) await other();
  const c = performance.now() - t0;
  await fetch("report/" + a + "/" + b + "/" + c);
});
</script></body></html>"""

# "other": a command that runs on the call pool without the GUI thread, to
# show what the hop onto the GUI thread adds.
QX = {"title": '(i) => qx.window.set_title("t" + i)', "placement": "() => qx.window.placement()",
      "other": "() => qx.app.platform()"}
REF = {"title": '(i) => webkit.messageHandlers.qx.postMessage("title:t" + i).then(JSON.parse)',
       "placement": '() => webkit.messageHandlers.qx.postMessage("placement").then(JSON.parse)',
       "other": '() => webkit.messageHandlers.qx.postMessage("title:x").then(JSON.parse)'}


def site(kind):
    d = tempfile.mkdtemp(prefix="bench-wcalls-")
    with open(os.path.join(d, "index.html"), "w") as f:
        f.write(PAGE % dict(kind, n=n))
    with open(os.path.join(d, "app.json"), "w") as f:
        f.write('{"app": {"name": "bench", "entry": "index.html", "main": false, "storage": "global"},'
                ' "dev": {"watch": false}}')
    return d


def one(cmd, env, d):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, **env), cwd=d)
    got = None
    for line in iter(p.stdout.readline, b""):
        s = line.decode()
        if "/report/" in s:
            path = urllib.parse.unquote(s.split("/report/", 1)[1].split(" ")[0])
            got = tuple(float(x) for x in path.split("/")[:3])
            break
    p.terminate()
    p.wait()
    return got


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


qd, rd = site(QX), site(REF)
res = {"qx": [], "ref": []}
for _ in range(runs):
    res["qx"].append(one([qx_app, "run", qd], {"QX_APP_TRACE_PROTOCOL": "1"}, qd))
    res["ref"].append(one([ref, rd], {}, rd))
q = [median([r[i] for r in res["qx"]]) for i in (0, 1, 2)]
r = [median([x[i] for x in res["ref"]]) for i in (0, 1, 2)]
print("| window commands, %d sequential calls (%d runs, median) | qx_app, us per call | reference, us per call | "
      "speed ratio (reference / qx) |" % (n, runs))
print("|---|---|---|---|")
print("| qx.window.set_title vs message round trip + gtk_window_set_title | %.1f | %.1f | %.2f |"
      % (q[0] * 1000 / n, r[0] * 1000 / n, r[0] / q[0]))
print("| qx.window.placement vs message round trip + the same GDK reads | %.1f | %.1f | %.2f |"
      % (q[1] * 1000 / n, r[1] * 1000 / n, r[1] / q[1]))
print("| qx.app.platform (call pool, no GUI hop) vs the title round trip | %.1f | %.1f | %.2f |"
      % (q[2] * 1000 / n, r[2] * 1000 / n, r[2] / q[2]))
