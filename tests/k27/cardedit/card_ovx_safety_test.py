#!/usr/bin/env python3
"""ovx with cards that misbehave, and card operations that must not lose a
key: the emulated card behind our CT-API test driver. A card that answers
61xx for ever, malformed answers to key generation, signing and
deciphering, a T=1 card that announces extended length behind a reader
that carries none, a key stored into a slot of another size (also on a
card that forgets PINs with a new size), a backup key on a 2048-bit card
and a cryptogram of an odd modulus size; generation and addcardkey that
are canceled or refused before the card changes (a user ID given up, a
wrong passphrase, a wrong Admin PIN asked once, a keyring or backup
directory that cannot be written, a backup key the card refuses), one
PIN entry each on a card that forgets PINs with a new size (also when the
Admin PIN was verified before), and what the card is said to hold after a
generation or addcardkey that failed once the card had made a key."""

import os
import shutil
import subprocess
import sys
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "card"))
import cardlib  # noqa: E402
from cardlib import Emulator  # noqa: E402
from card_ovx_test import ADMIN_PIN, USER_PIN, CardCase, KeyringKey  # noqa: E402
import otheruser  # noqa: E402
from ovxrun import OVX, read  # noqa: E402


class ExtendedLengthCardOnCtapi(CardCase):
    """A T=1 card that announces extended Lc and Le behind a CT-API reader,
    which carries short commands only: every command goes short (chained,
    with GET RESPONSE), from key generation to signing and decrypting.
    With keys of 1024 bits only the signatures would otherwise be
    extended, and generation failed after the first key was made."""
    emulator_args = ("--key-bits", "1024")

    def test_generate_sign_and_decrypt(self):
        self.generate()
        data = self.home.file("data", b"short commands\n")
        r = self.ovx("--yes", "-o", data + ".sig", "--detach-sign", data, answers=[USER_PIN])
        self.assertEqual(r.code, 0, r.err)
        p = self.home.ovx("--status-fd", "2", "--verify", data + ".sig", data)
        self.assertIn(b"GOODSIG", p.stderr)
        r = self.ovx("-d", self.encrypted("ann@example.org", b"short commands\n"), answers=[USER_PIN])
        self.assertEqual((r.code, r.out), (0, "short commands\n"), r.err)
        extended = [a for a in self.emu.apdus() if len(a) > 10 and a[8:10] == "00"]
        self.assertEqual(extended, [])


class BigKeysOnCtapi(ExtendedLengthCardOnCtapi):
    emulator_args = ("--key-bits", "2048")


class EndlessMoreData(CardCase):
    def test_card_status_gives_up(self):
        def card(*args):
            self.emu.stop()
            self.emu = Emulator(self.home.path, "--t0", *args)
            return self.emu

        def run(emu):
            return cardlib.measured([OVX, "--homedir", self.home.path, "--no-options", "--batch",
                                     "--no-tty", "--status-fd", "2", "--ctapi-driver", cardlib.CTEMU,
                                     "--reader-port", str(emu.port), "--card-status"])

        def failed(mode, r):
            self.assertEqual(r.code, 2, (mode, r.err[-500:]))
            self.assertIn(b"[ORVIX:] CARDCTRL 4", r.err, mode)
            self.assertEqual(r.out, b"", mode)

        cardlib.endless_more_data(card, run, failed)


class HostileKeyGeneration(CardCase):
    """A card whose answer to key generation is no key, or a weaker key
    than its slot announces: no key is taken, the card no longer names the
    key it had in the slot, and the user learns that the slot may hold a
    key no keyring has."""

    def test_unusable_answers(self):
        for mode in ("nokey", "noexponent", "truncated", "small"):
            with self.subTest(mode=mode):
                self.emu.stop()
                self.emu = Emulator(self.home.path, "--t0", "--bad-genkey", mode)
                self.addCleanup(self.emu.stop)
                # An earlier key's fingerprint in the signature slot.
                n = (1 << 1023) + 12345
                r = cardlib.card_tool(["--ctapi-driver", cardlib.CTEMU, "--reader-port", str(self.emu.port)],
                                      "app", "pin", ADMIN_PIN, "verify3", "storefpr", "0", "1700000000",
                                      "%0256X" % n, "010001")
                self.assertEqual(r.rc(2), 0, r.out)
                answers = ["admin", "generate", "n", "y", USER_PIN, "", "", "", "0", "Ann Card",
                           "ann@example.org", "", ADMIN_PIN, "quit"]
                r = self.ovx("--card-edit", answers=answers)
                self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                self.assertNotIn("KEY_CREATED", r.keywords())
                # The user learns that the old key is gone.
                self.assertIn("the card's signature key slot may hold a new key now, which is in no keyring: "
                              "the key it held is gone", r.log)
                p = self.home.ovx("--list-secret-keys")
                self.assertNotIn(b"sec", p.stdout)
                r = self.ovx("--with-colons", "--card-status")
                self.assertEqual(r.colons("fpr")[0][:3], ["", "", ""], r.out)


