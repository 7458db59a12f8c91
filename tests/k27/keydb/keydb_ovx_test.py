#!/usr/bin/env python3
"""The keyrings of `ovx` in a fresh home: their creation at start-up, the
refusal of bad resource names, `--rebuild-keydb-caches`, which rechecks
every key signature and rewrites the public keyring with the results
cached, keeping the previous one as "~", and a keyring from outside that
holds a secret subkey packet.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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


if __name__ == "__main__":
    unittest.main()
