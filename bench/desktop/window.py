#!/usr/bin/env python3
"""bench/desktop/window.py QX_APP REF_WEBVIEW: one headless run of each (run it inside
tests/gui/headless). Times from the start of the process to the page's
fetch("done.txt") after its load event, then 500 sequential fetches of a 4 KiB file,
and reads the UI process's RSS at the end. Both serve the same files."""
import os, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from proc_status import rss_kb  # noqa: E402

qx_app, ref = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
runs = int(os.environ.get("WINDOW_RUNS", "3"))
d = tempfile.mkdtemp(prefix="bench-window-")
page = """<!doctype html><html><body><h1>bench</h1><script>
addEventListener("load", async () => {
  await fetch("done.txt");
  for (let i = 0; i < 500; i++) await (await fetch("blob.bin?" + i)).arrayBuffer();
  await fetch("fetches-done.txt");
});
</script></body></html>"""
files = {"index.html": page, "done.txt": "done", "fetches-done.txt": "done", "blob.bin": "x" * 4096,
         "app.json": '{"app": {"name": "bench", "entry": "index.html", "main": false, "storage": "global"},'
                     ' "dev": {"watch": false}}'}
for n, t in files.items():
    with open(os.path.join(d, n), "w") as f:
        f.write(t)


def one(cmd, env):
    e = dict(os.environ, **env)
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=e, cwd=d)
    marks = {}
    for line in iter(p.stdout.readline, b""):
        t = time.monotonic()
        s = line.decode()
        if "done.txt" in s and "fetches" not in s and "done" not in marks:
            marks["done"] = t
        if "fetches-done.txt" in s:
            marks["fetches"] = t
            break
    rss = rss_kb(p.pid)
    p.terminate()
    p.wait()
    return marks["done"] - start, 500 / (marks["fetches"] - marks["done"]), rss


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


rows = {}
cmds = [("qx_app run", [qx_app, "run", d], {"QX_APP_TRACE_PROTOCOL": "1"}), ("ref_webview", [ref, d], {})]
got = {name: [] for name, _, _ in cmds}
for _ in range(runs):  # interleaved, so a change of load hits both
    for name, cmd, env in cmds:
        got[name].append(one(cmd, env))
for name, g in got.items():
    rows[name] = (median([x[0] for x in g]), median([x[1] for x in g]), median([x[2] for x in g]))
q, r = rows["qx_app run"], rows["ref_webview"]
print("| desktop window, headless (%d runs, median) | qx_app run | ref_webview | ratio |" % runs)
print("|---|---|---|---|")
print("| start to fetch(\"done.txt\") after load, ms | %.0f | %.0f | %.2f |" % (q[0] * 1000, r[0] * 1000, q[0] / r[0]))
print("| UI process RSS, MiB | %.1f | %.1f | %.2f |" % (q[2] / 1024, r[2] / 1024, q[2] / r[2]))
print("| 500 fetches of 4 KiB, requests/s | %.0f | %.0f | %.2f |" % (q[1], r[1], q[1] / r[1]))
