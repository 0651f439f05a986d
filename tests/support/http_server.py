#!/usr/bin/python3
"""HTTP server for tests and benchmarks, bound to 127.0.0.1.

Serves the files of a folder (GET and HEAD, with Content-Length, streamed) and a
few special routes that misbehave on purpose. With --tls-cert and --tls-key it
speaks HTTPS with that certificate (PEM, the chain the client is to see). Prints the port it listens on as
the first line of standard output, then stays quiet. It ends when its standard
input closes or its parent process goes away, so nothing lingers after a test.
With --rate it sends plain files no faster than that many bytes a second, all
connections together, as a server behind an uplink of that size would.

Special routes (PATH is a file below the served folder):
  /__nolength/PATH   200, body closed by the end of the connection
  /__chunked/PATH    200, chunked transfer encoding
  /__redirect/PATH   301 to /PATH, with a small body
  /__status/CODE     that status code, body "status CODE"
  /__slow/PATH       200 with Content-Length, sent in pieces with pauses
                     (query: chunk=BYTES, delay=MILLISECONDS)
  /__paced/PATH      the same, 256 KiB every 5 ms (at most 50 MiB/s)
  /__cut/PATH        announces the whole length, sends half, then hangs up
  /__flaky/KEY/PATH  PATH with faults, each applied to the first requests of
                     KEY only (in the query, or after the key as in
                     "KEY,cut=N,norange=1"): cut=N sends N bytes of the first answer,
                     then hangs up; stall=MS waits MS ms after those bytes
                     before it hangs up; busy=K answers the first K requests
                     503 with Retry-After: 1; norange=1 ignores Range;
                     badrange=1 answers a Range request with a 206 from byte
                     0; change=1 serves the file with its first byte changed
                     to its first request; rate=BYTES sends the body at
                     that many bytes a second; cutevery=N ends every answer
                     after N bytes of its body; late=MS answers every request
                     (signatures too) MS ms late. Signatures (".sig") are served
                     without faults. Range and If-Range (the file's
                     ETag) are honoured otherwise.
  /__headers         200, the request head as the body
  /__hang/ANYTHING   reads the request and never answers (until the client
                     leaves or two minutes pass)
  /__served          the number of body bytes sent of plain and flaky files
                     so far, as decimal text
  /__peak/KEY        the most requests of KEY (its name before any ",";
                     signatures left out) that
                     were being answered at the same time, as decimal text
Plain files honour "Range: bytes=N-" (206 and Content-Range; 416 when N is
past the end) and "If-Range" (the whole file when it names another ETag or
time), carry an ETag (from the file's size and modification time) and a
Last-Modified, and are sent with the content type their extension suggests
(pages as text/html), anything unknown as application/octet-stream.
"""
import email.utils
import argparse
import http.server
import mimetypes
import os
import shutil
import socket
import ssl
import sys
import threading
import time
import urllib.parse

