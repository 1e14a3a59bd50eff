#!/usr/bin/env python3
# Loopback peer of the streaming-request tests. Binds free ports, prints
# "PORT SECOND [TLS]" on one line, serves until killed. Every request's method
# and Authorization header go to the log file, one line each:
# "<port> <method> <path> <authorization or ->".
import http.server
import socketserver
import ssl
import sys
import threading
import time

log_path = sys.argv[1]
tls_files = sys.argv[2:4] if len(sys.argv) >= 4 else None
log_lock = threading.Lock()
ports = {}


def log(port, handler):
    with log_lock, open(log_path, "a") as f:
        auth = handler.headers.get("Authorization") or "-"
        f.write(f"{port} {handler.command} {handler.path} {auth}\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, data, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        port = self.server.server_address[1]
        log(port, self)
        sent = self.body()
        path = self.path
        if path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(3):
                piece = f"data: event {i}\n\n".encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/silent":
            time.sleep(60)
        elif path == "/missing":
            self.send(404, b"not here")
        elif path.startswith("/bytes/"):
            self.send(200, b"x" * int(path[7:]))
        elif path == "/echo":
            self.send(200, self.command.encode() + b" " + sent)
        elif path == "/redirect":
            self.send(302, b"", [("Location", f"http://127.0.0.1:{ports['second']}/after")])
        else:
            self.send(200, b"second" if port == ports.get("second") else b"ok")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_get = handle_any

    def handle_one_request(self):
        # Methods in any case (curl sends "get" as given).
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.handle_any()
            self.wfile.flush()
        except (ConnectionError, TimeoutError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


first = Server(("127.0.0.1", 0), Handler)
second = Server(("127.0.0.1", 0), Handler)
ports["first"] = first.server_address[1]
ports["second"] = second.server_address[1]
serve(first)
serve(second)
line = f"{ports['first']} {ports['second']}"
if tls_files:
    tls = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls_files[0], tls_files[1])
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    serve(tls)
    line += f" {tls.server_address[1]}"
print(line, flush=True)
while True:
    time.sleep(3600)
