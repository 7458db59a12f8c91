#!/usr/bin/env python3
"""The card editor's "generate" where the card must not change before
every check has passed, through CT-API and PC/SC: a 4096-bit card, whose
slots it cannot fill itself and whose stored key survives a generation
refused; a card whose answer to key generation never ends (the slot is
named as changed and keeps no stale fingerprint); a card that takes a key
written to it and then fails (a backup file is kept, keytocard keeps the
key in the keyring, and no stale fingerprint stays). And, in a private mount
namespace, a home on a full file system: the keyrings are locked before
the card changes, and a backup file that cannot be written is not left
behind."""

import contextlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "card"))
import cardlib  # noqa: E402
from card_ovx_test import ADMIN_PIN, USER_PIN, CardCase, KeyringKey  # noqa: E402
from card_ovx_safety_test import GENERATE, AnnOnTheCard  # noqa: E402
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


class KeyWrittenInDoubt(OnEachReader):
    """A card that takes a key written to it and then refuses the key's
    fingerprint, or never finishes its answer to the key: the slot no
    longer names the key it held. generate with a backup keeps the backup
    file, the only copy of a key that may be on the card now, and names
    the slot; keytocard keeps the key in the keyring."""

    def hold_key(self, slot):
        """The fingerprint of an earlier key in card slot (0 to 2)."""
        n = (1 << 1023) + 12345 + slot
        t = cardlib.card_tool(self.reader.options(self.emu) + [
            "app", "pin", ADMIN_PIN, "verify3", "storefpr", str(slot), "1700000000", "%0256X" % n, "010001"],
            env=self.environment())
        self.assertEqual(t.rc(2), 0, t.out)

    def test_a_key_write_that_fails_once_sent(self):
        for reader in cardlib.READERS:
            for mode in ("fpr", "endless"):
                with self.subTest(reader=reader.name, mode=mode), \
                        self.card_in(reader, "--bad-writekey", mode):
                    self.hold_key(1)
                    r = self.converse("--card-edit", answers=dict(GENERATE, **BACKUP))
                    self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                    self.assertEqual(self.card()[1], ["", "", ""])
                    self.assertEqual(len(self.sk_files()), 1, r.err)
                    self.assertIn("NOTE: backup of card key saved to `%s'"
                                  % os.path.join(self.home.path, self.sk_files()[0]), r.log)
                    self.assertIn("NOTE: the card's encryption key slot may hold a new key now, which is in no "
                                  "keyring: the key it held is gone", r.log)
                    self.assertNotIn("signature key slot", r.log)
                    # keytocard: the same failure leaves the key in the
                    # keyring and no stale fingerprint.
                    p = self.home.ovx("--quick-random", "--gen-key", self.home.file("params", KeyringKey.PARAMS))
                    self.assertEqual(p.returncode, 0, p.stderr.decode())
                    self.hold_key(1)
                    r = self.converse("--edit-key", "kim@example.org", answers={
                        "keyedit.prompt": ["toggle", "key 1", "keytocard", "save"],
                        "cardedit.genkeys.storekeytype": ["2"], "cardedit.genkeys.replace_key": ["y"],
                        "passphrase.adminpin.ask": [ADMIN_PIN]})
                    self.assertIn("error writing key to card", r.log)
                    self.assertEqual(self.card()[1], ["", "", ""])
                    p = self.home.ovx("--list-secret-keys", "kim@example.org")
                    self.assertIn(b"ssb ", p.stdout)
                    self.assertNotIn(b"ssb>", p.stdout)


