#!/usr/bin/env python3
"""Key export by `ovx` in a fresh home: what the export options let out of
the keyring, exact subkey selection with "!", secret keys and secret
subkeys with the primary key stubbed, armor and compression, the output
cancelled when nothing was exported, and secret keys written to files that
only their owner can read."""
import hashlib
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home  # noqa: E402
from pgppackets import body, key_blocks, packets  # noqa: E402

DATA = os.environ.get("ORVIX_TEST_DATA", "")


def data(*parts):
    with open(os.path.join(DATA, *parts), "rb") as f:
        return f.read()


def fixture_keys(folder):
    keys = {}
    for line in data(folder, "keys.txt").decode().splitlines():
        name, kid, fpr = line.split()
        keys[name] = (kid, fpr)
    return keys


KEYS = fixture_keys("keylist")
STUB = fixture_keys("keydb")
GRACE = data("keydb", "peer-revoked-uid.pgp")
PUBRING = data("keylist", "listing.pgp") + GRACE + data("keylist", "card-pub.pgp") + data("keydb", "stub-pub.pgp")
SECRING = data("keylist", "card-sec.pgp") + data("keydb", "stub-sec.pgp") + data("packets", "rnp-rsa.sec")


def signature_classes(stream):
    return [body(p)[1] for tag, p in packets(stream) if tag == 2]


def public_end(key_body):
    """Where the public part of an RSA key body ends: version, time,
    algorithm and two numbers."""
    end = 6
    for _ in range(2):
        bits = int.from_bytes(key_body[end:end + 2], "big")
        end += 2 + (bits + 7) // 8
    return end


def subkey_ids(stream):
    """The key IDs of the version-4 RSA subkeys of a stream."""
    ids = []
    for tag, p in packets(stream):
        if tag in (7, 14):
            public = body(p)[:public_end(body(p))]
            ids.append(hashlib.sha1(b"\x99" + len(public).to_bytes(2, "big") + public).hexdigest()[-16:].upper())
    return ids


