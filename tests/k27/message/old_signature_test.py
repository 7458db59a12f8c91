#!/usr/bin/env python3
"""Old messages whose signature follows the data: a literal packet that
nothing announces, then a signature of its data. Read from a file, such data
are hashed for the signature only when one turns up, by reading the file a
second time; through a pipe they are hashed as they come. Both must give
the same status lines, exit status and output for every digest such a
message uses and every wrapping (compressed, encrypted to a passphrase or a
key, armored, partial lengths), from a named file, from standard input on a
file and from a pipe; and a file that changes between the two readings is
never verified in place of what was written out."""

import fcntl
import os
import random
import struct
import subprocess
import sys
import termios
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import OVX, Home, keywords  # noqa: E402

SIGN = os.path.join(os.environ["ORVIX_TEST_DATA"], "sign")
PW = "old signature"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def new_header(tag, n):
    """A new-format header of a packet with n bytes of body."""
    if n < 192:
        return bytes([0xC0 | tag, n])
    if n < 8384:
        return bytes([0xC0 | tag, ((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    return bytes([0xC0 | tag, 0xFF]) + n.to_bytes(4, "big")


def literal(data, partial=False):
    body = b"b\x08data.bin" + (1700000000).to_bytes(4, "big") + data
    if not partial:
        return new_header(11, len(body)) + body
    # Chunks of 4 KiB, then the rest with a definite length.
    out = bytes([0xC0 | 11])
    while len(body) > 4096:
        out += bytes([0xE0 | 12]) + body[:4096]
        body = body[4096:]
    return out + new_header(11, len(body))[1:] + body


def compressed(packets):
    """A ZIP compressed packet of indeterminate length, as ovx writes them."""
    z = zlib.compressobj(6, zlib.DEFLATED, -13)
    return b"\xA3\x01" + z.compress(packets) + z.flush()


class OldSignatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.home.file("pubring.ovx", read(os.path.join(SIGN, "erin.pub")))
        cls.home.file("secring.ovx", read(os.path.join(SIGN, "erin.sec")))
        rng = random.Random(37)
        cls.data = bytes(rng.getrandbits(8) for _ in range(200000))
        cls.path = cls.home.file("data.bin", cls.data)
        cls.sigs = {}
        for algo in ("SHA1", "RIPEMD160", "MD5", "SHA256"):
            out = os.path.join(cls.home.path, "data.%s.sig" % algo)
            p = cls.ovx("--digest-algo", algo, "-o", out, "--detach-sign", cls.path)
            assert p.returncode == 0, p.stderr
            cls.sigs[algo] = read(out)

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    @classmethod
    def ovx(cls, *args, **kw):
        return cls.home.ovx("--status-fd", "2", "--trust-model", "always", "--passphrase", PW, *args, **kw)

    def message(self, name, content):
        path = self.home.file(name, content)
        self.addCleanup(os.remove, path)
        return path

    def wrapped(self, name, packets, *how):
        """packets put by ovx into a message of their own (--no-literal)."""
        src = self.message(name + ".in", packets)
        out = os.path.join(self.home.path, name)
        p = self.ovx("--no-literal", "-o", out, *how, src)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.addCleanup(os.remove, out)
        return out

    def outcome(self, p):
        return keywords(p.stderr), p.returncode, p.stdout

    def same_from_everywhere(self, path, *command):
        """The run over path as a named file, as standard input and through
        a pipe (writing any data to standard output); returns the outcome
        after checking that all three agree."""
        command = ("-o", "-") + command
        named = self.outcome(self.ovx(*command, path))
        with open(path, "rb") as f:
            redirected = self.outcome(self.ovx(*command, input=None, stdin=f))
        piped = self.outcome(self.ovx(*command, input=read(path)))
        self.assertEqual(named, piped)
        self.assertEqual(redirected, piped)
        return piped

    def test_digests_and_commands(self):
        for algo, good in (("SHA1", True), ("RIPEMD160", True), ("MD5", True), ("SHA256", False)):
            path = self.message("ls-%s.pgp" % algo, literal(self.data) + self.sigs[algo])
            for command in (["-d"], ["--verify"], []):
                with self.subTest(algo=algo, command=command):
                    statuses, rc, out = self.same_from_everywhere(path, *command)
                    # A digest the old form never used is a conflict, as before.
                    self.assertEqual("GOODSIG" in statuses, good, statuses)
                    if command == ["-d"]:
                        self.assertEqual(out, self.data)

    def test_wrappings(self):
        ls = literal(self.data) + self.sigs["SHA1"]
        rows = [
            ("partial lengths", self.message("partial.pgp", literal(self.data, partial=True) + self.sigs["SHA1"])),
            ("compressed", self.message("compressed.pgp", compressed(ls))),
            ("passphrase", self.wrapped("c0.pgp", ls, "-z", "0", "-c")),
            ("passphrase, compressed", self.wrapped("c1.pgp", ls, "-z", "1", "-c")),
            ("passphrase, armored", self.wrapped("c1.asc", ls, "-a", "-z", "1", "-c")),
            ("public key, compressed", self.wrapped("e1.pgp", ls, "-z", "1", "-e", "-r", "erin@example.org")),
            ("compressed in a compressed packet", self.message("cc.pgp", compressed(compressed(ls)))),
        ]
        for what, path in rows:
            with self.subTest(what=what):
                statuses, rc, out = self.same_from_everywhere(path, "-d")
                self.assertIn("GOODSIG", statuses)
                self.assertEqual(rc, 0)
                self.assertEqual(out, self.data)

    def test_a_file_that_changes_between_the_readings(self):
        """ovx is held in its last write of the data (its output is a pipe
        that is not read on) while the file changes under it. What it read
        first is what it wrote out; the second reading must match that, or
        the signature is not checked: not even a valid signature of what the
        file now holds passes."""
        block = 131072  # ovx reads, hashes and writes the data in blocks of this size
        data = (self.data * 2)[:2 * block]
        other = bytes(b ^ 0x5A for b in data)
        sig = self.sign(data)
        rows = [
            ("unchanged", data, data, "GOODSIG"),
            ("signed data swapped in", other, data, "ERRSIG"),
            ("one byte changed", data, b"\x00" + data[1:], "ERRSIG"),
        ]
        for n, (what, first, second, expected) in enumerate(rows):
            with self.subTest(what=what):
                head = literal(first)
                path = self.message("changing-%d.pgp" % n, head + sig)
                statuses, err, rc, out = self.run_held(path, len(first) - block, lambda: self.overwrite(
                    path, len(head) - len(first), second))
                self.assertIn(expected, statuses, err)
                self.assertEqual(out, first)
                if expected == "ERRSIG":
                    self.assertNotIn("GOODSIG", statuses)
                    self.assertNotIn("BADSIG", statuses)
                    self.assertIn(b"the signed data read differently the second time", err)
                    self.assertEqual(rc, 2)

    def sign(self, data):
        src = self.message("signed.bin", data)
        out = src + ".sig"
        p = self.ovx("--digest-algo", "SHA1", "-o", out, "--detach-sign", src)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.addCleanup(os.remove, out)
        return read(out)

    @staticmethod
    def pending(f):
        """The bytes waiting in the pipe f reads."""
        return struct.unpack("i", fcntl.ioctl(f, termios.FIONREAD, b"\0\0\0\0"))[0]

    @staticmethod
    def overwrite(path, offset, data):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(data)

    def run_held(self, path, last_block_start, change):
        """Runs ovx -d on path with its output into a pipe that is read only
        up to where ovx, once the pipe is full, must be writing the last
        block, the data read and hashed to their end; then change() runs and
        the pipe is drained."""
        fifo = path + ".fifo"
        os.mkfifo(fifo)
        self.addCleanup(os.remove, fifo)
        p = subprocess.Popen(self.home_argv("--yes", "-o", fifo, "-d", path), stderr=subprocess.PIPE,
                             env=dict(os.environ, LC_ALL="C", LANGUAGE=""))
        try:
            with open(fifo, "rb", buffering=0) as f:
                capacity = fcntl.fcntl(f, fcntl.F_GETPIPE_SZ)
                # ovx can have put a pipe's capacity and a stdio buffer
                # (4 KiB) beyond what is read: it is held inside the last block.
                stop = last_block_start - capacity + 8192
                self.assertGreater(stop, 0)
                out = b""
                while len(out) < stop:
                    out += f.read(stop - len(out))
                # A full pipe: ovx waits in its write.
                deadline = time.time() + 30
                while self.pending(f) < capacity and time.time() < deadline:
                    time.sleep(0.01)
                self.assertEqual(self.pending(f), capacity)
                change()
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    out += chunk
            _, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return keywords(err), err, p.returncode, out

    def home_argv(self, *args):
        return [OVX, "--homedir", self.home.path, "--no-options", "--batch", "--no-tty", "--status-fd", "2",
                "--trust-model", "always", *args]


if __name__ == "__main__":
    unittest.main()
