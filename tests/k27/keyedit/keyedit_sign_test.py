#!/usr/bin/env python3
"""Certifying another key from the key editor: the sign words and their
modifiers, certification levels and expiry, trust signatures, existing
certifications by the same key, and the certified key read by --check-sigs
and by the peers."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from editrun import EditorCase, edit, issuer, key_block, keyring, questions, signatures, status  # noqa: E402


class Certify(EditorCase):
    def sign(self, words, answers=(), options=(), name="bob"):
        return edit(self.home, ["-u", "alice", "--edit-key", name, *words], answers, passphrase="apw",
                    options=options)

    def alice_certs(self, name="bob"):
        block = key_block(self.home, self.keys.kid[name])
        return [s for _, s in signatures(block) if issuer(s) == self.keys.kid["alice"]]

    def test_sign_words_make_their_certifications(self):
        """(words, answers, options, class, hashed subpackets expected with
        their data; None: must be absent)."""
        cases = [
            (["sign"], ["y"], [], 0x10, {4: None, 7: None, 5: None, 3: None}),
            (["lsign"], ["y"], [], 0x10, {4: b"\x00", 7: None}),
            (["nrsign"], ["y"], [], 0x10, {7: b"\x00", 4: None}),
            (["LSIGN"], ["y"], [], 0x10, {4: b"\x00"}),
            (["ltnrsign"], ["1", "3", "", "y"], [], 0x10, {4: b"\x00", 7: b"\x00", 5: bytes([3, 60])}),
            (["tsign"], ["x", "2", "0", "1", "ex-ample.org", "y"], [], 0x10,
             {5: bytes([1, 120]), 6: b"<[^>]+[@.]ex\\-ample\\.org>$\x00"}),
            (["sign"], ["4", "", "y"], ["--ask-cert-level", "--default-cert-level", "2"], 0x12, {}),
            (["sign"], ["3", "y"], ["--ask-cert-level"], 0x13, {}),
            (["sign"], ["y"], ["--default-cert-expire", "1y"], 0x10, {3: (365 * 86400).to_bytes(4, "big")}),
        ]
        for words, answers, options, sigclass, subpackets in cases:
            with self.subTest(words=words, options=options):
                self.setUp()
                rc, tty, err, _ = self.sign(words + ["save"], answers, options)
                self.assertEqual(rc, 0, err)
                certs = self.alice_certs()
                self.assertEqual(len(certs), 1, tty)
                self.assertEqual(certs[0].sig_class, sigclass)
                for typ, data in subpackets.items():
                    self.assertEqual(certs[0].get(typ), data, (typ, certs[0].hashed))
                if 6 in subpackets:
                    self.assertIn(0x86, certs[0].types())  # the regular expression is critical
                self.tearDown()
        # The level question refused "4" before taking the default.
        self.setUp()
        rc, tty, err, _ = self.sign(["sign", "save"], ["4", "", "y"], ["--ask-cert-level", "--default-cert-level", "2"])
        self.assertIn("Invalid selection.", tty)
        self.assertIn("   (2) I have done casual checking. (default)", tty)
        self.assertEqual(questions(err).count("sign_uid.class"), 2)

    def test_unknown_modifier_signs_nothing(self):
        rc, tty, err, _ = self.sign(["xsign", "save"])
        self.assertIn("Unknown signature type `x'", tty)
        self.assertIn("Key not changed so no update needed.", tty)
        self.assertEqual(self.alice_certs(), [])

    def test_existing_certifications(self):
        """An exportable certification makes the user ID already signed; a
        local one is promoted on yes and kept (already signed) on no."""
        rc, tty, err, _ = self.sign(["sign", "save"], ["y"])
        self.assertEqual(rc, 0, err)
        rc, tty, err, _ = self.sign(["sign", "save"], ["y"])
        self.assertIn('"Bob Example <bob@example.org>" was already signed by key %s' % self.keys.kid["alice"][-8:], tty)
        self.assertIn("Nothing to sign with key %s" % self.keys.kid["alice"][-8:], tty)
        self.assertEqual(status(err, "ALREADY_SIGNED"), [[self.keys.kid["alice"]]])
        self.assertEqual(len(self.alice_certs()), 1)

        for promote, left in (("n", [b"\x00"]), ("y", [None])):
            with self.subTest(promote=promote):
                self.tearDown()
                self.setUp()
                self.sign(["lsign", "save"], ["y"])
                rc, tty, err, _ = self.sign(["sign", "save"], [promote, "y"])
                self.assertEqual(questions(err)[0], "sign_uid.local_promote_okay")
                self.assertEqual([c.get(4) for c in self.alice_certs()], left)

    def test_certification_expires_with_the_key(self):
        rc, tty, err, _ = edit(self.home, ["--edit-key", "bob", "expire", "save"], ["10"], passphrase="bpw")
        self.assertEqual(rc, 0, err)
        rc, tty, err, _ = self.sign(["sign", "save"], ["", "y"], ["--ask-cert-expire"])
        self.assertIn("This key is due to expire on ", tty)
        self.assertEqual(questions(err)[:2], ["sign_uid.expire", "sign_uid.okay"])
        cert = self.alice_certs()[0]
        self.assertAlmostEqual(int.from_bytes(cert.get(3), "big"), 10 * 86400, delta=120)

    def test_expiry_past_2106_is_refused(self):
        """An expiry whose end does not fit a 32-bit time would wrap to one
        second after the certification: the option is refused and nothing
        is signed; the question asks again."""
        rc, tty, err, _ = self.sign(["sign", "save"], ["y"], ["--default-cert-expire", "80y"])
        self.assertEqual(rc, 2, err)
        self.assertIn("`80y' is not a valid signature expiration", err)
        self.assertEqual(self.alice_certs(), [])
        rc, tty, err, _ = self.sign(["sign", "save"], ["80y", "seconds=4000000000", "1y", "y"], ["--ask-cert-expire"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(tty.count("invalid value"), 2, tty)
        self.assertEqual([c.get(3) for c in self.alice_certs()], [(365 * 86400).to_bytes(4, "big")])

    def test_revoked_key_needs_expert(self):
        rc, tty, err, _ = edit(self.home, ["--edit-key", "bob", "revkey", "save"], ["y", "0", "", "y"],
                               passphrase="bpw")
        self.assertEqual(rc, 0, err)
        rc, tty, err, _ = self.sign(["sign", "save"], ["y"])
        self.assertIn("Key is revoked.  Unable to sign.", tty)
        self.assertEqual(self.alice_certs(), [])
        rc, tty, err, _ = self.sign(["sign", "save"], ["y", "y"], ["--expert"])
        self.assertEqual(questions(err)[:2], ["keyedit.sign_revoked.okay", "sign_uid.okay"])
        self.assertEqual(len(self.alice_certs()), 1)

    def test_expired_key_needs_expert(self):
        rc, tty, err, _ = edit(self.home, ["--edit-key", "bob", "expire", "save"], ["seconds=1", "y"],
                               passphrase="bpw")
        self.assertEqual(rc, 0, err)
        time.sleep(2)
        rc, tty, err, _ = self.sign(["sign", "save"], ["y"])
        self.assertIn("This key has expired!  Unable to sign.", tty)
        self.assertEqual(self.alice_certs(), [])
        rc, tty, err, _ = self.sign(["sign", "save"], ["n"], ["--expert"])
        self.assertEqual(questions(err), ["sign_uid.expired_okay"])
        self.assertEqual(self.alice_certs(), [])
        rc, tty, err, _ = self.sign(["sign", "save"], ["y", "y"], ["--expert"])
        self.assertEqual(questions(err)[:2], ["sign_uid.expired_okay", "sign_uid.okay"])
        self.assertEqual(len(self.alice_certs()), 1)

    def test_refusals_end_a_batch_edit(self):
        """Under --batch a user ID or key that cannot be signed ends the edit
        with status 2 and nothing saved; signing all user IDs skips a
        revoked one and signs the rest."""
        rc, tty, err, _ = edit(self.home, ["--edit-key", "bob", "adduid", "uid 2", "revuid", "save"],
                               ["Bob Second", "bob2@example.org", "", "y", "0", "", "y"], passphrase="bpw")
        self.assertEqual(rc, 0, err)
        # Compared without the ring-trust packets: the trust check that the
        # revocation asks for writes its signature cache there.
        before = keyring(self.home)
        rc, tty, err, _ = self.sign(["uid 2", "sign", "save"], ["y"], ["--batch"])
        self.assertEqual(rc, 2, err)
        self.assertIn('User ID "Bob Second <bob2@example.org>" is revoked.  Unable to sign.', err)
        self.assertIn("ovx: command `sign' failed in batch mode: nothing is saved", err)
        self.assertEqual(keyring(self.home), before)

        rc, tty, err, _ = self.sign(["sign", "save"], ["y", "y"], ["--batch"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Unable to sign.", err)
        self.assertEqual(len(self.alice_certs()), 1)

        rc, tty, err, _ = edit(self.home, ["--edit-key", "carol", "expire", "save"], ["seconds=1", "y"],
                               passphrase="cpw")
        self.assertEqual(rc, 0, err)
        time.sleep(2)
        before = keyring(self.home)
        rc, tty, err, _ = self.sign(["sign", "save"], [], ["--batch", "--yes"], name="carol")
        self.assertEqual(rc, 2, err)
        self.assertIn("This key has expired!  Unable to sign.", err)
        self.assertIn("ovx: command `sign' failed in batch mode: nothing is saved", err)
        self.assertEqual(keyring(self.home), before)

    def test_several_user_ids_and_selection(self):
        """With two user IDs and none selected the editor asks before
        signing both; a no without --interactive abandons the command list."""
        add = edit(self.home, ["--edit-key", "bob", "adduid", "save"], ["Bob Second", "bob2@example.org", ""],
                   passphrase="bpw")
        self.assertEqual(add[0], 0, add[2])
        rc, tty, err, _ = self.sign(["sign", "save"], ["n"])
        self.assertIn("Hint: Select the user IDs to sign", tty)
        self.assertEqual(questions(err)[1:], ["keyedit.prompt"])  # the rest of the list is dropped
        self.assertEqual(self.alice_certs(), [])

        rc, tty, err, _ = self.sign(["sign", "save"], ["n", "y", "n", "y"], ["--interactive"])
        self.assertEqual(questions(err)[:4], ["keyedit.sign_all.okay", "sign_uid.sign_okay", "sign_uid.sign_okay",
                                              "sign_uid.okay"])
        self.assertEqual(len(self.alice_certs()), 1)

        rc, tty, err, _ = self.sign(["2", "sign", "save"], ["y"])
        self.assertEqual(len(self.alice_certs()), 2)

    def test_sign_key_commands_and_check_sigs(self):
        for command, local in (("--lsign-key", True), ("--sign-key", False)):
            with self.subTest(command=command):
                self.tearDown()
                self.setUp()
                rc, tty, err, _ = edit(self.home, ["-u", "alice", command, "bob"], ["y"], passphrase="apw")
                self.assertEqual(rc, 0, err)
                certs = self.alice_certs()
                self.assertEqual([c.get(4) for c in certs], [b"\x00" if local else None])
                listing = self.home.ovx("--check-sigs", "bob")
                line = b"sig!  %s      %s" % (b"L" if local else b" ", self.keys.kid["alice"][-8:].encode())
                self.assertIn(line, listing.stdout)

    def test_peers_read_the_certification(self):
        rc, tty, err, _ = self.sign(["sign", "save"], ["y"])
        self.assertEqual(rc, 0, err)
        bob = self.home.ovx("--export", "bob").stdout
        alice = self.home.ovx("--export", "alice").stdout
        path = self.home.file("bob.pgp", bob)
        ran = False
        if shutil.which("sq"):
            ran = True
            dump = subprocess.run(["sq", "packet", "dump", path], capture_output=True, timeout=60)
            self.assertEqual(dump.returncode, 0, dump.stderr)
            self.assertIn(b"GenericCertification", dump.stdout)
            self.assertIn(self.keys.kid["alice"].encode(), dump.stdout)
        if shutil.which("rnpkeys"):
            ran = True
            with tempfile.TemporaryDirectory() as rhome:
                for data, name in ((alice, "alice.pgp"), (bob, "bob2.pgp")):
                    i = subprocess.run(["rnpkeys", "--homedir", rhome, "--import", self.home.file(name, data)],
                                       capture_output=True, timeout=60)
                    self.assertEqual(i.returncode, 0, i.stderr)
                listing = subprocess.run(["rnpkeys", "--homedir", rhome, "--list-keys", "--with-sigs", "bob"],
                                         capture_output=True, timeout=60)
                self.assertIn(self.keys.kid["alice"].lower().encode(), listing.stdout.lower(), listing.stdout)
        if not ran:
            self.skipTest("no peer installed")


if __name__ == "__main__":
    unittest.main()
