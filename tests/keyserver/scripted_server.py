#!/usr/bin/env python3
"""A scripted HTTP keyserver on 127.0.0.1 for what a real server will not do.

    scripted_server.py PORT_FILE DATA_DIR CAPTURE_DIR

Binds a free port on 127.0.0.1, writes its number to PORT_FILE and serves
until it is killed. The first path segment picks the behaviour; without one
(a plain "/pks/..." request) the server is "alice". Requests may come in
origin form or, through a proxy, in absolute form. Every request is kept
byte for byte: one line of base64 per request in CAPTURE_DIR/SEGMENT.log
("default.log" for plain paths).

Behaviours:
  alice       op=get: alice.asc with CR LF line ends; op=index: an index of
              Alice's key; /pks/add: 200
  binary      op=get: alice.pgp as a binary document
  other       op=get: bob.asc (a keyserver answering another key)
  both        op=get: bob.pgp then alice.pgp in one binary document
  http09      a status field that is not three digits, then alice.asc
  nostatus    a body without a status line (its first line is lost)
  longstatus  a status line of 30000 bytes
  html        op=index: an HTML page
  stall       reads the request and never answers
  missing     404 with an HTML page
  gonekey     410 with alice.asc as its page
  keypage404, keypage500
              that status with alice.asc as its page (op=index: an index of
              Alice's key)
  addfail     /pks/add: 500
  endlessbinary, endlessarmor, endlesstext, endlessindex
              a 200 answer whose body never ends: binary key data, an
              armored block that never reaches its end line, text without
              a key block, search records (each sent until the client
              closes the connection)
  endlessheader
              a status line, then header lines that never end
  endlessline a status line, then one header line that never ends
  endlessstatus
              a status line that never ends
  retagged    op=get: Bob's key with Alice's primary key packet as one more
              subkey, behind a copy of one of Bob's binding signatures
  planted     op=get: Mallory's secret key (mallory.pgp) armored as a public
              key block in front of Alice's key, with one of Mallory's
              secret subkeys and a trust packet inside Alice's key
"""
import base64
import os
import socketserver
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "k27"))
import pgppackets  # noqa: E402

DATA = CAPTURE = None
LOCK = threading.Lock()


