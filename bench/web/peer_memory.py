#!/usr/bin/python3
"""The memory rows of bench/run web for peers that push faster than the
script reads or take answers slower than it makes them:

    peer_memory.py QX [QX ...]      one row set per binary, in the same run

  - ws push: 20 WebSocket clients each send 10 messages of 1 MiB at a server
    whose on_message takes 20 ms; the messages the script saw.
  - udp burst: 3000 datagrams of 60000 bytes, one every 0.3 ms, at a socket
    whose on_message takes 2 ms; the datagrams the script saw (UDP may lose
    them).
  - sequential forms: 25 URL-encoded forms of 100,000 fields (14.8 MB), one
    after the other on one connection, to a dynamic page.
  - h2 zero window: 4 HTTP/2 connections that never open their window, each
    asking for 100 dynamic answers of 7 MB; the peak of the bytes the server
    held in temporary files (its open unlinked files).
RSS (kB, /proc/PID/status) at the start, at the peak and 2 s after the
peers were done. SERVER_CPUS pins the server (taskset list). With node on
PATH, the udp burst also runs against node's dgram with the same 2 ms handler.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "net"))
from proc_status import rss_kb  # noqa: E402
import h2_peer as h2  # noqa: E402

WAIT = 60


class Peak:
    """Samples a figure of a process every 20 ms in the background."""

    def __init__(self, read):
        self.read, self.top, self.running = read, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.top = max(self.top, self.read())
            except OSError:
                pass
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.top


def start(cmd, cwd, env=None):
    pin = ["taskset", "-c", os.environ["SERVER_CPUS"]] if os.environ.get("SERVER_CPUS") else []
    full_env = dict(os.environ, QX_WEB_SESSION_KEY="k" * 64, **(env or {}))
    proc = subprocess.Popen(pin + cmd, cwd=cwd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc, proc.stdout.readline().decode().strip()


def port_of(line):
    return int(line.rsplit(":", 1)[1])


def wait_line(proc, prefix):
    while True:
        line = proc.stdout.readline().decode()
        if not line or line.startswith(prefix):
            return line.strip()


def ws_push(qx, base):
    script = os.path.join(base, "ws.qx")
    with open(script, "w") as f:
        f.write('let n = 0\nlet srv = net.listen({type: "ws", bind: "127.0.0.1:0", route: "/ws",\n'
                '  on_message: (c, d) -> { n = n + 1; sleep(20); if n == 200 { println "all " + string(n) } }})\n'
                'println srv.addr\n')
    proc, line = start([qx, script], base)
    try:
        port = port_of(line)
        time.sleep(0.3)
        first = rss_kb(proc.pid)
        peak = Peak(lambda: rss_kb(proc.pid))
        # A zero masking key leaves the payload as it is.
        frame = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", 1 << 20) + b"\0\0\0\0" + b"x" * (1 << 20)
        socks = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            socks.append(s)
        for s in socks:
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)

        def push(s):
            for _ in range(10):
                s.sendall(frame)

        threads = [threading.Thread(target=push, args=(s,)) for s in socks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done = wait_line(proc, "all")
        top = peak.stop()
        for s in socks:
            s.close()
        time.sleep(2)
        return ("20 ws clients x 10 x 1 MiB, 20 ms on_message", first, top, rss_kb(proc.pid),
                "%s of 200 messages" % (done.split()[-1] if done else "?"))
    finally:
        proc.kill()
        proc.wait()


UDP_QX = ('let n = 0\nlet s = net.listen({type: "udp", bind: "127.0.0.1:0",\n'
          '  on_message: (d, from) -> { if d.len() < 10 { println "seen " + string(n); return } n = n + 1; sleep(2) }})\n'
          'println s.addr\n')
UDP_JS = ('const s = require("dgram").createSocket("udp4"); let n = 0;\n'
          's.on("message", (d) => { if (d.length < 10) { console.log("seen " + n); return; } n++;\n'
          '  const t = Date.now() + 2; while (Date.now() < t) {} });\n'
          's.bind(0, "127.0.0.1", () => console.log("127.0.0.1:" + s.address().port));\n')


def udp_burst(cmd, base):
    proc, line = start(cmd, base)
    try:
        port = port_of(line)
        time.sleep(0.3)
        first = rss_kb(proc.pid)
        peak = Peak(lambda: rss_kb(proc.pid))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        data = b"x" * 60000
        for _ in range(3000):
            s.sendto(data, ("127.0.0.1", port))
            # Paced as on a real network: unpaced, loopback drops most of them before any reader.
            time.sleep(0.0003)
        # The end marker may be lost like any datagram: sent until answered.
        got = []
        reader = threading.Thread(target=lambda: got.append(wait_line(proc, "seen")), daemon=True)
        reader.start()
        deadline = time.time() + WAIT
        while reader.is_alive() and time.time() < deadline:
            s.sendto(b"end", ("127.0.0.1", port))
            reader.join(0.5)
        top = peak.stop()
        time.sleep(2)
        return first, top, rss_kb(proc.pid), "%s of 3000 datagrams" % (got[0].split()[-1] if got else "?")
    finally:
        proc.kill()
        proc.wait()


def read_answer(s):
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    n = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
    while len(body) < n:
        body += s.recv(1 << 20)
    return head.split(b"\r\n")[0]


def forms(qx, base):
    os.makedirs(os.path.join(base, "site"), exist_ok=True)
    with open(os.path.join(base, "site/main.qx"), "w") as f:
        f.write('if web.url == "big" { print "x".repeat(7000000); return }\nprint string(web.post.len())\n')
    with open(os.path.join(base, "s.qx"), "w") as f:
        f.write('net.listen({type: "web", bind: "127.0.0.1:0", sites: [{root: "site"}]})\n')
    proc, line = start([qx, "s.qx"], base)
    try:
        port = port_of(line)
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(b"GET /warm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
            s.close()
        time.sleep(0.3)
        first = rss_kb(proc.pid)
        peak = Peak(lambda: rss_kb(proc.pid))
        # 100,000 fields: built and freed as small blocks on a job thread's heap.
        body = b"&".join(b"a%d=" % i + b"x" * 140 for i in range(100000))
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        ok = 0
        for _ in range(25):
            s.sendall(b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
            ok += read_answer(s).startswith(b"HTTP/1.1 200")
        top = peak.stop()
        time.sleep(2)
        row = ("25 sequential forms of 100,000 fields (14.8 MB), one client", first, top, rss_kb(proc.pid), "%d of 25 answered" % ok)
        s.close()
        return row
    finally:
        proc.kill()
        proc.wait()


def spilled_bytes(pid):
    """The bytes of the process's open unlinked temporary files."""
    total = 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)).endswith("(deleted)"):
                total += os.stat(os.path.join(fd_dir, fd)).st_size
        except OSError:
            pass
    return total