# Runs a program with the home (its third argument) on a small tmpfs of the
# program's own mount namespace, holding copies of the home's keyrings and
# trust database and a file that leaves FREE_PAGES pages free; then lists
# what the home holds on standard error ("[home] NAME ...").
FULL_HOME = r'''
free=$1; shift; home=$3
set -e
seed=$(mktemp -d)
cp -p "$home"/*.ovx "$seed"/
mount -t tmpfs -o size=1m,mode=0700 tmpfs "$home"
cp -p "$seed"/* "$home"/
rm -r "$seed"
dd if=/dev/zero of="$home/filler" bs=4096 2>/dev/null || true
if [ "$free" -gt 0 ]; then truncate -s -$((free * 4096)) "$home/filler"; fi
set +e
"$@"
rc=$?
echo "[home]" $(ls -A "$home") >&2
exit $rc
'''


class FullHome(AnnOnTheCard):
    """Ann's keys on the card, and a generation with the home on a full
    file system: the card changes only once the keyrings are locked and
    have room for the new keys, and no backup file is left of a key that
    was not stored."""

    def generate_in(self, free_pages, answers, size_limit):
        """free_pages: the home on a tmpfs with that many pages left (None:
        the home as it is); size_limit: the largest file ovx may write."""
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))

        wrapper = []
        if free_pages is not None:
            if os.geteuid() != 0 or not shutil.which("unshare"):
                self.skipTest("needs root and unshare for a tmpfs of its own")
            wrapper = ["unshare", "-m", "sh", "-c", FULL_HOME, "sh", str(free_pages)]
        r = self.converse("--card-edit", answers=answers, wrapper=wrapper, preexec_fn=limit if size_limit else None)
        if free_pages is None:
            return r, os.listdir(self.home.path)
        listing = [l for l in r.log.splitlines() if l.startswith("[home]")]
        if not listing:
            self.skipTest("cannot mount a tmpfs here: " + r.log[-300:])
        return r, listing[0].split()[1:]

    def test_nothing_changes_when_the_keys_could_not_be_stored(self):
        # Two pages hold the lock files of the two keyrings and no new
        # copy of them; a backup key does not fit in 256 bytes.
        rows = [("full", 0, {}, None, "can't allocate lock"),
                ("full, with a backup", 0, BACKUP, None, "can't allocate lock"),
                ("room for the locks only", 2, {}, None, "not enough room on the file system"),
                ("a backup file that cannot be written", None, BACKUP, 256, "error writing backup file")]
        for what, free, answers, size_limit, said in rows:
            with self.subTest(what=what):
                r, files = self.generate_in(free, dict(GENERATE, **answers), size_limit)
                self.assertEqual(self.card(), self.before)
                self.assertEqual([f for f in files if f.startswith("sk_")], [], files)
                self.assertIn(said, r.log)
                self.assertIn("KEY_NOT_CREATED", r.keywords(), r.err)
                self.assertNotIn("BACKUP_KEY_CREATED", r.keywords())
                self.assertNotIn("NOTE: the card's", r.log)
                self.assert_anns_keys_work()


class LockedKeyrings(AnnOnTheCard):
    def test_the_keyrings_are_locked_before_the_card_changes(self):
        # Another process holds the public keyring's lock: the generation
        # waits for it before the first command that changes the card, and
        # goes on once it is released.
        holder = subprocess.Popen([os.path.join(cardlib.DRIVERS, "dotlock-holder"),
                                   os.path.join(self.home.path, "pubring.ovx")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(lambda: holder.stdin.closed or holder.stdin.close())
        self.assertTrue(holder.stdout.readline().startswith(b"locked"))
        earlier = len(self.emu.apdus())
        changed = []

        def on_line(line):
            if b"waiting for lock" in line and not holder.stdin.closed:
                # PUT DATA (even and odd) and GENERATE change the card.
                changed.extend(a for a in self.emu.apdus()[earlier:] if a[2:4] in ("DA", "DB", "47"))
                holder.stdin.close()

        r = self.converse("--card-edit", answers=GENERATE, on_line=on_line)
        self.assertTrue(holder.stdin.closed, r.err)
        self.assertEqual(changed, [])
        self.assertIn("KEY_CREATED", r.keywords(), r.err)
        p = self.home.ovx("--list-keys", "Ann Again")
        self.assertEqual(p.returncode, 0, p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
