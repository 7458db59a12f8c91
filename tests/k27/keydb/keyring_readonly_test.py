#!/usr/bin/env python3
"""The signature-cache rewrite of a validation, run as a user whom file
permissions bind (for root, nobody with ovx staged where nobody can run
it): a keyring that user may not write is left exactly as it is (no new
file renamed over it, no backup, no lock), and a writable one is rewritten
only under its lock."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from otheruser import other_user_or_skip  # noqa: E402
from ovxrun import DRIVERS, Home, read  # noqa: E402

DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "keydb")
HOLDER = os.path.join(DRIVERS, "dotlock-holder")
GOOD_CACHE = b"\xb0\x02\x00\x03"  # ring trust: checked and good

USER = None


class ReadOnlyKeyring(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.ro = self.home.file("ro.pgp", read(os.path.join(DATA, "usage.pgp")), mode=0o444)
        self.ring = self.home.file("pubring.ovx", read(os.path.join(DATA, "primary.pgp")))
        USER.adopt(self.home.path)

    def tearDown(self):
        self.home.cleanup()

    def as_user(self, *args, **kw):
        return self.home.start("--keyring", self.ro, *args, program=USER.program, preexec_fn=USER.preexec, **kw)

    def assert_untouched(self):
        self.assertEqual(read(self.ro), read(os.path.join(DATA, "usage.pgp")))
        self.assertEqual(os.stat(self.ro).st_mode & 0o777, 0o444)
        left = sorted(n for n in os.listdir(self.home.path) if n.startswith("ro.pgp"))
        self.assertEqual(left, ["ro.pgp"])

    def test_validation_rewrites_only_the_writable_keyring_under_its_lock(self):
        holder = subprocess.Popen([HOLDER, self.ring], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        log = tempfile.TemporaryFile()
        try:
            self.assertTrue(holder.stdout.readline().startswith(b"locked"))
            p = self.as_user("--yes", "--check-trustdb", stdin=subprocess.DEVNULL, stderr=log)
            deadline = time.time() + 30
            while b"waiting for lock" not in (log.seek(0) or log.read()):
                self.assertIsNone(p.poll(), "the validation did not wait for the keyring's lock")
                self.assertLess(time.time(), deadline, "the validation never waited for the keyring's lock")
                time.sleep(0.05)
            self.assertFalse(os.path.exists(self.ring + "~"))
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=30), 0)
            p.communicate(timeout=60)
            log.seek(0)
            err = log.read()
        finally:
            for proc in (holder, locals().get("p")):
                if proc and proc.poll() is None:
                    proc.kill()
                    proc.wait()
            holder.stdout.close()
            log.close()
        self.assertEqual(p.returncode, 0, err)
        self.assert_untouched()
        self.assertEqual(read(self.ring + "~"), read(os.path.join(DATA, "primary.pgp")))
        self.assertIn(GOOD_CACHE, read(self.ring))

    def test_rebuild_command_says_it_leaves_a_read_only_keyring(self):
        p = self.as_user("--rebuild-keydb-caches")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn(b"ovx: keyring `%s' is not writable - not cached\n" % self.ro.encode(), err)
        self.assertIn(b"ovx: caching keyring `%s'\n" % self.ring.encode(), err)
        self.assert_untouched()


if __name__ == "__main__":
    USER = other_user_or_skip()
    unittest.main()
