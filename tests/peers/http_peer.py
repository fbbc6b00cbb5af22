#!/usr/bin/python3
"""A scripted HTTP/1.1 server for tests, on 127.0.0.1.

It serves the files of a folder (--root) for GET requests, like an update server, and answers in
other ways for the file names given by --rule NAME=BEHAVIOUR (the last part of the request path;
"*" stands for every name):

  file         200 with Content-Length and the file (404 when it is missing); the default
  short        Content-Length of the whole file, half of the body, then the close
  nolength     no Content-Length: the body, then the close
  chunked      the body in chunks of several sizes, with chunk extensions and a trailer
  split        the header block in several packets, a pause between them, then the body in pieces
  lower        header names in lower case (content-length)
  redirect     301 to the same path under /_redirected/ (served as a file)
  loop         302 to the same address, over and over
  notmodified  304 Not Modified, no body
  nolocation   302 without a Location, with a small page
  basic        401 with a Basic challenge;  digest  401 with a Digest challenge
  proxy        407 with a Basic challenge;  proxydigest  407 with a Digest challenge
  notfound     404 with a small page;  error  500
  badchunk     a chunked body whose second size line is not a number
  bigchunk     a chunked body whose size overflows 64 bits
  hugeheader   a header block of 70 KiB
  endlessheader  header lines without end, a few each 50 ms
  slowheader   the status line, then one short header line every --trickle seconds (2,000 of
               them, far below any size bound), then the file
  silent       reads the request and never answers (the connection stays open)
  stall        the header block and half of the body, then silence
  reset        half of the body, then a reset instead of an orderly close
  resetnolength  no Content-Length: half of the body, then a reset instead of an orderly close
  html         200 with an HTML page of its own (a portal's or a host's page) instead of the file
  endless      a chunked body of zeros without end (it ends only when the client goes)
  trickle      Content-Length of the whole file, then one byte of it every --trickle seconds
  gone         410 Gone with a small page
  nohead       405 to HEAD (as a server that does not answer it); GET as "file"
  nohead501    501 to HEAD; GET as "file"
  headbadlength  HEAD: 200 with a Content-Length that is not a number; GET as "file"
  headabsurd   HEAD: 200 with a Content-Length of 9 000 000 000 000 000 000; GET as "file"
  ranged       200 with the file, its ETag (from its content) and Last-Modified; a request with
               "Range: bytes=N-" gets 206 with the rest of the file and its Content-Range, unless
               its If-Range names another ETag or date (the file changed): then 200 with all of it

Downloads cut part-way the first time a name is asked for (--cut bytes of the body, half when not
given, after a 200 that announces the whole file with its ETag), then answered otherwise:
  cutonce      cut by the server's orderly close; then as "ranged"
  resetonce    cut by a reset; then as "ranged"
  stallonce    cut by silence (the connection stays open); then as "ranged"
  cutnorange   cut by the close; then the whole file (200) whatever the request asks
  cutbadrange  cut by the close; then a 206 whose Content-Range starts one byte further on
  cut416       cut by the close; then 416 to a request with a range, the file to one without
  cutshortrange  cut by the close; then a 206 with the right Content-Range whose body (and
               Content-Length) ends 1000 bytes before the end of the file
  cutlongrange   cut by the close; then a 206 with the right Content-Range whose body (and
               Content-Length) goes 1000 bytes past the end of the file

A HEAD request gets the header block of the answer a GET of the same rule would get, and no body.

Every answer says "Connection: close" and the server closes the connection after it. With
--requests FILE each request received is appended to FILE as one line of hexadecimal.

With --tls CERT KEY it speaks https (the same answers inside TLS). It closes a connection as it
does over http, without TLS's closing alert: a bare close, as anybody on the way could make one.

Once listening it prints "LISTENING port=<port>" on standard output. Python standard library only.
"""

import argparse
import email.utils
import hashlib
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()
SILENT = []   # connections held open by "silent" and "stall"
ASKED = {}    # name -> requests for it so far


def reason(code):
    return {200: "OK", 206: "Partial Content", 416: "Range Not Satisfiable", 301: "Moved Permanently", 302: "Found", 304: "Not Modified",
            401: "Unauthorized", 404: "Not Found", 405: "Method Not Allowed", 407: "Proxy Authentication Required",
            410: "Gone", 500: "Internal Server Error", 501: "Not Implemented"}.get(code, "Status")


