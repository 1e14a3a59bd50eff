"""A raw HTTP/2 client over TLS for the cases no ordinary client makes:
frames built by hand, header blocks as plain HPACK literals (or what a test
gives), and the server's frames read back one by one.
"""
import socket
import ssl
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, CANCEL, REFUSED_STREAM, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = \
    0, 1, 2, 8, 7, 9, 11
INITIAL_WINDOW_SIZE = 4


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_int(n, bits, high=0):
    limit = (1 << bits) - 1
    if n < limit:
        return bytes([high | n])
    out = [high | limit]
    n -= limit
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    out.append(n)
    return bytes(out)


def literal(name, value, indexed=False):
    """A literal field with a new name: kept out of the table, or added to it."""
    head = b"\x40" if indexed else b"\x00"
    return head + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(path, method=b"GET", extra=()):
    block = (literal(b":method", method) + literal(b":scheme", b"https") + literal(b":path", path) +
             literal(b":authority", b"127.0.0.1"))
    for name, value in extra:
        block += literal(name, value)
    return block


def header_frames(stream, block, flags=END_STREAM):
    """A header block in 16 KiB frames: HEADERS, then CONTINUATIONs, the last with END_HEADERS."""
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
    data = b""
    for i, p in enumerate(pieces):
        last = END_HEADERS if i == len(pieces) - 1 else 0
        data += frame(HEADERS, flags | last, stream, p) if i == 0 else frame(CONTINUATION, last, stream, p)
    return data


def settings(**values):
    ids = {"max_concurrent": 3, "initial_window": 4}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


def window_update(stream, n):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", n))


class H2Client:
    def __init__(self, port, wait, first_settings=None, alpn=("h2",)):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(list(alpn))
        raw = socket.create_connection(("127.0.0.1", port), timeout=wait)
        self.sock = ctx.wrap_socket(raw)
        self.buf = b""
        self.closed = False
        if "h2" in alpn:
            self.send(PREFACE + (first_settings if first_settings is not None else settings()))

    def alpn(self):
        return self.sock.selected_alpn_protocol()

    def send(self, data):
        self.sock.sendall(data)

    def try_send(self, data):
        """False once the server has closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except (OSError, ssl.SSLError):
            return False

    def read_frame(self):
        """(type, flags, stream, payload), or None when the connection ended."""
        while True:
            if len(self.buf) >= 9:
                length = struct.unpack(">I", b"\0" + self.buf[:3])[0]
                if len(self.buf) >= 9 + length:
                    head, self.buf = self.buf[:9 + length], self.buf[9 + length:]
                    return head[3], head[4], struct.unpack(">I", head[5:9])[0] & 0x7fffffff, head[9:]
            if self.closed:
                return None
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError, BrokenPipeError):
                data = b""
            if not data:
                self.closed = True
            self.buf += data

    def goaway_code(self):
        """The error code of the GOAWAY the server ends with (None: it ended without one)."""
        while True:
            f = self.read_frame()
            if f is None:
                return None
            if f[0] == GOAWAY:
                return struct.unpack(">I", f[3][4:8])[0]

    def answer(self, stream):
        """(status, body) of the response on `stream`; a GOAWAY or the end of the connection fails."""
        status, body = None, b""
        while True:
            f = self.read_frame()
            if f is None:
                raise AssertionError("the connection ended before the answer on stream %d" % stream)
            ftype, flags, sid, payload = f
            if ftype == GOAWAY:
                raise AssertionError("GOAWAY with code %d before the answer on stream %d" %
                                     (struct.unpack(">I", payload[4:8])[0], stream))
            if sid != stream:
                continue
            if ftype == RST_STREAM:
                raise AssertionError("stream %d reset with code %d" % (stream, struct.unpack(">I", payload)[0]))
            if ftype == HEADERS and status is None:
                status = status_of(payload)
            elif ftype == DATA:
                body += payload
            if flags & END_STREAM:
                return status, body

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def status_of(block):
    """The :status of a response header block: nghttp2 sends 200, 204, 206, 304, 400, 404 and 500 by
    their static table index, others as a literal with the static name."""
    static = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400, 0x8d: 404, 0x8e: 500}
    if block[0] in static:
        return static[block[0]]
    # Literal with indexed name 8 (":status"): length byte, then the digits.
    n = block[1] & 0x7f
    return int(block[2:2 + n])