def h2_zero_window(qx, base, cert, key):
    with open(os.path.join(base, "tls.qx"), "w") as f:
        f.write('net.listen({type: "web", bind: "127.0.0.1:0", sites: [{root: "site", ssl: {cert: "%s", key: "%s"}}]})\n'
                % (cert, key))
    proc, line = start([qx, "tls.qx"], base)
    try:
        port = port_of(line)
        time.sleep(0.3)
        first = rss_kb(proc.pid)
        peak = Peak(lambda: rss_kb(proc.pid))
        spill = Peak(lambda: spilled_bytes(proc.pid))
        conns = []
        for _ in range(4):
            c = h2.H2Client(port, WAIT, h2.settings(initial_window=0))
            c.send(b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS | h2.END_STREAM, 2 * i + 1, h2.request_block(b"/big"))
                            for i in range(100)))
            conns.append(c)
        time.sleep(8)
        top, spilled = peak.stop(), spill.stop()
        for c in conns:
            c.close()
        time.sleep(2)
        return ("4 h2 connections x 100 streams of 7 MB, zero window", first, top, rss_kb(proc.pid),
                "peak %d MB spilled" % (spilled // 1000000))
    finally:
        proc.kill()
        proc.wait()


def main():
    work = tempfile.mkdtemp(prefix="qx-peer-mem-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "2",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    print("| server | case | RSS start kB | RSS peak kB | RSS after kB | outcome |")
    print("|---|---|---:|---:|---:|---|")

    def show(name, case, first, top, after, outcome):
        print("| %s | %s | %d | %d | %d | %s |" % (name, case, first, top, after, outcome), flush=True)

    udp_case = "udp burst 3000 x 60000 bytes, 2 ms on_message"
    for qx in sys.argv[1:]:
        qx = os.path.abspath(qx)
        base = tempfile.mkdtemp(dir=work)
        show(qx, *ws_push(qx, base))
        with open(os.path.join(base, "udp.qx"), "w") as f:
            f.write(UDP_QX)
        show(qx, udp_case, *udp_burst([qx, "udp.qx"], base))
        show(qx, *forms(qx, base))
        show(qx, *h2_zero_window(qx, base, cert, key))
    if subprocess.run(["sh", "-c", "command -v node"], capture_output=True).returncode == 0:
        with open(os.path.join(work, "udp.js"), "w") as f:
            f.write(UDP_JS)
        show("node dgram", udp_case, *udp_burst(["node", "udp.js"], work))
    subprocess.run(["rm", "-rf", work])


main()
