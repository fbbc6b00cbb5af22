#!/usr/bin/python3
"""An FTP server for tests and demonstrations, on 127.0.0.1, built on pyftpdlib (Debian's
python3-pyftpdlib; run it with /usr/bin/python3).

It serves the folder --root to anonymous users, read only (change folder, list, download), on a
port the system chose, and prints "LISTENING port=<tcp port>" on standard output once it accepts
connections.

Faults for the tests:
  --refuse-login        every login is refused (530), at once
  --no-list             listing is refused (550); everything else still works
  --no-mlsd             the server does not know MLSD (500), as servers with only LIST
  --hang-on CMD[:N]     the server never answers the command CMD (e.g. CWD, MLSD, RETR, QUIT);
                        with N, only its N-th use in a session (PWD:2 spares the PWD of the login)
  --refuse CMD[:N]      the server answers the command CMD with "550 Refused."
  --refusal TEXT        the reply of --refuse in place of "550 Refused." (escapes such as \x1b
                        are read, so that a reply can carry control characters)
  --stall-retr N        a download sends its first N bytes and then nothing more (data connection
                        left open, no final reply)
  --die-retr N          a download sends its first N bytes and then the whole server dies
  --cut-retr N          a download sends its first N bytes and then ends as if the file ended
                        there (data connection closed, "226 Transfer complete")
  --trickle-retr S      a download sends one byte every S seconds
  --skip-rest N         REST is answered as asked ("350 Restarting at position M."), but the
                        download that follows starts N bytes further on: the data ends short of
                        the file, and "226 Transfer complete" says nothing of it
  --pasv-address ADDR   the address a PASV reply gives instead of the server's own (a loopback
                        address the server does not listen on, such as 127.0.0.2)
  --silent              a bare socket that accepts connections and never says anything
  --log FILE            appends "<session> <command>" for each command received (PASS hidden)
  --port N              listen on that port of 127.0.0.1 (a server started again where an earlier
                        one was) instead of one the system chooses

Python 3 standard library and pyftpdlib only.
"""

import argparse
import os
import socket
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, FileProducer, proto_cmds
from pyftpdlib.servers import FTPServer


def announce(port):
    sys.stdout.write("LISTENING port=%d\n" % port)
    sys.stdout.flush()


def run_silent():
    """Accepts and holds connections, never sending a byte."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    announce(listener.getsockname()[1])
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


class CutProducer(FileProducer):
    """Sends the first `limit` bytes of a file, then stalls or ends the whole server."""

    limit = 0
    action = "stall"
    interval = 0.0

    def __init__(self, file, type):
        super().__init__(file, type)
        self.sent = 0

    def more(self):
        if self.action == "trickle":
            time.sleep(self.interval if self.sent else 0)
            data = self.file.read(1)
            self.sent += len(data)
            return data
        if self.sent >= self.limit:
            if self.action == "die":
                os._exit(3)
            if self.action == "cut":
                return b""
            # Blocks the server's only thread: nothing more is said on any connection.
            while True:
                time.sleep(3600)
        data = self.file.read(min(self.buffer_size, self.limit - self.sent))
        self.sent += len(data)
        return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--refuse-login", action="store_true")
    ap.add_argument("--no-list", action="store_true")
    ap.add_argument("--no-mlsd", action="store_true")
    ap.add_argument("--hang-on", action="append", default=[])
    ap.add_argument("--refuse", action="append", default=[])
    ap.add_argument("--refusal", default="550 Refused.")
    ap.add_argument("--stall-retr", type=int)
    ap.add_argument("--die-retr", type=int)
    ap.add_argument("--cut-retr", type=int)
    ap.add_argument("--trickle-retr", type=float)
    ap.add_argument("--skip-rest", type=int)
    ap.add_argument("--pasv-address")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--log")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    if args.silent:
        run_silent()
        return

    authorizer = DummyAuthorizer()
    if not args.refuse_login:
        authorizer.add_anonymous(os.path.abspath(args.root), perm="elr")

    def rules(texts):
        """{"CMD": N or 0 for every use}"""
        out = {}
        for text in texts:
            cmd, _, n = text.partition(":")
            out[cmd.upper()] = int(n) if n else 0
        return out

    hang = rules(args.hang_on)
    refuse = rules(args.refuse)
    if args.no_list:
        for cmd in ("LIST", "MLSD", "NLST", "STAT"):
            refuse[cmd] = 0
    log_lock = threading.Lock()
    sessions = [0]

    class Handler(FTPHandler):
        auth_failed_timeout = 0
        banner = "ftp_peer ready."
        permit_foreign_addresses = False

        def on_connect(self):
            sessions[0] += 1
            self.session_no = sessions[0]
            self.uses = {}

        @staticmethod
        def applies(rule, n):
            return rule is not None and (rule == 0 or rule == n)

        def pre_process_command(self, line, cmd, arg):
            if args.log:
                shown = "PASS ******" if cmd == "PASS" else line
                with log_lock, open(args.log, "a") as f:
                    f.write("%d %s\n" % (self.session_no, shown))
            n = self.uses[cmd] = self.uses.get(cmd, 0) + 1
            if self.applies(hang.get(cmd), n):
                return  # never answered
            if self.applies(refuse.get(cmd), n):
                self.respond(args.refusal.encode("latin-1").decode("unicode_escape"))
                return
            return super().pre_process_command(line, cmd, arg)

        def ftp_REST(self, line):
            super().ftp_REST(line)
            if args.skip_rest and self._restart_position:
                self._restart_position += args.skip_rest

        def ftp_RETR(self, file):
            cuts = [(args.stall_retr, "stall"), (args.die_retr, "die"), (args.cut_retr, "cut"), (args.trickle_retr, "trickle")]
            chosen = [(n, action) for n, action in cuts if n is not None]
            if not chosen:
                return super().ftp_RETR(file)
            limit, action = chosen[0]
            try:
                fd = self.run_as_current_user(self.fs.open, file, "rb")
            except Exception as err:
                self.respond("550 %s." % err)
                return None
            CutProducer.limit = int(limit)
            CutProducer.interval = float(limit)
            CutProducer.action = action
            self.push_dtp_data(CutProducer(fd, self._current_type), isproducer=True, file=fd, cmd="RETR")
            return file

    Handler.authorizer = authorizer
    if args.pasv_address:
        Handler.masquerade_address = args.pasv_address
    if any(n is not None for n in (args.stall_retr, args.die_retr, args.cut_retr, args.trickle_retr)):
        # The cut downloads go through CutProducer, which sendfile() would bypass.
        Handler.use_sendfile = False
    if args.no_mlsd:
        Handler.proto_cmds = {k: v for k, v in proto_cmds.items() if k not in ("MLSD", "MLST")}

    # pyftpdlib logs every command on standard error; the tests only want its warnings.
    import logging
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    server = FTPServer(("127.0.0.1", args.port), Handler)
    announce(server.socket.getsockname()[1])
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
