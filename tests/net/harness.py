"""What the network drivers share: qx processes running one script each,
their output read line by line, stopped by pid (also on failure), sanitizer
reports collected from a private directory, and the group runner. A driver
is run as `driver QX GROUP`.
"""
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

QX = os.path.abspath(sys.argv[1])
GROUP = sys.argv[2]
WAIT = 20.0  # seconds: any wait for something that must happen
WORK = tempfile.mkdtemp(prefix="qx-net-")
SANITIZER = os.path.join(WORK, "sanitizer")
os.makedirs(SANITIZER)
started = []


def env_with(extra):
    env = dict(os.environ)
    for key in list(env):
        if key.startswith("QX_"):
            del env[key]
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":log_path=" + SANITIZER + "/asan"
    env["UBSAN_OPTIONS"] = env.get("UBSAN_OPTIONS", "") + ":log_path=" + SANITIZER + "/ubsan"
    env.update(extra or {})
    return env


def check(ok, message):
    if not ok:
        raise AssertionError(message)


class Qx:
    """A qx process running one script, its output read line by line."""

    def __init__(self, source, env=None, cwd=None):
        path = os.path.join(cwd or WORK, "s%d.qx" % len(started))
        with open(path, "w") as f:
            f.write(source)
        self.proc = subprocess.Popen([QX, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env_with(env), cwd=cwd or WORK)
        started.append(self.proc)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        self.err_done = threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append),
                                         daemon=True)
        self.err_done.start()

    @staticmethod
    def _pump(stream, put):
        for line in iter(stream.readline, b""):
            put(line.decode("utf-8", "replace").rstrip("\n"))
        put(None)

    def line(self):
        """The next line of standard output (None at its end)."""
        try:
            return self.lines.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError("qx printed nothing within %ss" % WAIT)

    def expect(self, text):
        got = self.line()
        check(got == text, "expected line %r, got %r" % (text, got))
        return got

    def port(self, host="127.0.0.1"):
        """The port of an address line "host:port" (an IPv6 host in brackets)."""
        addr = self.line()
        check(addr is not None and addr.startswith(host + ":"), "server address %r" % addr)
        return int(addr.rsplit(":", 1)[1])

    def stop(self):
        """Kills the process (a server) by its pid."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def finish(self):
        """Waits for the exit; (status, remaining stdout lines, stderr text)."""
        try:
            status = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("qx did not end within %ss" % WAIT)
        rest = []
        while True:
            line = self.line()
            if line is None:
                break
            rest.append(line)
        self.err_done.join(WAIT)
        return status, rest, "\n".join(l for l in self.stderr if l is not None)


# ---- plain-socket peers ----

def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.settimeout(WAIT)
    return s


def receive(s, n):
    got = b""
    while len(got) < n:
        d = s.recv(65536)
        if not d:
            break
        got += d
    return got


def at_end(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


class PeerServer:
    """A Python server on a kernel-picked port, one connection, run by `handler`."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(WAIT)
        self.port = self.sock.getsockname()[1]
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(handler,), daemon=True)
        self.thread.start()

    def _run(self, handler):
        try:
            conn, _ = self.sock.accept()
            conn.settimeout(WAIT)
            with conn:
                handler(conn)
        except Exception as e:  # reported by join()
            self.error = e

    def join(self):
        self.thread.join(WAIT)
        self.sock.close()
        if self.error:
            raise AssertionError("peer server: %r" % self.error)


def run_script(source, env=None):
    """Runs a script that needs no peer; (status, stdout, stderr)."""
    q = Qx(source, env)
    status, out, err = q.finish()
    return status, "\n".join(out), err


def run_groups(groups):
    """Runs the tests of GROUP; exits 1 on a failure or a sanitizer report."""
    passed = 0
    failures = []
    try:
        for test in groups[GROUP]:
            try:
                test()
                passed += 1
                print("ok: " + test.__name__)
            except AssertionError as e:
                failures.append(test.__name__)
                print("FAIL: %s: %s" % (test.__name__, e))
    finally:
        for p in started:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
    reports = os.listdir(SANITIZER)
    for r in reports:
        with open(os.path.join(SANITIZER, r)) as f:
            print("sanitizer report %s:\n%s" % (r, f.read()))
    shutil.rmtree(WORK, ignore_errors=True)
    print("%d passed, %d failed" % (passed, len(failures)))
    sys.exit(1 if failures or reports else 0)