class HostileSignAndDecipher(KeyringKey):
    """A card whose signatures or deciphered data are malformed: nothing
    is signed or decrypted, and no output is left."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.home.path, "secring.ovx"), "rb") as f:
            self.secring = f.read()

    def card_with(self, *args):
        """A new card holding the home's keys, which are stubs afterwards."""
        self.emu.stop()
        self.emu = Emulator(self.home.path, "--t0", *args)
        self.addCleanup(self.emu.stop)
        self.home.file("secring.ovx", self.secring)
        for keyno, usage, slot in ((0, "S", "1"), (1, "E", "2")):
            r = self.store(keyno, usage, [slot, ADMIN_PIN])
            self.assertEqual(r.out.splitlines()[0], "stored=1", r.err)

    def test_signatures(self):
        data = self.home.file("data", b"x\n")
        for mode in ("short", "wrong", "empty"):
            with self.subTest(mode=mode):
                self.card_with("--bad-sign", mode)
                r = self.ovx("--yes", "-o", data + ".sig", "--detach-sign", data, answers=[USER_PIN])
                self.assertNotEqual(r.code, 0)
                self.assertNotIn("SIG_CREATED", r.keywords())
                self.assertFalse(os.path.exists(data + ".sig"))

    def test_deciphered_data(self):
        msg = self.encrypted("kim@example.org", b"secret\n")
        for mode in ("empty", "garbage", "long"):
            with self.subTest(mode=mode):
                self.card_with("--bad-decipher", mode)
                out = os.path.join(self.home.path, "out")
                r = self.ovx("--yes", "-o", out, "-d", msg, answers=[USER_PIN])
                self.assertNotEqual(r.code, 0)
                self.assertNotIn("DECRYPTION_OKAY", r.keywords())
                self.assertFalse(os.path.exists(out))


class AnnOnTheCard(CardCase):
    """A card holding Ann's keys, which the tests below must not lose."""

    def setUp(self):
        super().setUp()
        self.generate()
        self.before = self.card()

    def card(self):
        r = self.ovx("--with-colons", "--card-status")
        return r.colons("keyattr"), r.colons("fpr")[0][:3]

    def assert_anns_keys_work(self):
        data = self.home.file("data", b"signed by Ann\n")
        r = self.ovx("--yes", "-u", "ann@example.org", "-o", data + ".sig", "--detach-sign", data,
                     answers=[USER_PIN])
        self.assertEqual(r.code, 0, r.err)
        p = self.home.ovx("--status-fd", "2", "--verify", data + ".sig", data)
        self.assertIn(b"GOODSIG", p.stderr)
        r = self.ovx("-d", self.encrypted("ann@example.org", b"for Ann\n"), answers=[USER_PIN])
        self.assertEqual((r.code, r.out), (0, "for Ann\n"), r.err)


