#!/usr/bin/env python3
"""Unattended key generation as a script drives it: parameter files with
their control lines, checks and syntax errors, the KEY_NOT_CREATED lines
with the handle text rules, and output files that cannot be had (blocks
that pass run under %dry-run there); then real keys, read back packet by
packet: key flags, preferences, features, expiry, revokers, back-signatures,
protection, the output files and their modes, the keyrings and the trust
given to a new key."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from keyblocks import Signature, fingerprint, key_fields, local_midnight, packets  # noqa: E402
from ovxrun import Home  # noqa: E402

RSA = "Key-Type: RSA\nKey-Length: 1024\nName-Real: Pat Tester\n"


def status_lines(raw):
    return [line[len("[ORVIX:] "):] for line in raw.decode().splitlines() if line.startswith("[ORVIX:] ")]


class ParameterFile(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def gen(self, text, *args):
        """Runs --gen-key on a parameter file (or on the name of one, when
        text is None); the status lines apart from PROGRESS, the exit status
        and the log."""
        path = self.home.file("params", text) if text is not None else args[0]
        r, w = os.pipe()
        try:
            p = self.home.ovx("--status-fd", str(w), "--quick-random", "--gen-key", os.path.basename(path),
                              pass_fds=(w,), cwd=self.home.path)
        finally:
            os.close(w)
        with os.fdopen(r, "rb") as f:
            status = [s for s in status_lines(f.read()) if not s.startswith("PROGRESS")]
        return p.returncode, status, p.stderr.decode()

    def test_checks_of_a_block(self):
        """(parameters, error line or None, status lines); every block is
        made under %dry-run, so a block that passes only says so."""
        cases = [
            (RSA, None, []),
            (RSA + "Subkey-Type: ELG-E\nSubkey-Length: 1024\n", None, []),
            ("Key-Type: 17\nName-Email: a@example.org\nKey-Usage: sign auth\n", None, []),
            (RSA.replace("RSA", "RSA-E"), "params:2: invalid algorithm", [""]),
            (RSA.replace("RSA", "2"), "params:2: invalid algorithm", [""]),
            # ElGamal cannot sign, so it may only be a subkey.
            (RSA.replace("RSA", "ELG-E"), "params:2: invalid algorithm", [""]),
            (RSA + "Subkey-Type: 99\n", "params:5: invalid algorithm", [""]),
            ("Key-Type: DSA\nKey-Usage: encrypt\nName-Real: Pat Tester\n",
             "params:3: specified Key-Usage not allowed for algo 17", [""]),
            (RSA + "Subkey-Type: ELG-E\nSubkey-Usage: sign\n",
             "params:6: specified Subkey-Usage not allowed for algo 16", [""]),
            (RSA + "Key-Usage: sign, certify\n", "params:5: invalid usage list", [""]),
            ("Key-Type: RSA\nKey-Length: 1024\n", "params: no User-ID specified", [""]),
            (RSA + "Expire-Date: 2x\n", "params:5: invalid expire date", [""]),
            (RSA + "Expire-Date: 137y\n", "params:5: invalid expire date", [""]),
            # Ends past 2106 would wrap to a key expired at once.
            (RSA + "Expire-Date: 80y\n", "params:5: invalid expire date", [""]),
            (RSA + "Expire-Date: seconds=4000000000\n", "params:5: invalid expire date", [""]),
            (RSA + "Creation-Date: tomorrow\n", "params:5: invalid creation date", [""]),
            (RSA + "Revoker: 1:0123456789ABCDEF0123456789ABCDEF012345\n", "params:5: invalid revocation key", [""]),
            (RSA + "Revoker: 1:0123456789ABCDEF0123456789ABCDEF01234567 sensitive\n", None, []),
            (RSA + "Expire-Date: w2\nHandle: first\ttry\n", "params:5: invalid expire date", [" first_try"]),
            (RSA + "Preferences: S9 S9\n", None, []),
        ]
        for text, error, status in cases:
            with self.subTest(text=text):
                rc, lines, log = self.gen("%dry-run\n" + text)
                self.assertEqual(["KEY_NOT_CREATED " + s for s in status], lines, log)
                if error:
                    self.assertIn("ovx: " + error + "\n", log)
                    self.assertEqual(rc, 2)
                else:
                    self.assertIn("dry-run mode - key generation skipped", log)
                    self.assertNotIn("ERROR", log)
                    self.assertEqual(rc, 0, log)

    def test_syntax_errors_stop_reading(self):
        """A syntax error ends the file: the open block is dropped without a
        status line, blocks committed before it were processed."""
        long_line = "Name-Comment: " + "x" * 3000 + "\n"
        # The bad text starts on line 6, after a block that is committed.
        cases = [
            ("Key-Type RSA\n", "6: missing colon"),
            (":RSA\n", "6: missing colon"),
            ("Key-Type:   \n", "6: missing argument"),
            ("Key-Type : RSA\n", "6: unknown keyword"),
            ("Key-Tipe: RSA\n", "6: unknown keyword"),
            ("Name-Real: Pat\n", "6: parameter block does not start with \"Key-Type\""),
            (RSA + "name-real: Pat again\n", "9: duplicate keyword"),
            (RSA + long_line, "9: line too long"),
        ]
        for text, error in cases:
            with self.subTest(text=text[:40]):
                rc, lines, log = self.gen("%dry-run\n" + RSA + "%commit\n" + text + "%commit\n")
                self.assertEqual(lines, [])
                self.assertEqual(log.count("dry-run mode - key generation skipped"), 1, log)
                self.assertIn("ovx: params:" + error + "\n", log)
                self.assertEqual(rc, 2)

    def test_control_lines_and_blocks(self):
        text = ("# a comment\n"
                "   \n"
                "%echo  Making keys  \n"
                "%dry-run\n"
                "%frobnicate now please\n"
                + RSA +
                "Key-Type: DSA\n"       # a new Key-Type ends the block before it
                "Name-Real: Second Key\n"
                "%commit\n"
                "%commit\n"             # nothing open: refused
                "%COMMIT")              # the last line without its line feed
        rc, lines, log = self.gen(text)
        self.assertIn("ovx: Making keys\n", log)
        self.assertIn("ovx: skipping control `%frobnicate' (now please)\n", log)
        self.assertEqual(log.count("dry-run mode - key generation skipped"), 2, log)
        self.assertEqual(log.count("params: no Key-Type specified"), 2, log)
        self.assertEqual(lines, ["KEY_NOT_CREATED ", "KEY_NOT_CREATED "])
        self.assertEqual(rc, 2)

    def test_handle_text(self):
        """The handle repeated in the status line: white space becomes "_"
        and it is cut after 100 characters."""
        cases = [
            ("my\thandle here", "my_handle_here"),
            ("h" * 150, "h" * 100),
            ("%$#@!", "%$#@!"),
        ]
        for handle, shown in cases:
            with self.subTest(handle=handle[:20]):
                rc, lines, _ = self.gen("Key-Type: RSA-E\nHandle: %s\nName-Real: Pat Tester\n" % handle)
                self.assertEqual(lines, ["KEY_NOT_CREATED  " + shown])
                self.assertEqual(rc, 2)

    def test_output_files(self):
        # One ring name alone refuses every block.
        rc, lines, log = self.gen("%pubring pub.ovx\n" + RSA + "%commit\n" + RSA)
        self.assertEqual(log.count("only one ring name is set"), 2, log)
        self.assertEqual(lines, ["KEY_NOT_CREATED ", "KEY_NOT_CREATED "])
        self.assertFalse(os.path.exists(os.path.join(self.home.path, "pub.ovx")))

        # A file that cannot be created ends its block without a status line;
        # the next block, asking for no new file, finds no open file and is
        # refused rather than written nowhere.
        missing = os.path.join(self.home.path, "no", "such.sec")
        rc, lines, log = self.gen("%%pubring pub.ovx\n%%secring %s\n" % missing + RSA +
                                  "Handle: first\n%commit\n" + RSA + "Handle: second\n")
        self.assertIn("can't create `%s': No such file or directory" % missing, log)
        self.assertIn("no output file for the keys of this block", log)
        self.assertEqual(lines, ["KEY_NOT_CREATED  second"])
        self.assertEqual(os.path.getsize(os.path.join(self.home.path, "pub.ovx")), 0)
        self.assertEqual(rc, 2)

    def test_input_sources(self):
        rc, lines, log = self.gen(None, "absent")
        self.assertIn("can't open `absent': No such file or directory", log)
        self.assertEqual(rc, 2)
        for name in ("-", None):
            with self.subTest(name=name):
                args = () if name is None else (name,)
                r, w = os.pipe()
                try:
                    p = self.home.ovx("--status-fd", str(w), "--gen-key", *args,
                                      input=("%dry-run\n" + RSA).encode(), pass_fds=(w,))
                finally:
                    os.close(w)
                os.close(r)
                self.assertIn(b"dry-run mode - key generation skipped", p.stderr)
                self.assertEqual(p.returncode, 0, p.stderr)
        p = self.home.ovx("--gen-key", "a", "b")
        self.assertIn(b"usage: ovx [options] --gen-key [parameterfile]", p.stderr)
        self.assertEqual(p.returncode, 2)


FPR = "0123456789ABCDEF0123456789ABCDEF01234567"

# Four keys into one pair of files; the second block names the same files
# again, so it is appended.
FOUR_KEYS = """%pubring out.pub
%secring out.sec
Key-Type: RSA
Key-Length: 1024
Subkey-Type: RSA
Subkey-Length: 1024
Name-Real: Ann Example
Name-Comment: work
Name-Email: ann@example.org
Creation-Date: 2026-01-01
Expire-Date: 2y
Passphrase: ann's secret
Handle: first key
%commit
%pubring out.pub
%secring out.sec
Key-Type: DSA
Key-Length: 1024
Key-Usage: sign
Name-Email: bob@example.org
Preferences: S7 H8 Z1 no-mdc ks-modify
Revoker: 17:""" + FPR + """ sensitive
%commit
Key-Type: RSA
Key-Length: 1024
Key-Usage: sign
Subkey-Type: RSA
Subkey-Length: 1024
Subkey-Usage: sign
Name-Real: Carl Signer
Key-Type: DSA
Key-Length: 1024
Subkey-Type: ELG-E
Subkey-Length: 1024
Subkey-Usage: encrypt
Name-Real: Dora Dsa-Elg
"""


def split_keys(pkts):
    """The packets of a stream grouped by primary key (tags 5 and 6)."""
    keys = []
    for tag, body in pkts:
        if tag in (5, 6):
            keys.append([])
        keys[-1].append((tag, body))
    return keys


class Generation(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def gen(self, text, *args):
        path = self.home.file("params", text)
        r, w = os.pipe()
        try:
            p = self.home.ovx("--status-fd", str(w), "--quick-random", *args, "--gen-key", path, pass_fds=(w,),
                              cwd=self.home.path, preexec_fn=lambda: os.umask(0o022))
        finally:
            os.close(w)
        with os.fdopen(r, "rb") as f:
            status = [s for s in status_lines(f.read()) if s.startswith("KEY_")]
        return p, status

    def read(self, name):
        with open(os.path.join(self.home.path, name), "rb") as f:
            return f.read()

    def test_keys_in_files(self):
        p, status = self.gen(FOUR_KEYS)
        log = p.stderr.decode()
        self.assertEqual(p.returncode, 0, log)
        self.assertEqual([s.split()[:2] for s in status], [["KEY_CREATED", "B"], ["KEY_CREATED", "P"],
                                                            ["KEY_CREATED", "B"], ["KEY_CREATED", "B"]])
        self.assertEqual(status[0].split(" ", 3)[3], "first_key")
        # Batch keys without a passphrase are stored unprotected, and say so.
        self.assertEqual(log.count("the secret key is stored unprotected"), 3, log)

        # The caller's mask for the public file, the owner alone for the secret one.
        self.assertEqual(os.stat(os.path.join(self.home.path, "out.pub")).st_mode & 0o777, 0o644)
        self.assertEqual(os.stat(os.path.join(self.home.path, "out.sec")).st_mode & 0o777, 0o600)
        # Nothing went to the keyrings.
        self.assertEqual(self.read("pubring.ovx"), b"")

        pub = split_keys(packets(self.read("out.pub")))
        sec = split_keys(packets(self.read("out.sec")))
        self.assertEqual([[t for t, _ in k] for k in pub], [[6, 13, 2, 14, 2], [6, 2, 13, 2], [6, 13, 2, 14, 2],
                                                            [6, 13, 2, 14, 2]])
        self.assertEqual([[t for t, _ in k] for k in sec], [[5, 13, 2, 7, 2], [5, 2, 13, 2], [5, 13, 2, 7, 2],
                                                            [5, 13, 2, 7, 2]])
        # KEY_CREATED names each primary key by its fingerprint.
        self.assertEqual([s.split()[2] for s in status], [fingerprint(k[0][1]) for k in pub])

        ann = pub[0]
        created = local_midnight("2026-01-01")
        self.assertEqual(key_fields(ann[0][1])[1:], (created, 1))
        self.assertEqual(key_fields(ann[3][1])[1:], (created, 1))
        self.assertEqual(ann[1][1], b"Ann Example (work) <ann@example.org>")
        selfsig = Signature(ann[2][1])
        self.assertEqual(selfsig.sig_class, 0x13)
        self.assertEqual(selfsig.types(), [2, 27, 9, 11, 21, 22, 30, 23])
        self.assertEqual(selfsig.get(2), created.to_bytes(4, "big"))
        self.assertEqual(selfsig.get(27), b"\x2f")  # all an RSA key can do
        self.assertEqual(selfsig.get(9), (730 * 86400).to_bytes(4, "big"))
        self.assertEqual(selfsig.get(11), bytes([9, 8, 7, 3, 2]))
        self.assertEqual(selfsig.get(21), bytes([8, 2, 9, 10, 11]))
        self.assertEqual(selfsig.get(22), bytes([2, 3, 1]))
        self.assertEqual(selfsig.get(30), b"\x01")
        self.assertEqual(selfsig.get(23), b"\x80")
        binding = Signature(ann[4][1])
        self.assertEqual(binding.sig_class, 0x18)
        self.assertEqual(binding.types(), [2, 27, 9])
        self.assertEqual(binding.get(27), b"\x2e")  # sign, encrypt, authenticate; no certify
        self.assertEqual(binding.get(9), (730 * 86400).to_bytes(4, "big"))
        # A signing subkey carries its back-signature, embedded without header.
        backsig = Signature(binding.get(32, binding.unhashed))
        self.assertEqual(backsig.sig_class, 0x19)
        # The protected secret keys use the passphrase's S2K; the others are plain.
        self.assertIn(sec[0][0][1][len(ann[0][1])], (254, 255))
        self.assertIn(sec[0][3][1][len(ann[3][1])], (254, 255))
        self.assertEqual(sec[1][0][1][len(pub[1][0][1])], 0)
        # The user-ID self-signature is the same in both files; bindings are
        # made once per file.
        self.assertEqual(sec[0][2][1], ann[2][1])

        bob = pub[1]
        direct = Signature(bob[1][1])
        self.assertEqual(direct.sig_class, 0x1F)
        self.assertEqual(direct.types(), [2, 12, 7])
        self.assertEqual(direct.get(12), bytes([0xC0, 17]) + bytes.fromhex(FPR))
        self.assertEqual(direct.get(7), b"\x00")
        self.assertEqual(bob[2][1], b" <bob@example.org>")
        selfsig = Signature(bob[3][1])
        self.assertEqual(selfsig.types(), [2, 27, 11, 21, 22])
        self.assertEqual(selfsig.get(27), b"\x03")
        self.assertEqual([selfsig.get(t) for t in (11, 21, 22)], [b"\x07", b"\x08", b"\x01"])

        carl, dora = pub[2], pub[3]
        self.assertEqual(Signature(carl[2][1]).get(27), b"\x03")
        # Preferences never carry over from one block to the next.
        self.assertEqual(Signature(carl[2][1]).get(11), bytes([9, 8, 7, 3, 2]))
        self.assertEqual(Signature(carl[2][1]).get(30), b"\x01")
        self.assertEqual(Signature(carl[4][1]).get(27), b"\x02")
        self.assertEqual(Signature(Signature(carl[4][1]).get(32, Signature(carl[4][1]).unhashed)).sig_class, 0x19)
        self.assertEqual(key_fields(dora[3][1])[2], 16)
        self.assertEqual(Signature(dora[2][1]).get(27), b"\x23")
        self.assertEqual(Signature(dora[4][1]).get(27), b"\x0c")
        self.assertIsNone(Signature(dora[4][1]).get(32, Signature(dora[4][1]).unhashed))

    def test_preference_options(self):
        """Blocks without a Preferences line take --default-preference-list."""
        p, status = self.gen("%pubring o.pub\n%secring o.sec\n" + RSA, "--default-preference-list",
                             "S7 S2 H8 Z1 no-mdc")
        self.assertEqual(len(status), 1, p.stderr)
        selfsig = Signature(packets(self.read("o.pub"))[2][1])
        self.assertEqual([selfsig.get(t) for t in (11, 21, 22, 30, 23, 24)],
                         [b"\x07\x02", b"\x08", b"\x01", None, b"\x80", None])
        p = self.home.ovx("--default-preference-list", "S7 S7", "--gen-key", "/dev/null")
        self.assertIn(b"invalid default preferences", p.stderr)
        self.assertEqual(p.returncode, 2)

    def test_armored_files_and_keyrings(self):
        p, status = self.gen("%pubring a.pub\n%secring a.sec\n" + RSA, "--armor")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(self.read("a.pub").startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n"))
        self.assertTrue(self.read("a.sec").startswith(b"-----BEGIN PGP PRIVATE KEY BLOCK-----\n"))

        # Without output files the key goes to the keyrings and is the
        # user's own: ultimately trusted.
        p, status = self.gen(RSA + "Handle: ring\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(status), 1)
        letter, fpr, handle = status[0].split()[1:]
        self.assertEqual((letter, handle), ("P", "ring"))
        self.assertEqual([t for t, _ in packets(self.read("pubring.ovx")) if t != 12], [6, 13, 2])
        self.assertEqual([t for t, _ in packets(self.read("secring.ovx")) if t != 12], [5, 13, 2])
        trust = self.home.ovx("--export-ownertrust")
        self.assertIn(("%s:6:" % fpr).encode(), trust.stdout)


if __name__ == "__main__":
    unittest.main()
