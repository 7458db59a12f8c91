#!/usr/bin/env python3
"""What the sender of a message controls when ovx writes it out: the
embedded file name that -v shows (never raw bytes on the terminal), and
the data of a message whose MDC does not match, which is taken back or
named as untrustworthy where it cannot be."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home, keywords, read  # noqa: E402

PW = "mdc pass"
DATA = b"the data of a manipulated message\n" * 100


def literal(data, name):
    """A literal data packet of binary mode (RFC 4880, 5.9), new format."""
    body = b"b" + bytes([len(name)]) + name + b"\0\0\0\0" + data
    assert len(body) < 192
    return b"\xcb" + bytes([len(body)]) + body


class EmbeddedName(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def test_verbose_shows_the_name_escaped(self):
        rows = [
            # (name in the packet, how -v shows it)
            (b"report.txt", b"report.txt"),
            (b"x\x1b[2J", b"x\\x1b[2J"),
            (b"a\novx: Good signature from \"Alice\"", b"a\\novx: Good signature from \"Alice\""),
            (b"c\rd\x7f\x9b1m", b"c\\rd\\x7f\\x9b1m"),
        ]
        for name, shown in rows:
            with self.subTest(name=name):
                msg = self.home.file("m.pgp", literal(b"data\n", name))
                p = self.home.ovx("-v", "--yes", "-o", os.path.join(self.home.path, "out"), "-d", msg)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(b"ovx: original file name='" + shown + b"'\n", p.stderr)
                # No byte below 0x20 but the line ends, none from 0x7F to 0x9F.
                self.assertFalse([c for c in p.stderr if (c < 0x20 and c != 0x0a) or 0x7f <= c <= 0x9f],
                                 p.stderr)


class ManipulatedMessage(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        plain = self.home.file("plain", DATA)
        enc = os.path.join(self.home.path, "m.ovx")
        p = self.home.ovx("--passphrase", PW, "-z", "0", "-o", enc, "-c", plain)
        self.assertEqual(p.returncode, 0, p.stderr)
        # The last byte is the MDC's: the data decrypt unchanged, the MDC
        # does not match.
        msg = bytearray(read(enc))
        msg[-1] ^= 1
        self.msg = self.home.file("bad.ovx", bytes(msg))

    def decrypt(self, out):
        p = self.home.ovx("--passphrase", PW, "--status-fd", "2", "--yes", "-o", out, "-d", self.msg)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("BADMDC", keywords(p.stderr))
        return p.stderr.decode()

    def test_a_file_is_removed(self):
        out = os.path.join(self.home.path, "out")
        err = self.decrypt(out)
        self.assertIn("`%s' removed: its data did not decrypt correctly" % out, err)
        self.assertFalse(os.path.exists(out))

    def test_what_cannot_be_taken_back_is_named(self):
        target = self.home.file("target", b"old content")
        link = os.path.join(self.home.path, "link")
        os.symlink(target, link)
        err = self.decrypt(link)
        self.assertIn("ovx: `%s' (a link to `%s') kept: it holds data that did not decrypt correctly; do not "
                      "trust it\n" % (link, target), err)
        self.assertEqual(read(target), DATA)
        self.assertTrue(os.path.islink(link))


if __name__ == "__main__":
    unittest.main()