class KeyToAResizedSlot(AnnOnTheCard, KeyringKey):
    """A 2048-bit subkey stored into a 1024-bit slot of a card that holds
    keys: the card takes the key's size, after one Admin PIN, and nothing
    on the card changes before every check has passed."""

    PARAMS = KeyringKey.PARAMS.replace("Subkey-Length: 1024", "Subkey-Length: 2048")

    def decrypts(self, to):
        r = self.ovx("-d", self.encrypted(to, b"for " + to.encode() + b"\n"), answers=[USER_PIN])
        return r.code == 0 and r.out == "for %s\n" % to

    def test_one_admin_pin(self):
        # A second Admin PIN, were it asked, would be wrong.
        r = self.store(1, "E", ["2", "y", ADMIN_PIN, "99999999"])
        self.assertEqual(r.out.splitlines()[0], "stored=1", r.err)
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), 1, r.asked())
        attrs, fprs = self.card()
        self.assertEqual(attrs[1], ["2", "1", "2048", ""])
        self.assertEqual((fprs[0], fprs[2]), (self.before[1][0], self.before[1][2]))
        p = self.home.ovx("--with-colons", "--fingerprint", "--fingerprint", "kim@example.org")
        self.assertIn("fpr:::::::::%s:" % fprs[1], p.stdout.decode())
        self.assertTrue(self.decrypts("kim@example.org"))

    def test_a_wrong_admin_pin_changes_nothing(self):
        r = self.store(1, "E", ["2", "y", "99999999"])
        self.assertEqual(r.out, "stored=0\n", r.err)
        self.assertEqual(self.card(), self.before)
        # Ann's key on the card still decrypts; Kim's stays in the keyring.
        self.assertTrue(self.decrypts("ann@example.org"))
        p = self.home.ovx("--list-secret-keys", "kim@example.org")
        self.assertNotIn(b"ssb>", p.stdout)


class KeyToAResizedSlotOfAForgetfulCard(KeyToAResizedSlot):
    """The same on a card that forgets verified PINs with a new key size:
    the Admin PIN just entered verifies again, unasked."""
    emulator_args = ("--t0", "--resize-forgets-pins")


class BackupOnABigCard(CardCase):
    emulator_args = ("--t0", "--key-bits", "2048")

    def test_the_backup_key_keeps_the_slot_size(self):
        r = self.generate(backup=True)
        # One Admin PIN: the slot is not resized on the way.
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), 1, r.asked())
        p = self.home.ovx("--with-colons", "--list-keys", "ann@example.org")
        subkeys = [l.split(":") for l in p.stdout.decode().splitlines() if l.startswith("sub:")]
        self.assertEqual(sorted(int(f[2]) for f in subkeys), [2048, 2048], p.stdout)
        r = self.ovx("--with-colons", "--card-status")
        self.assertEqual(r.colons("keyattr")[1], ["2", "1", "2048", ""])
        # The peers take the key for encryption; the card decrypts.
        src = self.home.file("plain", b"to a 2048-bit card key\n")
        msg = os.path.join(self.home.path, "msg")
        if shutil.which("sqop"):
            cert = os.path.join(self.home.path, "cert")
            p = self.home.ovx("-o", cert, "--export", "ann@example.org")
            self.assertEqual(p.returncode, 0, p.stderr.decode())
            with open(src, "rb") as plain, open(msg, "wb") as out:
                p = subprocess.run(["sqop", "encrypt", cert], stdin=plain, stdout=out,
                                   stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr.decode())
        else:
            p = self.home.ovx("--trust-model", "always", "--yes", "-r", "ann@example.org", "-o", msg,
                              "-e", src)
            self.assertEqual(p.returncode, 0, p.stderr.decode())
        r = self.ovx("-d", msg, answers=[USER_PIN])
        self.assertEqual((r.code, r.out), (0, "to a 2048-bit card key\n"), r.err)


class OddSizedEncryptionKey(CardCase):
    def test_cryptogram_of_the_modulus_length(self):
        # A 2016-bit key's cryptogram is 252 bytes: the card takes exactly
        # that, not a common size it lies near.
        answers = ["admin", "generate", "n", USER_PIN, "", "2016", "", "0", "Ann Card",
                   "ann@example.org", "", ADMIN_PIN, "quit"]
        r = self.ovx("--cert-digest-algo", "SHA256", "--card-edit", answers=answers)
        self.assertIn("KEY_CREATED", r.keywords(), r.err)
        r = self.ovx("-d", self.encrypted("ann@example.org", b"odd size\n"), answers=[USER_PIN])
        self.assertEqual((r.code, r.out), (0, "odd size\n"), r.err)
        self.assertTrue(any(a.startswith("002A8086FD00") for a in self.emu.apdus()), self.emu.apdus())


GENERATE = {"cardedit.prompt": ["admin", "generate", "quit"], "cardedit.genkeys.backup_enc": ["n"],
            "cardedit.genkeys.replace_keys": ["y"], "passphrase.pin.ask": [USER_PIN],
            "passphrase.adminpin.ask": [ADMIN_PIN], "keygen.valid": ["0"], "keygen.name": ["Ann Again"],
            "keygen.email": ["ann@example.org"], "keygen.comment": [""]}


