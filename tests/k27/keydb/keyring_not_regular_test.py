#!/usr/bin/env python3
"""A FIFO or a directory where a keyring or the trust database should be:
the default public and secret keyrings, a keyring named with --keyring,
and the trust database. Every command ends at once (a FIFO is never opened
to wait for a writer) with a non-zero status and an error that names the
file, and nothing is created beside it (no ".tmp", no "~")."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home  # noqa: E402

IMPORT = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "import")
KEY = os.path.join(IMPORT, "base.pgp")
SECRET_KEY = os.path.join(IMPORT, "base-sec.pgp")
# Long enough for a loaded machine, short against a command that waits for
# ever.
TIMEOUT = 20

KEYRING_ERROR = "ovx: keyblock resource `%s': file open error: not a regular file\n"
TRUSTDB_ERROR = "ovx: can't access `%s': not a regular file\n"

# (place, options, the commands run with it, the error).
PLACES = [
    ("pubring.ovx", [], [["--list-keys"], ["--import", KEY]], KEYRING_ERROR),
    ("secring.ovx", [], [["--list-secret-keys"], ["--import", SECRET_KEY]], KEYRING_ERROR),
    ("extra.ovx", ["--no-default-keyring", "--keyring", "extra.ovx"], [["--list-keys"], ["--import", KEY]],
     KEYRING_ERROR),
    ("trustdb.ovx", [], [["--list-keys"], ["--import-ownertrust"], ["--check-trustdb"]], TRUSTDB_ERROR),
]
KINDS = {"FIFO": os.mkfifo, "directory": os.mkdir}


class NotARegularFile(unittest.TestCase):
    def test_every_place_and_kind(self):
        for place, options, commands, error in PLACES:
            for kind, make in KINDS.items():
                for command in commands:
                    with self.subTest(place=place, kind=kind, command=command[0]):
                        home = Home()
                        self.addCleanup(home.cleanup)
                        path = os.path.join(home.path, place)
                        if os.path.exists(path):
                            os.unlink(path)
                        make(path)
                        before = sorted(os.listdir(home.path))
                        try:
                            p = home.ovx(*options, *command, timeout=TIMEOUT)
                        except subprocess.TimeoutExpired:
                            self.fail("ovx %s waited on the %s" % (" ".join(command), kind))
                        err = p.stderr.decode()
                        self.assertNotEqual(p.returncode, 0, err)
                        self.assertIn(error % path, err)
                        after = sorted(os.listdir(home.path))
                        made = [n for n in after if n not in before and n.startswith(place)]
                        self.assertEqual(made, [])
                        self.assertEqual(os.path.isdir(path), kind == "directory")


if __name__ == "__main__":
    unittest.main()