def head(code, headers, lower=False):
    lines = ["HTTP/1.1 %d %s" % (code, reason(code))]
    for name, value in headers:
        lines.append("%s: %s" % (name.lower() if lower else name, value))
    lines.append("Connection: close" if not lower else "connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


TLS = None   # the server's TLS context with --tls


class Handler(socketserver.BaseRequestHandler):
    head_only = False   # the request is a HEAD: only header blocks go out
    tail = b""          # the last bytes sent of the header block (None once it is complete)

    def setup(self):
        if TLS is not None:
            self.request.settimeout(30)
            self.request = TLS.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)

    def read_request(self):
        data = b""
        while b"\r\n\r\n" not in data:
            part = self.request.recv(65536)
            if not part:
                return None
            data += part
            if len(data) > 1 << 20:
                return None
        if ARGS.requests:
            with LOCK, open(ARGS.requests, "a") as f:
                f.write(data[:data.index(b"\r\n\r\n") + 4].hex() + "\n")
        return data

    def send(self, data):
        if self.head_only:
            # Only the header block: what comes after its blank line is dropped.
            if self.tail is None:
                return
            end = (self.tail + data).find(b"\r\n\r\n")
            if end >= 0:
                data = data[:end + 4 - len(self.tail)]
                self.tail = None
            else:
                self.tail = (self.tail + data)[-3:]
        self.request.sendall(data)

    def handle(self):
        data = self.read_request()
        if data is None:
            return
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        self.head_only = parts[0] == "HEAD"
        self.tail = b""
        target = parts[1] if len(parts) > 1 else "/"
        path = urllib.parse.urlsplit(target).path if "://" in target else target.split("?")[0]
        path = urllib.parse.unquote(path)
        name = path.rsplit("/", 1)[-1]
        behaviour = ARGS.rules.get(name, ARGS.rules.get("*", "file"))
        redirected = path.startswith("/_redirected/")
        if redirected:
            path = path[len("/_redirected"):]
            behaviour = "file"
        body = self.file_body(path)
        self.headers = {}
        for header in data[:data.index(b"\r\n\r\n")].split(b"\r\n")[1:]:
            key, _, value = header.decode("latin-1").partition(":")
            self.headers[key.strip().lower()] = value.strip()
        with LOCK:   # a HEAD is not a download: only GETs count
            if not self.head_only:
                ASKED[name] = ASKED.get(name, 0) + 1
            self.first = not self.head_only and ASKED.get(name) == 1
        getattr(self, "do_" + behaviour)(path, body)

    def file_body(self, path):
        full = os.path.normpath(os.path.join(ARGS.root, path.lstrip("/")))
        if not full.startswith(os.path.abspath(ARGS.root)) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def not_found(self):
        page = b"<html><body>404 Not Found</body></html>"
        self.send(head(404, [("Content-Type", "text/html"), ("Content-Length", len(page))]) + page)

    def do_file(self, path, body):
        if body is None:
            return self.not_found()
        self.send(head(200, [("Content-Type", "application/octet-stream"), ("Content-Length", len(body))]))
        self.send(body)

    def do_lower(self, path, body):
        if body is None:
            return self.not_found()
        self.send(head(200, [("Content-Type", "application/octet-stream"), ("Content-Length", len(body))], lower=True))
        self.send(body)

    def do_short(self, path, body):
        body = body or b"x" * 100
        self.send(head(200, [("Content-Length", len(body))]) + body[:len(body) // 2])

    def do_nolength(self, path, body):
        if body is None:
            return self.not_found()
        self.send(head(200, [("Content-Type", "application/octet-stream")]))
        for i in range(0, len(body), 4096):
            self.send(body[i:i + 4096])

    def chunked(self, body):
        out = head(200, [("Transfer-Encoding", "chunked")])
        sizes = [1, 1000, 7, 4096, 65536, 3]
        at, n = 0, 0
        while at < len(body):
            size = min(sizes[n % len(sizes)], len(body) - at)
            ext = ";ext=%d" % n if n % 2 else ""
            out += b"%X%s\r\n" % (size, ext.encode()) + body[at:at + size] + b"\r\n"
            at += size
            n += 1
        return out

    def do_chunked(self, path, body):
        if body is None:
            return self.not_found()
        out = self.chunked(body) + b"0;fin=1\r\nX-Checksum: none\r\n\r\n"
        for i in range(0, len(out), 3000):
            self.send(out[i:i + 3000])

    def do_split(self, path, body):
        if body is None:
            return self.not_found()
        header = head(200, [("Content-Type", "application/octet-stream"), ("Content-Length", len(body))])
        for piece in (header[:5], header[5:20], header[20:-3], header[-3:-1], header[-1:]):
            self.send(piece)
            time.sleep(0.05)
        for i in range(0, len(body), 777):
            self.send(body[i:i + 777])

    def do_redirect(self, path, body):
        page = b"<html>Moved</html>"
        self.send(head(301, [("Location", "http://127.0.0.1:%d/_redirected%s" % (ARGS.port, path)),
                             ("Content-Length", len(page))]) + page)

    def do_loop(self, path, body):
        self.send(head(302, [("Location", "http://127.0.0.1:%d%s" % (ARGS.port, path)),
                             ("Content-Length", "0")]))

    def do_notmodified(self, path, body):
        self.send(head(304, [("ETag", '"v1"')]))

    def do_nolocation(self, path, body):
        page = b"<html>Found</html>"
        self.send(head(302, [("Content-Length", len(page))]) + page)

    def challenge(self, code, header, scheme):
        value = 'Basic realm="Actualizaciones"' if scheme == "Basic" else \
            'Digest realm="Actualizaciones", qop="auth", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093"'
        page = b"<html>Unauthorized</html>"
        self.send(head(code, [(header, value), ("Content-Length", len(page))]) + page)

    def do_basic(self, path, body):
        self.challenge(401, "WWW-Authenticate", "Basic")

    def do_digest(self, path, body):
        self.challenge(401, "WWW-Authenticate", "Digest")

    def do_proxy(self, path, body):
        self.challenge(407, "Proxy-Authenticate", "Basic")

    def do_proxydigest(self, path, body):
        self.challenge(407, "Proxy-Authenticate", "Digest")

    def do_notfound(self, path, body):
        self.not_found()

    def do_error(self, path, body):
        page = b"<html>Internal Server Error</html>"
        self.send(head(500, [("Content-Length", len(page))]) + page)

    def do_badchunk(self, path, body):
        self.send(head(200, [("Transfer-Encoding", "chunked")]) + b"5\r\nabcde\r\nzz\r\nabc\r\n0\r\n\r\n")

    def do_bigchunk(self, path, body):
        self.send(head(200, [("Transfer-Encoding", "chunked")]) + b"5\r\nabcde\r\n1FFFFFFFFFFFFFFFF\r\nabc\r\n")

    def do_hugeheader(self, path, body):
        filler = [("X-Relleno-%d" % i, "r" * 1000) for i in range(70)]
        self.send(head(200, filler + [("Content-Length", "5")]) + b"abcde")

    def do_endlessheader(self, path, body):
        self.send(b"HTTP/1.1 200 OK\r\n")
        n = 0
        while True:
            self.send(b"".join(b"X-Sin-Fin-%d: %s\r\n" % (n + i, b"h" * 200) for i in range(10)))
            n += 10
            time.sleep(0.05)

    def do_slowheader(self, path, body):
        body = body or b"x" * 100
        try:
            self.send(b"HTTP/1.1 200 OK\r\n")
            for i in range(2000):
                time.sleep(ARGS.trickle)
                self.send(b"X-Despacio-%d: si\r\n" % i)
            self.send(b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        except OSError:
            pass

    def hold(self):
        with LOCK:
            SILENT.append(self.request)
        while True:
            time.sleep(3600)

    def do_silent(self, path, body):
        self.hold()

    def do_stall(self, path, body):
        body = body or b"x" * 100
        self.send(head(200, [("Content-Length", len(body))]) + body[:len(body) // 2])
        self.hold()

    def do_reset(self, path, body):
        body = body or b"x" * 100
        self.send(head(200, [("Content-Length", len(body))]) + body[:len(body) // 2])
        time.sleep(0.1)
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    def do_resetnolength(self, path, body):
        body = body or b"x" * 100
        self.send(head(200, [("Content-Type", "application/octet-stream")]) + body[:len(body) // 2])
        time.sleep(0.1)
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    def do_html(self, path, body):
        page = b"<!DOCTYPE html><html><head><title>Acceso</title></head><body>Inicie sesi\xc3\xb3n</body></html>"
        self.send(head(200, [("Content-Type", "text/html; charset=utf-8"), ("Content-Length", len(page))]) + page)

    def do_endless(self, path, body):
        self.send(head(200, [("Transfer-Encoding", "chunked")]))
        chunk = b"%X\r\n" % 65536 + b"\0" * 65536 + b"\r\n"
        try:
            while True:
                self.send(chunk)
        except OSError:
            pass

    def do_gone(self, path, body):
        page = b"<html>Gone</html>"
        self.send(head(410, [("Content-Length", len(page))]) + page)

    def head_or_file(self, code, headers, body):
        if not self.head_only:
            return self.do_file(None, body)
        self.send(head(code, headers))

    def do_nohead(self, path, body):
        self.head_or_file(405, [("Allow", "GET"), ("Content-Length", "0")], body)

    def do_nohead501(self, path, body):
        self.head_or_file(501, [("Content-Length", "0")], body)

    def do_headbadlength(self, path, body):
        self.head_or_file(200, [("Content-Length", "%dx" % len(body or b""))], body)

    def do_headabsurd(self, path, body):
        self.head_or_file(200, [("Content-Length", "9000000000000000000")], body)

    def do_trickle(self, path, body):
        body = body or b"x" * 100
        self.send(head(200, [("Content-Type", "application/octet-stream"), ("Content-Length", len(body))]))
        try:
            for i in range(len(body)):
                self.send(body[i:i + 1])
                time.sleep(ARGS.trickle)
        except OSError:
            pass


    def validators(self, path, body):
        full = os.path.join(ARGS.root, path.lstrip("/"))
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:24]
        return etag, email.utils.formatdate(os.path.getmtime(full), usegmt=True)

    def do_ranged(self, path, body, honour=True, shift=0, extra=0):
        if body is None:
            return self.not_found()
        etag, modified = self.validators(path, body)
        headers = [("Content-Type", "application/octet-stream"), ("ETag", etag), ("Last-Modified", modified)]
        wanted = self.headers.get("range", "")
        condition = self.headers.get("if-range")
        start = None
        if honour and wanted.startswith("bytes=") and wanted.endswith("-") and condition in (None, etag, modified):
            start = int(wanted[6:-1])
        if start is None or start >= len(body):
            self.send(head(200, headers + [("Content-Length", len(body))]) + body)
            return
        first = start + shift
        part = body[first:len(body) + extra] if extra < 0 else body[first:] + b"\x5a" * extra
        self.send(head(206, headers + [("Content-Length", len(part)),
                                       ("Content-Range", "bytes %d-%d/%d" % (first, len(body) - 1, len(body)))]) + part)

    def cut_first(self, path, body, how):
        """The first request for the name: the whole file announced, part of it sent, then cut."""
        etag, modified = self.validators(path, body)
        part = body[:ARGS.cut if ARGS.cut is not None else len(body) // 2]
        self.send(head(200, [("Content-Type", "application/octet-stream"), ("ETag", etag), ("Last-Modified", modified),
                             ("Content-Length", len(body))]) + part)
        time.sleep(0.1)
        if how == "reset":
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
        elif how == "stall":
            self.hold()

    def do_cutonce(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "close")
        self.do_ranged(path, body)

    def do_resetonce(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "reset")
        self.do_ranged(path, body)

    def do_stallonce(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "stall")
        self.do_ranged(path, body)

    def do_cutnorange(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "close")
        self.do_ranged(path, body, honour=False)

    def do_cut416(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "close")
        if "range" in self.headers:
            page = b"<html><body>416</body></html>"
            return self.send(head(416, [("Content-Type", "text/html"), ("Content-Length", len(page))]) + page)
        self.do_ranged(path, body)

    def do_cutbadrange(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "close")
        self.do_ranged(path, body, shift=1)

    def do_cutshortrange(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "close")
        self.do_ranged(path, body, extra=-1000)

    def do_cutlongrange(self, path, body):
        if self.first and body is not None:
            return self.cut_first(path, body, "close")
        self.do_ranged(path, body, extra=1000)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=".")
    parser.add_argument("--rule", action="append", default=[], help="NAME=BEHAVIOUR")
    parser.add_argument("--trickle", type=float, default=2.0, help="seconds between the bytes of \"trickle\" and the lines of \"slowheader\"")
    parser.add_argument("--requests", help="append each request received to this file, in hexadecimal")
    parser.add_argument("--cut", type=int, help="bytes of the body sent before the cut of the *once rules")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="speak https with this certificate and key")
    ARGS = parser.parse_args()
    global TLS
    if ARGS.tls:
        TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        TLS.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
    ARGS.root = os.path.abspath(ARGS.root)
    ARGS.rules = {}
    for rule in ARGS.rule:
        name, _, behaviour = rule.partition("=")
        if not hasattr(Handler, "do_" + behaviour):
            parser.error("unknown behaviour: " + behaviour)
        ARGS.rules[name] = behaviour
    server = Server(("127.0.0.1", 0), Handler)
    ARGS.port = server.server_address[1]
    print("LISTENING port=%d" % ARGS.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
