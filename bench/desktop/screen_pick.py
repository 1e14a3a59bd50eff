#!/usr/bin/env python3
"""bench/desktop/screen_pick.py QX_APP: run it inside tests/gui/headless. In one qx_app
process per run, two spans: the main window's creation to its page's load event (from the
first child process qx_app starts, WebKit's, which the window's web view launches, to the
page's fetch("loaded")), and qx.screen.pick_color() to the first sample answer on screen
(from the page's fetch("start") made just before the call to the first frame showing the
overlay's swatch in the sampled colour). The pointer rests on an 8x8 block of #0A00FF in a
grey page and is nudged by one pixel every 2 ms, so the overlay page sees a move as soon as
it listens. Medians of RUNS runs."""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile
import threading
import time

qx_app = os.path.abspath(sys.argv[1])
runs = int(os.environ.get("RUNS", "5"))
deadline = 60.0
BX, BY = 400, 300  # the block; the badge is drawn 18 px right of and 22 px below the pointer

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def blue_in(display, x, y, w, h):
    """Whether the screen rectangle holds a #0A00FF pixel (32-bit BGRX)."""
    p = x11.XGetImage(display, x11.XDefaultRootWindow(display), x, y, w, h, 0xFFFFFFFF, 2)
    if not p:
        return False
    img = XImage.from_address(p)
    raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    x11.XDestroyImage(p)
    at = raw.find(b"\xff\x00\x0a")
    while at >= 0 and at % 4:
        at = raw.find(b"\xff\x00\x0a", at + 1)
    return at >= 0


PAGE = """<!doctype html><html><body style="margin:0;background:#808080;height:100vh;overflow:hidden">
<div style="position:absolute;left:%dpx;top:%dpx;width:8px;height:8px;background:#0A00FF"></div>
<script>
addEventListener("load", () => fetch("loaded"));
addEventListener("click", async () => {
  fetch("start");
  const c = await qx.screen.pick_color({ copy_to_clipboard: false });
  fetch("picked/" + encodeURIComponent(JSON.stringify(c)));
});
</script></body></html>""" % (BX, BY)
d = tempfile.mkdtemp(prefix="bench-screen-pick-")
with open(os.path.join(d, "index.html"), "w") as f:
    f.write(PAGE)
with open(os.path.join(d, "app.json"), "w") as f:
    f.write('{"app": {"name": "bench", "entry": "index.html", "main": false, "storage": "global"},'
            ' "dev": {"watch": false}, "window": {"width": 1280, "height": 800}}')


def children(pid):
    kids = []
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            try:
                kids += open("/proc/%d/task/%s/children" % (pid, t)).read().split()
            except OSError:
                pass
    except OSError:
        pass
    return kids


def wait(pred, what):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.0005)
    raise SystemExit("bench/desktop/screen_pick.py: timed out waiting for " + what)


def one():
    marks = {}
    p = subprocess.Popen([qx_app, "run", d], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=d,
                         env=dict(os.environ, QX_APP_TRACE_PROTOCOL="1"))

    def first_child():
        while "child" not in marks and p.poll() is None:
            kids = children(p.pid)
            if kids:
                marks["child"] = (time.monotonic(), int(kids[0]))
                return
            time.sleep(0.0002)

    def read():
        for line in iter(p.stdout.readline, b""):
            t, s = time.monotonic(), line.decode("utf-8", "replace")
            for name in ("loaded", "start", "__qx_screen_overlay.html", "picked"):
                if "qx://app/" + name in s and name not in marks:
                    marks[name] = t

    watcher = threading.Thread(target=first_child, daemon=True)
    reader = threading.Thread(target=read, daemon=True)
    watcher.start()
    reader.start()
    display = x11.XOpenDisplay(None)
    stop = threading.Event()
    try:
        wait(lambda: "loaded" in marks, "the main page's load")
        wait(lambda: blue_in(display, BX, BY, 8, 8), "the main page on screen")

        def nudge():
            nd = x11.XOpenDisplay(None)
            k = 0
            while not stop.is_set():
                xtst.XTestFakeMotionEvent(nd, -1, BX + 3 + k % 2, BY + 3 + k % 2, 0)
                x11.XFlush(nd)
                k += 1
                time.sleep(0.002)
            x11.XCloseDisplay(nd)

        xtst.XTestFakeMotionEvent(display, -1, BX + 3, BY + 3, 0)
        x11.XFlush(display)
        mover = threading.Thread(target=nudge, daemon=True)
        mover.start()
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        x11.XFlush(display)
        # The badge's box: the swatch lies in it once the first answer is drawn.
        wait(lambda: blue_in(display, BX + 18, BY + 22, 170, 90), "the first sample on screen")
        shown = time.monotonic()
        stop.set()
        mover.join()
        subprocess.run(["xdotool", "key", "Escape"])
        wait(lambda: "picked" in marks, "the cancelled pick's answer")
        child_comm = open("/proc/%d/comm" % marks["child"][1]).read().strip()
        if not child_comm.startswith("WebKit"):
            raise SystemExit("bench/desktop/screen_pick.py: qx_app's first child is %s" % child_comm)
        return (marks["loaded"] - marks["child"][0], shown - marks["start"],
                marks["__qx_screen_overlay.html"] - marks["start"])
    finally:
        stop.set()
        x11.XCloseDisplay(display)
        p.terminate()  # our own child, by its handle
        p.wait()


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


got = [one() for _ in range(runs)]
window, pick = median([g[0] for g in got]), median([g[1] for g in got])
print("| screen tools, headless 1280x800 (%d runs, median) | ms |" % runs)
print("|---|---|")
print("| main window: first WebKit process started to the page's load event (reference) | %.0f |" % (window * 1000))
print("| pick_color to the first sample answer on screen | %.0f |" % (pick * 1000))
print("| ratio (pick / window) | %.2f |" % (pick / window))
print("| each run, window / pick (of which to the overlay page's request) ms | %s |"
      % ", ".join("%.0f / %.0f (%.0f)" % (a * 1000, b * 1000, c * 1000) for a, b, c in got))
