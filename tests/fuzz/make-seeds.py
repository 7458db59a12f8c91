#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets in tests/fuzz/corpus/ (the
MPI seeds are hand-written and left alone). Run it from anywhere; it
replaces the files it makes and nothing else."""
import os
import struct
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", "k27"))
import pgpmsg  # noqa: E402
from pgppackets import crc24  # noqa: E402


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- partial-length: first length byte, op seed, then the stream ----------
def partial_length():
    write("partial-length", "empty", b"\xe9\x07")
    write("partial-length", "one-chunk", b"\xe9\x11" + bytes(range(256)) * 2 + b"\x05hello")
    write("partial-length", "two-byte-final", b"\xea\x22" + b"A" * 1024 + b"\xc0\x08" + b"B" * 200)
    write("partial-length", "four-byte-final", b"\xe9\x33" + b"C" * 512 + b"\xff\x00\x00\x01\x00" + b"D" * 256)
    write("partial-length", "cut-short", b"\xe9\x44" + b"E" * 100)
    write("partial-length", "small-chunks", b"\xe9\x55" + b"F" * 512 + b"\xe0G\xe1HH\x00trailing")


# ---- dns: resolver answers (RFC 1035, 4.1) ---------------------------------
def name(n):
    out = b""
    for label in n.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def answer(qtype, records, rcode=0):
    msg = struct.pack(">HHHHHH", 0x1234, 0x8180 | rcode, 1, len(records), 0, 0)
    msg += name("q.example.test") + struct.pack(">HH", qtype, 1)
    for rtype, data in records:
        msg += b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 300, len(data)) + data
    return msg


def dns():
    srv = lambda prio, weight, port, target: struct.pack(">HHH", prio, weight, port) + name(target)
    write("dns", "srv", answer(33, [(33, srv(10, 5, 389, "ldap1.example.test")),
                                    (33, srv(20, 0, 636, "ldap2.example.test"))]))
    write("dns", "srv-root", answer(33, [(33, struct.pack(">HHH", 0, 0, 0) + b"\0")]))
    pgp = struct.pack(">HHB", 3, 0, 0) + bytes.fromhex("99010D04ABCDEF")
    write("dns", "cert-pgp", answer(37, [(1, b"\x7f\0\0\1"), (37, pgp)]))
    fpr = bytes(range(20))
    ipgp = struct.pack(">HHB", 6, 0, 0) + b"\x14" + fpr + b"https://keys.example.test/a.asc"
    write("dns", "cert-ipgp", answer(37, [(37, ipgp)]))
    txt = b"v=pka1;fpr=" + fpr.hex().upper().encode() + b";uri=finger:alice@example.test"
    write("dns", "pka", answer(16, [(16, bytes([len(txt[:100])]) + txt[:100] + bytes([len(txt[100:])]) + txt[100:])]))
    write("dns", "nxdomain", answer(33, [], rcode=3))


# ---- agent: slice seed, then the agent's side of the connection ------------
def agent():
    write("agent", "replies", b"\x05" + b"OK hello\nS PROGRESS 1 2\nD 1.4%25%0A\nEND\nOK done\n"
          b"INQUIRE PASSPHRASE\nOK\nERR 67108881 text\n# comment\n\nOK\n")
    write("agent", "crlf-together", b"\x11S one\r\nS two\nOK\r\nERR 100 no\r\n")
    write("agent", "overlong", b"\x22D " + b"x" * 1000 + b"OK FORGED\nOK real\nOK next\n")
    write("agent", "failing-callbacks", b"\x33INQUIRE !no\nERR 111 canceled\nD !x\nD y\nOK\nS !z\nOK\n")
    write("agent", "unterminated", b"\x44OK\nS half a line")


# ---- options-file: options files -----------------------------------------
def options_file():
    write("options-file", "plain", b"# comment\narmor\n  output   my file.txt  \ncompress-level 9\n"
          b"max-cert-size 0x4000\nmin-cert-level -3\ndebug-level\ndebug-level 2\ncount\ncount 010\n")
    write("options-file", "quotes-and-errors", b'output "quoted value"\noutput "a"b"\narmor yes\noutput\n'
          b"bogus 1\n" + b"k" * 120 + b" x\nverify\n")
    write("options-file", "ranges", b"compress-level 4294967297\nmax-cert-size -1\nmin-cert-level 9223372036854775808\n"
          b"count 0x7fffffff\n")
    write("options-file", "alias", b"alias foo armor --verbose\nalias foo\nalias\narmor\r\n")


# ---- packet and verify: compressed bodies and clear-signed text ------------
def packets():
    literal = pgpmsg.literal(b"compressed " * 30, b"c.txt")
    # What follows the compressed stream inside the packet's body, by a
    # definite length and by partial lengths; a definite length of 0.
    write("packet", "compressed-padded", pgpmsg.compressed(literal, tail=bytes(2600) + literal) + literal)
    write("packet", "compressed-partial-padded", pgpmsg.compressed(literal, tail=bytes(3000), partial=True)
          + literal)
    write("packet", "compressed-zero-length", b"\xc8\x00" + literal)
    write("verify", "compressed-padded", pgpmsg.compressed(literal, tail=bytes(2000) + literal))
    # A compressed packet whose length claims more than the one holding it.
    write("verify", "compressed-longer-than-container",
          pgpmsg.compressed(pgpmsg.compressed_claiming_more(literal, 5000)) + literal)
    write("verify", "clearsign-empty-sig.asc", b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nhello\n"
          b"-----BEGIN PGP SIGNATURE-----\n\n-----END PGP SIGNATURE-----\n")


# ---- text: user IDs and dates ------------------------------------------------
def text():
    write("text", "utf8-user-id", "Jürgen Ärger <jae@example.test> ѐ € 😀".encode())
    write("text", "hostile-user-id", b"a:b\n\\\x7f\xc2\x9b[2J\xc0\xba\xe0\x80\x9b\xed\xa0\x80\xf4\x90\x80\x80"
          b"\xf8\x88\x80\x80\x80\xc3\x41\x80\x80\xfe\xff")
    write("text", "latin1", b"caf\xe9 na\xefve")
    write("text", "date", b"2026-12-21")
    write("text", "isotime", b"20261221T235959")
    write("text", "bad-date", b"2026-13-45T99")


# ---- trustdb_journal: undo journals beside the target's database ----------
def trustdb_journal():
    checked = lambda s: s + struct.pack(">I", crc24(s))
    header = lambda length: checked(b"OVXTDBJ1" + struct.pack(">II", length >> 32, length & 0xFFFFFFFF))
    entry = lambda n, rec: checked(struct.pack(">I", n) + rec)
    rec = lambda t, b: bytes([t, 0, b]) + bytes(37)
    size = (1 + 29 + 6) * 40  # the target's database
    whole = header(size) + entry(31, rec(12, 9)) + entry(32, rec(254, 9))
    write("trustdb_journal", "raw-whole", b"\x00" + whole)
    write("trustdb_journal", "raw-torn", b"\x00" + whole[:-30])
    write("trustdb_journal", "raw-header-only", b"\x00" + header(size - 80))
    write("trustdb_journal", "raw-long-length", b"\x00" + header(size + 4000) + entry(1, rec(10, 0)))
    write("trustdb_journal", "raw-torn-header", b"\x00" + header(size)[:9])
    write("trustdb_journal", "parts-cut",
          b"\x01" + struct.pack(">II", size - 120, 31) + rec(12, 7) + struct.pack(">I", 35) + rec(11, 1))
    write("trustdb_journal", "parts-past-old-end", b"\x01" + struct.pack(">II", size, 40) + rec(12, 7) + b"torn")


if __name__ == "__main__":
    partial_length()
    dns()
    agent()
    options_file()
    packets()
    text()
    trustdb_journal()