class QuestionsBeforeTheCardChanges(AnnOnTheCard):
    """Every question is asked and everything that can be checked is
    checked before the first command that changes the card's keys: a
    generation that is canceled or refused on the way leaves the card's
    key sizes, fingerprints and keys as they were."""

    # Three wrong Admin PINs, were each asked, would lock the card's
    # administration for good.
    WRONG_ADMIN_PINS = ["99999999", "99999998", "99999997"]

    def assert_unchanged(self, r, admin_prompts):
        self.assertNotIn("KEY_CREATED", r.keywords(), r.err)
        self.assertEqual(self.card(), self.before)
        # A wrong Admin PIN ends the operation: it is asked once.
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), admin_prompts, r.asked())
        s = self.ovx("--with-colons", "--card-status")
        self.assertEqual(s.colons("pinretry")[0], ["3", "0", "3" if not admin_prompts else "2", ""])
        self.assert_anns_keys_work()

    def test_generate(self):
        rows = [
            # A user ID that cannot be taken ends the questions.
            ("user ID canceled", {"keygen.name": ["ann@example.org"], "keygen.email": [""]}, 0),
            ("wrong Admin PIN", {"passphrase.adminpin.ask": self.WRONG_ADMIN_PINS}, 1),
        ]
        for what, answers, admin_prompts in rows:
            with self.subTest(what=what):
                r = self.converse("--card-edit", answers=dict(
                    GENERATE, **{"cardedit.genkeys.size": ["1056", "1056", ""]}, **answers))
                self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                self.assert_unchanged(r, admin_prompts)

    def test_addcardkey(self):
        # Kim's primary key is protected: a wrong passphrase ends the
        # command after the size was chosen, and so does a wrong Admin PIN
        # after the passphrase.
        params = self.home.file("params", KeyringKey.PARAMS.replace("%commit", "Passphrase: kim pass\n%commit"))
        p = self.home.ovx("--quick-random", "--gen-key", params)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        rows = [("wrong passphrase", "not kim's", [ADMIN_PIN], 0),
                ("wrong Admin PIN", "kim pass", self.WRONG_ADMIN_PINS, 1)]
        for what, passphrase, admin_pins, admin_prompts in rows:
            with self.subTest(what=what):
                r = self.converse("--edit-key", "kim@example.org", answers={
                    "keyedit.prompt": ["addcardkey", "quit"], "cardedit.genkeys.subkeytype": ["2"],
                    "cardedit.genkeys.replace_key": ["y"], "passphrase.pin.ask": [USER_PIN],
                    "passphrase.adminpin.ask": admin_pins, "cardedit.genkeys.size": ["1056"],
                    "passphrase.enter": [passphrase], "keygen.valid": ["0"]})
                self.assertIn("Key generation failed", r.log)
                self.assert_unchanged(r, admin_prompts)

    def test_addcardkey_not_over_the_primary_key(self):
        # Ann's primary key is the card's signature key, which must sign for
        # the new subkey: that slot is refused, and the next choice taken.
        r = self.converse("--edit-key", "ann@example.org", answers={
            "keyedit.prompt": ["addcardkey", "save"], "cardedit.genkeys.subkeytype": ["1", "3"],
            "cardedit.genkeys.replace_key": ["y"], "passphrase.pin.ask": [USER_PIN],
            "passphrase.adminpin.ask": [ADMIN_PIN], "keygen.valid": ["0"]})
        self.assertIn("KEY_CREATED S", r.status, r.err)
        self.assertEqual(r.asked().count("cardedit.genkeys.subkeytype"), 2, r.asked())
        fprs = self.card()[1]
        self.assertEqual(fprs[:2], self.before[1][:2])
        self.assertNotEqual(fprs[2], self.before[1][2])
        p = self.home.ovx("--with-colons", "--fingerprint", "--fingerprint", "ann@example.org")
        self.assertIn("fpr:::::::::%s:" % fprs[2], p.stdout.decode())
        self.assert_anns_keys_work()


