#!/usr/bin/env python3
"""The key editor's user-ID commands: adduid, deluid, primary, revuid,
setpref with showpref and pref, keyserver and notation; what they write to
both keyrings."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from editrun import EditorCase, edit, issuer, key_block, questions, signatures  # noqa: E402


FIRST = b"Alice Example <alice@example.org>"
SECOND = b"Alice Second (work) <alice2@example.org>"


def uids(block):
    return [b for t, b in block if t == 13]


class UserIds(EditorCase):
    def alice(self, words, answers=(), options=(), rc=0):
        got, tty, err, out = edit(self.home, ["--edit-key", "alice", *words], answers, passphrase="apw",
                                  options=options)
        self.assertEqual(got, rc, err)
        return tty, err

    def blocks(self):
        kid = self.keys.kid["alice"]
        return key_block(self.home, kid), key_block(self.home, kid, "secring.ovx")

    def selfsigs(self, block):
        """{user ID: its self-signatures} of a block."""
        out = {}
        for owner, sig in signatures(block):
            if block[owner][0] == 13 and issuer(sig) == self.keys.kid["alice"]:
                out.setdefault(block[owner][1], []).append(sig)
        return out

    def add_second(self):
        self.alice(["adduid", "save"], ["Alice Second", "alice2@example.org", "work"])

    def number(self, text):
        """The number the editor shows for a user ID (the primary one is
        listed first when the key is loaded)."""
        tty, _ = self.alice(["quit"])
        m = re.search(r"\((\d+)\)[*. ] " + re.escape(text), tty)
        if m:
            return m.group(1)
        self.fail("%s not shown: %s" % (text, tty))

    def second(self):
        return "uid " + self.number(SECOND.decode())

    def first(self):
        return "uid " + self.number(FIRST.decode())

    def test_adduid_goes_to_both_keyrings(self):
        self.add_second()
        pub, sec = self.blocks()
        new = b"Alice Second (work) <alice2@example.org>"
        for block in (pub, sec):
            self.assertEqual(sorted(uids(block)), [FIRST, new])
            sig = self.selfsigs(block)[new][0]
            self.assertEqual(sig.sig_class, 0x13)
            self.assertIsNotNone(sig.get(11))  # the preference lists
        # It comes before the subkey.
        tags = [t for t, _ in pub]
        self.assertLess(max(i for i, t in enumerate(tags) if t == 13), tags.index(14))
        listing = self.home.ovx("--check-sigs", "alice2@example.org")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(listing.stdout.count(b"sig!3"), 2)
        self.assertNotIn(b"sig-", listing.stdout)

    def test_deluid_and_its_refusals(self):
        tty, _ = self.alice(["deluid", "uid 1", "deluid", "save"])
        self.assertIn("You must select at least one user ID.", tty)
        self.assertIn("You can't delete the last user ID!", tty)
        self.add_second()
        tty, err = self.alice([self.second(), "deluid", "save"], ["y"])
        self.assertIn("keyedit.remove.uid.okay", questions(err))
        for block in self.blocks():
            self.assertEqual(uids(block), [b"Alice Example <alice@example.org>"])
            self.assertEqual(len(self.selfsigs(block)), 1)

    def test_primary_renews_the_self_signatures(self):
        self.add_second()
        tty, _ = self.alice(["uid 1", "uid 2", "primary", "save"])
        self.assertIn("Please select exactly one user ID.", tty)
        self.alice([self.first(), "primary", "save"])
        pub, _ = self.blocks()
        marks = {u: [s.get(25) for s in sigs] for u, sigs in self.selfsigs(pub).items()}
        self.assertEqual(marks[b"Alice Example <alice@example.org>"], [b"\x01"])
        self.assertEqual(marks[b"Alice Second (work) <alice2@example.org>"], [None])
        # Already primary and no other marked: nothing to renew.
        tty, _ = self.alice([self.first(), "primary", "save"])
        self.assertIn("Key not changed so no update needed.", tty)
        # Moving the mark clears it on the first user ID.
        self.alice([self.second(), "primary", "save"])
        pub, _ = self.blocks()
        marks = {u: [s.get(25) for s in sigs] for u, sigs in self.selfsigs(pub).items()}
        self.assertEqual(marks[b"Alice Example <alice@example.org>"], [None])
        self.assertEqual(marks[b"Alice Second (work) <alice2@example.org>"], [b"\x01"])

    def test_revuid(self):
        self.add_second()
        tty, err = self.alice([self.second(), "revuid", "save"], ["y", "4", "moved away", "", "y"])
        self.assertEqual(questions(err)[:3], ["keyedit.revoke.uid.okay", "ask_revocation_reason.code",
                                              "ask_revocation_reason.text"])
        pub, _ = self.blocks()
        revs = [s for s in self.selfsigs(pub)[b"Alice Second (work) <alice2@example.org>"] if s.sig_class == 0x30]
        self.assertEqual(len(revs), 1)
        self.assertEqual(revs[0].get(29), b"\x20moved away")  # "no longer valid"
        # Revoking it again only logs the note.
        tty, err = self.alice([self.second(), "revuid", "save"], ["y", "0", "", "y"])
        self.assertIn('user ID "Alice Second (work) <alice2@example.org>" is already revoked', err)
        pub, _ = self.blocks()
        self.assertEqual(len([s for s in self.selfsigs(pub)[b"Alice Second (work) <alice2@example.org>"]
                              if s.sig_class == 0x30]), 1)
        # Renewals of the self-signatures leave the revoked user ID alone: a
        # newer self-signature would revive it.
        kept = [(s.sig_class, s.get(2)) for s in self.selfsigs(pub)[SECOND]]
        for words, answers in ((["expire"], ["2y"]), (["updpref"], ["y"]), (["notation a@b.org=c"], [])):
            with self.subTest(words=words):
                renewed = [s.get(2) for s in self.selfsigs(pub)[FIRST]]
                self.alice([*words, "save"], answers)
                pub, _ = self.blocks()
                self.assertEqual([(s.sig_class, s.get(2)) for s in self.selfsigs(pub)[SECOND]], kept)
                self.assertNotEqual([s.get(2) for s in self.selfsigs(pub)[FIRST]], renewed)

    def test_setpref_showpref_pref(self):
        tty, err = self.alice(["setpref AES SHA256 ZLIB", "showpref", "pref", "save"], ["y"])
        self.assertIn("keyedit.setpref.okay", questions(err))
        self.assertIn("Set preference list to:", tty)
        # The verbose form appends what every implementation must accept.
        self.assertIn("     Cipher: AES, 3DES\n     Digest: SHA256, SHA1\n     Compression: ZLIB, Uncompressed\n",
                      tty)
        self.assertIn("     S7 H8 Z2", tty)
        pub, _ = self.blocks()
        sig = self.selfsigs(pub)[b"Alice Example <alice@example.org>"][0]
        self.assertEqual((sig.get(11), sig.get(21), sig.get(22)), (b"\x07", b"\x08", b"\x02"))
        # A no keeps the old self-signature.
        tty, err = self.alice(["updpref", "save"], ["n"])
        self.assertIn("Key not changed so no update needed.", tty)

    def test_notations(self):
        tty, err = self.alice(["notation note@example.org=one", "save"])
        self.assertIn("Adding notation: note@example.org=one", tty)
        tty, err = self.alice(["notation note@example.org=one", "notation note@example.org=two", "showpref", "save"])
        self.assertIn("Skipping notation: note@example.org=one", tty)
        self.assertIn("     Notations: note@example.org=one\n                note@example.org=two\n", tty)
        tty, err = self.alice(["notation -note@example.org", "save"], ["y"])
        self.assertIn("Removing notation: note@example.org=one", tty)
        self.assertIn("keyedit.confirm_notation", questions(err))
        pub, _ = self.blocks()
        self.assertIsNone(self.selfsigs(pub)[b"Alice Example <alice@example.org>"][0].get(20))
        tty, err = self.alice(["notation none", "save"])
        self.assertIn("No notations on user ID", tty)
        self.assertIn("Key not changed so no update needed.", tty)

    def test_photo_ids(self):
        """addphoto, showphoto through the viewer, and primary on the photo
        ID leaving the text user ID's self-signature as it was."""
        jpeg = os.path.join(os.environ["ORVIX_TEST_DATA"], "photo", "tiny.jpg")
        viewer = self.home.file("viewer.sh", '#!/bin/sh\necho "$@" >> "%s/viewed"\n' % self.home.path, mode=0o700)
        tty, err = self.alice(["addphoto " + jpeg, "showphoto", "save"], options=["--photo-viewer", viewer + " %i"])
        self.assertIn("Displaying jpeg photo ID of size", tty)
        with open(os.path.join(self.home.path, "viewed")) as f:
            self.assertTrue(f.read().strip().endswith(self.keys.kid["alice"] + ".jpg"))
        pub, sec = self.blocks()
        for block in (pub, sec):
            self.assertEqual(len([t for t, _ in block if t == 17]), 1)
        before = self.selfsigs(pub)[FIRST][0].hashed
        number = self.number("[jpeg image of size")
        tty, err = self.alice(["uid " + number, "primary", "save"])
        pub, _ = self.blocks()
        self.assertEqual(self.selfsigs(pub)[FIRST][0].hashed, before)
        photo_sig = [s for o, s in signatures(pub) if pub[o][0] == 17][0]
        self.assertEqual(photo_sig.get(25), b"\x01")
        # Photo IDs do not count as the user ID a key must keep.
        tty, err = self.alice(["uid 1", "deluid", "save"])
        self.assertIn("You can't delete the last user ID!", tty)

    def test_keyserver_url(self):
        tty, err = self.alice(["keyserver none", "save"])
        self.assertIn("Key not changed so no update needed.", tty)
        tty, err = self.alice(["keyserver keys.example.org", "save"])
        self.assertIn("could not parse keyserver URL", err)  # a scheme is required
        self.assertIn("Key not changed so no update needed.", tty)
        tty, err = self.alice(["keyserver hkp://keys.example.org", "showpref", "save"])
        self.assertIn("     Preferred keyserver: hkp://keys.example.org\n", tty)
        pub, _ = self.blocks()
        self.assertEqual(self.selfsigs(pub)[FIRST][0].get(24), b"hkp://keys.example.org")
        tty, err = self.alice(["keyserver none", "save"], ["y"])
        self.assertIn('Current preferred keyserver for user ID "%s": hkp://keys.example.org' % FIRST.decode(), tty)
        self.assertEqual(questions(err), ["keyedit.confirm_keyserver"])
        pub, _ = self.blocks()
        self.assertIsNone(self.selfsigs(pub)[FIRST][0].get(24))


if __name__ == "__main__":
    unittest.main()
