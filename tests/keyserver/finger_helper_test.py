#!/usr/bin/env python3
"""ovxkeys_finger against a tiny finger server of our own on 127.0.0.1:79
(binding the finger port needs root; the test skips without it): the
request sent, a key block cut out of text with CR LF line ends, two blocks
of which only the first counts, an over-long first line, an answer without
a key, an answer that never ends, another key than the one asked for, an unreachable host, an address
without "@", a stalled server, and the header checks with their exit
statuses.
"""
import errno
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proctree  # noqa: E402
from helperkit import ALICE_FPR, check, finish, fixture, helper, skip  # noqa: E402

FINGER = helper("finger")
FINGER_PORT = 79

HEADER = b"VERSION 1\nPROGRAM 1.4.10\n\n"
PLACEHOLDER = "0x0000000000000000"

requests_seen = []


def crlf(b):
    return b.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def answer(user):
    alice, bob = fixture("alice.asc", binary=True), fixture("bob.asc", binary=True)
    if user == b"alice":
        return b"Login: alice\r\nPlan:\r\n" + crlf(alice) + b"\r\nMore plans after the key.\r\n"
    if user == b"two":
        return bob + b"\n" + alice
    if user == b"long":
        return b"x" * 5000 + b"\n" + alice
    if user == b"stall":
        time.sleep(30)
    if user == b"endless":
        return endless()
    return b"Login: nobody\r\nNo Plan.\r\n"


def endless():
    """A plan holding a key block that never reaches its end line."""
    yield b"Plan:\r\n-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n\r\n"
    block = (b"A" * 64 + b"\r\n") * 1000
    while True:
        yield block


def serve(sock):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def handle(conn):
    with conn:
        req = b""
        while not req.endswith(b"\r\n"):
            chunk = conn.recv(1024)
            if not chunk:
                break
            req += chunk
        requests_seen.append(req)
        reply = answer(req.rstrip(b"\r\n"))
        try:
            for block in [reply] if isinstance(reply, bytes) else reply:
                conn.sendall(block)
        except OSError:
            pass  # the client has had enough


def run(request, timeout=30):
    p = subprocess.run([FINGER], input=request.encode(), capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("latin-1")


def request(opaque, items=(PLACEHOLDER,), command="GET", extra=()):
    lines = ["VERSION 1\nPROGRAM 1.4.10\nSCHEME finger\n"]
    if opaque:
        lines.append("OPAQUE %s\n" % opaque)
    lines += ["%s\n" % e for e in extra]
    lines.append("COMMAND %s\n\n" % command)
    lines += ["%s\n" % i for i in items]
    return "".join(lines) + "\n"


def framed(label, block):
    return HEADER + ("KEY %s BEGIN\n" % label).encode() + block + ("KEY %s END\n" % label).encode()


def failed(label, code):
    return HEADER + ("KEY %s BEGIN\nKEY %s FAILED %d\n" % (label, label, code)).encode()


def test_answers():
    alice, bob = fixture("alice.asc", binary=True), fixture("bob.asc", binary=True)
    label = "0x" + ALICE_FPR
    before = len(requests_seen)
    rc, out, err = run(request("alice@127.0.0.1", [label, PLACEHOLDER], extra=["OPTION verbose=2"]))
    check(rc == 0 and out == framed(label, alice), "block in text with CR LF: %d %r" % (rc, out[-120:]))
    check(requests_seen[before:] == [b"alice\r\n"], "request sent: %r" % requests_seen[before:])
    check(err == "User:\t\talice@127.0.0.1\nCommand:\tGET\n", "verbose lines: %r" % err)
    rc, out, _ = run(request("two@127.0.0.1"))
    check(rc == 0 and out == framed(PLACEHOLDER, bob), "two blocks: the first")
    # The first block is another key than the one asked for.
    rc, out, err = run(request("two@127.0.0.1", [label]))
    check(rc == 0 and out == failed(label, 6) and "holds no such key" in err, "foreign key: %r %s" % (out, err))
    rc, out, _ = run(request("long@127.0.0.1", [label]))
    check(rc == 0 and out == framed(label, alice), "over-long first line")
    rc, out, err = run(request("nobody@127.0.0.1"))
    check(rc == 0 and out == failed(PLACEHOLDER, 6)
          and err == "ovxkeys: no key data found for finger:nobody@127.0.0.1\n", "no key: %r %r" % (out, err))


def test_bounds():
    """An answer that never ends: the helper stops past the fetch limit,
    within seconds and a bounded memory, and fails the run."""
    label = "0x" + ALICE_FPR
    r = proctree.run([FINGER], request("endless@127.0.0.1", [label]).encode(), max_seconds=proctree.MAX_SECONDS,
                     max_bytes=proctree.MAX_BYTES)
    check(r.returncode == 4 and r.stdout == failed(label, 4) and r.stderr ==
          b"ovxkeys: the answer of finger:endless@127.0.0.1 is too large (more than 4194304 bytes)\n",
          "endless answer: %r %r %r" % (r, r.stdout, r.stderr))


def test_failures():
    rc, out, err = run(request("alice@127.0.0.2"))  # nothing listens there
    check(rc == 0 and out == failed(PLACEHOLDER, 9) and "ovxkeys: error connecting `127.0.0.2': " in err,
          "unreachable: %d %r %s" % (rc, out, err))
    rc, out, err = run(request("alice"))
    check(rc == 0 and out == failed(PLACEHOLDER, 4) and err == "ovxkeys: no name included in request\n",
          "no @: %r %r" % (out, err))
    start = time.time()
    rc, _, _ = run(request("stall@127.0.0.1", extra=["OPTION timeout=1"]))
    check(rc == 10 and time.time() - start < 10, "stalled server: status %d" % rc)
    cases = [
        (request("alice@127.0.0.1").replace("SCHEME finger\n", "SCHEME finger\nHOST relay\n"), 2,
         "ovxkeys: finger://relay/user syntax is not supported.  Use finger:user instead.\n"),
        (request("alice@127.0.0.1", command="SEND"), 1, "ovxkeys: this keyserver type only supports key retrieval\n"),
        (request(None), 1, "ovxkeys: invalid keyserver instructions\n"),
        (request("alice@127.0.0.1", items=()), 1, "ovxkeys: invalid keyserver instructions\n"),
    ]
    for req, status, message in cases:
        rc, out, err = run(req)
        check(rc == status and out == b"" and err == message, "%r: %d %r %r" % (req[:70], rc, out, err))
    p = subprocess.run([FINGER, "--version"], capture_output=True)
    check(p.returncode == 0 and p.stdout == b"ovxkeys_finger (Orvix) 1.4.10\n", "--version: %r" % p.stdout)


def listen():
    """The finger port on 127.0.0.1, or None with the reason to skip."""
    deadline = time.time() + 10
    while True:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(("127.0.0.1", FINGER_PORT))
            sock.listen(16)
            return sock, None
        except OSError as e:
            sock.close()
            if e.errno == errno.EACCES:
                return None, "binding port %d needs root" % FINGER_PORT
            if e.errno != errno.EADDRINUSE or time.time() > deadline:
                return None, "port %d is in use: %s" % (FINGER_PORT, e)
            time.sleep(0.5)


def main():
    if not os.path.exists(FINGER):
        skip("%s is not built" % FINGER)
    sock, why = listen()
    if sock is None:
        skip(why)
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
    try:
        test_answers()
        test_bounds()
        test_failures()
    finally:
        sock.close()
    finish()


if __name__ == "__main__":
    main()
