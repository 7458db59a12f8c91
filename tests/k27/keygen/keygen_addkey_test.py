#!/usr/bin/env python3
"""A subkey added from the key editor (generated here, or on the emulated
card) whose binding signature cannot be made leaves nothing behind: a later
command of the session that changes the key saves it without a subkey
lacking its binding, in both keyrings, as we and rnp read them."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "card"))
import cardlib  # noqa: E402
from ovxrun import OVX, Home  # noqa: E402
from pgppackets import packets  # noqa: E402

# Dave's key (rnp): DSA-2048 with a 256-bit q and an ElGamal-2048 subkey,
# unprotected.
DAVE = os.path.join(os.environ["ORVIX_TEST_DATA"], "sign", "dave.sec")
USER_PIN, ADMIN_PIN = "123456", "12345678"


class FailedAddkey(unittest.TestCase):
    def edit(self, commands, *options):
        """The editor outside batch mode (the card asks for its PINs), the
        answers on the command descriptor."""
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--command-fd", "0", "--status-fd",
                "2", *options, "--edit-key", "dave@example.org"]
        return subprocess.run(argv, input="".join(c + "\n" for c in commands).encode(), capture_output=True,
                              env=dict(os.environ, LC_ALL="C", LANGUAGE=""), timeout=120)

    def test_unbound_subkey_is_not_saved(self):
        # RSA encrypt only, 1024 bits, no expiry; on the card the
        # authentication slot with the default size and no expiry.
        cases = [("addkey", ["addkey", "6", "1024", "0"], []),
                 ("addcardkey", ["addcardkey", "3", USER_PIN, "", "0", ADMIN_PIN], ["--ctapi-driver", cardlib.CTEMU])]
        for command, answers, options in cases:
            with self.subTest(command=command):
                if options and not os.path.exists(cardlib.CTEMU):
                    self.skipTest("no CT-API test driver at " + cardlib.CTEMU)
                self.home = Home()
                self.addCleanup(self.home.cleanup)
                if options:
                    emu = cardlib.Emulator(self.home.path, "--t0")
                    self.addCleanup(emu.stop)
                    options = options + ["--reader-port", str(emu.port)]
                self.check(answers, options)

    def check(self, answers, options):
        p = self.home.ovx("--import", DAVE)
        self.assertEqual(p.returncode, 0, p.stderr)
        p = self.edit(["adduid", "Dave Two", "two@example.org", "", "save"])
        self.assertEqual(p.returncode, 0, p.stderr)
        # A DSA key with a 256-bit q cannot sign a SHA-1 binding; then the
        # second user ID goes, which saves the key.
        p = self.edit(answers + ["uid 2", "deluid", "y", "save"], "--cert-digest-algo", "SHA1", *options)
        self.assertEqual(p.returncode, 2, p.stderr)  # the failed binding
        self.assertIn(b"requires a 256 bit or larger hash", p.stderr)
        self.assertIn(b"Key generation failed", p.stderr)
        self.assertNotIn(b"KEY_CREATED", p.stderr)

        for export, primary, subkey in (("--export", 6, 14), ("--export-secret-keys", 5, 7)):
            tags = [t for t, _ in packets(self.home.ovx(export).stdout)]
            self.assertEqual(tags, [primary, 13, 2, subkey, 2], export)
        if shutil.which("rnpkeys"):
            rnp_home = tempfile.mkdtemp(dir=self.home.path)
            exported = self.home.file("export.pgp", self.home.ovx("--export").stdout)
            subprocess.run(["rnpkeys", "--homedir", rnp_home, "--import", exported], capture_output=True, check=True)
            listing = subprocess.run(["rnpkeys", "--homedir", rnp_home, "--list-keys"], capture_output=True, text=True,
                                     check=True).stdout
            self.assertEqual([line.split()[1] for line in listing.splitlines() if line.startswith("sub ")],
                             ["2048/ElGamal"])
            self.assertNotIn("[INVALID]", listing)


if __name__ == "__main__":
    unittest.main()