# The shared part lies beside this script; no bytecode is left beside it.
sys.dont_write_bytecode = True
from serverlife import exit_with_parent  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VeskTestHTTP/1"
    sys_version = ""
    root = "."

    def log_message(self, format, *args):  # noqa: A002 - base class signature
        log = self.server.log_file
        if log:
            log.write("%s %s\n" % (self.address_string(), format % args))
            log.flush()

    # -- helpers -----------------------------------------------------------

    def local_path(self, rel):
        rel = urllib.parse.unquote(rel)
        full = os.path.realpath(os.path.join(self.root, rel.lstrip("/")))
        root = os.path.realpath(self.root)
        if full != root and not full.startswith(root + os.sep):
            return None
        return full if os.path.isfile(full) else None

    def send_small(self, code, body, extra=()):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def not_found(self):
        self.send_small(404, "not found\n")

    # -- routes ------------------------------------------------------------

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        for prefix, route in (
            ("/__nolength/", self.route_nolength),
            ("/__chunked/", self.route_chunked),
            ("/__redirect/", self.route_redirect),
            ("/__status/", self.route_status),
            ("/__slow/", self.route_slow),
            ("/__paced/", self.route_paced),
            ("/__cut/", self.route_cut),
            ("/__hang/", self.route_hang),
            ("/__flaky/", self.route_flaky),
        ):
            if path.startswith(prefix):
                return route(path[len(prefix):], query)
        if path.startswith("/__peak/"):
            with self.server.flaky_lock:
                peak = self.server.flaky_peak.get(path[len("/__peak/"):], 0)
            return self.send_small(200, "%d\n" % peak)
        if path == "/__served":
            with self.server.flaky_lock:
                served = self.server.served
            return self.send_small(200, "%d\n" % served)
        if path == "/__headers":
            head = self.requestline + "\r\n" + str(self.headers)
            return self.send_small(200, head)
        return self.route_file(path, query)

    def route_file(self, rel, query):
        full = self.local_path(rel)
        if not full:
            return self.not_found()
        with open(full, "rb") as f:
            st = os.fstat(f.fileno())
            size = st.st_size
            etag = '"%x-%x"' % (size, st.st_mtime_ns)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
            # "Range: bytes=N-" with N inside the file is honoured, as
            # common servers do; any other range gets the whole file, and
            # so does one whose If-Range names another version of it.
            rng = self.headers.get("Range", "")
            first = int(rng[6:-1]) if rng[6:-1].isdigit() and rng.startswith("bytes=") and rng.endswith("-") else -1
            if_range = self.headers.get("If-Range")
            if if_range is not None and if_range not in (etag, modified):
                first = -1
            if first >= size:
                return self.send_small(416, "range not satisfiable\n",
                                       [("Content-Range", "bytes */%d" % size)])
            self.send_response(206 if first >= 0 else 200)
            ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
            self.send_header("Content-Type", ctype)
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", modified)
            if first >= 0:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))
                f.seek(first)
                size -= first
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command == "HEAD":
                return
            self.wfile.flush()
            try:
                if self.server.pacer:
                    self.send_paced(f, size)
                else:
                    # Zero-copy from the file to the socket: the benchmark
                    # needs a server that is not the bottleneck.
                    self.count_served(self.connection.sendfile(f, f.tell()))
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    def count_served(self, n):
        with self.server.flaky_lock:
            self.server.served += n

    def send_paced(self, f, size):
        # Pieces of 64 KiB, each sent when the shared schedule allows it. Each
        # piece leaves at once: with Nagle's rule its last small segment would
        # wait for the client's delayed acknowledgement, and a connection kept
        # alive from file to file would run slower than the rate.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        offset = f.tell()
        end = offset + size
        while offset < end:
            n = min(65536, end - offset)
            self.server.pacer.wait_for(n)
            sent = self.connection.sendfile(f, offset, n)
            self.count_served(sent)
            if not sent:
                break
            offset += sent

    def route_hang(self, rel, query):
        # Never answers; ends when the client hangs up or after two minutes.
        self.connection.settimeout(0.2)
        end = time.monotonic() + 120
        while time.monotonic() < end:
            try:
                if not self.connection.recv(1, socket.MSG_PEEK):  # closed by the client
                    break
            except OSError as e:
                if not isinstance(e, TimeoutError) and "timed out" not in str(e):
                    break
        self.close_connection = True

    def route_nolength(self, rel, query):
        full = self.local_path(rel)
        if not full:
            return self.not_found()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        with open(full, "rb") as f:
            shutil.copyfileobj(f, self.wfile)

    def route_chunked(self, rel, query):
        full = self.local_path(rel)
        if not full:
            return self.not_found()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(full, "rb") as f:
            while True:
                block = f.read(50000)
                if not block:
                    break
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
        self.wfile.write(b"0\r\n\r\n")

    def route_redirect(self, rel, query):
        self.send_small(301, "moved to /%s\n" % rel, [("Location", "/" + rel)])

    def route_status(self, rel, query):
        # /__status/CODE/PATH answers CODE for every PATH (a host that is
        # failing), telling a client that retries to come back at once.
        code_text, slash, _ = rel.partition("/")
        try:
            code = int(code_text)
        except ValueError:
            return self.send_small(400, "bad status\n")
        extra = (("Retry-After", "0"),) if slash else ()
        self.send_small(code, "status %d\n" % code, extra)

    def route_slow(self, rel, query):
        full = self.local_path(rel)
        if not full:
            return self.not_found()
        chunk = int(query.get("chunk", ["1024"])[0])
        delay = int(query.get("delay", ["20"])[0]) / 1000.0
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        for off in range(0, len(data), chunk):
            self.wfile.write(data[off:off + chunk])
            self.wfile.flush()
            time.sleep(delay)

    def route_paced(self, rel, query):
        self.route_slow(rel, {"chunk": ["262144"], "delay": ["5"]})

    def route_cut(self, rel, query):
        full = self.local_path(rel)
        if not full:
            return self.not_found()
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.close_connection = True
        if self.command != "HEAD":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()


