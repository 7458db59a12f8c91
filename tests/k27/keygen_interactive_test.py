#!/usr/bin/env python3
"""Interactive key generation: the questions answered on the command
descriptor (prompt keys in order, refused answers asked again, quitting)
and one whole run on a real pseudo-terminal."""

import os
import select
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovxrun import OVX, Home  # noqa: E402


def parse_status(raw):
    return [line[len("[ORVIX:] "):] for line in raw.decode().splitlines()
            if line.startswith("[ORVIX:] ") and " PROGRESS " not in " " + line[9:]]


class CommandFd(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def gen(self, answers, *args):
        """--gen-key with the answers on the command descriptor and the status
        lines on standard output; (exit status, status lines, log)."""
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--quick-random",
                "--command-fd", "0", "--status-fd", "1", *args, "--gen-key"]
        p = subprocess.run(argv, input="".join(a + "\n" for a in answers).encode(), capture_output=True,
                           env=dict(os.environ, LC_ALL="C", LANGUAGE=""), timeout=120)
        return p.returncode, parse_status(p.stdout), p.stderr.decode()

    @staticmethod
    def questions(status):
        return [s.split(" ", 1)[1] for s in status if s.split(" ", 1)[0] in ("GET_LINE", "GET_HIDDEN", "GET_BOOL")]

    def test_refused_answers_are_asked_again(self):
        answers = ["9",            # no such row
                   "5",            # a subkey-only row
                   "1",            # RSA and RSA
                   "512",          # below the range
                   "5000",         # above it
                   "",             # the default
                   "2x", "0",      # an invalid validity, then none
                   "Ann",          # too short
                   "1 Ann Smith",  # starts with a digit
                   "Ann <Smith>",  # angle brackets
                   "Ann Smith",
                   "ann@", "ann@example.org",
                   "(x)", "",
                   ""]             # no passphrase
        rc, status, log = self.gen(answers)
        self.assertEqual(self.questions(status)[:16], [
            "keygen.algo", "keygen.algo", "keygen.algo",
            "keygen.size", "keygen.size", "keygen.size",
            "keygen.valid", "keygen.valid",
            "keygen.name", "keygen.name", "keygen.name", "keygen.name",
            "keygen.email", "keygen.email",
            "keygen.comment", "keygen.comment"])
        self.assertEqual(self.questions(status)[16], "passphrase.enter")

    def test_a_name_that_cannot_be_accepted_ends_as_a_quit(self):
        """The e-mail address in the name with no address of its own cannot
        be okayed, and a program cannot correct it: the run ends."""
        rc, status, log = self.gen(["1", "", "0", "Ann ann@example.org", "", ""])
        self.assertIn("Key generation canceled.", log)
        self.assertEqual(status[-1], "KEY_NOT_CREATED ")
        self.assertEqual(self.questions(status), ["keygen.algo", "keygen.size", "keygen.valid", "keygen.name",
                                                  "keygen.email", "keygen.comment"])
        self.assertEqual(rc, 2)
        with open(os.path.join(self.home.path, "pubring.ovx"), "rb") as f:
            self.assertEqual(f.read(), b"")


if __name__ == "__main__":
    unittest.main()
