#!/usr/bin/env python3
"""`qx install` of a 60 MiB package over loopback against
`curl -s -o f URL && sha256sum f` of the same file, in the same run.

    install_bench.py QX WORKDIR [RUNS]

The registry is qx's own web server (a QX script serving fixture files), as
in the tests. Prints one Markdown row, then the phases of the best qx run,
timed by the moment each output line arrives: metadata (start to the
"Installing" line), download with hashing (to "[2/3]"), checksum compare (to
"[3/3]"), and the install (read, trial load, rename, README, project load).
"""
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

QX = os.path.abspath(sys.argv[1])
WORK = sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SIZE = 60 * 1024 * 1024

MANIFEST = {"format": "qxs", "format_version": 1, "name": "big", "version": "1.0.0", "description": "big",
            "author": "", "kind": "qx", "abi": "qxs-qx-1", "qx_min_version": "1.1.3", "api_version": 1,
            "entry": "src/lib.qx", "bindings": "bindings.json", "permissions": [],
            "limits": {"max_args_bytes": 16777216, "max_result_bytes": 16777216}}
BINDINGS = {"api_version": 1, "functions": [{"name": "big_ping", "id": 1, "returns": "int"}]}


def main():
    site = os.path.join(WORK, "reg")
    files = os.path.join(site, "files")
    os.makedirs(files, exist_ok=True)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("manifest.json", json.dumps(MANIFEST))
        z.writestr("bindings.json", json.dumps(BINDINGS))
        z.writestr("src/lib.qx", "fn big_ping() { return 1 }\n")
        # Two stored halves: an entry may hold at most 32 MiB.
        for i in (1, 2):
            z.writestr("data%d.bin" % i, os.urandom(SIZE // 2 - 2048), compress_type=zipfile.ZIP_STORED)
    pkg = out.getvalue()
    with open(os.path.join(files, "big.qxs"), "wb") as f:
        f.write(pkg)
    with open(os.path.join(site, "main.qx"), "w") as f:
        f.write('let routes = {"api/ext/big": "meta.json", "api/ext/big/download/1.0.0": "big.qxs"}\n'
                'let file = routes[web.url]\n'
                'if is_empty(file) { status_code(404); print "not found"; return }\n'
                'send_file("files/" + file)\n')
    serve = os.path.join(WORK, "serve.qx")
    with open(serve, "w") as f:
        f.write('net.listen({type: "web", bind: "127.0.0.1:0", sites: [{root: "reg"}]})\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("QX_") and "proxy" not in k.lower()}
    server = subprocess.Popen([QX, serve], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=WORK,
                              env=dict(env, QX_WEB_SESSION_KEY="k" * 64))
    try:
        port = int(re.search(r":(\d+)", server.stdout.readline().decode()).group(1))
        base = "http://127.0.0.1:%d/api/ext" % port
        meta = {"name": "big", "latest": "1.0.0", "versions": [{
            "version": "1.0.0", "file": "big-1.0.0.qxs", "download_url": base + "/big/download/1.0.0",
            "sha256": hashlib.sha256(pkg).hexdigest(), "size": len(pkg), "qx_min_version": "1.1.3",
            "kind": "qx", "abi": "qxs-qx-1"}]}
        with open(os.path.join(files, "meta.json"), "w") as f:
            json.dump(meta, f)
        url = base + "/big/download/1.0.0"
        ref = []
        target = os.path.join(WORK, "f")
        for _ in range(RUNS):
            t0 = time.perf_counter()
            subprocess.run("curl -s -o %s %s && sha256sum %s > /dev/null" % (target, url, target), shell=True,
                           check=True)
            ref.append(time.perf_counter() - t0)
            os.remove(target)
        best = None
        env["QX_OFFICIAL_REGISTRY_BASE_URL"] = base
        app = os.path.join(WORK, "app")
        for _ in range(RUNS):
            shutil.rmtree(app, ignore_errors=True)
            os.makedirs(app)
            marks = {}
            t0 = time.perf_counter()
            p = subprocess.Popen([QX, "install", "big", "--project", app], stdout=subprocess.PIPE, env=env)
            for line in p.stdout:
                text = line.decode("utf-8", "replace")
                for key in ("Installing", "[2/3]", "[3/3]", "\u2714 completed"):
                    if text.startswith(key):
                        marks[key] = time.perf_counter() - t0
            if p.wait() != 0:
                sys.exit("qx install failed")
            total = time.perf_counter() - t0
            if best is None or total < best[0]:
                best = (total, marks)
        r = min(ref)
        q, m = best
        print("| qx install of 60 MiB over loopback (ms, lower is better) | %.0f | curl -s -o f && sha256sum f %.0f "
              "| %.2f |" % (q * 1000, r * 1000, q / r))
        print("phases of the best qx run (ms): metadata %.0f, download+hash %.0f, checksum compare %.0f, "
              "install %.0f, exit %.0f" % (m["Installing"] * 1000, (m["[2/3]"] - m["Installing"]) * 1000,
                                           (m["[3/3]"] - m["[2/3]"]) * 1000,
                                           (m["\u2714 completed"] - m["[3/3]"]) * 1000,
                                           (q - m["\u2714 completed"]) * 1000))
    finally:
        os.kill(server.pid, signal.SIGKILL)
        server.wait()


if __name__ == "__main__":
    main()
