#!/usr/bin/python3
"""The slow-client rows of bench/run web: the resident memory of a QX site
while peers are slow, and after they have gone.

    slow_clients.py QX [QX ...]     one row set per binary, in the same run

  - 1000 slow POST bodies: each client sends its head and 70 KB of a 100 KB
    URL-encoded body, then waits; all close together.
  - 50 stalled readers: each asks for a 10 MiB dynamic answer and never reads.
RSS (kB, /proc/PID/status) at the start, at the peak while the peers hold on,
and 2 s after they closed; "back" is after / start. SERVER_CPUS pins the
server (taskset list).
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from proc_status import rss_kb  # noqa: E402

ENTRY = 'if web.url == "big" { print "x".repeat(10485760); return }\nprint "ok"\n'
SITE = 'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{root: "site"}]})\n'


def get(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    while s.recv(1 << 20):
        pass
    s.close()


def open_many(port, n, first, rest=b"", rcvbuf=None):
    socks = []
    for _ in range(n):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(first)
        if rest:
            s.sendall(rest)
        socks.append(s)
    return socks


def settle(pid, seconds=2.0):
    time.sleep(seconds)
    return rss_kb(pid)


def measure(qx, work):
    base = tempfile.mkdtemp(dir=work)
    os.makedirs(os.path.join(base, "site"))
    with open(os.path.join(base, "site/main.qx"), "w") as f:
        f.write(ENTRY)
    with open(os.path.join(base, "s.qx"), "w") as f:
        f.write(SITE)
    env = dict(os.environ, QX_WEB_SESSION_KEY="k" * 64)
    pin = ["taskset", "-c", os.environ["SERVER_CPUS"]] if os.environ.get("SERVER_CPUS") else []
    proc = subprocess.Popen(pin + ["timeout", "300", qx, "s.qx"], cwd=base, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pid = None
    try:
        line = proc.stdout.readline().decode()
        port = int(line.rsplit(":", 1)[1])
        # `timeout` runs qx as its child.
        pid = int(subprocess.check_output(["pgrep", "-P", str(proc.pid)]).split()[0])
        for _ in range(20):
            get(port, b"/warm")
        get(port, b"/big")
        rows = []
        start = settle(pid, 0.5)
        head = (b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: 100000\r\n\r\n")
        socks = open_many(port, 1000, head, b"a=" + b"x" * 69998)
        peak = settle(pid, 1.0)
        for s in socks:
            s.close()
        after = settle(pid)
        rows.append(("1000 slow POST bodies", start, peak, after))
        start = after
        socks = open_many(port, 50, b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n", rcvbuf=4096)
        peak = settle(pid, 3.0)
        for s in socks:
            s.close()
        after = settle(pid)
        rows.append(("50 stalled 10 MiB readers", start, peak, after))
        return rows
    finally:
        if pid:
            os.kill(pid, 9)
        proc.wait()


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    work = tempfile.mkdtemp(prefix="qx-slow-")
    print("| binary | case | RSS start kB | RSS peak kB | RSS after kB | after/start |")
    print("|---|---|---:|---:|---:|---:|")
    for qx in sys.argv[1:]:
        for case, start, peak, after in measure(os.path.abspath(qx), work):
            print("| %s | %s | %d | %d | %d | %.2f |" % (qx, case, start, peak, after, after / start))
    subprocess.run(["rm", "-rf", work])


main()
