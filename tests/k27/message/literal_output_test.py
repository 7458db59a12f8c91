#!/usr/bin/env python3
"""What the sender of a message controls when ovx writes it out: the
embedded file name that -v shows (never raw bytes on the terminal)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
