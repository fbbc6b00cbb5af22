#!/usr/bin/python3
"""A forwarding HTTP proxy for tests, on 127.0.0.1.

It takes requests in absolute form (GET http://127.0.0.1:PORT/path) and forwards them to the
server they name, and opens tunnels with CONNECT. It only ever connects to the loopback address:
a request for any other host is answered 403 without a connection being made.

  --user U --password P   ask for Basic authentication: a request without it, or with other
                          credentials, gets 407 with a Basic challenge
  --log FILE              one line per request received: "<method> <target> auth=<ok|none|bad>"
  --trickle-connect S     the answer to CONNECT comes one header line every S seconds (2,000 of
                          them) before its blank line: a proxy that holds a client on its answer

Once listening it prints "LISTENING port=<port>" on standard output. Python standard library only.
"""

import argparse
import base64
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()
LOOPBACK = {"127.0.0.1", "localhost", "::1"}


def log(line):
    if ARGS.log:
        with LOCK, open(ARGS.log, "a") as f:
            f.write(line + "\n")


def pump(src, dst):
    """Copies src to dst until src ends, then ends dst's writing side."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay(a, b):
    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join(60)


def split_host_port(authority, default_port):
    if authority.startswith("["):
        host, _, rest = authority[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = authority.rpartition(":") if ":" in authority else (authority, "", "")
    return host, int(port) if port else default_port


class Handler(socketserver.BaseRequestHandler):
    def answer(self, code, text, extra=()):
        lines = ["HTTP/1.1 %d %s" % (code, text)] + list(extra) + ["Content-Length: 0", "Connection: close"]
        self.request.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            part = self.request.recv(65536)
            if not part:
                return
            data += part
            if len(data) > 1 << 16:
                return
        end = data.index(b"\r\n\r\n")
        head, rest = data[:end].decode("latin-1"), data[end + 4:]
        lines = head.split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        headers = [l for l in lines[1:] if l]
        auth = "none"
        for h in headers:
            name, _, value = h.partition(":")
            if name.strip().lower() == "proxy-authorization":
                wanted = "Basic " + base64.b64encode(("%s:%s" % (ARGS.user, ARGS.password)).encode()).decode()
                auth = "ok" if ARGS.user is not None and value.strip() == wanted else "bad"
        log("%s %s auth=%s" % (method, target, auth))
        if ARGS.user is not None and auth != "ok":
            return self.answer(407, "Proxy Authentication Required", ['Proxy-Authenticate: Basic realm="pruebas"'])

        if method == "CONNECT":
            host, port = split_host_port(target, 443)
        else:
            url = urllib.parse.urlsplit(target)
            if url.scheme != "http" or not url.hostname:
                return self.answer(400, "Bad Request")
            host, port = url.hostname, url.port or 80
        if host not in LOOPBACK:
            return self.answer(403, "Forbidden")
        try:
            upstream = socket.create_connection(("127.0.0.1" if host == "localhost" else host, port), timeout=30)
        except OSError:
            return self.answer(502, "Bad Gateway")
        upstream.settimeout(None)
        with upstream:
            if method == "CONNECT" and ARGS.trickle_connect:
                try:
                    self.request.sendall(b"HTTP/1.1 200 Connection established\r\n")
                    for i in range(2000):
                        time.sleep(ARGS.trickle_connect)
                        self.request.sendall(b"X-Despacio-%d: si\r\n" % i)
                    self.request.sendall(b"\r\n")
                except OSError:
                    return
            elif method == "CONNECT":
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                url = urllib.parse.urlsplit(target)
                origin = (url.path or "/") + ("?" + url.query if url.query else "")
                kept = [h for h in headers
                        if h.partition(":")[0].strip().lower() not in ("proxy-authorization", "proxy-connection", "connection")]
                request = "\r\n".join(["%s %s HTTP/1.1" % (method, origin)] + kept + ["Connection: close"]) + "\r\n\r\n"
                upstream.sendall(request.encode("latin-1") + rest)
            relay(self.request, upstream)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--log")
    parser.add_argument("--trickle-connect", type=float)
    ARGS = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    print("LISTENING port=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
