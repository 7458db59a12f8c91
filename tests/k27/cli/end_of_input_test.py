"""The end of input at ovx's questions: once the command descriptor is
closed, every question gets the one-byte answer of the end of input, and
each takes it as the user giving up there (or, where it asks for a value
with a default, as the default), never as an answer to act on."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home, keywords, read  # noqa: E402

DATA = os.environ["ORVIX_TEST_DATA"]
FRANK = "3297C9326AFD4F3B"


def asked(stderr):
    """The keys of the questions, in order, from the status lines."""
    return [line.split()[2] for line in stderr.decode().splitlines()
            if line.startswith("[ORVIX:] GET_") and len(line.split()) > 2]


class EndOfInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        r = cls.home.ovx("--import", os.path.join(DATA, "messages", "frank.sec"))
        assert r.returncode == 0, r.stderr
        data = cls.home.file("data", b"signed apart\n")
        cls.sig = data + ".sig"
        r = cls.home.ovx("--passphrase", "fpass", "-u", FRANK, "-o", cls.sig, "--detach-sign", data)
        assert r.returncode == 0, r.stderr
        os.unlink(data)  # the data file must be asked for

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def test_questions(self):
        menu = ["keyedit.prompt"]
        cases = [
            # arguments, answers before the end, questions asked, exit status, a status keyword
            (["--edit-key", FRANK], b"", menu, 0, None),
            (["--edit-key", FRANK], b"addrevoker\n", menu + ["keyedit.add_revoker"] + menu, 0, None),
            (["--edit-key", FRANK], b"keyserver\n", menu + ["keyedit.add_keyserver"] + menu, 0, None),
            (["--edit-key", FRANK], b"notation\n", menu + ["keyedit.add_notation"] + menu, 0, None),
            (["--edit-key", FRANK], b"addphoto\n", menu + ["photoid.jpeg.add"] + menu, 0, None),
            (["--edit-key", FRANK], b"trust\n", menu + ["edit_ownertrust.value"] + menu, 0, None),
            (["--gen-revoke", FRANK], b"y\n", ["gen_revoke.okay", "ask_revocation_reason.code"], 0, None),
            (["--symmetric"], b"", ["passphrase.enter"], 2, "MISSING_PASSPHRASE"),
            (["-u", FRANK, "--sign"], b"", ["passphrase.enter"] * 3, 2, "MISSING_PASSPHRASE"),
            ([self.sig], b"", ["detached_signature.filename"], 2, None),
        ]
        ring = os.path.join(self.home.path, "pubring.ovx")
        for args, answers, questions, status, keyword in cases:
            with self.subTest(args=args, answers=answers):
                before = read(ring)
                r = self.home.ovx("--no-batch", "--status-fd", "2", "--command-fd", "0", *args, input=answers)
                self.assertEqual((asked(r.stderr), r.returncode), (questions, status), r.stderr.decode())
                self.assertEqual(r.stdout, b"")
                if keyword:
                    self.assertIn(keyword, keywords(r.stderr))
                self.assertEqual(read(ring), before)
        r = self.home.ovx("--export-ownertrust")
        self.assertNotIn(b"47EA8A0A5D77E444B37E22A13297C9326AFD4F3B", r.stdout)

    def test_expiry_takes_its_default(self):
        # The key's validity at the end of input is the default (none): the
        # next question comes, the name, which the end of input cannot
        # answer; after three such answers the run hangs up.
        r = self.home.ovx("--no-batch", "--status-fd", "2", "--command-fd", "0", "--gen-key", input=b"1\n1024\n")
        self.assertEqual(asked(r.stderr)[:4], ["keygen.algo", "keygen.size", "keygen.valid", "keygen.name"])
        self.assertEqual(asked(r.stderr).count("keygen.valid"), 1)
        self.assertEqual(r.returncode, -signal.SIGHUP)


if __name__ == "__main__":
    unittest.main()
