#!/usr/bin/env python3
"""ovx with a card in a PC/SC reader: the private pcscd of the card fixture
and an emulated version 2 card on T=1, which takes extended Lc and Le.
Keys of 2048 bits are generated on it, sign (checked by ovx) and decrypt,
and the commands that carry them use extended length."""

import os
import subprocess
import sys
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "card"))
import cardlib  # noqa: E402
from ovxrun import OVX, Home  # noqa: E402

PCSC = cardlib.Pcsc(cardlib.pcscd_state())
READER0 = PCSC.readers[0]
DRIVER = cardlib.PCSC_DRIVER
ENV = dict(PCSC.env, LC_ALL="C", LANGUAGE="")
USER_PIN, ADMIN_PIN = "123456", "12345678"


def inserted(home, *args):
    """An emulated card in the first reader, taken out again afterwards."""
    return PCSC.inserted(home.path, *args)


class Pcsc(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def argv(self, *args):
        return [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--status-fd", "2",
                "--pcsc-driver", DRIVER, "--reader-port", READER0] + list(args)

    def ovx(self, *args, answers=None):
        fd = ["--command-fd", "0"] if answers is not None else []
        p = subprocess.run(self.argv(*fd, *args), input="".join(a + "\n" for a in answers or []).encode(),
                           capture_output=True, env=ENV, timeout=120)
        return p

    def test_endless_more_data(self):
        def failed(mode, r):
            self.assertEqual(r.code, 2, (mode, r.err[-500:]))
            self.assertIn(b"[ORVIX:] CARDCTRL 4", r.err, mode)

        cardlib.endless_more_data(
            lambda *args: inserted(self.home, *args),
            lambda emu: cardlib.measured(self.argv("--batch", "--card-status"), env=ENV), failed)

    def test_keys_with_extended_length(self):
        self.emu = self.enterContext(inserted(self.home, "--key-bits", "2048"))
        p = self.ovx("--card-edit", answers=["admin", "generate", "n", USER_PIN, "", "", "", "0", "Pat Card",
                                             "pat@example.org", "", ADMIN_PIN, "quit"])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertIn(b"KEY_CREATED B ", p.stderr)
        data = self.home.file("data", b"over pc/sc\n")
        p = self.ovx("--yes", "-o", data + ".sig", "--detach-sign", data, answers=[USER_PIN])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        p = self.ovx("--verify", data + ".sig", data)
        self.assertIn(b"GOODSIG", p.stderr)
        msg = os.path.join(self.home.path, "msg")
        p = self.ovx("--trust-model", "always", "--yes", "-r", "pat@example.org", "-o", msg, "-e", data)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        p = self.ovx("-d", msg, answers=[USER_PIN])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(p.stdout, b"over pc/sc\n")
        apdus = self.emu.apdus()
        # Generation of 2048-bit keys asks for the whole template at once;
        # a signature and a 257-byte cryptogram go with extended Lc and Le.
        self.assertIn("00478000000002B6000800", apdus)
        self.assertTrue(any(a.startswith("002A9E9A00") and a.endswith("0800") for a in apdus), apdus)
        self.assertTrue(any(a.startswith("002A80860001010") for a in apdus), apdus)

    def test_key_to_a_resized_slot(self):
        # A 2048-bit subkey into a 1024-bit slot: one Admin PIN (a second,
        # were it asked, would be wrong), the slot takes the key's size and
        # the template goes with extended length.
        self.emu = self.enterContext(inserted(self.home))
        params = self.home.file("params", "Key-Type: RSA\nKey-Length: 1024\nKey-Usage: sign\nSubkey-Type: RSA\n"
                                "Subkey-Length: 2048\nSubkey-Usage: encrypt\nName-Real: Kim Store\n"
                                "Name-Email: kim@example.org\nExpire-Date: 0\n%commit\n")
        p = self.ovx("--batch", "--quick-random", "--gen-key", params)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        p = self.ovx("--edit-key", "kim@example.org",
                     answers=["toggle", "key 1", "keytocard", "2", ADMIN_PIN, "99999999", "save"])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(p.stderr.count(b"GET_HIDDEN passphrase.adminpin.ask"), 1, p.stderr.decode())
        p = self.ovx("--with-colons", "--card-status")
        self.assertIn(b"\nkeyattr:2:1:2048:\n", p.stdout)
        self.assertTrue(any(a.startswith("00DB3FFF00") for a in self.emu.apdus()), self.emu.apdus())
        data = self.home.file("data", b"stored over pc/sc\n")
        msg = os.path.join(self.home.path, "msg")
        p = self.ovx("--trust-model", "always", "--yes", "-r", "kim@example.org", "-o", msg, "-e", data)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        p = self.ovx("-d", msg, answers=[USER_PIN])
        self.assertEqual((p.returncode, p.stdout), (0, b"stored over pc/sc\n"), p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
