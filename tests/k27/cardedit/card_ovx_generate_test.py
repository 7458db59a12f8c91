#!/usr/bin/env python3
"""The card editor's "generate" where the card must not change before
every check has passed, through CT-API and PC/SC: a 4096-bit card, whose
slots it cannot fill itself and whose stored key survives a generation
refused; a card whose answer to key generation never ends (the slot is
named as changed and keeps no stale fingerprint)."""

import contextlib
import os
import sys
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "card"))
import cardlib  # noqa: E402
from card_ovx_test import ADMIN_PIN, USER_PIN, CardCase  # noqa: E402
from card_ovx_safety_test import GENERATE  # noqa: E402
from ovxrun import Home  # noqa: E402


# An RSA key of the program with a 4096-bit encryption subkey.
KIM_4096 = ("Key-Type: RSA\nKey-Length: 1024\nKey-Usage: sign\nSubkey-Type: RSA\nSubkey-Length: 4096\n"
            "Subkey-Usage: encrypt\nName-Real: Kim Store\nName-Email: kim@example.org\nExpire-Date: 0\n"
            "%commit\n")

BACKUP = {"cardedit.genkeys.backup_enc": ["y"], "passphrase.enter": ["backup pass"]}


class OnEachReader(CardCase):
    """Each test runs its cases on a card behind each reader in turn, with
    a home of its own."""

    def setUp(self):
        pass

    @contextlib.contextmanager
    def card_in(self, reader, *emulator_args):
        why = reader.unavailable()
        if why:
            self.skipTest(why)
        self.reader = reader
        self.home = Home()
        try:
            with reader.card(self.home.path, *emulator_args) as self.emu:
                yield self.emu
        finally:
            self.home.cleanup()

    def card(self):
        r = self.ovx("--with-colons", "--card-status")
        return r.colons("keyattr"), r.colons("fpr")[0][:3]

    def sk_files(self):
        return [f for f in os.listdir(self.home.path) if f.startswith("sk_")]


class ChecksBeforeTheFirstChange(OnEachReader):
    def test_a_4096_bit_card(self):
        # Kim's 4096-bit key is stored in the encryption slot; the card
        # cannot generate keys of that size. Kept, the sizes are refused
        # before anything changes (the backup key, which would go first,
        # included); the sizes the user gives the other slots are set.
        rows = [("sizes kept", ["", "", ""], False),
                ("sizes the card generates", ["2048", "", "2048"], True)]
        for reader in cardlib.READERS:
            for what, sizes, made in rows:
                with self.subTest(reader=reader.name, what=what), self.card_in(reader, "--key-bits", "4096"):
                    p = self.home.ovx("--quick-random", "--gen-key", self.home.file("params", KIM_4096))
                    self.assertEqual(p.returncode, 0, p.stderr.decode())
                    r = self.ovx("--edit-key", "kim@example.org",
                                 answers=["toggle", "key 1", "keytocard", "2", ADMIN_PIN, "save"])
                    self.assertEqual(r.code, 0, r.err)
                    before = self.card()
                    r = self.converse("--card-edit", answers=dict(
                        GENERATE, **BACKUP, **{"cardedit.genkeys.size": sizes}))
                    if made:
                        self.assertIn("KEY_CREATED", r.keywords(), r.err)
                        self.assertIn("BACKUP_KEY_CREATED", r.keywords())
                        self.assertEqual([a[2] for a in self.card()[0]], ["2048", "4096", "2048"])
                        continue
                    self.assertEqual(self.card(), before)
                    self.assertEqual(self.sk_files(), [])
                    self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                    self.assertIn("the card's signature key slot is set to 4096 bits: the card generates "
                                  "keys of at most 3072 bits", r.log)
                    self.assertNotIn("passphrase.adminpin.ask", r.asked())
                    r = self.ovx("-d", self.encrypted("kim@example.org", b"for Kim\n"), answers=[USER_PIN])
                    self.assertEqual((r.code, r.out), (0, "for Kim\n"), r.err)

    def test_an_answer_to_key_generation_that_never_ends(self):
        # The card makes the key and never finishes its answer: the slot no
        # longer names the key it held (or none), and the user is told it
        # may hold a key that no keyring has.
        for reader in cardlib.READERS:
            for held in (True, False):
                with self.subTest(reader=reader.name, held=held), \
                        self.card_in(reader, "--bad-genkey", "endless"):
                    if held:
                        n = (1 << 1023) + 12345
                        t = cardlib.card_tool(self.reader.options(self.emu) + [
                            "app", "pin", ADMIN_PIN, "verify3", "storefpr", "0", "1700000000", "%0256X" % n,
                            "010001"], env=self.environment())
                        self.assertEqual(t.rc(2), 0, t.out)
                    r = self.converse("--card-edit", answers=GENERATE)
                    self.assertEqual(self.card()[1], ["", "", ""])
                    self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                    self.assertIn("the card does not stop announcing more data", r.log)
                    said = "NOTE: the card's signature key slot may hold a new key now, which is in no keyring"
                    self.assertIn(said + (": the key it held is gone" if held else "\n"), r.log + "\n")
                    self.assertNotIn("encryption key slot", r.log)


if __name__ == "__main__":
    unittest.main()
