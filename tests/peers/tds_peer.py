#!/usr/bin/python3
"""A small SQL Server for tests and demonstrations: TDS 7.x on 127.0.0.1.

It speaks enough of the protocol for FreeTDS (db-lib, tsql) to log in, list the databases and run
a full database backup that really writes the backup file, with the server's progress messages:

  PRELOGIN (no encryption), LOGIN7 with checked logins (18456 on a bad one), the login's
  ENVCHANGE/INFO/LOGINACK/DONE tokens, SET/USE/PRINT, SELECT @@SPID/@@VERSION/@@SERVERNAME/DB_NAME(),
  SELECT name[, database_id] FROM sys.databases (or sysdatabases), and
  BACKUP DATABASE [db] TO DISK = N'path' [WITH NAME = N'set', INIT, CHECKSUM, STATS = n, ...],
  RESTORE VERIFYONLY / FILELISTONLY FROM DISK = N'path' [WITH CHECKSUM],
  RESTORE DATABASE [db] FROM DISK = N'path' WITH MOVE N'logical' TO N'file', ..., STATS = n,
  DBCC CHECKDB ([db]) WITH NO_INFOMSGS, ALL_ERRORMSGS, DROP DATABASE [db],
  SELECT [CONVERT(nvarchar(n), ]SERVERPROPERTY('InstanceDefaultDataPath' | 'InstanceDefaultLogPath')[)], ...
  and SELECT name, physical_name FROM sys.master_files.

A backup sends "<n> percent processed." (3211) as it writes, then the "Processed ... pages" lines
(4035) and "BACKUP DATABASE successfully processed ..." (3014); its pages times 8 KiB never exceed
the file. The file's first page records the database, the length and CRC-32 of what follows and
whether it was written WITH CHECKSUM, so that RESTORE can tell a damaged or cut file (3189, 3183,
3203) the way a server would. A restore really creates the files its MOVE clauses name (under
--data-dir) and a DROP removes them; a restore never goes over an existing database or over the
files of one. --damage spoils a backup after it was written, --cut-backup cuts it to a third after
the server reported success, --corrupt-restore makes CHECKDB find errors in a copy restored from
that database's backups, --hidden-database puts a database on the server that the login cannot see (it is
not listed; a RESTORE of that name fails with 1801 "already exists"), --refuse-drop makes the first
drops fail (3702, in use). Every RESTORE, CHECKDB and DROP is told on standard error ("RESTORE <db>
FROM <path> MOVE <logical> TO <file> ... [REPLACE]", "VERIFYONLY <path>", "CHECKDB <db>",
"DROPPED <db>"). Failures: an unknown database
(911 + 3013), a file that cannot be opened (3201 + 3013), a write that fails part-way (3202 + 3013,
also forced with --fail-write), a connection closed part-way (--drop). For the client's time-outs
and cancels: a server that stops answering after the login (--silent-after-login), a backup that
stops reporting half-way and waits for the client's attention (--stall), a backup reported as done
that left an empty file or none (--empty-backup, --missing-backup). Every attention that cancels a
backup is told on standard error ("CANCELLED <database>"); with --silent-after-login and --stall,
also how long the client waited before it sent it ("ATTENTION <seconds> s after the request" or
"... after the last progress"), which is its time-out as it acted. With --browser it also answers SQL
Server Browser requests (UDP) on 127.0.0.1.

Once listening it prints "LISTENING port=<tcp> [udp=<browser port>]" on standard output.
Python 3 standard library only.
"""

import argparse
import os
import random
import re
import select
import socket
import socketserver
import struct
import sys
import threading
import time
import zlib

PKT_SQLBATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_ENVCHANGE = 0xE3
TOK_DONE = 0xFD

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTN = 0x20

TDS72 = 0x72000000
# SQL_Latin1_General_CP1_CI_AS
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
PAGE = 8192
SYSTEM_DATABASES = ["master", "tempdb", "model", "msdb"]
VERSION_TEXT = ("Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)\n"
                "\tTDS test peer of quillon")


def tell(text):
    """A line of what the peer was asked to do, on standard error, for the tests to read."""
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def log(options, text):
    if options.verbose:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()


class PeerError(Exception):
    """A server error: number, state, class and text, sent as an ERROR token."""

    def __init__(self, number, text, cls=16, state=1):
        super().__init__(text)
        self.number, self.text, self.cls, self.state = number, text, cls, state


class ConnectionGone(Exception):
    pass


# ----------------------------------------------------------------------------------------------
# T-SQL, as far as the peer understands it

TOKEN_RE = re.compile(r"""
    (?P<ws>\s+|--[^\n]*|/\*.*?\*/)
  | (?P<nstr>[Nn]'(?:[^']|'')*')
  | (?P<str>'(?:[^']|'')*')
  | (?P<br>\[(?:[^\]]|\]\])*\])
  | (?P<dq>"(?:[^"]|"")*")
  | (?P<num>\d+(?:\.\d+)?)
  | (?P<var>@@?[^\W\d][\w$#@]*)
  | (?P<word>[^\W\d][\w$#@]*)
  | (?P<op>\.\.|[=(),;.*+<>!-])
  | (?P<bad>.)
""", re.S | re.X)

STATEMENT_STARTS = {"SELECT", "SET", "USE", "BACKUP", "PRINT", "DECLARE", "EXEC", "EXECUTE",
                    "WAITFOR", "IF", "BEGIN", "COMMIT", "ROLLBACK", "RESTORE", "CREATE", "DROP", "DBCC"}


class Tok:
    __slots__ = ("kind", "value", "raw")

    def __init__(self, kind, value, raw):
        self.kind, self.value, self.raw = kind, value, raw

    def word(self):
        return self.value.upper() if self.kind == "word" else None

    def __repr__(self):
        return "%s:%r" % (self.kind, self.value)


def tokenize(sql):
    tokens = []
    for m in TOKEN_RE.finditer(sql):
        kind = m.lastgroup
        raw = m.group()
        if kind == "ws":
            continue
        if kind == "bad":
            if raw in "'":
                raise PeerError(105, "Unclosed quotation mark after the character string '%s'."
                                % sql[m.start() + 1:], 15)
            if raw == "[":
                raise PeerError(105, "Unclosed quotation mark before the character string '%s'."
                                % sql[m.start() + 1:], 15)
            raise PeerError(102, "Incorrect syntax near '%s'." % raw, 15)
        if kind == "nstr":
            value = raw[2:-1].replace("''", "'")
            kind = "str"
        elif kind == "str":
            value = raw[1:-1].replace("''", "'")
        elif kind == "br":
            value = raw[1:-1].replace("]]", "]")
            kind = "ident"
        elif kind == "dq":
            value = raw[1:-1].replace('""', '"')
            kind = "ident"
        else:
            value = raw
        tokens.append(Tok(kind, value, raw))
    return tokens