def crlf(b):
    return b.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def data(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def ok(body, ctype=b"text/plain"):
    return b"HTTP/1.0 200 OK\r\nContent-Type: " + ctype + b"\r\n\r\n" + body


HTML = b"<html><head><title>Error</title></head><body>Not found</body></html>\r\n"


def alice_index():
    return (b"info:1:1\n"
            b"pub:D4521259CFC8683A373336B33DC21A54D0CB0D14:1:3072:1798323514::\n"
            b"uid:Alice Example <alice@example.test>:1798323514::\n")


def with_tag(packet, tag):
    """A packet of another tag with the same body."""
    body = pgppackets.body(packet)
    return bytes([0xC0 | tag, 0xFF]) + len(body).to_bytes(4, "big") + body


def retagged_key(datadir):
    """Bob's key, then Alice's primary key packet as a subkey of Bob's behind
    a copy of a binding signature Bob made for one of his own subkeys."""
    with open(os.path.join(datadir, "alice.pgp"), "rb") as f:
        alice_primary = pgppackets.packets(f.read())[0][1]
    with open(os.path.join(datadir, "bob.pgp"), "rb") as f:
        bob = f.read()
    bob_packets = pgppackets.packets(bob)
    binding = [p for (tag, p), (prev, _) in zip(bob_packets[1:], bob_packets) if tag == 2 and prev == 14][0]
    return bob + with_tag(alice_primary, 14) + binding


def planted_key(datadir, inside=True):
    """Mallory's secret key armored as a public key block in front of
    Alice's key; inside, also one of Mallory's secret subkeys and a trust
    packet within Alice's key."""
    with open(os.path.join(datadir, "mallory.pgp"), "rb") as f:
        mallory = f.read()
    with open(os.path.join(datadir, "alice.pgp"), "rb") as f:
        alice = f.read()
    extra = b""
    if inside:
        extra = [p for tag, p in pgppackets.packets(mallory) if tag == 7][0] + bytes([0xC0 | 12, 2, 0, 0])
    return pgppackets.armor(mallory + alice + extra)


# One block of the endless answers.
CHUNK = 1 << 16


def endless(head, line):
    """head, then line over and over: a generator of blocks."""
    yield head
    block = line * (CHUNK // len(line))
    while True:
        yield block


ENDLESS = {
    "endlessbinary": lambda: endless(b"HTTP/1.0 200 OK\r\n\r\n" + data("alice.pgp"), b"\xa5"),
    "endlessarmor": lambda: endless(b"HTTP/1.0 200 OK\r\n\r\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n",
                                    b"A" * 64 + b"\n"),
    "endlesstext": lambda: endless(b"HTTP/1.0 200 OK\r\n\r\n<html>", b"no key here " * 5 + b"\n"),
    "endlessindex": lambda: endless(b"HTTP/1.0 200 OK\r\n\r\ninfo:1:1\npub:%s:1:3072:1798323514::\n" % (
        b"D4521259CFC8683A373336B33DC21A54D0CB0D14"), b"uid:" + b"A" * 59 + b"\n"),
    "endlessheader": lambda: endless(b"HTTP/1.0 200 OK\r\n", b"X-Filler: " + b"x" * 52 + b"\r\n"),
    "endlessline": lambda: endless(b"HTTP/1.1 200 OK\r\nX-Junk: ", b"a"),
    "endlessstatus": lambda: endless(b"HTTP/1.1 200 ", b"a"),
}


def answer(behaviour, path, query):
    op = query.get("op", [""])[0]
    if behaviour in ENDLESS:
        return ENDLESS[behaviour]()
    is_add = path.endswith("/pks/add")
    if behaviour == "stall":
        time.sleep(60)
        return b""
    if behaviour == "missing":
        return b"HTTP/1.0 404 Not found\r\nContent-Type: text/html\r\n\r\n" + HTML
    if behaviour in ("keypage404", "keypage500"):
        page = alice_index() if op == "index" else data("alice.asc")
        return b"HTTP/1.0 %s Error\r\n\r\n" % behaviour[-3:].encode() + page
    if behaviour == "gonekey":
        return b"HTTP/1.0 410 Gone\r\n\r\n" + data("alice.asc")
    if behaviour == "addfail" and is_add:
        return b"HTTP/1.0 500 Internal Error\r\n\r\n" + HTML
    if behaviour == "html":
        return ok(HTML, b"text/html")
    if behaviour == "longstatus":
        return b"HTTP/1.0 200 " + b"x" * 30000 + b"\r\n\r\n" + data("alice.asc")
    if behaviour == "http09":
        return b"HTTP/1.0 2000 OK\r\nX-Note: header lines become body\r\n\r\n" + data("alice.asc")
    if behaviour == "nostatus":
        return b"this first line is lost\n" + data("alice.asc")
    if is_add:
        return ok(b"<html><body>Key block added to key server database.</body></html>\r\n", b"text/html")
    if op == "index":
        return ok(alice_index())
    if behaviour == "binary":
        return ok(data("alice.pgp"), b"application/pgp-keys")
    if behaviour == "other":
        return ok(data("bob.asc"), b"application/pgp-keys")
    if behaviour == "both":
        return ok(data("bob.pgp") + data("alice.pgp"), b"application/pgp-keys")
    if behaviour == "retagged":
        return ok(retagged_key(DATA), b"application/pgp-keys")
    if behaviour == "planted":
        return ok(planted_key(DATA), b"application/pgp-keys")
    return ok(b"<pre>\r\n" + crlf(data("alice.asc")) + b"</pre>\r\n", b"application/pgp-keys")


def read_request(sock):
    req = b""
    while b"\r\n\r\n" not in req:
        chunk = sock.recv(65536)
        if not chunk:
            return req
        req += chunk
    head, _, body = req.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
        req += chunk
    return req


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        req = read_request(self.request)
        line = req.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        url = urllib.parse.urlsplit(target)
        segments = url.path.lstrip("/").split("/")
        behaviour = segments[0] if len(segments) > 1 and segments[0] != "pks" else "default"
        with LOCK, open(os.path.join(CAPTURE, behaviour + ".log"), "ab") as f:
            f.write(base64.b64encode(req) + b"\n")
        reply = answer("alice" if behaviour == "default" else behaviour, url.path, urllib.parse.parse_qs(url.query))
        if isinstance(reply, bytes):
            self.request.sendall(reply)
            return
        try:
            for block in reply:
                self.request.sendall(block)
        except OSError:
            pass  # the client has had enough


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global DATA, CAPTURE
    port_file, DATA, CAPTURE = sys.argv[1:4]
    os.makedirs(CAPTURE, exist_ok=True)
    with Server(("127.0.0.1", 0), Handler) as srv:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % srv.server_address[1])
        os.rename(tmp, port_file)
        srv.serve_forever()


if __name__ == "__main__":
    main()
