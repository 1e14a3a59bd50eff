# pty_echo: 64-byte round trips over a pseudo-terminal whose master echoes
# every byte back. Times plain python3 (os.write/os.read on the slave) and
# qx running pty_echo.qx on the same slave, and prints both.
#   python3 bench/lib/pty_echo.py [path/to/qx] [rounds]
import os, subprocess, sys, time, tty

here = os.path.dirname(os.path.abspath(__file__))
qx = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build", "qx")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20000

master, slave = os.openpty()
tty.setraw(master)
tty.setraw(slave)
path = os.ttyname(slave)
peer = os.fork()
if peer == 0:
    os.close(slave)
    try:
        while True:
            data = os.read(master, 4096)
            if not data:
                break
            os.write(master, data)
    except OSError:
        pass
    os._exit(0)
os.close(master)


def python_rounds(n):
    block = b"0123456789abcdef" * 4
    total = 0
    for _ in range(n):
        os.write(slave, block)
        got = 0
        while got < 64:
            got += len(os.read(slave, 1024))
        total += got
    return total


def best(f, times=3):
    out = []
    for _ in range(times):
        t0 = time.perf_counter()
        result = f()
        out.append(time.perf_counter() - t0)
    return min(out), result


py_s, py_total = best(lambda: python_rounds(rounds))
env = dict(os.environ, QX_BENCH_PORT=path, QX_BENCH_ROUNDS=str(rounds))
script = os.path.join(here, "pty_echo.qx")
qx_s, qx_out = best(lambda: subprocess.run([qx, script], env=env, capture_output=True, text=True).stdout.strip())
start_s, _ = best(lambda: subprocess.run([qx, "-e", "1"], capture_output=True))
os.kill(peer, 9)
os.waitpid(peer, 0)
print(f"python3 {py_total} bytes: {py_s * 1e6 / rounds:.1f} us per round trip ({py_s:.3f} s)")
print(f"qx      {qx_out}: {qx_s * 1e6 / rounds:.1f} us per round trip ({qx_s:.3f} s, of it start-up {start_s * 1000:.1f} ms)")
print(f"qx speed relative to python3: {py_s / qx_s:.2f}x")
