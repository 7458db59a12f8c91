#!/usr/bin/env python3
"""The keyrings of `ovx` in a fresh home: their creation at start-up, the
refusal of bad resource names, `--rebuild-keydb-caches`, which rechecks
every key signature and rewrites the public keyring with the results
cached, keeping the previous one as "~"; a key edit whose keyring that
rewrite replaced while the editor held the key; links planted at a
keyring's temporary name and keyrings that are links; a keyring from
outside that holds a secret subkey packet; and what the lookup learns from
the trust database: a disabled key is passed over by name, a key without a
valid self-signature counts as valid when an ultimately trusted key
certified it.
"""
import os
import random
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "data", "keydb"))
from keymaker import Key, flags, pub, sig_packet, uid_block, uid_material  # noqa: E402
from ovxrun import Home, read  # noqa: E402
from pgppackets import packets  # noqa: E402

DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "keydb")


def fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


class Keyrings(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        for ring in ("pubring.ovx", "secring.ovx"):
            os.unlink(os.path.join(self.home.path, ring))

    def tearDown(self):
        self.home.cleanup()

    def test_default_keyrings_are_created(self):
        p = self.home.ovx("--rebuild-keydb-caches")
        self.assertEqual(p.returncode, 0, p.stderr)
        err = p.stderr.decode()
        for ring in ("secring.ovx", "pubring.ovx"):
            path = os.path.join(self.home.path, ring)
            self.assertIn("ovx: keyring `%s' created\n" % path, err)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            self.assertEqual(os.path.getsize(path), 0)
        self.assertFalse(os.path.exists(os.path.join(self.home.path, "pubring.ovx~")))

    def test_bad_resource_names(self):
        cases = [
            (["--keyring", "http://bad:url"], "ovx: invalid key resource URL `http://bad:url'\n"),
            # Only the first public keyring is made when it is missing.
            (["--keyring", "orvix-ring:extra.ovx"],
             "ovx: keyblock resource `%s/extra.ovx': file open error: No such file or directory\n"
             % self.home.path),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = self.home.ovx(*args, "--rebuild-keydb-caches")
                self.assertEqual(p.returncode, 2)
                self.assertIn(message, p.stderr.decode())

    def test_rebuild_caches_results_and_drops_strange_blocks(self):
        original = fixture("primary.pgp") + fixture("stub-sec.pgp") + fixture("usage.pgp")
        ring = self.home.file("pubring.ovx", original)
        self.home.file("secring.ovx")
        p = self.home.ovx("--rebuild-keydb-caches")
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 2, err)  # the strange block is an error
        self.assertIn("ovx: caching keyring `%s'\n" % ring, err)
        self.assertIn("ovx: unexpected keyblock found (pkttype=5) - deleted\n", err)
        self.assertIn("ovx: 2 keys cached (9 signatures)\n", err)
        with open(ring + "~", "rb") as f:
            self.assertEqual(f.read(), original)
        with open(ring, "rb") as f:
            rewritten = packets(f.read())
        # The secret block is gone; every signature is followed by its
        # checked and good result.
        self.assertNotIn(5, [t for t, _ in rewritten])
        self.assertEqual([t for t, _ in rewritten if t != 12],
                         [t for t, _ in packets(fixture("primary.pgp") + fixture("usage.pgp"))])
        for i, (tag, _) in enumerate(rewritten):
            if tag == 2:
                self.assertEqual(rewritten[i + 1][1], b"\xb0\x02\x00\x03")

    def test_secret_subkey_packet_in_a_public_keyring(self):
        # A file from outside whose signing subkey is stored as a secret
        # subkey packet: a lookup of exactly that key finds no public key
        # (an error, not an abort), the rest of the key stays usable.
        sign = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "sign")
        with open(os.path.join(sign, "alice.pub"), "rb") as f:
            pub = packets(f.read())
        with open(os.path.join(sign, "alice.sec"), "rb") as f:
            sec = packets(f.read())
        self.assertEqual([t for t, _ in pub][4:9:2], [14, 14, 14])
        # The second subkey signs: its secret packet replaces the public one.
        ring = self.home.file("downloaded.pgp", b"".join(p for _, p in pub[:6] + sec[6:7] + pub[7:]))
        self.home.file("pubring.ovx")
        self.home.file("secring.ovx")
        signer = Home()
        try:
            signer.ovx("--import", os.path.join(sign, "alice.sec"))
            signed = signer.ovx("--sign", input=b"hello\n")
            self.assertEqual(signed.returncode, 0, signed.stderr)
            listed = signer.ovx("--with-colons", "--list-keys", "alice")
        finally:
            signer.cleanup()
        subkey = [line.split(":")[4] for line in listed.stdout.decode().splitlines() if line.startswith("sub:")][1]
        msg = self.home.file("msg.pgp", signed.stdout)
        skipped = "ovx: key %s: secret key packet in a public keyring - skipped\n" % subkey[8:]
        for args in (["--list-keys", subkey + "!"], ["--verify", msg]):
            with self.subTest(args=args):
                p = self.home.ovx("--keyring", ring, *args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(skipped, p.stderr.decode())
        p = self.home.ovx("--keyring", ring, "--with-colons", "--list-keys", "4B538ECD9E296D59!")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"pub:", p.stdout)


