#!/usr/bin/env python3
"""A trust database its user may read but not write (run as a user whom
file permissions bind; for root, nobody with ovx staged where nobody can
run it): every lookup answers, every change fails at its write and leaves
the file as it was; in a home that user may only read, an unfinished
change beside the database is read past, not waited for or undone."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tdbfile as T  # noqa: E402
from otheruser import other_user_or_skip  # noqa: E402
from tdbfile import fpr, line  # noqa: E402

USER = None


class ReadOnlyDatabase(T.HomeCase):

    def as_user(self, *args, **kw):
        return self.ovx(*args, program=USER.program, preexec_fn=USER.preexec, **kw)

    def test_read_only_database(self):
        p = self.ovx("--import-ownertrust", input=line(fpr(1, 1), 5).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        os.chmod(self.db, 0o400)
        USER.adopt(self.home.path)
        p = self.as_user("--export-ownertrust")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"ovx: NOTE: trustdb not writable\n", p.stderr)
        self.assertIn(line(fpr(1, 1), 5).encode(), p.stdout)
        # A change fails at its write, a new record at its allocation.
        before = self.data()
        for text, error in ((line(fpr(1, 1), 6), b"ovx: trustdb: sync failed: file write error\n"),
                            (line(fpr(2, 2), 4), b"failed to append a record: file write error\n")):
            p = self.as_user("--import-ownertrust", input=text.encode())
            self.assertEqual(p.returncode, 2)
            self.assertIn(error, p.stderr)
            self.assertEqual(self.data(), before)

    def test_unfinished_change_in_a_home_the_user_may_only_read(self):
        # No lock file can be made there, so nothing can be undone: the
        # database is read as it is, and the journal stays for a writer.
        old = [fpr(1, 1), fpr(2, 2), fpr(3, 3)]
        p = self.ovx("--import-ownertrust", input="".join(line(f, 5) for f in old).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.unfinished_change("".join(line(f, 6) for f in old).encode())
        USER.adopt(self.home.path)
        os.chmod(self.home.path, 0o500)
        try:
            p = self.as_user("--export-ownertrust", timeout=20)
        finally:
            os.chmod(self.home.path, 0o700)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = [l for l in p.stdout.decode().splitlines() if not l.startswith("#")]
        self.assertEqual(len(out), len(old))
        self.assertLessEqual(set(out), {line(f, v).strip() for f in old for v in (5, 6)})
        self.assertTrue(os.path.exists(self.db + ".journal"))


if __name__ == "__main__":
    USER = other_user_or_skip()
    unittest.main()
