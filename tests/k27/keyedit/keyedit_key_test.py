#!/usr/bin/env python3
"""The key editor's commands on keys: addkey, delkey, expire, revkey,
addrevoker, backsign and passwd; what they write to both keyrings."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from editrun import EditorCase, FixtureHomes, edit, issuer, key_block, questions, signatures, status  # noqa: E402
from keyblocks import Signature, packets, subpackets  # noqa: E402


def strip_unhashed(packet, typ):
    """A signature packet (header and body) without the unhashed subpackets
    of one type, written with a new-format header."""
    if packet[0] & 0x40:
        c = packet[1]
        h = 2 if c < 192 else 3 if c < 224 else 6
    else:
        h = 1 + (1 << (packet[0] & 3))
    body = packet[h:]
    n = int.from_bytes(body[4:6], "big")
    m = int.from_bytes(body[6 + n:8 + n], "big")
    kept = b""
    for t, crit, data in subpackets(body[8 + n:8 + n + m]):
        raw = bytes([t | (0x80 if crit else 0)]) + data
        if t != typ:
            kept += (bytes([len(raw)]) if len(raw) < 192 else
                     bytes([((len(raw) - 192) >> 8) + 192, (len(raw) - 192) & 0xFF])) + raw
    body = body[:6 + n] + len(kept).to_bytes(2, "big") + kept + body[8 + n + m:]
    size = len(body)
    if size < 192:
        hdr = bytes([0xC2, size])
    elif size < 8384:
        hdr = bytes([0xC2, ((size - 192) >> 8) + 192, (size - 192) & 0xFF])
    else:
        hdr = bytes([0xC2, 0xFF]) + size.to_bytes(4, "big")
    return hdr + body


class KeyCommands(EditorCase):
    def alice(self, words, answers=(), options=(), passphrase="apw", rc=0):
        got, tty, err, out = edit(self.home, ["--edit-key", "alice", *words], answers, passphrase=passphrase,
                                  options=options)
        if rc is not None:
            self.assertEqual(got, rc, err)
        return tty, err

    def blocks(self):
        kid = self.keys.kid["alice"]
        return key_block(self.home, kid), key_block(self.home, kid, "secring.ovx")

    @staticmethod
    def subkeys(block, tag):
        return [b for t, b in block if t == tag]

    def test_addkey_and_delkey(self):
        tty, err = self.alice(["addkey", "save"], ["6", "1024", "0"], options=["--quick-random"])
        self.assertIn("KEY_CREATED S", err)
        pub, sec = self.blocks()
        self.assertEqual((len(self.subkeys(pub, 14)), len(self.subkeys(sec, 7))), (2, 2))
        bindings = [s for o, s in signatures(pub) if pub[o][0] == 14]
        self.assertEqual([s.sig_class for s in bindings], [0x18, 0x18])
        self.assertEqual(bindings[1].get(27), b"\x0c")  # encryption only

        tty, err = self.alice(["delkey", "key 1", "delkey", "save"], ["y"])
        self.assertIn("You must select at least one key.", tty)
        self.assertIn("keyedit.remove.subkey.okay", questions(err))
        pub, sec = self.blocks()
        self.assertEqual((len(self.subkeys(pub, 14)), len(self.subkeys(sec, 7))), (1, 1))
        # The subkey left is the new one, with its binding only.
        self.assertEqual([pub[o][0] for o, s in signatures(pub)].count(14), 1)
        self.assertEqual(self.subkeys(pub, 14)[0][:5], self.subkeys(sec, 7)[0][:5])

    def test_expire(self):
        now = int(time.time())
        tty, err = self.alice(["expire", "save"], ["2y"])
        self.assertIn("Changing expiration time for the primary key.", tty)
        for block in self.blocks():
            sig = [s for o, s in signatures(block) if block[o][0] == 13][0]
            created = int.from_bytes(block[0][1][1:5], "big")
            expiry = int.from_bytes(sig.get(9), "big")
            self.assertAlmostEqual(created + expiry, now + 2 * 365 * 86400, delta=120)

        tty, err = self.alice(["key 1", "expire", "save"], ["1w"])
        self.assertIn("Changing expiration time for a subkey.", tty)
        pub, sec = self.blocks()
        for block in (pub, sec):
            binding = [s for o, s in signatures(block) if block[o][0] in (7, 14)][0]
            self.assertIsNotNone(binding.get(9))

        # 0 removes the expiry again.
        self.alice(["expire", "save"], ["0"])
        pub, _ = self.blocks()
        self.assertIsNone([s for o, s in signatures(pub) if pub[o][0] == 13][0].get(9))

    def test_expire_repairs_sha1_self_signatures(self):
        """A key whose self-signatures were made with SHA-1 (asked for by
        --cert-digest-algo) gets SHA-256 ones from a renewal with the
        defaults; the option still chooses. The renewed binding of the
        signing subkey carries one back-signature, made anew with the same
        digest, in both keyrings."""
        def digests():
            out = []
            for block in self.blocks():
                sigs = [s for o, s in signatures(block) if block[o][0] in (13, 14, 7)]
                backsigs = [Signature(d) for s in sigs for t, _, d in s.unhashed if t == 32]
                out.append([s.hash_algo for s in sigs + backsigs])
            return out

        self.alice(["expire", "key 1", "expire", "save"], ["2y", "2y"], options=["--cert-digest-algo", "SHA1"])
        self.assertEqual(digests(), [[2, 2, 2]] * 2)
        self.alice(["expire", "key 1", "expire", "save"], ["3y", "3y"])
        self.assertEqual(digests(), [[8, 8, 8]] * 2)
        listing = self.home.ovx("--check-sigs", "alice")
        self.assertNotIn(b"sig-", listing.stdout)

    def test_expire_of_the_second_subkey(self):
        """Each keyring renews the binding of the subkey that was chosen, and
        leaves the first subkey's binding alone."""
        self.alice(["addkey", "save"], ["6", "1024", "0"], options=["--quick-random"])
        self.alice(["key 2", "expire", "save"], ["1w"])
        for block in self.blocks():
            bindings = [s for o, s in signatures(block) if block[o][0] in (7, 14)]
            self.assertEqual([b.get(9) is not None for b in bindings], [False, True])
        listing = self.home.ovx("--check-sigs", "alice")
        self.assertNotIn(b"sig-", listing.stdout)

    def test_expire_refusals(self):
        self.alice(["addkey", "save"], ["6", "1024", "0"], options=["--quick-random"])
        tty, err = self.alice(["key 1", "key 2", "expire", "key 0", "toggle", "key 1", "toggle", "expire", "save"])
        self.assertIn("Please select at most one subkey.", tty)
        self.assertIn("Please remove selections from the secret keys.", tty)
        self.assertNotIn("keygen.valid", questions(err))

    def test_revkey(self):
        tty, err = self.alice(["key 1", "revkey", "save"], ["y", "1", "", "y"])
        self.assertIn("keyedit.revoke.subkey.okay", questions(err))
        pub, _ = self.blocks()
        classes = [s.sig_class for o, s in signatures(pub) if pub[o][0] == 14]
        self.assertIn(0x28, classes)
        self.assertIn("[ORVIX:] GET_LINE ask_revocation_reason.code", err)

        tty, err = self.alice(["revkey", "save"], ["y", "3", "retired", "", "y"])
        pub, _ = self.blocks()
        rev = [s for o, s in signatures(pub) if o == 0]
        self.assertEqual([s.sig_class for s in rev], [0x20])
        self.assertEqual(rev[0].get(29), b"\x03retired")
        tty, err = self.alice(["revkey", "save"], ["y"])
        self.assertIn("Key %s is already revoked." % self.keys.kid["alice"][-8:], tty)
        listing = self.home.ovx("--list-keys", "alice")
        self.assertIn(b"revoked", listing.stdout)

    def test_revoked_keys_get_no_new_self_signatures(self):
        """A revoked subkey gets no new binding (expire, backsign) and a
        revoked key no new self-signature or binding from any command: a
        newer one would make readers take the key for live again."""
        def bindings():
            pub, _ = self.blocks()
            return [(s.sig_class, s.get(2)) for o, s in signatures(pub) if pub[o][0] == 14]

        self.alice(["key 1", "revkey", "save"], ["y", "2", "", "y"])  # superseded
        before = bindings()
        for words in (["key 1", "expire", "save"], ["key 1", "backsign", "save"]):
            with self.subTest(words=words):
                tty, err = self.alice(words, ["1y"])
                self.assertRegex(tty, r"Subkey [0-9A-F]{8} is revoked: no new binding is made for it\.")
                self.assertNotIn("keygen.valid", questions(err))
                self.assertEqual(bindings(), before)

        self.alice(["revkey", "save"], ["y", "3", "", "y"])
        pub, _ = self.blocks()
        for words in (["expire"], ["key 1", "expire"], ["adduid"], ["addkey"], ["primary"], ["updpref"],
                      ["setpref AES SHA256"], ["keyserver hkp://keys.example.org"], ["notation a@b=c"],
                      ["addrevoker"], ["backsign"]):
            with self.subTest(words=words):
                tty, err = self.alice([*words, "save"], ["1y", "y"])
                self.assertIn("Key %s is revoked: no new self-signature or binding is made for it."
                              % self.keys.kid["alice"][-8:], tty)
                self.assertEqual(questions(err), [])
                self.assertEqual(self.blocks()[0], pub)

    def test_addrevoker(self):
        bob = self.keys.kid["bob"]
        answers = ["alice@example.org",  # the key itself
                   "nobody@example.org",  # no such key
                   "bob@example.org", "y"]
        tty, err = self.alice(["addrevoker", "save"], answers, rc=2)  # the refused answers were logged as errors
        self.assertIn("you cannot appoint a key as its own designated revoker", err)
        self.assertIn('key "nobody@example.org" not found', err)
        self.assertIn("WARNING: appointing a key as a designated revoker cannot be undone!", tty)
        pub, sec = self.blocks()
        for block in (pub, sec):
            direct = [s for o, s in signatures(block) if o == 0]
            self.assertEqual([s.sig_class for s in direct], [0x1F])
            revkey = direct[0].get(12)
            self.assertEqual((revkey[0], revkey[2:].hex().upper()), (0x80, self.keys.fpr["bob"]))
            self.assertEqual(direct[0].get(7), b"\x00")
        tty, err = self.alice(["list", "quit"])
        self.assertIn("This key may be revoked by RSA key %s Bob Example <bob@example.org>" % bob[-8:], tty)

        # The same designation again, then the sensitive one.
        tty, err = self.alice(["addrevoker", "save"], ["bob@example.org", ""], rc=2)
        self.assertIn("this key has already been designated as a revoker", err)
        self.assertEqual(status(err, "ALREADY_SIGNED"), [[self.keys.kid["alice"]]])
        self.assertIn("Key not changed so no update needed.", tty)
        self.alice(["addrevoker sensitive", "save"], ["bob@example.org", "y"])
        pub, _ = self.blocks()
        self.assertEqual(sorted(s.get(12)[0] for o, s in signatures(pub) if o == 0), [0x80, 0xC0])

    def test_backsign_of_a_signing_subkey(self):
        """A signing subkey whose binding lost its back-signature (it lives in
        the unhashed area) gets a new one, checked by the peers' rule."""
        path = os.path.join(self.home.path, "pubring.ovx")
        with open(path, "rb") as f:
            data = f.read()
        out, seen_sub = [], False
        for tag, whole in packets(data, whole=True):
            if tag == 14:
                seen_sub = True
            if tag == 2 and seen_sub:
                whole = strip_unhashed(whole, 32)
                seen_sub = False
            out.append(whole)
        self.home.file("pubring.ovx", b"".join(out))
        tty, err = self.alice(["backsign", "save"])
        self.assertNotIn("already cross-certified", tty)
        pub, _ = self.blocks()
        binding = [s for o, s in signatures(pub) if pub[o][0] == 14][0]
        embedded = binding.get(32, binding.unhashed) or binding.get(32)
        self.assertIsNotNone(embedded)
        self.assertEqual(Signature(embedded).sig_class, 0x19)
        tty, err = self.alice(["backsign", "quit"])
        self.assertIn("is already cross-certified", tty)
        listing = self.home.ovx("--check-sigs", "alice")
        self.assertNotIn(b"sig-", listing.stdout)

    def test_backsign_of_an_encryption_only_subkey(self):
        self.alice(["addkey", "save"], ["6", "1024", "0"], options=["--quick-random"])
        tty, err = self.alice(["backsign", "save"])
        self.assertIn("does not sign and so does not need to be cross-certified", tty)
        self.assertIn("Key not changed so no update needed.", tty)

    def sign_with(self, passphrase, user="alice"):
        msg = self.home.file("msg", b"hello\n")
        out = os.path.join(self.home.path, "msg.sig")
        if os.path.exists(out):
            os.unlink(out)
        p = self.home.ovx("--passphrase-fd", "0", "-u", user, "--detach-sign", "-o", out, msg,
                          input=passphrase.encode() + b"\n")
        return p.returncode == 0 and os.path.exists(out)

    def test_passwd(self):
        tty, err = self.alice(["passwd", "save"], ["apw", "new secret"], passphrase=None)
        self.assertIn("Key is protected.", tty)
        self.assertEqual(questions(err)[:2], ["passphrase.enter", "passphrase.enter"])
        self.assertFalse(self.sign_with("apw"))
        self.assertTrue(self.sign_with("new secret"))
        # The subkey was protected anew as well.
        _, sec = self.blocks()
        for body in self.subkeys(sec, 7) + [sec[0][1]]:
            self.assertNotEqual(self.s2k_usage(body), 0)

        tty, err = self.alice(["passwd", "save"], ["wrong"], passphrase=None)
        self.assertIn("Can't edit this key: bad passphrase", tty)

        tty, err = self.alice(["passwd", "save"], ["new secret", "", "y"], passphrase=None)
        self.assertIn("You don't want a passphrase - this is probably a *bad* idea!", tty)
        _, sec = self.blocks()
        for body in self.subkeys(sec, 7) + [sec[0][1]]:
            self.assertEqual(self.s2k_usage(body), 0)

    def test_failed_passwd_leaves_the_keys_protected(self):
        """A subkey under another passphrase makes passwd fail after the
        primary key was unlocked; a later save writes the keys as stored."""
        other = FixtureHomes.fresh()
        try:
            rc, tty, err, _ = edit(other, ["--edit-key", "alice", "passwd", "save"], ["apw", "other"])
            self.assertEqual(rc, 0, err)
            with open(os.path.join(other.path, "secring.ovx"), "rb") as f:
                theirs = packets(f.read(), whole=True)
        finally:
            other.cleanup()
        path = os.path.join(self.home.path, "secring.ovx")
        with open(path, "rb") as f:
            mine = packets(f.read(), whole=True)
        subkey = [p for t, p in theirs if t == 7][0]
        self.home.file("secring.ovx", b"".join(subkey if t == 7 else p for t, p in mine))

        answers = ["apw", "x", "x", "x",  # the subkey refuses Alice's passphrase
                   "Alice Third", "alice3@example.org", "", "apw"]
        tty, err = self.alice(["passwd", "adduid", "save"], answers, passphrase=None, rc=None)
        self.assertIn("Can't edit this key: bad passphrase", tty)
        _, sec = self.blocks()
        self.assertIn(b"Alice Third <alice3@example.org>", [b for t, b in sec if t == 13])
        for body in self.subkeys(sec, 7) + [sec[0][1]]:
            self.assertNotEqual(self.s2k_usage(body), 0)
        self.assertTrue(self.sign_with("apw", self.keys.fpr["alice"] + "!"))  # the primary key itself

    @staticmethod
    def s2k_usage(seckey_body):
        i = 6
        for _ in range(2):
            bits = int.from_bytes(seckey_body[i:i + 2], "big")
            i += 2 + (bits + 7) // 8
        return seckey_body[i]


if __name__ == "__main__":
    unittest.main()