def split_statements(tokens):
    statements, current, depth = [], [], 0
    for i, t in enumerate(tokens):
        if t.kind == "op" and t.value == ";":
            if current:
                statements.append(current)
            current = []
            continue
        if t.kind == "op" and t.value == "(":
            depth += 1
        elif t.kind == "op" and t.value == ")":
            depth = max(0, depth - 1)
        prev = tokens[i - 1] if i else None
        starts = (t.word() in STATEMENT_STARTS and depth == 0 and current
                  and not (prev is not None and (prev.word() in ("UNION", "ALL", "EXCEPT", "INTERSECT")
                                                 or (prev.kind == "op" and prev.value == "("))))
        if starts:
            statements.append(current)
            current = []
        current.append(t)
    if current:
        statements.append(current)
    return statements


class Cursor:
    def __init__(self, tokens):
        self.tokens, self.pos = tokens, 0

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def next(self):
        t = self.peek()
        if t is None:
            raise PeerError(102, "Incorrect syntax near '%s'." % (self.tokens[-1].raw if self.tokens else ""), 15)
        self.pos += 1
        return t

    def at_end(self):
        return self.pos >= len(self.tokens)

    def fail(self):
        t = self.peek()
        raise PeerError(102, "Incorrect syntax near '%s'." % (t.raw if t else self.tokens[-1].raw), 15)

    def expect_word(self, *words):
        t = self.next()
        if t.word() not in words:
            self.pos -= 1
            self.fail()
        return t.word()

    def accept_word(self, *words):
        t = self.peek()
        if t is not None and t.word() in words:
            self.pos += 1
            return t.word()
        return None

    def expect_op(self, op):
        t = self.next()
        if not (t.kind == "op" and t.value == op):
            self.pos -= 1
            self.fail()

    def accept_op(self, op):
        t = self.peek()
        if t is not None and t.kind == "op" and t.value == op:
            self.pos += 1
            return True
        return False

    def identifier(self):
        t = self.next()
        if t.kind in ("ident", "word"):
            return t.value
        self.pos -= 1
        self.fail()

    def string(self):
        t = self.next()
        if t.kind == "str":
            return t.value
        self.pos -= 1
        self.fail()

    def dotted_name(self):
        parts = [self.identifier()]
        while True:
            if self.accept_op(".."):
                parts += ["", self.identifier()]
            elif self.accept_op("."):
                parts.append(self.identifier())
            else:
                return [p.lower() for p in parts]


def parse_with(cur, moves=None):
    """[WITH opt [= value] | MOVE <string> TO <string> [, ...]] up to the end of the statement."""
    options = {}
    if cur.accept_word("WITH"):
        while True:
            t = cur.next()
            name = t.word()
            if name is None:
                cur.pos -= 1
                cur.fail()
            value = True
            if name == "MOVE" and moves is not None:
                logical = cur.string()
                cur.expect_word("TO")
                moves.append((logical, cur.string()))
            elif cur.accept_op("="):
                v = cur.next()
                if v.kind not in ("str", "num", "word", "ident"):
                    cur.pos -= 1
                    cur.fail()
                value = v.value
            options[name] = value
            if not cur.accept_op(","):
                break
    if not cur.at_end():
        cur.fail()
    return options


def parse_backup(cur):
    """BACKUP DATABASE <id> TO DISK = <string> [WITH opt [= value] [, ...]]"""
    cur.expect_word("BACKUP")
    cur.expect_word("DATABASE")
    database = cur.identifier()
    cur.expect_word("TO")
    cur.expect_word("DISK")
    cur.expect_op("=")
    path = cur.string()
    return database, path, parse_with(cur)


def parse_restore(cur):
    """RESTORE VERIFYONLY | FILELISTONLY | DATABASE <id> FROM DISK = <string> [WITH ...]"""
    cur.expect_word("RESTORE")
    kind = cur.expect_word("VERIFYONLY", "FILELISTONLY", "DATABASE")
    database = cur.identifier() if kind == "DATABASE" else None
    cur.expect_word("FROM")
    cur.expect_word("DISK")
    cur.expect_op("=")
    path = cur.string()
    moves = []
    options = parse_with(cur, moves)
    return kind, database, path, options, moves


def stats_of(options):
    stats = options.get("STATS")
    if stats is True:
        return 10
    try:
        stats = int(stats) if stats is not None else None
    except ValueError:
        raise PeerError(102, "Incorrect syntax near '%s'." % stats, 15)
    if stats is not None and not 1 <= stats <= 100:
        stats = 10
    return stats


# The first page of a backup file: what the backup wrote, so that a restore can check it.
HEADER_MAGIC = b"TAPE\x00MICROSOFT SQL SERVER\x00"


def backup_header(database, size, length, crc, checksum):
    """The first min(PAGE, size) bytes of a backup file of `size` bytes."""
    header = min(PAGE, size)
    meta = "%s\x00header=%d;length=%d;crc=%d;checksum=%d;\x00" % (database, header, length, crc, 1 if checksum else 0)
    head = HEADER_MAGIC + meta.encode("utf-8")
    return head + bytes(header - len(head)) if len(head) <= header else None


def read_backup(path):
    """(database, checksum flag) of a backup file that reads back whole; PeerError otherwise."""
    try:
        f = open(path, "rb")
    except OSError as e:
        raise PeerError(3201, "Cannot open backup device '%s'. Operating system error %d(%s)."
                        % (path, e.errno or 0, e.strerror or str(e)))
    with f:
        head = f.read(PAGE)
        meta = {}
        if head.startswith(HEADER_MAGIC):
            parts = head[len(HEADER_MAGIC):].split(b"\x00")
            if len(parts) >= 2:
                meta["database"] = parts[0].decode("utf-8", "replace")
                for item in parts[1].decode("ascii", "replace").split(";"):
                    key, _, value = item.partition("=")
                    if key:
                        meta[key] = value
        if "length" not in meta or len(head) < int(meta.get("header", PAGE)):
            raise PeerError(3241, "The media family on device '%s' is incorrectly formed. SQL Server cannot "
                            "process this media family." % path)
        f.seek(int(meta.get("header", PAGE)))
        length, crc, done = int(meta["length"]), 0, 0
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            crc = zlib.crc32(block, crc)
            done += len(block)
        if done < length:
            raise PeerError(3203, 'Read on "%s" failed: 38(Reached the end of the file.)' % path)
        if done != length or crc != int(meta["crc"]):
            raise PeerError(3189, "Damage to the backup set was detected.")
        return meta["database"], meta.get("checksum") == "1"