IMPORT = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "import")


class Links(unittest.TestCase):
    """Names that are symbolic links: one planted where a change writes its
    temporary file, and a keyring that is itself a link into another
    folder (a vault)."""

    # The commands that rewrite a keyring: an insert, a replacement (the
    # same keys again with the signature cache), a removal and the cache
    # rebuild.
    CHANGES = [
        ("insert", ["--import", os.path.join(IMPORT, "other.pgp")]),
        ("update", ["--import", os.path.join(IMPORT, "base-uid.pgp")]),
        ("delete", ["--yes", "--delete-keys", "5473EBB839278B25"]),
        ("rebuild", ["--rebuild-keydb-caches"]),
    ]

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.ring = self.home.file("pubring.ovx", fixture_of(IMPORT, "base.pgp"))

    def keys(self):
        p = self.home.ovx("--with-colons", "--list-keys")
        self.assertEqual(p.returncode, 0, p.stderr)
        return [l.split(":")[4] for l in p.stdout.decode().splitlines() if l.startswith("pub:")]

    def test_a_link_at_the_temporary_name_is_not_followed(self):
        victim = self.home.file("victim", b"not a keyring", mode=0o644)
        for what, args in self.CHANGES:
            with self.subTest(change=what):
                tmp = self.ring + ".tmp"
                if os.path.lexists(tmp):
                    os.unlink(tmp)
                os.symlink(victim, tmp)
                p = self.home.ovx(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(read(victim), b"not a keyring")
                self.assertEqual(os.stat(victim).st_mode & 0o777, 0o644)
                self.assertFalse(os.path.islink(self.ring))
                self.assertFalse(os.path.lexists(tmp))
        self.assertEqual(self.keys(), ["990E52BCE4C415EF"])

    def test_a_keyring_that_is_a_link_stays_one(self):
        vault = os.path.join(self.home.path, "vault")
        os.mkdir(vault, 0o700)
        stored = os.path.join(vault, "pubring.ovx")
        os.rename(self.ring, stored)
        os.symlink(stored, self.ring)
        expected = {"insert": 2, "update": 2, "delete": 1, "rebuild": 1}
        for what, args in self.CHANGES:
            with self.subTest(change=what):
                p = self.home.ovx(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(os.path.islink(self.ring))
                self.assertEqual(os.readlink(self.ring), stored)
                self.assertEqual(len(self.keys()), expected[what])
                # The previous content is kept beside the file that changed.
                self.assertTrue(os.path.exists(stored + "~"))
                self.assertFalse(os.path.lexists(self.ring + "~"))
        # A secret keyring in the vault is updated there as well.
        secret = os.path.join(vault, "secring.ovx")
        os.rename(os.path.join(self.home.path, "secring.ovx"), secret)
        os.symlink(secret, os.path.join(self.home.path, "secring.ovx"))
        p = self.home.ovx("--import", os.path.join(IMPORT, "base-sec.pgp"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(os.path.islink(os.path.join(self.home.path, "secring.ovx")))
        self.assertGreater(os.path.getsize(secret), 0)
        self.assertEqual(os.stat(secret).st_mode & 0o777, 0o600)


def fixture_of(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()
def key_params(*names):
    return "".join("Key-Type: RSA\nKey-Length: 1024\nSubkey-Type: RSA\nSubkey-Length: 1024\n"
                   "Name-Real: %s\nName-Email: %s@example.org\n%%no-protection\n%%commit\n" % (n, n) for n in names)


def key_ids(home):
    """The keys of the public keyring in order ("pub:" or "sub:" and the
    key ID), and the fingerprint of each primary key by its name."""
    p = home.ovx("--with-colons", "--fixed-list-mode", "--fingerprint", "--list-keys")
    assert p.returncode == 0, p.stderr
    ids, fprs, fpr = [], {}, None
    for f in (line.split(":") for line in p.stdout.decode().splitlines()):
        if f[0] in ("pub", "sub"):
            ids.append("%s:%s" % (f[0], f[4]))
        elif f[0] == "fpr":
            fpr = f[9]
        elif f[0] == "uid":
            fprs[f[9].split()[0]] = fpr
    return ids, fprs


class EditAfterCacheRebuild(unittest.TestCase):
    """Showing validity in the key editor can start a due trust check, which
    rewrites every public keyring with signature caches after the editor has
    read its key: the save puts the key where it is now."""

    def setUp(self):
        self.home, self.other = Home(), Home()

    def tearDown(self):
        self.home.cleanup()
        self.other.cleanup()

    def test_lsign_after_a_due_trust_check(self):
        digest = ["--cert-digest-algo", "SHA256"]
        for home, names in ((self.home, ["Signer"]), (self.other, ["K1", "K2", "K3"])):
            p = home.ovx("--quick-random", *digest, "--gen-key", home.file("params", key_params(*names)))
            self.assertEqual(p.returncode, 0, p.stderr)
        signer, _ = key_ids(self.home)
        others, fprs = key_ids(self.other)
        # Appended by hand, the other keys carry no signature caches yet.
        exported = self.other.ovx("--export").stdout
        ring = os.path.join(self.home.path, "pubring.ovx")
        with open(ring, "ab") as f:
            f.write(exported)
        p = self.home.ovx("--import-ownertrust", input=("%s:4:\n" % fprs["K1"]).encode())
        self.assertEqual(p.returncode, 0, p.stderr)

        p = self.home.ovx(*digest, "--yes", "--lsign-key", "K3@example.org")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"checking the trustdb", p.stderr)
        # Every key once, with its own subkey, and the certification on K3.
        self.assertEqual(key_ids(self.home)[0], signer + others)
        p = self.home.ovx("--check-sigs", "K3@example.org")
        self.assertRegex(p.stdout.decode(), r"sig!  L +%s " % signer[0][-8:])
        # sq reads the same certificates (it hides RSA-1024 subkeys).
        sq = subprocess.run(["sq", "inspect", ring], capture_output=True, text=True, timeout=60)
        self.assertEqual(sq.returncode, 0, sq.stderr)
        listed = re.findall(r"^ *Fingerprint: [0-9A-F]{24}([0-9A-F]{16})$", sq.stdout, re.M)
        self.assertEqual(["pub:" + k for k in listed], [k for k in signer + others if k.startswith("pub:")])



class TrustAnswers(unittest.TestCase):
    """Ursula certifies Karl's user ID; Karl's own self-signature is damaged."""

    @classmethod
    def setUpClass(cls):
        t = int(time.time()) - 3600
        rng = random.Random(31)
        cls.ursula = Key("ursula", t, rng, bits=1024)
        cls.karl = Key("karl", t, rng, bits=1024)
        ursula_uid, karl_uid = b"Ursula <ursula@example.org>", b"Karl <karl@example.org>"
        cls.ring = (pub(cls.ursula) + uid_block(cls.ursula, ursula_uid, (0x13, t, flags(0x0f))) +
                    pub(cls.karl) + uid_block(cls.karl, karl_uid, (0x13, t, flags(0x0f), True)) +
                    sig_packet(cls.ursula, 0x10, uid_material(cls.karl, karl_uid), t))

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.file("pubring.ovx", self.ring)

    def ownertrust(self, key, value):
        p = self.home.ovx("--import-ownertrust", input=b"%s:%d:\n" % (key.fpr.hex().upper().encode(), value))
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_a_disabled_key_is_passed_over_by_name(self):
        data = self.home.file("data", b"x\n")
        for value, usable in ((5, True), (5 | 0x80, False), (5, True)):
            with self.subTest(ownertrust=value):
                self.ownertrust(self.ursula, value)
                p = self.home.ovx("--trust-model", "always", "--yes", "-o", data + ".ovx", "-r",
                                  "ursula@example.org", "--encrypt", data)
                self.assertEqual(p.returncode == 0, usable, p.stderr)
                if not usable:
                    # The lookup itself passes the key over.
                    self.assertIn("ursula@example.org: skipped: public key not found", p.stderr.decode())

    def test_an_ultimately_trusted_certification_makes_the_key_valid(self):
        for value, invalid in ((5, True), (6, False)):
            with self.subTest(ownertrust=value):
                self.ownertrust(self.ursula, value)
                p = self.home.ovx("--with-colons", "--list-keys", "karl@example.org")
                self.assertEqual(p.returncode, 0, p.stderr)
                pub_fields = [l.split(":") for l in p.stdout.decode().splitlines() if l.startswith("pub:")]
                self.assertEqual(len(pub_fields), 1, p.stdout)
                self.assertEqual(pub_fields[0][1] == "i", invalid, p.stdout)


if __name__ == "__main__":
    unittest.main()
