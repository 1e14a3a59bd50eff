#!/usr/bin/env python3
"""Loopback peer of the HTTP client tests: an origin with the endpoints the
cases need, which also answers absolute-form requests as a proxy (logging
their request lines), and a TLS origin with a self-signed certificate.

Usage: http_peer.py WORKDIR. Prints "PORT TLS_PORT" on one line once both
listen; writes the proxy's request lines to WORKDIR/proxy.log."""
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WORK = sys.argv[1]
PROXY_LOG = os.path.join(WORK, "proxy.log")
proxy_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def echo(self, extra=None):
        body = self.read_body()
        doc = {
            "line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        if extra:
            doc.update(extra)
        self.reply(200, json.dumps(doc), [("Content-Type", "application/json")])

    def route(self):
        if self.path.startswith("http://"):
            with proxy_lock, open(PROXY_LOG, "a") as log:
                log.write(self.requestline + "\n")
            return self.echo({"proxied": True})
        path = self.path.split("?")[0]
        if path == "/echo":
            return self.echo()
        if path == "/redirect":
            return self.reply(302, "moved", [("Location", "/echo")])
        if path == "/login":
            return self.reply(302, "", [("Set-Cookie", "sid=s3cr3t; Path=/"), ("Location", "/echo")])
        if path == "/latin1":
            return self.reply(200, "caf\u00e9 \u00bd".encode("latin-1"), [("Content-Type", "text/plain; charset=ISO-8859-1")])
        if path == "/bom":
            # The BOM wins over the header's charset.
            return self.reply(200, "\ufeffh\u00e9llo \u20ac".encode("utf-16-le"), [("Content-Type", "text/plain; charset=latin1")])
        if path == "/badutf8":
            return self.reply(200, b"ok \xff\xfe end", [("Content-Type", "text/plain")])
        if path == "/dup":
            return self.reply(200, "dup", [("Set-Cookie", "a=1"), ("X-Mixed", "first"), ("Set-Cookie", "b=2"),
                                           ("X-Binary", "caf\u00e9")])
        if path == "/slow":
            time.sleep(2)
            return self.reply(200, "late")
        if path == "/missing":
            return self.reply(404, "no such page", [("Content-Type", "text/plain")])
        return self.reply(500, "unknown endpoint " + path)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = route


def tls_server():
    cert = os.path.join(WORK, "cert.pem")
    key = os.path.join(WORK, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    ThreadingHTTPServer.daemon_threads = True
    # A client that refuses the certificate ends its handshake: not an error here.
    ThreadingHTTPServer.handle_error = lambda self, request, address: None
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tls = tls_server()
    for s in (plain, tls):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(plain.server_address[1], tls.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
