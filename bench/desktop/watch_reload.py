#!/usr/bin/env python3
"""bench/desktop/watch_reload.py QX_APP: run inside tests/gui/headless.

1. 10,000 files created in a watched tree (100 directories of 100 files, the
   directories made while watched): the time until a page's
   qx.app.watch_path callback has seen all of them (or an "other" overflow),
   against the time until `inotifywait -m -r` has printed them all, both
   timed from the start of the same creation run.
2. A save of main.qx in a running project to the page's next load, less
   the dev delay, against a fresh `qx_app run` to its first load."""
import json, os, shutil, subprocess, sys, tempfile, threading, time

qx_app = os.path.abspath(sys.argv[1])
runs = int(os.environ.get("WATCH_RUNS", "3"))
FILES, DIRS = 10000, 100


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def create_tree(root):
    for d in range(DIRS):
        sub = os.path.join(root, "d%03d" % d)
        os.mkdir(sub)
        for f in range(FILES // DIRS):
            with open(os.path.join(sub, "f%03d" % f), "w") as fh:
                fh.write("x")


class Lines:
    """A child's stdout lines with their arrival times."""

    def __init__(self, proc):
        self.proc, self.lines, self.cond = proc, [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self.cond:
                self.lines.append((time.monotonic(), line.decode("utf-8", "replace")))
                self.cond.notify_all()

    def wait(self, pred, limit=120):
        end = time.monotonic() + limit
        with self.cond:
            while True:
                for t, l in self.lines:
                    if pred(l):
                        return t
                if not self.cond.wait(max(0.0, end - time.monotonic())) and time.monotonic() >= end:
                    return None


def page_watch_once():
    d = tempfile.mkdtemp(prefix="bench-watch-")
    tree = os.path.join(d, "tree")
    os.mkdir(tree)
    page = """<!doctype html><html><body><script>
let seen = 0, done = false;
addEventListener("load", async () => {
  await qx.app.watch_path(%s, (e) => {
    if (done) return;
    if (e.kind === "create") seen += e.paths.filter(p => /\\/f\\d+$/.test(p)).length;
    if (e.kind === "other" || seen >= %d) { done = true; fetch("report/watched/" + e.kind + "/" + seen); }
  }, {recursive: true});
  fetch("report/ready");
});
</script></body></html>""" % (json.dumps(tree), FILES)
    for n, t in {"index.html": page, "app.json": '{"app": {"name": "watchbench", "entry": "index.html"},'
                 ' "dev": {"watch": false}}'}.items():
        with open(os.path.join(d, n), "w") as f:
            f.write(t)
    p = subprocess.Popen([qx_app, "run", d], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, QX_APP_TRACE_PROTOCOL="1"), cwd=d)
    out = Lines(p)
    try:
        if out.wait(lambda l: "report/ready" in l) is None:
            raise SystemExit("watch page not ready")
        start = time.monotonic()
        create_tree(tree)
        t = out.wait(lambda l: "report/watched/" in l)
        kind = next((l.split("report/watched/")[1].split("/")[0] for _, l in out.lines if "report/watched/" in l), "?")
        return (t - start if t else float("nan")), kind
    finally:
        p.terminate()
        p.wait()
        shutil.rmtree(d, ignore_errors=True)


def inotifywait_once():
    """inotifywait adds a watch to each new directory but does not scan it, so
    it may miss files made before its watch: it counts as done at its last
    line (nothing more for a second), with the number it saw."""
    d = tempfile.mkdtemp(prefix="bench-inw-")
    p = subprocess.Popen(["stdbuf", "-oL", "inotifywait", "-m", "-r", "-e", "create", "--format", "%w%f", d],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # inotifywait says on stderr when its watches are set.
    for line in iter(p.stderr.readline, b""):
        if b"Watches established" in line:
            break
    out = Lines(p)
    try:
        start = time.monotonic()
        create_tree(d)
        while True:
            with out.cond:
                n = len(out.lines)
                out.cond.wait(1.0)
                if len(out.lines) == n:
                    files = [t for t, l in out.lines if os.path.basename(l.strip()).startswith("f")]
                    return (files[-1] - start if files else float("nan")), len(files)
    finally:
        p.terminate()
        p.wait()
        shutil.rmtree(d, ignore_errors=True)


def reload_once():
    d = tempfile.mkdtemp(prefix="bench-reload-")
    page = """<!doctype html><html><body><script>
addEventListener("load", async () => { fetch("report/load/" + await qx.call("v")); });
</script></body></html>"""
    delay = 100
    files = {"index.html": page, "main.qx": "fn v() { return 0 }\n",
             "app.json": json.dumps({"app": {"name": "reloadbench", "entry": "index.html"},
                                     "dev": {"delay": delay}, "resources": ["app.json", "index.html", "main.qx"]})}
    for n, t in files.items():
        with open(os.path.join(d, n), "w") as f:
            f.write(t)
    start = time.monotonic()
    p = subprocess.Popen([qx_app, "run", d], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, QX_APP_TRACE_PROTOCOL="1"), cwd=d)
    out = Lines(p)
    try:
        first = out.wait(lambda l: "report/load/0" in l)
        fresh = first - start
        time.sleep(1.0)  # past the start-up, so the save below is the only change
        saved = time.monotonic()
        with open(os.path.join(d, "main.qx"), "w") as f:
            f.write("fn v() { return 1 }\n")
        again = out.wait(lambda l: "report/load/1" in l)
        return fresh, again - saved - delay / 1000.0
    finally:
        p.terminate()
        p.wait()
        shutil.rmtree(d, ignore_errors=True)


page_runs, ref_runs, kinds, ref_seen = [], [], [], []
for _ in range(runs):
    t, kind = page_watch_once()
    page_runs.append(t)
    kinds.append(kind)
    t, n = inotifywait_once()
    ref_runs.append(t)
    ref_seen.append(str(n))
fresh_runs, reload_runs = [], []
for _ in range(runs):
    f, r = reload_once()
    fresh_runs.append(f)
    reload_runs.append(r)
pw, iw = median(page_runs), median(ref_runs)
fr, rr = median(fresh_runs), median(reload_runs)
print("| desktop watch and reload (%d runs, median) | s |" % runs)
print("|---|---|")
print("| 10,000 files to the page's watch_path callback (last event: %s) | %.3f |" % ("/".join(kinds), pw))
print("| `inotifywait -m -r` printing them (reference; files it saw: %s) | %.3f |" % ("/".join(ref_seen), iw))
print("| ratio | %.2f |" % (pw / iw))
print("| save of main.qx to the next page load, less dev.delay | %.3f |" % rr)
print("| fresh `qx_app run` to its first load (reference) | %.3f |" % fr)
print("| ratio | %.2f |" % (rr / fr))
