#!/usr/bin/env python3
"""A home its user may read but not write (the folder and every file in
it; run as a user whom file permissions bind, for root nobody with ovx
staged where nobody can run it): the commands that only read list and
verify as in any home, without a lock file and without the secure-memory
statistics; the commands that write fail, say so, and leave the home as
it was."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from otheruser import other_user_or_skip  # noqa: E402
from ovxrun import Home, keywords  # noqa: E402

DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "keydb")
PARAMS = """Key-Type: RSA
Key-Length: 1024
Name-Real: Rhoda Reader
Name-Email: rhoda@example.org
"""

USER = None


class ReadOnlyHome(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        p = cls.home.ovx("--quick-random", "--gen-key", cls.home.file("params", PARAMS))
        assert p.returncode == 0, p.stderr
        data = cls.home.file("data", b"read-only data\n")
        p = cls.home.ovx("-o", data + ".sig", "-b", data)
        assert p.returncode == 0, p.stderr
        os.unlink(os.path.join(cls.home.path, "params"))
        USER.adopt(cls.home.path)
        for name in os.listdir(cls.home.path):
            os.chmod(os.path.join(cls.home.path, name), 0o400)
        os.chmod(cls.home.path, 0o500)
        cls.before = cls.state()

    @classmethod
    def tearDownClass(cls):
        os.chmod(cls.home.path, 0o700)
        cls.home.cleanup()

    @classmethod
    def state(cls):
        """Every file of the home with its bytes and mode."""
        out = {}
        for name in sorted(os.listdir(cls.home.path)):
            path = os.path.join(cls.home.path, name)
            with open(path, "rb") as f:
                out[name] = (f.read(), os.stat(path).st_mode & 0o777)
        return out

    def as_user(self, *args):
        p = self.home.ovx("--status-fd", "2", *args, program=USER.program, preexec_fn=USER.preexec)
        self.assertNotIn(b"secmem usage", p.stderr)
        self.assertEqual(self.state(), self.before)
        return p

    def test_reading_commands_work(self):
        data = os.path.join(self.home.path, "data")
        for args, want in ((["--list-keys"], b"Rhoda Reader <rhoda@example.org>"),
                           (["--check-sigs"], b"sig!3"),
                           (["--list-secret-keys"], b"sec "),
                           (["--fingerprint", "rhoda"], b"Key fingerprint = ")):
            with self.subTest(args=args):
                p = self.as_user(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(want, p.stdout)
        p = self.as_user("--verify", data + ".sig", data)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("GOODSIG", keywords(p.stderr))
        self.assertIn(b"Good signature from \"Rhoda Reader <rhoda@example.org>\"", p.stderr)

    def test_writing_commands_fail_and_say_so(self):
        for args, message in ((["--import", os.path.join(DATA, "usage.pgp")], b"no writable keyring found"),
                              (["--update-trustdb"], b"can't create lock for `%s/trustdb.ovx'"
                               % self.home.path.encode())):
            with self.subTest(args=args):
                p = self.as_user(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr)


if __name__ == "__main__":
    USER = other_user_or_skip()
    unittest.main()