class Export(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.home.file("pubring.ovx", PUBRING)
        self.home.file("secring.ovx", SECRING)

    def tearDown(self):
        self.home.cleanup()

    def export(self, *args, rc=0):
        p = self.home.ovx(*args)
        self.assertEqual(p.returncode, rc, p.stderr)
        return p

    def test_export_options(self):
        # name, export options, what the stream must hold
        nora, pat, sam = "0x" + KEYS["nora"][0], "0x" + KEYS["pat"][0], "0x" + KEYS["sam"][0]
        cases = [
            # Local certifications stay unless asked for; the stray
            # back-signature is exported like any signature.
            (nora, [], lambda s: signature_classes(s) == [0x13, 0x13, 0x10, 0x11, 0x13, 0x10, 0x18, 0x19]),
            (nora, ["export-local-sigs"], lambda s: 0x12 in signature_classes(s)),
            (nora, ["include-local-sigs"], lambda s: 0x12 in signature_classes(s)),
            # Cleaning keeps carl's newest valid certification (the local
            # one) and drops his older, expired and bad ones and the one by
            # a missing key; minimal keeps only the self-signatures.
            (nora, ["export-clean,export-local-sigs"],
             lambda s: signature_classes(s) == [0x13, 0x13, 0x12, 0x18, 0x19]),
            (nora, ["export-minimal export-local-sigs"], lambda s: signature_classes(s) == [0x13, 0x13, 0x18, 0x19]),
            # Attribute user IDs are exported by default.
            (pat, [], lambda s: [t for t, _ in packets(s)] == [6, 13, 2, 17, 2, 13, 2]),
            (pat, ["no-export-attributes"], lambda s: [t for t, _ in packets(s)] == [6, 13, 2, 13, 2]),
            # A direct-key signature naming a sensitive revoker.
            (sam, [], lambda s: signature_classes(s) == [0x13]),
            (sam, ["export-sensitive-revkeys"], lambda s: signature_classes(s) == [0x1F, 0x13]),
            # Accepted and ignored.
            (sam, ["export-unusable-sigs,export-clean-sigs export-clean-uids"],
             lambda s: signature_classes(s) == [0x13]),
        ]
        for name, options, check in cases:
            with self.subTest(name=name, options=options):
                args = (["--export-options", options[0]] if options else []) + ["--export", name]
                out = self.export(*args).stdout
                self.assertTrue(check(out), [t for t, _ in packets(out)] + signature_classes(out))

    def test_exact_subkey_selection(self):
        grace = key_blocks(GRACE)[0]
        subs = subkey_ids(b"".join(p for _, p in grace))
        self.assertEqual(len(subs), 3)
        cases = [
            # names, subkeys written
            ([subs[1] + "!"], [subs[1]]),
            # Two exact names for subkeys of one key: one key block.
            ([subs[0] + "!", subs[2] + "!"], [subs[0], subs[2]]),
            # The same subkey twice is written once.
            ([subs[2] + "!", "0x" + subs[2] + "!"], [subs[2]]),
            # Without "!" the whole key goes.
            ([subs[1]], subs),
        ]
        for names, want in cases:
            with self.subTest(names=names):
                out = self.export("--export", *names).stdout
                self.assertEqual(subkey_ids(out), want)
                self.assertEqual(sum(1 for t, _ in packets(out) if t == 6), 1)
                # Each written subkey keeps its binding signature; the key
                # keeps its direct-key signature and its two user IDs'.
                tags = [t for t, _ in packets(out)]
                self.assertEqual(tags.count(2) - tags.count(14), 4)

    def test_nothing_exported_cancels_the_output(self):
        out = os.path.join(self.home.path, "out.asc")
        for args in (["--armor", "--export", "nobody"], ["--armor", "--export-secret-keys", "nobody"],
                     ["-o", out, "--export", "nobody"]):
            with self.subTest(args=args):
                p = self.export(*args)
                self.assertEqual(p.stdout, b"")
                self.assertIn(b"ovx: WARNING: nothing exported\n", p.stderr)
                self.assertFalse(os.path.exists(out))
        # A name that is no key specification is reported and left out; the
        # rest is exported.
        p = self.export("--export", "0xZZZZ", "0x" + KEYS["carl"][0], rc=2)
        self.assertIn(b"ovx: key \"0xZZZZ\" not found: malformed user id\n", p.stderr)
        self.assertEqual([t for t, _ in packets(p.stdout)], [6, 13, 2])

    def test_armor_and_compression(self):
        pub = self.export("--armor", "--export", "carl").stdout
        self.assertTrue(pub.startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n"), pub[:60])
        self.assertTrue(pub.rstrip().endswith(b"-----END PGP PUBLIC KEY BLOCK-----"))
        sec = self.export("--armor", "--export-secret-keys", "stub").stdout
        self.assertTrue(sec.startswith(b"-----BEGIN PGP PRIVATE KEY BLOCK-----\n"), sec[:60])
        # Compressed, then armored: the armor holds one compressed packet.
        both = self.export("--armor", "--compress-keys", "--export", "carl").stdout
        plain = os.path.join(self.home.path, "both.asc")
        with open(plain, "wb") as f:
            f.write(both)
        self.export("--dearmor", "-o", os.path.join(self.home.path, "both.bin"), plain)
        with open(os.path.join(self.home.path, "both.bin"), "rb") as f:
            self.assertEqual([t for t, _ in packets(f.read())], [8])
        # Ring trust packets never leave the keyring.
        self.export("--rebuild-keydb-caches")
        with open(os.path.join(self.home.path, "pubring.ovx"), "rb") as f:
            self.assertIn(12, [t for t, _ in packets(f.read())])
        self.assertNotIn(12, [t for t, _ in packets(self.export("--export").stdout)])

    def test_secret_keys_go_to_private_files(self):
        out = os.path.join(self.home.path, "sec.pgp")
        old = os.umask(0o022)
        try:
            p = self.export("-o", out, "--export-secret-keys", "stub")
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
            self.assertIn(b"ovx: WARNING: secret keys without passphrase protection were written to `%s'\n"
                          % out.encode(), p.stderr)
            # An existing file that others may read is narrowed as it is
            # overwritten; protected keys give no warning.
            os.chmod(out, 0o644)
            p = self.export("--yes", "-o", out, "--export-secret-keys", "erin")
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
            self.assertNotIn(b"without passphrase", p.stderr)
            # Public keys keep the caller's mask.
            pub = os.path.join(self.home.path, "pub.pgp")
            self.export("-o", pub, "--export", "carl")
            self.assertEqual(stat.S_IMODE(os.stat(pub).st_mode), 0o644)
        finally:
            os.umask(old)

    def test_secret_subkeys(self):
        # erin's primary key goes out without its secret parts (S2K 101,
        # our marker, mode 1), its subkey as it is stored.
        out = self.export("--export-secret-subkeys", "erin").stdout
        stored = packets(data("packets", "rnp-rsa.sec"))
        written = packets(out)
        self.assertEqual([t for t, _ in written], [t for t, _ in stored])
        primary = body(written[0][1])
        end = public_end(primary)
        self.assertEqual(primary[:end], body(stored[0][1])[:end])
        # The usage and cipher as stored, S2K 101, the hash, "ZYN", 1, and
        # no secret parts after it.
        self.assertEqual(primary[end:end + 2], body(stored[0][1])[end:end + 2])
        self.assertEqual(primary[end + 2], 101)
        self.assertEqual(primary[end + 4:], b"ZYN\x01")
        self.assertEqual([body(p) for _, p in written[1:]], [body(p) for _, p in stored[1:]])
        # Keys that cannot be exported this way are named and skipped.
        for name, why in (("stub", b"not protected - skipped"), ("cary", b"key material on-card - skipped")):
            with self.subTest(name=name):
                p = self.export("--export-secret-subkeys", name)
                self.assertIn(why, p.stderr)
                self.assertIn(b"WARNING: nothing exported", p.stderr)
                self.assertEqual(p.stdout, b"")

    def test_reset_subkey_passphrase(self):
        # Protected subkeys need their passphrase, which this build cannot
        # use yet: the export fails and leaves no file behind.
        out = os.path.join(self.home.path, "sub.pgp")
        p = self.export("-o", out, "--export-options", "export-reset-subkey-passwd", "--export-secret-subkeys",
                        "erin", rc=2)
        self.assertIn(b"ovx: about to export an unprotected subkey\n", p.stderr)
        self.assertIn(b"ovx: failed to unprotect the subkey: ", p.stderr)
        self.assertFalse(os.path.exists(out))

    def test_public_export_writes_public_packets_only(self):
        # A keyring from elsewhere may hold secret key packets: a secret
        # subkey inside a public key (at its end or between its subkeys),
        # or a whole secret key. A public export skips each, naming it, and
        # writes the public key's packets as they came.
        alice = data("keyserver", "alice.pgp")
        mallory = packets(data("keyserver", "mallory.pgp"))
        at = [i for i, (tag, _) in enumerate(mallory) if tag == 7][0]
        secret_sub = mallory[at][1] + mallory[at + 1][1]
        first_sub = [i for i, (tag, _) in enumerate(packets(alice)) if tag == 14][1]
        alice_head = b"".join(p for _, p in packets(alice)[:first_sub])
        alice_tail = b"".join(p for _, p in packets(alice)[first_sub:])
        sub_note = b"ovx: key D0CB0D14: secret subkey 16E138F4 in a public key - skipped\n"
        key_note = b"ovx: key 76383680: secret key in a public keyring - skipped\n"
        mallory_key = data("keyserver", "mallory.pgp")
        cases = [
            # keyring, names, what is written, notes
            (alice + secret_sub, ["D0CB0D14"], alice, [sub_note]),
            (alice_head + secret_sub + alice_tail, [], alice, [sub_note]),
            (mallory_key + alice, [], alice, [key_note]),
            (mallory_key, ["76383680"], b"", [key_note, b"ovx: WARNING: nothing exported\n"]),
        ]
        for ring, names, want, notes in cases:
            with self.subTest(names=names, notes=notes):
                path = self.home.file("downloaded.pgp", ring)
                p = self.export("--no-default-keyring", "--keyring", path, "--export", *names)
                self.assertEqual([(t, body(q)) for t, q in packets(p.stdout)],
                                 [(t, body(q)) for t, q in packets(want)], [t for t, _ in packets(p.stdout)])
                for note in notes:
                    self.assertIn(note, p.stderr)

    def test_option_errors(self):
        p = self.export("--export-options", "export-nonesuch", "--export", rc=2)
        self.assertIn(b"unknown option `export-nonesuch'", p.stderr)
        p = self.export("--export-options", "export-c", "--export", rc=2)
        self.assertIn(b"ambiguous option `export-c'", p.stderr)
        p = self.export("--export-options", "help")
        lines = p.stdout.decode().splitlines()
        self.assertEqual([line.split()[0] for line in lines],
                         ["export-local-sigs", "export-attributes", "export-sensitive-revkeys",
                          "export-reset-subkey-passwd", "export-clean", "export-minimal"])


if __name__ == "__main__":
    unittest.main()