class FailureAfterTheCardMadeAKey(KeyringKey):
    """A card that signs wrongly: the card makes a signing key, the
    signature that must follow fails, and the user is told that the card
    holds a key which no keyring has (the keyrings get nothing of it)."""
    emulator_args = ("--t0", "--bad-sign", "wrong")

    def assert_said(self, r):
        s = self.ovx("--with-colons", "--card-status")
        fpr = s.colons("fpr")[0][0]
        self.assertEqual(len(fpr), 40, s.out)
        self.assertIn("NOTE: the card's signature key slot holds a new key now, which is in no keyring: " + fpr,
                      r.log)
        self.assertNotIn("encryption key slot", r.log)
        p = self.home.ovx("--with-colons", "--fingerprint", "--list-keys")
        self.assertNotIn(fpr, p.stdout.decode())

    def test_generate(self):
        # The self-signature of the new primary key.
        r = self.converse("--card-edit", answers=GENERATE)
        self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
        self.assert_said(r)
        p = self.home.ovx("--list-keys", "ann@example.org")
        self.assertNotEqual(p.returncode, 0)

    def test_addcardkey(self):
        # The new signing subkey's back-signature.
        r = self.converse("--edit-key", "kim@example.org", answers={
            "keyedit.prompt": ["addcardkey", "save"], "cardedit.genkeys.subkeytype": ["1"],
            "passphrase.pin.ask": [USER_PIN], "passphrase.adminpin.ask": [ADMIN_PIN],
            "keygen.valid": ["0"]})
        self.assertIn("Key generation failed", r.log)
        self.assertNotIn("KEY_CREATED", r.keywords())
        self.assert_said(r)


class BackupTheCardRefuses(AnnOnTheCard):
    """Slots that take a 16-bit exponent only: the card refuses the backup
    key the program makes (65537), which is stored first, before any slot
    gets a new size, so that nothing on the card changes and no backup file
    is left of it."""
    emulator_args = ("--t0", "--e-bits", "16")

    def test_nothing_changes(self):
        for sizes in (["", "", ""], ["1056", "1088", "1120"]):
            with self.subTest(sizes=sizes):
                r = self.converse("--card-edit", answers=dict(GENERATE, **{
                    "cardedit.genkeys.backup_enc": ["y"], "passphrase.enter": ["backup pass"],
                    "cardedit.genkeys.size": sizes}))
                self.assertEqual(self.card(), self.before)
                self.assertIn("storing key onto card failed", r.log)
                self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                self.assertNotIn("BACKUP_KEY_CREATED", r.keywords())
                self.assertNotIn("NOTE: the card's", r.log)
                self.assertEqual([f for f in os.listdir(self.home.path) if f.startswith("sk_")], [])
                self.assert_anns_keys_work()


class FilesThatCannotBeWritten(AnnOnTheCard):
    """As a user whom file permissions bind (nobody, for root): keys for a
    keyring that user cannot write, or with a backup file in a directory
    that user cannot write to, are refused before the card changes."""

    def setUp(self):
        super().setUp()
        try:
            self.user = otheruser.OtherUser()
        except otheruser.Unavailable as e:
            self.skipTest(str(e))
        self.addCleanup(self.user.cleanup)
        # The driver where that user can load it.
        self.driver = self.home.file("ctemu.so", read(cardlib.CTEMU), mode=0o755)
        self.user.adopt(self.home.path)
        self.addCleanup(os.chmod, self.home.path, 0o700)

    def as_user(self, answers):
        return self.converse("--card-edit", answers=answers, program=self.user.program, driver=self.driver,
                             preexec_fn=self.user.preexec)

    def test_refused_first(self):
        pubring = os.path.join(self.home.path, "pubring.ovx")
        rows = [
            ("public keyring read-only", lambda: os.chmod(pubring, 0o444), lambda: os.chmod(pubring, 0o600),
             {}, "no writable public keyring found"),
            ("home not writable", lambda: os.chmod(self.home.path, 0o555), lambda: os.chmod(self.home.path, 0o700),
             {"cardedit.genkeys.backup_enc": ["y"], "passphrase.enter": ["backup pass"]},
             "can't create backup file"),
        ]
        for what, before, after, answers, log in rows:
            with self.subTest(what=what):
                before()
                try:
                    r = self.as_user(dict(GENERATE, **answers))
                finally:
                    after()
                self.assertIn(log, r.log)
                self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                self.assertEqual(self.card(), self.before)
                self.assertNotIn("passphrase.adminpin.ask", r.asked())
                self.assert_anns_keys_work()


