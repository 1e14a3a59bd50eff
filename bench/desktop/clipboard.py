#!/usr/bin/env python3
"""bench/desktop/clipboard.py QX_APP: run inside tests/gui/headless. (1) 1000
page write_text + read_text pairs of 4 KiB against 1000 `xclip -i` + `xclip -o`
runs of the same text; (2) `xclip -o` of a 4 MiB text the app owns against the
same read when `xclip -i` owns it (both large enough for INCR). Medians of
CLIP_RUNS reads for (2)."""
import json, os, statistics, subprocess, sys, tempfile, time

qx_app = os.path.abspath(sys.argv[1])
pairs = int(os.environ.get("CLIP_PAIRS", "1000"))
runs = int(os.environ.get("CLIP_RUNS", "10"))
out = tempfile.mkdtemp(prefix="bench-clip-")
page = """<!doctype html><script>
addEventListener("load", async () => {
  const text = "x".repeat(4096);
  const start = performance.now();
  for (let i = 0; i < %d; i++) {
    await qx.clipboard.write_text(text);
    if ((await qx.clipboard.read_text()).length !== 4096) throw new Error("short read");
  }
  await qx.call("report", "pairs", String((performance.now() - start) / 1000));
  await qx.clipboard.write_text("y".repeat(4 << 20));
  await qx.call("report", "big", "1");
});
</script>""" % pairs
d = tempfile.mkdtemp(prefix="bench-clip-app-")
files = {"index.html": page, "app.json": '{"app": {"name": "clip", "entry": "index.html"}, "dev": {"watch": false}}',
         "main.qx": "fn report(name, text) { fs(%s + name).write(text) }\n" % json.dumps(out + "/")}
for n, t in files.items():
    with open(os.path.join(d, n), "w") as f:
        f.write(t)


def wait_file(name, deadline=600):
    path = os.path.join(out, name)
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return open(path).read()
        time.sleep(0.05)
    sys.exit("bench/desktop/clipboard.py: no " + name)


def read_out_time(expect):
    times = []
    for _ in range(runs):
        s = time.monotonic()
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True)
        times.append(time.monotonic() - s)
        if len(r.stdout) != expect:
            sys.exit("bench/desktop/clipboard.py: xclip read %d bytes" % len(r.stdout))
    return statistics.median(times)


app = subprocess.Popen([qx_app, "run", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    page_s = float(wait_file("pairs"))
    wait_file("big")
    ours = read_out_time(4 << 20)
finally:
    app.kill()
    app.wait()

text = b"x" * 4096
start = time.monotonic()
for _ in range(pairs):
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text, check=True)
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, check=True)
    assert len(r.stdout) == 4096
ref_s = time.monotonic() - start
subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"y" * (4 << 20), check=True)
theirs = read_out_time(4 << 20)
subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"", check=True)

print("| clipboard, %d pairs of 4 KiB | pairs/s |" % pairs)
print("|---|---|")
print("| page write_text + read_text | %.0f |" % (pairs / page_s))
print("| `xclip -i` + `xclip -o` runs (reference) | %.0f |" % (pairs / ref_s))
print("| ratio | %.2f |" % (ref_s / page_s))
print()
print("| `xclip -o` of 4 MiB (%d runs, median) | ms |" % runs)
print("|---|---|")
print("| owned by the app | %.1f |" % (ours * 1000))
print("| owned by `xclip -i` (reference) | %.1f |" % (theirs * 1000))
print("| ratio | %.2f |" % (ours / theirs))