# ----------------------------------------------------------------------------------------------
# The content of a backup file: runs of 8 KiB pages that look like data pages (header, rows of
# mostly text, zero-filled free space, slot array) and runs of incompressible pages, about a
# third of the bytes. Deterministic for one database and seed; produced chunk by chunk.

WORDS = ("Ventas Compras Almacen Cliente Proveedor Factura Albaran Pedido Articulo Cantidad Precio "
         "Descuento Importe Madrid Barcelona Valencia Sevilla Zaragoza Bilbao Murcia Palma "
         "Garcia Martinez Lopez Sanchez Perez Gomez Fernandez Ruiz Diaz Moreno Calle Avenida Plaza "
         "Paseo Pendiente Cobrado Enviado Anulado Observaciones Transferencia Contado Recibo").split()


class BackupContent:
    def __init__(self, seed, database):
        self.rnd = random.Random(seed)
        self.database = database
        self.page_id = 0
        self.object_id = self.rnd.randrange(1 << 20, 1 << 30)
        self.bodies = [self._body() for _ in range(48)]

    def _row(self):
        r = self.rnd
        text = " ".join(r.choice(WORDS) for _ in range(r.randint(3, 9)))
        fixed = struct.pack("<IIqH", r.randrange(1 << 20), r.randrange(100000), r.randrange(1 << 40),
                            r.randrange(1 << 12))
        var = text.encode("ascii") + b"\x00" + ("%08d" % r.randrange(10 ** 8)).encode("ascii")
        return b"\x30\x00" + struct.pack("<H", 4 + len(fixed)) + fixed + struct.pack("<H", len(var)) + var

    def _body(self):
        space = PAGE - 96
        fill = int(space * self.rnd.uniform(0.45, 0.9))
        rows, offsets, used = [], [], 0
        while True:
            row = self._row()
            if used + len(row) + 2 * (len(rows) + 1) > fill:
                break
            offsets.append(96 + used)
            rows.append(row)
            used += len(row)
        slots = b"".join(struct.pack("<H", o) for o in reversed(offsets))
        data = b"".join(rows)
        return (len(rows), data + bytes(space - len(data) - len(slots)) + slots)

    def _page(self):
        count, body = self.bodies[self.rnd.randrange(len(self.bodies))]
        self.page_id += 1
        header = struct.pack("<BBBBHHIIHHHHIQ", 1, 0, 4, 0, 1, 0, self.page_id - 1, self.page_id + 1,
                             count, 0, 96, 0, self.object_id, (self.page_id << 16) | 1)
        header += bytes(96 - len(header))
        return header + body

    def chunks(self):
        head = ("TAPE\x00MICROSOFT SQL SERVER\x00%s\x00" % self.database).encode("utf-8")
        yield head + bytes(PAGE - len(head) % PAGE)
        while True:
            pages = self.rnd.randint(2, 24)
            if self.rnd.random() < 1.0 / 3.0:
                self.page_id += pages
                yield self.rnd.randbytes(pages * PAGE)
            else:
                yield b"".join(self._page() for _ in range(pages))


class ChunkReader:
    def __init__(self, chunks):
        self.chunks = chunks
        self.current = memoryview(b"")

    def read(self, n):
        parts = []
        while n > 0:
            if not self.current:
                self.current = memoryview(next(self.chunks))
            take = self.current[:n]
            parts.append(take)
            self.current = self.current[len(take):]
            n -= len(take)
        return b"".join(parts)


# ----------------------------------------------------------------------------------------------
# TDS

def b_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<B", len(data) // 2) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