class ForgetfulCard(CardCase):
    """A card that forgets verified PINs with a new key size: each PIN is
    entered once and verified again unasked after every size change, so
    that no second prompt comes after the card made a key (were one
    asked, it would get a wrong PIN)."""
    emulator_args = ("--t0", "--resize-forgets-pins")

    def assert_one_entry_each(self, r):
        self.assertEqual(r.asked().count("passphrase.pin.ask"), 1, r.asked())
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), 1, r.asked())
        s = self.ovx("--with-colons", "--card-status")
        self.assertEqual(s.colons("pinretry")[0], ["3", "0", "3", ""])
        return s

    def test_generate_with_new_sizes(self):
        # With a backup, the program's encryption key goes to the resized
        # slot after the sizes changed.
        rows = [(False, "ann@example.org", ["1056", "1088", "1120"]),
                (True, "ann.backup@example.org", ["1152", "1184", "1216"])]
        for backup, email, sizes in rows:
            with self.subTest(backup=backup):
                r = self.converse("--card-edit", answers=dict(
                    GENERATE, **{"cardedit.genkeys.size": sizes, "keygen.email": [email],
                                 "cardedit.genkeys.backup_enc": ["y" if backup else "n"],
                                 "passphrase.enter": ["backup pass"],
                                 "passphrase.pin.ask": [USER_PIN, "000000"],
                                 "passphrase.adminpin.ask": [ADMIN_PIN, "99999999"]}))
                self.assertIn("KEY_CREATED", r.keywords(), r.err)
                self.assertEqual("BACKUP_KEY_CREATED" in r.keywords(), backup, r.err)
                s = self.assert_one_entry_each(r)
                self.assertEqual([a[2] for a in s.colons("keyattr")], sizes)
                r = self.ovx("-d", self.encrypted(email, b"for Ann\n"), answers=[USER_PIN])
                self.assertEqual((r.code, r.out), (0, "for Ann\n"), r.err)

    def test_admin_pin_verified_before(self):
        # Verified for another command, the Admin PIN has no value kept for
        # the generation: it is entered again before the card changes, not
        # after the card forgot it.
        r = self.converse("--card-edit", answers=dict(
            GENERATE, **{"cardedit.prompt": ["admin", "name", "generate", "quit"],
                         "keygen.smartcard.surname": ["Card"], "keygen.smartcard.givenname": ["Ann"],
                         "cardedit.genkeys.size": ["1056", "1088", ""],
                         "passphrase.adminpin.ask": [ADMIN_PIN, ADMIN_PIN, "99999999"]}))
        self.assertIn("KEY_CREATED", r.keywords(), r.err)
        prompts = [i for i, l in enumerate(r.err.splitlines()) if "GET_HIDDEN passphrase.adminpin.ask" in l]
        changed = [i for i, l in enumerate(r.err.splitlines()) if "size of key 1 changed to 1056 bits" in l]
        self.assertEqual(len(prompts), 2, r.err)
        self.assertLess(prompts[-1], changed[0], r.err)

    def test_addcardkey_with_a_new_size(self):
        # The binding signature of the card's primary key comes after the
        # size change.
        self.generate()
        r = self.converse("--edit-key", "ann@example.org", answers={
            "keyedit.prompt": ["addcardkey", "save"], "cardedit.genkeys.subkeytype": ["2"],
            "cardedit.genkeys.replace_key": ["y"], "passphrase.pin.ask": [USER_PIN, "000000"],
            "passphrase.adminpin.ask": [ADMIN_PIN, "99999999"], "cardedit.genkeys.size": ["1152"],
            "keygen.valid": ["0"]})
        self.assertIn("KEY_CREATED S", r.status, r.err)
        s = self.assert_one_entry_each(r)
        self.assertEqual(s.colons("keyattr")[1][2], "1152")
        new_key = s.colons("fpr")[0][1] + "!"
        r = self.ovx("-d", self.encrypted(new_key, b"to the new subkey\n"), answers=[USER_PIN])
        self.assertEqual((r.code, r.out), (0, "to the new subkey\n"), r.err)


if __name__ == "__main__":
    unittest.main()
