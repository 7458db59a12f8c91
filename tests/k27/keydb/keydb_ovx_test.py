#!/usr/bin/env python3
"""The keyrings of `ovx` in a fresh home: their creation at start-up, the
refusal of bad resource names, and `--rebuild-keydb-caches`, which rechecks
every key signature and rewrites the public keyring with the results
cached, keeping the previous one as "~"; and what the lookup learns from
the trust database: a disabled key is passed over by name, a key without a
valid self-signature counts as valid when an ultimately trusted key
certified it.
"""
import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "data", "keydb"))
from keymaker import Key, flags, pub, sig_packet, uid_block, uid_material  # noqa: E402
from ovxrun import Home  # noqa: E402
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
             "ovx: keyblock resource `%s/extra.ovx': file open error\n" % self.home.path),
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