class Session:
    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.options = server.options
        self.packet_size = 4096
        self.tds = 0x74000004
        self.spid = server.next_spid()
        self.database = "master"
        self.packet_id = 1
        self.pending = bytearray()
        self.inbuf = b""

    # --- packets

    def recv_exact(self, n):
        while len(self.inbuf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionGone()
            self.inbuf += data
        out, self.inbuf = self.inbuf[:n], self.inbuf[n:]
        return out

    def read_packet(self):
        header = self.recv_exact(8)
        ptype, status, length = struct.unpack(">BBH", header[:4])
        if length < 8:
            raise ConnectionGone()
        return ptype, status, self.recv_exact(length - 8)

    def read_message(self):
        ptype, status, payload = self.read_packet()
        parts = [payload]
        while not status & 0x01:
            t, status, payload = self.read_packet()
            if t == PKT_ATTENTION:
                return PKT_ATTENTION, b""
            parts.append(payload)
        return ptype, b"".join(parts)

    def emit(self, data):
        self.pending += data

    def flush(self, final=True):
        data = bytes(self.pending)
        self.pending = bytearray()
        room = self.packet_size - 8
        out = bytearray()
        pos = 0
        while True:
            piece = data[pos:pos + room]
            pos += len(piece)
            last = pos >= len(data)
            status = 0x01 if (last and final) else 0x00
            out += struct.pack(">BBHHBB", PKT_REPLY, status, len(piece) + 8, self.spid, self.packet_id, 0)
            out += piece
            self.packet_id = (self.packet_id + 1) % 256
            if last:
                break
        try:
            self.sock.sendall(out)
        except OSError:
            raise ConnectionGone()

    # --- tokens

    def message(self, token, number, text, cls, state, line=1):
        body = struct.pack("<iBB", number, state, cls) + us_varchar(text) + b_varchar(self.options.server_name)
        body += b_varchar("") + (struct.pack("<i", line) if self.tds >= TDS72 else struct.pack("<H", line))
        self.emit(struct.pack("<BH", token, len(body)) + body)

    def info(self, number, text, cls=0, state=1):
        self.message(TOK_INFO, number, text, cls, state)

    def error(self, number, text, cls=16, state=1):
        self.message(TOK_ERROR, number, text, cls, state)

    def done(self, status=DONE_FINAL, curcmd=0, count=0):
        if self.tds >= TDS72:
            self.emit(struct.pack("<BHHQ", TOK_DONE, status, curcmd, count))
        else:
            self.emit(struct.pack("<BHHI", TOK_DONE, status, curcmd, count))

    def envchange(self, kind, new, old):
        if isinstance(new, bytes):
            body = struct.pack("<BB", kind, len(new)) + new + struct.pack("<B", len(old)) + old
        else:
            body = struct.pack("<B", kind) + b_varchar(new) + b_varchar(old)
        self.emit(struct.pack("<BH", TOK_ENVCHANGE, len(body)) + body)

    def result_set(self, columns, rows, more):
        """columns: list of (name, 'int' | 'nvarchar'); rows: lists of values (None: NULL, nvarchar only)."""
        meta = struct.pack("<BH", TOK_COLMETADATA, len(columns))
        for name, kind in columns:
            meta += struct.pack("<I", 0) if self.tds >= TDS72 else struct.pack("<H", 0)
            meta += struct.pack("<H", 0)
            if kind == "int":
                meta += b"\x38"
            else:
                meta += b"\xE7" + struct.pack("<H", 8000) + COLLATION
            meta += b_varchar(name)
        self.emit(meta)
        for row in rows:
            data = bytearray([TOK_ROW])
            for (name, kind), value in zip(columns, row):
                if kind == "int":
                    data += struct.pack("<i", value)
                elif value is None:
                    data += struct.pack("<H", 0xFFFF)
                else:
                    encoded = value.encode("utf-16-le")
                    data += struct.pack("<H", len(encoded)) + encoded
            self.emit(bytes(data))
        self.done(DONE_COUNT | (DONE_MORE if more else 0), 0xC1, len(rows))

    # --- the conversation

    def run(self):
        try:
            if self.options.hang_login:
                # Accepts the connection and never answers: the client's login time-out ends it.
                while True:
                    self.read_packet()
            ptype, payload = self.read_message()
            if ptype == PKT_PRELOGIN:
                self.prelogin(payload)
                ptype, payload = self.read_message()
            if ptype != PKT_LOGIN7:
                log(self.options, "spid %d: expected LOGIN7, got packet type %#x" % (self.spid, ptype))
                return
            if not self.login(payload):
                return
            if self.options.silent_after_login:
                # Reads every request (attentions too) and never answers again; tells how long
                # after the request the client's cancel came, which is its time-out as it acted.
                asked = None
                while True:
                    ptype, _, _ = self.read_packet()
                    if ptype != PKT_ATTENTION:
                        asked = time.monotonic()
                    elif asked is not None:
                        self.attention_after(asked, "the request")
            while True:
                ptype, payload = self.read_message()
                if ptype == PKT_SQLBATCH:
                    self.batch(payload)
                elif ptype == PKT_ATTENTION:
                    self.done(DONE_ATTN)
                    self.flush()
                else:
                    self.error(8009 if ptype == PKT_RPC else 4002,
                               "The peer only understands SQL batches (packet type %#x)." % ptype)
                    self.done(DONE_ERROR)
                    self.flush()
        except ConnectionGone:
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def prelogin(self, payload):
        options = [(0x00, bytes([15, 0, 0x07, 0xD0, 0, 0])),   # VERSION 15.0.2000
                   (0x01, bytes([0x02])),                      # ENCRYPT_NOT_SUP
                   (0x02, b"\x00"),                            # INSTOPT: the instance is fine
                   (0x03, b""),                                # THREADID
                   (0x04, b"\x00")]                            # MARS off
        header_len = 5 * len(options) + 1
        head, body = bytearray(), bytearray()
        for token, data in options:
            head += struct.pack(">BHH", token, header_len + len(body), len(data))
            body += data
        self.emit(bytes(head) + b"\xFF" + bytes(body))
        self.flush()

    def login(self, p):
        tds, packet_size = struct.unpack_from("<II", p, 4)
        self.tds = min(tds, 0x74000004) if tds >= 0x70000000 else 0x71000001

        def field(index):
            off, count = struct.unpack_from("<HH", p, 36 + 4 * index)
            return p[off:off + 2 * count]

        user = field(1).decode("utf-16-le", "replace")
        scrambled = field(2)
        password = bytes(((b ^ 0xA5) << 4 & 0xF0) | ((b ^ 0xA5) >> 4) for b in scrambled)
        password = password.decode("utf-16-le", "replace")
        database = field(8).decode("utf-16-le", "replace")
        app = field(3).decode("utf-16-le", "replace")
        log(self.options, "spid %d: login %r app %r tds %#x" % (self.spid, user, app, tds))

        if self.server.logins.get(user) != password:
            self.error(18456, "Login failed for user '%s'." % user, 14, 1)
            self.done(DONE_ERROR)
            self.flush()
            return False
        if database and self.server.find_database(database) is None:
            self.error(4060, 'Cannot open database "%s" requested by the login. The login failed.' % database,
                       11, 1)
            self.error(18456, "Login failed for user '%s'." % user, 14, 1)
            self.done(DONE_ERROR)
            self.flush()
            return False
        if packet_size >= 512:
            self.packet_size = min(packet_size, 32767)
        self.database = self.server.find_database(database) if database else "master"
        self.envchange(1, self.database, "master")
        self.info(5701, "Changed database context to '%s'." % self.database, 0, 2)
        self.envchange(7, COLLATION, b"")
        self.envchange(2, "us_english", "")
        self.info(5703, "Changed language setting to us_english.", 0, 1)
        prog = b_varchar("Microsoft SQL Server")
        ack = struct.pack("<B", 1) + struct.pack(">I", self.tds) + prog + bytes([15, 0, 0x07, 0xD0])
        self.emit(struct.pack("<BH", TOK_LOGINACK, len(ack)) + ack)
        self.envchange(4, str(self.packet_size), str(self.packet_size))
        self.done(DONE_FINAL)
        self.flush()
        return True

    def batch(self, payload):
        if self.tds >= TDS72 and len(payload) >= 4:
            total = struct.unpack_from("<I", payload)[0]
            if 4 <= total <= len(payload):
                payload = payload[total:]
        sql = payload.decode("utf-16-le", "replace")
        log(self.options, "spid %d: %s" % (self.spid, sql))
        try:
            statements = split_statements(tokenize(sql))
            plans = [self.plan(Cursor(s)) for s in statements]
        except PeerError as e:
            self.error(e.number, e.text, e.cls, e.state)
            self.done(DONE_ERROR)
            self.flush()
            return
        if not plans:
            self.done(DONE_FINAL)
            self.flush()
            return
        for i, plan in enumerate(plans):
            more = i + 1 < len(plans)
            if plan(more) == "gone":
                raise ConnectionGone()
        self.flush()

    # --- statements: plan() parses and returns a function that runs the statement

    def plan(self, cur):
        first = cur.peek().word()
        if first == "SET":
            return lambda more: self.done(DONE_MORE if more else DONE_FINAL, 0xBE)
        if first == "PRINT":
            cur.next()
            t = cur.next()
            text = t.value
            return lambda more: (self.info(0, text), self.done(DONE_MORE if more else DONE_FINAL, 0xBA))
        if first == "USE":
            cur.next()
            name = cur.identifier()
            if not cur.at_end():
                cur.fail()
            return lambda more: self.use(name, more)
        if first == "SELECT":
            return self.plan_select(cur)
        if first == "BACKUP":
            database, path, options = parse_backup(cur)
            return lambda more: self.backup(database, path, options, more)
        if first == "RESTORE":
            return self.plan_restore(cur)
        if first == "DBCC":
            cur.next()
            cur.expect_word("CHECKDB")
            cur.expect_op("(")
            database = cur.identifier()
            cur.expect_op(")")
            options = parse_with(cur)
            return lambda more: self.checkdb(database, options, more)
        if first == "DROP":
            cur.next()
            cur.expect_word("DATABASE")
            database = cur.identifier()
            if not cur.at_end():
                cur.fail()
            return lambda more: self.drop(database, more)
        cur.fail()

    def use(self, name, more):
        found = self.server.find_database(name)
        if found is None:
            self.error(911, "Database '%s' does not exist. Make sure that the name is entered correctly."
                       % name, 16, 1)
            self.done(DONE_ERROR | (DONE_MORE if more else 0))
            return
        self.envchange(1, found, self.database)
        self.database = found
        self.info(5701, "Changed database context to '%s'." % found, 0, 1)
        self.done(DONE_MORE if more else DONE_FINAL, 0xC4)

    def plan_select(self, cur):
        cur.expect_word("SELECT")
        t = cur.peek()
        if t is not None and t.kind == "var":
            cur.next()
            var = t.value.upper()
            values = {"@@SPID": ("int", self.spid), "@@VERSION": ("nvarchar", VERSION_TEXT),
                      "@@SERVERNAME": ("nvarchar", self.options.server_name)}
            if var not in values or not cur.at_end():
                raise PeerError(137, "Must declare the scalar variable \"%s\"." % t.value, 15, 2)
            kind, value = values[var]
            return lambda more: self.result_set([("", kind)], [[value]], more)
        if t is not None and t.word() in ("SERVERPROPERTY", "CONVERT", "CAST"):
            return self.plan_server_properties(cur)
        if t is not None and t.word() == "DB_NAME":
            cur.next()
            cur.expect_op("(")
            cur.expect_op(")")
            if not cur.at_end():
                cur.fail()
            return lambda more: self.result_set([("", "nvarchar")], [[self.database]], more)
        save = cur.pos
        names = []
        while True:
            tok = cur.peek()
            if tok is None or tok.kind not in ("ident", "word"):
                break
            names.append(cur.next().value.lower())
            if not cur.accept_op(","):
                break
        if cur.accept_word("FROM"):
            table = cur.dotted_name()
            if table[-2:] == ["sys", "master_files"] and cur.at_end():
                return self.plan_master_files(names)
        cur.pos = save
        columns = []
        while True:
            if cur.accept_op("*"):
                columns += [("name", "nvarchar"), ("database_id", "int")]
            else:
                name = cur.identifier().lower()
                if name == "dbid":
                    name = "database_id"
                if name not in ("name", "database_id"):
                    raise PeerError(207, "Invalid column name '%s'." % name, 16, 1)
                columns.append((name, "int" if name == "database_id" else "nvarchar"))
            if not cur.accept_op(","):
                break
        cur.expect_word("FROM")
        table = cur.dotted_name()
        if table[-1] not in ("databases", "sysdatabases") or (table[-1] == "databases" and
                                                             (len(table) < 2 or table[-2] != "sys")):
            raise PeerError(208, "Invalid object name '%s'." % ".".join(table), 16, 1)
        order_by_name = descending = False
        if cur.accept_word("ORDER"):
            cur.expect_word("BY")
            key = cur.identifier().lower()
            order_by_name = key == "name"
            descending = cur.accept_word("ASC", "DESC") == "DESC"
        if not cur.at_end():
            cur.fail()

        def run(more):
            rows = list(enumerate(self.server.databases, start=1))
            if order_by_name:
                rows.sort(key=lambda r: r[1].lower())
            if descending:
                rows.reverse()
            values = [[name if c == "name" else dbid for c, _ in columns] for dbid, name in rows]
            self.result_set(columns, values, more)
        return run

    def plan_server_properties(self, cur):
        names = []
        while True:
            convert = cur.accept_word("CONVERT")
            if convert:
                cur.expect_op("(")
                cur.expect_word("NVARCHAR")
                cur.expect_op("(")
                cur.next()
                cur.expect_op(")")
                cur.expect_op(",")
            cur.expect_word("SERVERPROPERTY")
            cur.expect_op("(")
            names.append(cur.string())
            cur.expect_op(")")
            if convert:
                cur.expect_op(")")
            if not cur.accept_op(","):
                break
        if not cur.at_end():
            cur.fail()
        folder = self.options.data_dir
        values = {"instancedefaultdatapath": folder and os.path.join(folder, ""),
                  "instancedefaultlogpath": folder and os.path.join(folder, ""),
                  "servername": self.options.server_name}
        row = [values.get(n.lower()) for n in names]
        return lambda more: self.result_set([("", "nvarchar")] * len(names), [row], more)

    def plan_master_files(self, names):
        for n in names:
            if n not in ("name", "physical_name", "database_id"):
                raise PeerError(207, "Invalid column name '%s'." % n, 16, 1)

        def run(more):
            rows = []
            for dbid, database in enumerate(self.server.databases, start=1):
                for logical, physical in self.server.files_of(database):
                    value = {"name": logical, "physical_name": physical, "database_id": dbid}
                    rows.append([value[n] for n in names])
            kinds = [(n, "int" if n == "database_id" else "nvarchar") for n in names]
            self.result_set(kinds, rows, more)
        return run

    # --- restore, check, drop

    def plan_restore(self, cur):
        kind, database, path, options, moves = parse_restore(cur)
        if kind == "VERIFYONLY":
            return lambda more: self.verify_only(path, options, more)
        if kind == "FILELISTONLY":
            return lambda more: self.file_list(path, more)
        return lambda more: self.restore(database, path, options, moves, more)

    def fail_statement(self, error, what, more):
        self.error(error.number, error.text, error.cls, error.state)
        self.error(3013, "%s is terminating abnormally." % what, 16, 1)
        self.done(DONE_ERROR | (DONE_MORE if more else 0))

    def verify_only(self, path, options, more):
        tell("VERIFYONLY %s" % path)
        try:
            _, checksum = read_backup(path)
            if "CHECKSUM" in options and not checksum:
                raise PeerError(3187, "RESTORE WITH CHECKSUM cannot be specified because the backup set does not "
                                "contain checksum information.")
        except PeerError as e:
            self.fail_statement(e, "VERIFY DATABASE", more)
            return
        self.info(3262, "The backup set on file 1 is valid.")
        self.done(DONE_MORE if more else DONE_FINAL)

    def file_list(self, path, more):
        try:
            source, _ = read_backup(path)
        except PeerError as e:
            self.fail_statement(e, "RESTORE FILELIST", more)
            return
        columns = [("LogicalName", "nvarchar"), ("PhysicalName", "nvarchar"), ("Type", "nvarchar"),
                   ("FileGroupName", "nvarchar"), ("Size", "int"), ("MaxSize", "int"), ("FileId", "int")]
        rows = []
        for i, (logical, physical) in enumerate(self.server.original_files(source), start=1):
            log_file = logical.endswith("_log")
            rows.append([logical, physical, "L" if log_file else "D", None if log_file else "PRIMARY",
                         65536 if log_file else self.options.backup_size, 0x7FFFFFFF, i])
        self.result_set(columns, rows, more)

    def restore(self, database, path, options, moves, more):
        tell("RESTORE %s FROM %s%s%s" % (database, path, "".join(" MOVE %s TO %s" % m for m in moves),
                                         " REPLACE" if "REPLACE" in options else ""))
        try:
            source, _ = read_backup(path)
            existing = self.server.find_database(database)
            if existing is not None and existing in self.server.hidden:
                raise PeerError(1801, "Database '%s' already exists. Choose a different database name." % existing)
            if existing is not None:
                raise PeerError(3154, "The backup set holds a backup of a database other than the existing '%s' "
                                "database." % database)
            moved = dict(moves)
            targets = []
            for logical, physical in self.server.original_files(source):
                target = moved.pop(logical, physical)
                owner = self.server.owner_of_file(target)
                if owner is not None:
                    raise PeerError(1834, "The file '%s' cannot be overwritten.  It is being used by database "
                                    "'%s'." % (target, owner))
                if os.path.exists(target):
                    raise PeerError(5170, "Cannot create file '%s' because it already exists. Change the file path "
                                    "or the file name, and retry the operation." % target)
                targets.append((logical, target))
            if moved:
                raise PeerError(3234, "Logical file '%s' is not part of database '%s'. Use RESTORE FILELISTONLY to "
                                "list the logical file names." % (next(iter(moved)), database))
        except PeerError as e:
            self.fail_statement(e, "RESTORE DATABASE", more)
            return
        # From here the database exists (restoring) until it is dropped, whatever happens.
        self.server.add_restored(database, source, targets)
        for _, target in targets:
            if self.options.data_dir:
                with open(target, "wb") as f:
                    f.write(b"peer database file\n")
        stats = stats_of(options) or 100
        delay = self.options.step_delay / 1000.0
        for percent in range(stats, 101, stats):
            if delay and self.sleep_or_attention(delay):
                self.cancelled(database)
                return
            self.info(3211, "%d percent processed." % percent)
            self.flush(final=False)
        pages = self.options.backup_size // PAGE
        for logical, _ in targets:
            self.info(4035, "Processed %d pages for database '%s', file '%s' on file 1."
                      % (2 if logical.endswith("_log") else pages, database, logical))
        self.info(3014, "RESTORE DATABASE successfully processed %d pages in 0.010 seconds (1.000 MB/sec)."
                  % (pages + 2))
        self.done(DONE_MORE if more else DONE_FINAL)

    def checkdb(self, database, options, more):
        tell("CHECKDB %s" % database)
        found = self.server.find_database(database)
        if found is None:
            self.error(2520, "Could not find database '%s'. The database either does not exist, or was dropped "
                       "before a statement tried to use it." % database, 16, 1)
            self.done(DONE_ERROR | (DONE_MORE if more else 0))
            return
        delay = self.options.checkdb_delay / 1000.0
        if delay and self.sleep_or_attention(delay):
            self.cancelled(found)
            return
        source = self.server.restored.get(found, {}).get("source")
        if source is not None and self.server.matches(source, self.options.corrupt_restore):
            self.error(8928, "Object ID 1977058079, index ID 1, partition ID 72057594041925632, alloc unit ID "
                       "72057594046709760 (type In-row data): Page (1:153) could not be processed.  See other "
                       "errors for details.", 16, 1)
            self.error(8939, "Table error: Object ID 1977058079, index ID 1, partition ID 72057594041925632, alloc "
                       "unit ID 72057594046709760 (type In-row data), page (1:153). Test (IS_OFF (BUF_IOERR, "
                       "pBUF->bstat)) failed. Values are 133129 and -4.", 16, 98)
            self.error(8989, "CHECKDB found 0 allocation errors and 2 consistency errors in database '%s'." % found,
                       16, 1)
            self.done(DONE_ERROR | (DONE_MORE if more else 0))
            return
        if "NO_INFOMSGS" not in options:
            self.info(8989, "CHECKDB found 0 allocation errors and 0 consistency errors in database '%s'." % found)
        self.done(DONE_MORE if more else DONE_FINAL)

    def drop(self, database, more):
        found = self.server.find_database(database)
        if found is None or found in SYSTEM_DATABASES:
            self.error(3701, "Cannot drop the database '%s', because it does not exist or you do not have "
                       "permission." % database, 11, 1)
            self.done(DONE_ERROR | (DONE_MORE if more else 0))
            return
        if self.server.refuse_drop():
            tell("DROP REFUSED %s" % found)
            self.error(3702, "Cannot drop database \"%s\" because it is currently in use." % found, 16, 4)
            self.done(DONE_ERROR | (DONE_MORE if more else 0))
            return
        tell("DROPPED %s" % found)
        for _, physical in self.server.files_of(found):
            if self.options.data_dir:
                try:
                    os.unlink(physical)
                except OSError:
                    pass
        self.server.remove_database(found)
        self.done(DONE_MORE if more else DONE_FINAL, 0xD8)

    # --- the backup

    def sleep_or_attention(self, seconds):
        """Waits; True when the client sent an attention (cancel) or went away meanwhile."""
        ready, _, _ = select.select([self.sock], [], [], seconds)
        if not ready:
            return False
        try:
            ptype, _, _ = self.read_packet()
        except ConnectionGone:
            raise
        return ptype == PKT_ATTENTION

    def attention_after(self, since, what):
        sys.stderr.write("ATTENTION %.3f s after %s\n" % (time.monotonic() - since, what))
        sys.stderr.flush()

    def cancelled(self, database):
        tell("CANCELLED %s" % database)
        self.done(DONE_ATTN)

    def fail_backup(self, number, text, more, state=1):
        self.error(number, text, 16, state)
        self.error(3013, "BACKUP DATABASE is terminating abnormally.", 16, 1)
        self.done(DONE_ERROR | (DONE_MORE if more else 0))

    def backup(self, database, path, options, more):
        found = self.server.find_database(database)
        if found is None:
            self.fail_backup(911, "Database '%s' does not exist. Make sure that the name is entered correctly."
                             % database, more, 11)
            return
        stats = stats_of(options)
        overwrite = "INIT" in options or "FORMAT" in options
        try:
            out = open(path, "wb" if overwrite else "ab")
        except OSError as e:
            self.fail_backup(3201, "Cannot open backup device '%s'. Operating system error %d(%s)."
                             % (path, e.errno or 0, e.strerror or str(e)), more)
            return

        size = self.options.backup_size
        fail_at = size // 2 if self.server.matches(found, self.options.fail_write) else None
        drop_at = size // 2 if self.server.matches(found, self.options.drop) else None
        stall = self.server.matches(found, self.options.stall)
        seed = zlib.crc32(found.encode("utf-8")) ^ self.options.seed
        reader = ChunkReader(BackupContent(seed, found).chunks())
        steps = list(range(stats, 101, stats)) if stats else []
        if not steps or steps[-1] != 100:
            steps.append(100)
        delay = self.options.step_delay / 1000.0
        started = time.monotonic()
        written = 0
        crc = 0
        header_len = min(PAGE, size)
        try:
            with out:
                for percent in steps:
                    target = size * percent // 100
                    while written < target:
                        limit = target
                        for stop in (fail_at, drop_at):
                            if stop is not None and written < stop < limit:
                                limit = stop
                        n = min(limit - written, 1 << 20)
                        data = reader.read(n)
                        out.write(data)
                        if written + n > header_len:
                            crc = zlib.crc32(data[max(0, header_len - written):], crc)
                        written += n
                        if drop_at is not None and written >= drop_at:
                            out.flush()
                            log(self.options, "spid %d: dropping the connection at %d bytes" % (self.spid, written))
                            self.sock.shutdown(socket.SHUT_RDWR)
                            return "gone"
                        if fail_at is not None and written >= fail_at:
                            raise OSError(28, "There is not enough space on the disk.")
                    if stats:
                        self.info(3211, "%d percent processed." % percent, 0, 1)
                        self.flush(final=False)
                    if stall and percent >= 50:
                        # Silent from here on, until the client cancels (or goes away).
                        out.flush()
                        silent_since = time.monotonic()
                        while not self.sleep_or_attention(3600):
                            pass
                        self.attention_after(silent_since, "the last progress")
                        self.cancelled(found)
                        return
                    if delay and percent != 100 and self.sleep_or_attention(delay):
                        self.cancelled(found)
                        return
                head = backup_header(found, written, written - header_len, crc, "CHECKSUM" in options)
                if overwrite and head is not None:
                    # The first page tells a restore what to expect.
                    out.seek(0)
                    out.write(head)
                if self.server.matches(found, self.options.damage) and written > 2 * PAGE:
                    out.seek(written // 2)
                    out.write(b"\xde\xad\xbe\xef" * 64)
                out.flush()
                os.fsync(out.fileno())
        except OSError as e:
            code = 112 if e.errno == 28 else (e.errno or 0)
            self.fail_backup(3202, 'Write on "%s" failed: %d(%s)' % (path, code, e.strerror or str(e)), more)
            return
        if self.server.matches(found, self.options.empty_backup):
            open(path, "wb").close()
        elif self.server.matches(found, self.options.missing_backup):
            os.unlink(path)
        elif self.server.matches(found, self.options.cut_backup):
            os.truncate(path, size // 3)
        # The pages written, as a server counts them: never more than the file holds (its first
        # page is the header).
        whole = size // PAGE
        pages = max(whole - 3, 0)
        log_pages = 2 if whole >= 3 else max(whole - 1, 0)
        seconds = max(time.monotonic() - started, 0.001)
        self.info(4035, "Processed %d pages for database '%s', file '%s' on file 1." % (pages, found, found))
        self.info(4035, "Processed %d pages for database '%s', file '%s_log' on file 1." % (log_pages, found, found))
        self.info(3014, "BACKUP DATABASE successfully processed %d pages in %.3f seconds (%.3f MB/sec)."
                  % (pages + log_pages, seconds, size / 1048576.0 / seconds))
        self.done(DONE_MORE if more else DONE_FINAL)


# ----------------------------------------------------------------------------------------------
# Servers

class TdsServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, options):
        self.options = options
        self.logins = {}
        for entry in options.login or ["sa:sa"]:
            user, _, password = entry.partition(":")
            self.logins[user] = password
        self.databases = SYSTEM_DATABASES + [d for d in (options.database or []) if d not in SYSTEM_DATABASES]
        self.restored = {}
        self.hidden = list(options.hidden_database or [])
        self.drops_refused = 0
        self.spid_lock = threading.Lock()
        self.spid = 50
        super().__init__(("127.0.0.1", options.port), Handler)

    def next_spid(self):
        with self.spid_lock:
            self.spid += 1
            return self.spid

    # Files of the databases: a database made by RESTORE has the files its MOVE clauses named;
    # any other has two in the data folder.
    def original_files(self, database):
        folder = self.options.data_dir or "/var/opt/mssql/data"
        return [(database, os.path.join(folder, database + ".mdf")),
                (database + "_log", os.path.join(folder, database + "_log.ldf"))]

    def files_of(self, database):
        if database in self.restored:
            return self.restored[database]["files"]
        return self.original_files(database)

    def owner_of_file(self, path):
        for database in self.databases:
            for _, physical in self.files_of(database):
                if os.path.normcase(physical) == os.path.normcase(path):
                    return database
        return None

    def add_restored(self, database, source, files):
        with self.spid_lock:
            self.databases.append(database)
            self.restored[database] = {"source": source, "files": files}

    def remove_database(self, database):
        with self.spid_lock:
            if database in self.hidden:
                self.hidden.remove(database)
            else:
                self.databases.remove(database)
            self.restored.pop(database, None)

    def find_database(self, name):
        for d in self.databases + self.hidden:
            if d == name:
                return d
        for d in self.databases + self.hidden:
            if d.lower() == name.lower():
                return d
        return None

    def refuse_drop(self):
        with self.spid_lock:
            if self.drops_refused >= self.options.refuse_drop:
                return False
            self.drops_refused += 1
            return True

    def matches(self, database, names):
        return any(database.lower() == n.lower() for n in (names or []))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Session(self.request, self.server).run()


def browser_answer(options, tcp_port, instance=None):
    parts = []
    for name in options.instance or ["MSSQLSERVER"]:
        if instance is not None and name.lower() != instance.lower():
            continue
        parts.append("ServerName;%s;InstanceName;%s;IsClustered;No;Version;15.0.2000.5;tcp;%d;;"
                     % (options.server_name, name, tcp_port))
    if not parts:
        return None
    data = "".join(parts).encode("ascii", "replace")
    return struct.pack("<BH", 0x05, len(data)) + data


def serve_browser(sock, options, tcp_port):
    while True:
        try:
            request, sender = sock.recvfrom(65535)
        except OSError:
            return
        if not request:
            continue
        answer = None
        if request[0] in (0x02, 0x03):
            answer = browser_answer(options, tcp_port)
        elif request[0] == 0x04:
            name = request[1:].split(b"\x00")[0].decode("ascii", "replace")
            answer = browser_answer(options, tcp_port, name)
        log(options, "browser: request %#x from %s" % (request[0], sender))
        if answer is not None:
            try:
                sock.sendto(answer, sender)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="A small SQL Server (TDS 7.x) on 127.0.0.1 for tests.")
    parser.add_argument("--port", type=int, default=0, help="TCP port (0: chosen by the system)")
    parser.add_argument("--login", action="append", metavar="USER:PASSWORD",
                        help="accepted login (repeatable; default sa:sa)")
    parser.add_argument("--database", action="append", metavar="NAME",
                        help="a database after master, tempdb, model and msdb (repeatable)")
    parser.add_argument("--backup-size", type=int, default=256 * 1024, metavar="BYTES",
                        help="size of each backup file (default 256 KiB)")
    parser.add_argument("--step-delay", type=int, default=0, metavar="MS",
                        help="pause between progress steps of a backup")
    parser.add_argument("--fail-write", action="append", metavar="DBNAME",
                        help="the backup of this database fails half-way with error 3202")
    parser.add_argument("--drop", action="append", metavar="DBNAME",
                        help="the backup of this database closes the connection half-way")
    parser.add_argument("--stall", action="append", metavar="DBNAME",
                        help="the backup of this database goes silent at 50%% until the client cancels it")
    parser.add_argument("--empty-backup", action="append", metavar="DBNAME",
                        help="the backup of this database reports success and leaves an empty file")
    parser.add_argument("--missing-backup", action="append", metavar="DBNAME",
                        help="the backup of this database reports success and leaves no file")
    parser.add_argument("--cut-backup", action="append", metavar="DBNAME",
                        help="the backup of this database is cut to a third after it was written, then reported done")
    parser.add_argument("--damage", action="append", metavar="DBNAME",
                        help="the backup file of this database is spoiled in the middle after it was written")
    parser.add_argument("--corrupt-restore", action="append", metavar="DBNAME",
                        help="DBCC CHECKDB finds errors in a database restored from this database's backups")
    parser.add_argument("--hidden-database", action="append", metavar="NAME",
                        help="a database the login cannot see: not listed, and a RESTORE of that name fails with 1801")
    parser.add_argument("--refuse-drop", type=int, default=0, metavar="COUNT",
                        help="the first COUNT DROP DATABASE statements fail (3702, the database is in use)")
    parser.add_argument("--checkdb-delay", type=int, default=0, metavar="MS",
                        help="how long DBCC CHECKDB works before it answers")
    parser.add_argument("--data-dir", metavar="FOLDER",
                        help="the server's data folder: SERVERPROPERTY names it and RESTORE creates its files there "
                             "(without it, nothing is created and the properties are NULL)")
    parser.add_argument("--silent-after-login", action="store_true",
                        help="log in, then never answer again (query time-outs)")
    parser.add_argument("--browser", action="store_true",
                        help="also answer SQL Server Browser requests on a UDP port of 127.0.0.1")
    parser.add_argument("--browser-port", type=int, default=0, help="UDP port of the browser (0: chosen)")
    parser.add_argument("--instance", action="append", metavar="NAME",
                        help="instance name in browser answers (repeatable; default MSSQLSERVER)")
    parser.add_argument("--server-name", default="localhost",
                        help="the server's name in browser answers and messages (default localhost)")
    parser.add_argument("--hang-login", action="store_true",
                        help="accept connections but never answer (login time-outs)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the backup content")
    parser.add_argument("--verbose", action="store_true", help="log logins and batches to standard error")
    options = parser.parse_args()

    server = TdsServer(options)
    port = server.server_address[1]
    line = "LISTENING port=%d" % port
    if options.browser:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", options.browser_port))
        line += " udp=%d" % udp.getsockname()[1]
        threading.Thread(target=serve_browser, args=(udp, options, port), daemon=True).start()
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