def flaky_route(self, rel, query):
    key, _, path = rel.partition("/")
    opts = dict(p.split("=", 1) for p in key.split(",")[1:] if "=" in p)
    opts.update({k: v[0] for k, v in query.items()})
    counted = not path.endswith(".sig")
    # Every piece leaves at once, as from a real server: with Nagle's rule
    # the body after the head would wait for the client's delayed
    # acknowledgement on a connection kept alive from file to file.
    self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # How many answers of the key (its name, without the options) are under
    # way at once, at most.
    name = key.split(",")[0]
    with self.server.flaky_lock:
        if counted:
            now = self.server.flaky_busy.get(name, 0) + 1
            self.server.flaky_busy[name] = now
            self.server.flaky_peak[name] = max(now, self.server.flaky_peak.get(name, 0))
    try:
        if int(opts.get("late", "0")):
            time.sleep(int(opts["late"]) / 1000.0)
        flaky_answer(self, rel, query)
    finally:
        if counted:
            with self.server.flaky_lock:
                self.server.flaky_busy[name] -= 1


def flaky_answer(self, rel, query):
    key, _, rel = rel.partition("/")
    full = self.local_path(rel)
    if not full:
        return self.not_found()
    # Options in the query or in the key itself ("k1,cut=100,norange=1"), so
    # that a whole folder address can carry them.
    opts = dict(p.split("=", 1) for p in key.split(",")[1:] if "=" in p)
    opts.update({k: v[0] for k, v in query.items()})
    opt = lambda name: int(opts.get(name, "0"))  # noqa: E731
    if rel.endswith(".sig"):
        # Signatures pass untouched and uncounted: the faults are the file's.
        opt = lambda name: 0  # noqa: E731
    with self.server.flaky_lock:
        n = self.server.flaky_count.get(key, 0)
        if not rel.endswith(".sig"):
            self.server.flaky_count[key] = n + 1
    if n < opt("busy"):
        return self.send_small(503, "busy\n", [("Retry-After", "1")])
    with open(full, "rb") as f:
        st = os.fstat(f.fileno())
        size = st.st_size
        # The ETag comes from the file's size and time (cheap for large
        # files), and tells the changed first answer from the file itself.
        etag = '"%x-%x"' % (size, st.st_mtime_ns)
        changed = bool(opt("change") and n == 0 and size)
        if changed:
            etag = etag[:-1] + '-changed"'
        first, code = 0, 200
        rng = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        if rng.startswith("bytes=") and rng.endswith("-") and not opt("norange"):
            if if_range is None or if_range == etag:
                first, code = int(rng[6:-1]), 206
        body_start = 0 if opt("badrange") and code == 206 else first
        body_len = max(0, size - body_start)
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(body_len))
        if code == 206:
            start = 0 if opt("badrange") else first
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.end_headers()
        limit, stall = body_len, 0
        if n == opt("busy") and (opt("cut") or opt("stall")):
            limit, stall = min(body_len, opt("cut") or body_len // 2), opt("stall")
            self.close_connection = True
        elif opt("cutevery") and body_len > opt("cutevery"):
            # Every answer breaks off after that many bytes of its body.
            limit = opt("cutevery")
            self.close_connection = True
        # Streamed from the file: a large file costs no copy in memory.
        piece_size = 16384 if opt("rate") else 1 << 20
        f.seek(body_start)
        sent = 0
        while sent < limit:
            piece = f.read(min(piece_size, limit - sent))
            if not piece:
                break
            if changed and body_start + sent == 0:
                piece = bytes([piece[0] ^ 0xFF]) + piece[1:]
            self.wfile.write(piece)
            self.count_served(len(piece))
            sent += len(piece)
            if opt("rate"):
                # Paced: pieces of 16 KiB at RATE bytes a second.
                self.wfile.flush()
                time.sleep(len(piece) / float(opt("rate")))
        self.wfile.flush()
        if stall:
            time.sleep(stall / 1000.0)


Handler.route_flaky = flaky_route


class Pacer:
    """One schedule for all connections: bytes leave at RATE a second on
    average, with no burst beyond the piece being sent."""

    def __init__(self, rate):
        self.rate = float(rate)
        self.lock = threading.Lock()
        self.next = 0.0  # when the next piece may start

    def wait_for(self, n):
        with self.lock:
            now = time.monotonic()
            start = max(self.next, now)
            self.next = start + n / self.rate
        if start > now:
            time.sleep(start - now)


def parse_rate(text):
    """'30M' is 30 MiB a second, '512K' 512 KiB, a bare number bytes."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    scale = units.get(text[-1:].upper(), 1)
    value = float(text[:-1] if scale != 1 else text)
    if value <= 0:
        raise argparse.ArgumentTypeError("the rate must be above 0")
    return value * scale


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    log_file = None
    pacer = None  # a Pacer when --rate is given
    tls = None  # an ssl.SSLContext for HTTPS
    flaky_lock = threading.Lock()
    flaky_count = {}  # requests seen per fault key
    flaky_busy = {}  # requests of each key being answered now
    flaky_peak = {}  # the most of them at once
    served = 0  # body bytes sent of plain and flaky files

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # refuses the certificate (or never shakes hands) holds up no one.
        if not self.tls:
            return super().finish_request(request, client_address)
        request.settimeout(30)
        conn = self.tls.wrap_socket(request, server_side=True)
        conn.settimeout(None)
        try:
            super().finish_request(conn, client_address)
        finally:
            conn.close()

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests: no tracebacks.
        if self.log_file:
            self.log_file.write("%s error: %r\n" % (client_address[0], sys.exc_info()[1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="folder to serve")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--log", help="append a line per request to this file")
    ap.add_argument("--no-stdin", action="store_true",
                    help="do not exit when standard input closes")
    ap.add_argument("--rate", type=parse_rate,
                    help="send plain files at most this fast (bytes a second; K, M, G suffixes)")
    ap.add_argument("--tls-cert", help="serve HTTPS with this certificate chain (PEM)")
    ap.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = ap.parse_args()

    Handler.root = os.path.abspath(args.root)
    srv = Server(("127.0.0.1", args.port), Handler)
    if args.tls_cert:
        srv.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        srv.tls.load_cert_chain(args.tls_cert, args.tls_key)
    if args.rate:
        srv.pacer = Pacer(args.rate)
    if args.log:
        srv.log_file = open(args.log, "a", buffering=1)
    exit_with_parent(not args.no_stdin)
    sys.stdout.write("%d\n" % srv.server_address[1])
    sys.stdout.flush()
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
