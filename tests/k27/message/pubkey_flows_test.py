#!/usr/bin/env python3
"""Public-key decryption and verification as a user runs them, over checked-
in fixtures (tests/data/messages, made by its scripts): peer-made messages
and signatures with the status keyword sequence, exit status and output
bytes of each flow; crafted keys for the time rules, expiry, revocation and
the user-ID choice of the report; and messages of every shape put together
from one literal, one signature and one one-pass packet."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import pgpmsg  # noqa: E402
from ovxrun import Home  # noqa: E402

DATA = os.environ["ORVIX_TEST_DATA"]
MSG = os.path.join(DATA, "messages")
PKT = os.path.join(DATA, "packets")


def read(*parts):
    with open(os.path.join(*parts), "rb") as f:
        return f.read()


TEXT = read(MSG, "text.txt")
CRAFTED_DATA = read(MSG, "crafted-data.txt")

# Keyrings of the homes: (public, secret) files.
RINGS = {
    "alice": ([(PKT, "sq-rsa.cert")], [(PKT, "sq-rsa.tsk")]),
    "dave": ([(PKT, "rnp-dsa.pub")], [(PKT, "rnp-dsa.sec")]),
    "frank": ([(MSG, "frank.pub")], [(MSG, "frank.sec")]),
    "alice+frank": ([(PKT, "sq-rsa.cert"), (MSG, "frank.pub")], [(PKT, "sq-rsa.tsk"), (MSG, "frank.sec")]),
    "crafted": ([(MSG, "crafted.pgp")], []),
}


def keywords(stderr):
    return [line.split()[1] for line in stderr.decode(errors="replace").splitlines() if line.startswith("[ORVIX:] ")]


def status_line(stderr, keyword):
    for line in stderr.decode().splitlines():
        if line.startswith("[ORVIX:] %s" % keyword):
            return line
    return None


class Flows(unittest.TestCase):
    def home(self, name):
        h = Home()
        self.addCleanup(h.cleanup)
        pub, sec = RINGS[name]
        h.file("pubring.ovx", b"".join(read(*p) for p in pub))
        h.file("secring.ovx", b"".join(read(*p) for p in sec))
        return h

    def run_flow(self, home, *args, trust=("--trust-model", "always"), input=b""):
        return self.home(home).ovx("--status-fd", "2", *trust, *args, input=input)

    def test_peer_messages(self):
        dec = ["BEGIN_DECRYPTION", "PLAINTEXT", "PLAINTEXT_LENGTH"]
        done = ["DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"]
        good = ["SIG_ID", "GOODSIG", "VALIDSIG"]
        # sqop's signatures carry its salt notation, reported before VALIDSIG.
        sqop_good = ["SIG_ID", "GOODSIG", "NOTATION_NAME", "NOTATION_DATA", "VALIDSIG"]
        frank_pass = ["USERID_HINT", "NEED_PASSPHRASE", "GOOD_PASSPHRASE"]
        rows = [
            # sqop encrypt --sign-with: RSA to and by Alice's unprotected key.
            ("alice", ["-d", os.path.join(MSG, "sqop-encsign.pgp")],
             ["ENC_TO", "GOOD_PASSPHRASE"] + dec + sqop_good + done, 0, TEXT),
            # rnp: ElGamal recipient, DSA signer, a protected key.
            ("dave", ["--passphrase", "dpass", "-d", os.path.join(MSG, "rnp-elg-signed.pgp")],
             ["ENC_TO", "USERID_HINT", "NEED_PASSPHRASE", "GOOD_PASSPHRASE"] + dec + good + done, 0, TEXT),
            # Two recipients, only the second ours: the first is reported at
            # the encrypted packet.
            ("frank", ["--passphrase", "fpass", "-d", os.path.join(MSG, "rnp-two-rcpt.pgp")],
             ["ENC_TO", "ENC_TO"] + frank_pass + ["NO_SECKEY"] + dec + done, 0, TEXT),
            # Both ours: the first gives the session key, the second is not
            # needed (its key neither asked for nor said to be missing).
            ("alice+frank", ["--passphrase", "fpass", "-d", os.path.join(MSG, "rnp-two-rcpt.pgp")],
             ["ENC_TO", "GOOD_PASSPHRASE", "ENC_TO"] + dec + done, 0, TEXT),
            # A hidden recipient: Alice's four keys tried (unprotected, so
            # each passes) before Frank's two.
            ("alice+frank", ["--passphrase", "fpass", "-d", os.path.join(MSG, "anonymous.pgp")],
             ["ENC_TO"] + ["GOOD_PASSPHRASE"] * 4 + frank_pass * 2 + dec + done, 0, TEXT),
            # --try-all-secrets: both of Frank's keys tried for each packet.
            ("frank", ["--try-all-secrets", "--passphrase", "fpass", "-d", os.path.join(MSG, "rnp-two-rcpt.pgp")],
             ["ENC_TO"] + frank_pass * 2 + ["ENC_TO"] + frank_pass * 2 + ["NO_SECKEY"] + dec + done, 0, TEXT),
            ("frank", ["--verify", os.path.join(MSG, "rnp-clearsign.asc")], good, 0, b""),
            ("dave", ["--verify", os.path.join(MSG, "rnp-dsa-detached.sig"), os.path.join(MSG, "text.txt")],
             good, 0, b""),
            # The signer's key is not ours.
            ("alice", ["--verify", os.path.join(MSG, "rnp-dsa-detached.sig"), os.path.join(MSG, "text.txt")],
             ["ERRSIG", "NO_PUBKEY"], 2, b""),
            # A wrong passphrase: one try with --passphrase, the message left
            # undecrypted.
            ("frank", ["--passphrase", "wrong", "-d", os.path.join(MSG, "rnp-two-rcpt.pgp")],
             ["ENC_TO", "ENC_TO", "USERID_HINT", "NEED_PASSPHRASE", "BAD_PASSPHRASE", "NO_SECKEY",
              "BEGIN_DECRYPTION", "DECRYPTION_FAILED", "END_DECRYPTION"], 2, b""),
        ]
        for home, args, statuses, rc, out in rows:
            with self.subTest(home=home, args=args[-1]):
                p = self.run_flow(home, *args)
                self.assertEqual(keywords(p.stderr), statuses, p.stderr)
                self.assertEqual(p.returncode, rc, p.stderr)
                self.assertEqual(p.stdout, out)

    def test_tampered_signed_and_encrypted(self):
        # A bit flipped in the encrypted body makes the signature bad; in
        # batch mode that ends the run only after the MDC has been judged:
        # the tampered output goes and the status is that of an error, as
        # outside batch mode.
        home = self.home("alice")
        made = home.ovx("--trust-model", "always", "--force-mdc", "-z", "0", "-u", "alice@example.org",
                        "-r", "alice@example.org", "-s", "-e", input=TEXT)
        self.assertEqual(made.returncode, 0, made.stderr)
        sqop = read(MSG, "sqop-encsign.pgp")
        # Offsets in the literal data and in the signature (sqop), and in
        # the signature before the MDC packet (ours).
        for name, msg, offset in (("sqop, data", sqop, 460), ("sqop, signature", sqop, 800),
                                  ("ovx", made.stdout, len(made.stdout) - 72)):
            for mode in ("--batch", "--no-batch"):
                with self.subTest(name, mode=mode):
                    bad = bytearray(msg)
                    bad[offset] ^= 1
                    path = home.file("bad.pgp", bytes(bad))
                    out = os.path.join(home.path, "out")
                    if os.path.exists(out):
                        os.remove(out)  # left by a run that failed to take it back
                    p = home.ovx("--status-fd", "2", "--trust-model", "always", mode, "-o", out, "-d", path)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    seen = keywords(p.stderr)
                    self.assertIn("BADSIG", seen)
                    self.assertEqual(seen[-3:], ["BADMDC", "DECRYPTION_FAILED", "END_DECRYPTION"], p.stderr)
                    self.assertFalse(os.path.exists(out))

    @unittest.skipUnless(pgpmsg.HAVE_CRYPTOGRAPHY, "python3 cryptography is not installed")
    def test_bad_signature_inside_a_good_mdc(self):
        # The signature itself was damaged before encryption: the packet is
        # judged good, then the bad signature ends the batch run with 1.
        sig = bytearray(read(MSG, "shape-sig.pgp"))
        sig[-10] ^= 1
        inner = read(MSG, "shape-onepass.pgp") + read(MSG, "shape-literal.pgp") + bytes(sig)
        key = bytes(range(16))
        # A marker packet first: input that starts with type 18 is taken for
        # armor.
        msg = pgpmsg.packet(10, b"PGP") + pgpmsg.seipd(7, key, inner) + pgpmsg.seipd(7, key, inner)
        p = self.home("crafted").ovx("--status-fd", "2", "--trust-model", "always",
                                     "--override-session-key", "7:" + key.hex(), "-d", input=msg)
        self.assertEqual(p.returncode, 1, p.stderr)
        seen = keywords(p.stderr)
        self.assertEqual(seen[-4:], ["BADSIG", "DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"], p.stderr)
        # The run ended there: the second packet was not begun.
        self.assertEqual(seen.count("BEGIN_DECRYPTION"), 1)

    def test_clearsigned_lines_of_any_length(self):
        # Lines longer than the reader's pieces (tests/data/armor/long-lines.txt)
        # verify and are written whole, their trailing blanks gone.
        text = read(DATA, "armor", "long-lines.txt")
        want = b"\n".join(line.rstrip(b" \t") for line in text.split(b"\n"))
        home = self.home("alice")
        # rnp signed with its key of tests/data/packets, kept there secret.
        p = home.ovx("--import", os.path.join(PKT, "rnp-rsa.sec"))
        self.assertEqual(p.returncode, 0, p.stderr)
        for peer in ("sq", "rnp"):
            with self.subTest(peer):
                signed = os.path.join(DATA, "armor", "%s-long-lines.asc" % peer)
                p = home.ovx("--status-fd", "2", "--trust-model", "always", "--verify", signed)
                self.assertEqual((p.returncode, keywords(p.stderr)[:2]), (0, ["SIG_ID", "GOODSIG"]), p.stderr)
                p = home.ovx("--trust-model", "always", "-d", signed)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout.rstrip(b"\r\n"), want.rstrip(b"\n"))  # rnp adds a line end

    def test_anonymous_recipient_reports(self):
        p = self.run_flow("alice+frank", "--passphrase", "fpass", "-d", os.path.join(MSG, "anonymous.pgp"))
        self.assertEqual(p.stderr.count(b"anonymous recipient; trying secret key"), 6, p.stderr)
        self.assertIn(b"okay, we are the anonymous recipient.", p.stderr)
        self.assertIn(b"[ORVIX:] ENC_TO 0000000000000000 1 0", p.stderr)

    def test_tampered_clearsigned_text(self):
        signed = read(MSG, "rnp-clearsign.asc")
        self.assertIn(b"trailing blanks", signed)
        p = self.run_flow("frank", "--verify", input=signed.replace(b"trailing blanks", b"trailing blankz"))
        self.assertEqual(keywords(p.stderr), ["BADSIG"], p.stderr)
        self.assertEqual(status_line(p.stderr, "BADSIG"), "[ORVIX:] BADSIG 3297C9326AFD4F3B Frank <frank@example.org>")
        self.assertIn(b'BAD signature from "Frank <frank@example.org>"', p.stderr)
        self.assertEqual(p.returncode, 1)

    def test_good_signature_lines(self):
        # VALIDSIG of a signing subkey ends with its primary key's fingerprint.
        p = self.run_flow("alice", "-d", os.path.join(MSG, "sqop-encsign.pgp"))
        fields = status_line(p.stderr, "VALIDSIG").split()
        self.assertEqual(fields[2], "CA40DA726EE0E5BD04CAFF533A0CC7B10687A549")
        self.assertEqual(fields[11], "06EEA2329EDAD127898FE07DEF313C3B99D4E4E0")
        self.assertEqual(fields[5:11], ["0", "4", "0", "1", "10", "00"])
        # An ultimately trusted signer gets its trust line; SIG_ID carries
        # the creation date and time.
        p = self.run_flow("dave", "--verify", os.path.join(MSG, "rnp-dsa-detached.sig"),
                          os.path.join(MSG, "text.txt"), trust=("--trusted-key", "7BDF5466C18FE399"))
        self.assertEqual(keywords(p.stderr), ["SIG_ID", "GOODSIG", "VALIDSIG", "TRUST_ULTIMATE"], p.stderr)
        sig_id = status_line(p.stderr, "SIG_ID").split()
        self.assertEqual(len(sig_id[2]), 27)
        self.assertEqual(sig_id[3], "2026-12-27")
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_verify_files(self):
        home = self.home("frank")
        names = "\n".join([os.path.join(MSG, "rnp-clearsign.asc"), os.path.join(MSG, "missing.asc")]) + "\n"
        p = home.ovx("--status-fd", "2", "--trust-model", "always", "--verify-files", input=names.encode())
        self.assertEqual(keywords(p.stderr), ["FILE_START", "SIG_ID", "GOODSIG", "VALIDSIG", "FILE_DONE",
                                              "FILE_START", "FILE_ERROR"], p.stderr)
        self.assertEqual(p.returncode, 2)
        # A last name without its line feed ends the list with an error.
        p = home.ovx("--status-fd", "2", "--trust-model", "always", "--verify-files",
                     input=os.path.join(MSG, "rnp-clearsign.asc").encode())
        self.assertIn(b"input line 1 too long or missing LF", p.stderr)
        self.assertNotIn(b"GOODSIG", p.stderr)
        self.assertEqual(p.returncode, 2)

    def test_key_file_listing(self):
        frank = os.path.join(MSG, "frank.pub")
        p = self.run_flow("alice", frank)
        self.assertEqual(p.stdout, b"pub  2048R/6AFD4F3B 2026-12-27 Frank <frank@example.org>\n"
                                   b"sub  2048R/15CE50F4 2026-12-27 [expires: 2028-12-26]\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        p = self.run_flow("alice", "-v", "--with-colons", frank)
        self.assertEqual(p.stdout.decode().splitlines(), [
            "pub:-:2048:1:3297C9326AFD4F3B:2026-12-27:2028-12-26::-:Frank <frank@example.org>:",
            "sig:::1:3297C9326AFD4F3B:2026-12-27:::::[selfsig]::13x:",
            "sub:-:2048:1:2A38B7CB15CE50F4:2026-12-27:2028-12-26:::",
            "sig:::1:3297C9326AFD4F3B:2026-12-27:::::[keybind]::18x:"])
        # A key whose first packet after it is a revocation, and a ring-trust
        # packet before the user ID in colon records.
        p = self.run_flow("alice", os.path.join(MSG, "crafted.pgp"))
        self.assertIn(b"pub  1024R/DD502406 2023-11-14 [revoked]\nuid                            Revoked <", p.stdout)
        p = self.run_flow("alice", "--with-colons", "--fixed-list-mode", os.path.join(MSG, "ringtrust.pgp"))
        lines = p.stdout.decode().splitlines()
        self.assertEqual(lines[1:], ["rtv:1:5:", "uid:::::::::Signer <signer@example.org>:"])
        self.assertTrue(lines[0].startswith("pub:-:1024:1:990E52BCE4C415EF:1700000000::"), lines)
        # Key packets have no place in a message to decrypt.
        p = self.run_flow("alice", "-d", frank)
        self.assertEqual(keywords(p.stderr), ["UNEXPECTED"])
        self.assertEqual(p.returncode, 2)


class Crafted(unittest.TestCase):
    """Signatures by the crafted keys over crafted-data.txt."""

    def verify(self, sig, *opts):
        home = Home()
        self.addCleanup(home.cleanup)
        home.file("pubring.ovx", read(MSG, "crafted.pgp"))
        return home.ovx("--status-fd", "2", *opts, "--verify", os.path.join(MSG, sig),
                        os.path.join(MSG, "crafted-data.txt"))

    def test_table(self):
        rows = [
            ("ts-1.sig", ["ERRSIG"], 2, [b"public key E4C415EF is 1 second newer than the signature"]),
            ("ts-2.sig", ["ERRSIG"], 2, [b"public key E4C415EF is 2 seconds newer than the signature"]),
            ("future.sig", ["ERRSIG"], 2, [b"seconds in the future (time warp or clock problem)"]),
            ("critical.sig", ["BADSIG"], 1, [b"due to an unknown critical bit"]),
            ("expired-sig.sig", ["SIG_ID", "EXPSIG", "VALIDSIG"], 1,
             [b'Expired signature from "Signer', b"Signature expired Wed Nov 15 "]),
            ("expires.sig", ["SIG_ID", "GOODSIG", "VALIDSIG"], 0, [b"Signature expires Sun Mar 17 "]),
            ("expired.sig", ["KEYEXPIRED", "SIGEXPIRED", "SIG_ID", "EXPKEYSIG", "VALIDSIG"], 0,
             [b'Good signature from "Expired']),
            ("revoked.sig", ["SIG_ID", "REVKEYSIG", "VALIDSIG"], 0, [b'Good signature from "Revoked']),
            ("nouid.sig", ["SIG_ID", "GOODSIG", "VALIDSIG"], 0, [b'Good signature from "[?]"\n']),
            # Under the always model a user ID is not uncertain.
            ("uncertain.sig", ["SIG_ID", "GOODSIG", "VALIDSIG"], 0,
             [b'Good signature from "Uncertain <uncertain@example.org>"\n']),
        ]
        for sig, statuses, rc, texts in rows:
            with self.subTest(sig=sig):
                p = self.verify(sig, "--trust-model", "always")
                self.assertEqual(keywords(p.stderr), statuses, p.stderr)
                self.assertEqual(p.returncode, rc, p.stderr)
                for text in texts:
                    self.assertIn(text, p.stderr)
        p = self.verify("ts-1.sig", "--trust-model", "always")
        self.assertEqual(status_line(p.stderr, "ERRSIG"), "[ORVIX:] ERRSIG 990E52BCE4C415EF 1 8 00 1699999999 40")
        p = self.verify("ts-1.sig", "--trust-model", "always", "--ignore-time-conflict")
        self.assertEqual(keywords(p.stderr), ["SIG_ID", "GOODSIG", "VALIDSIG"], p.stderr)

    def test_text_signature_over_lf_text(self):
        home = Home()
        self.addCleanup(home.cleanup)
        home.file("pubring.ovx", read(MSG, "crafted.pgp"))
        p = home.ovx("--status-fd", "2", "--trust-model", "always", "-d", os.path.join(MSG, "text-lf.pgp"))
        self.assertEqual(keywords(p.stderr), ["PLAINTEXT", "PLAINTEXT_LENGTH", "SIG_ID", "GOODSIG", "VALIDSIG"],
                         p.stderr)
        self.assertEqual(p.stdout, b"a text\nwith LF line ends\n")

    def test_status_text_of_uncertain_and_missing_user_ids(self):
        p = self.verify("uncertain.sig")
        self.assertEqual(status_line(p.stderr, "GOODSIG"),
                         "[ORVIX:] GOODSIG EB449C852F6A9D4F [uncertain] Uncertain <uncertain@example.org>")
        self.assertIn(b'Good signature from "Uncertain <uncertain@example.org>" [uncertain]\n', p.stderr)
        p = self.verify("nouid.sig", "--trust-model", "always")
        self.assertEqual(status_line(p.stderr, "GOODSIG"), "[ORVIX:] GOODSIG 8EC15E0FF3F31026 [?]")

    def test_trust_report_of_a_revoked_key(self):
        # Under the web of trust the revocation, its reason and comment lines
        # are reported; the key is not valid.
        p = self.verify("revoked.sig")
        self.assertEqual(keywords(p.stderr), ["SIG_ID", "REVKEYSIG", "VALIDSIG", "KEYREVOKED", "TRUST_UNDEFINED"],
                         p.stderr)
        for text in (b"WARNING: This key has been revoked by its owner!", b"reason for revocation: Key has been "
                     b"compromised\n", b"revocation comment: leaked key\n", b"revocation comment: second line\n"):
            self.assertIn(text, p.stderr)
        self.assertEqual(p.returncode, 0, p.stderr)


class Hostile(unittest.TestCase):
    """Damaged session-key and signature packets: error statuses and exit
    codes, never a crash or a success."""

    @staticmethod
    def header_length(packet):
        # New-format headers of one or two length bytes (the fixtures').
        return 2 if packet[1] < 192 else 3

    def run_home(self, ring, secring, *args, input=b""):
        home = Home()
        self.addCleanup(home.cleanup)
        home.file("pubring.ovx", ring)
        home.file("secring.ovx", secring)
        return home.ovx("--status-fd", "2", "--trust-model", "always", *args, input=input)

    def test_session_key_packets(self):
        msg = read(MSG, "sqop-encsign.pgp")
        h = self.header_length(msg)
        garbage = bytearray(msg)
        garbage[h + 20] ^= 0xff  # inside the encrypted value: the frame is garbage
        long_mpi = bytearray(msg)
        long_mpi[h + 10:h + 12] = b"\xff\xff"  # a bit count beyond every limit
        rows = [
            ("garbage frame", bytes(garbage), ["ENC_TO", "GOOD_PASSPHRASE", "BEGIN_DECRYPTION", "DECRYPTION_FAILED",
                                               "END_DECRYPTION"], b"public key decryption failed: wrong secret key"),
            ("cut short", msg[:h + 50], ["NODATA"], b"packet(1): MPI cut short"),
            ("mpi too large", bytes(long_mpi), ["NODATA"], b"mpi too large"),
        ]
        for what, data, statuses, text in rows:
            with self.subTest(what=what):
                p = self.run_home(read(PKT, "sq-rsa.cert"), read(PKT, "sq-rsa.tsk"), "-d", input=data)
                self.assertEqual(keywords(p.stderr), statuses, p.stderr)
                self.assertIn(text, p.stderr)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stdout, b"")

    def test_signature_packets(self):
        sig = read(MSG, "shape-sig.pgp")
        literal = read(MSG, "shape-literal.pgp")
        h = self.header_length(sig)

        def changed(offset, value):
            b = bytearray(sig)
            b[h + offset] = value
            return bytes(b)

        rows = [
            ("digest 99", changed(3, 99), ["ERRSIG"], b"[ORVIX:] ERRSIG 990E52BCE4C415EF 1 99 00 1700000100 5"),
            ("public-key algorithm 99", changed(2, 99), ["ERRSIG"],
             b"[ORVIX:] ERRSIG 990E52BCE4C415EF 99 2 00 1700000100 4"),
            ("class 0x77", changed(1, 0x77), ["ERRSIG"], b"standalone signature of class 0x77"),
            ("version 99", changed(0, 99), ["NODATA", "NODATA"], b"no signature found"),
            ("cut short", sig[:-40], ["NODATA", "NODATA"], b"packet(2): MPI cut short"),
        ]
        for what, damaged, statuses, text in rows:
            with self.subTest(what=what):
                p = self.run_home(read(MSG, "crafted.pgp"), b"", "--verify", input=literal + damaged)
                self.assertEqual(keywords(p.stderr), statuses, p.stderr)
                self.assertIn(text, p.stderr)
                self.assertEqual(p.returncode, 2, p.stderr)
        # Decrypting or the default operation writes the data, but a signature
        # cut short is reported, never passed over.
        p = self.run_home(read(MSG, "crafted.pgp"), b"", "-d", input=literal + sig[:-40])
        self.assertEqual(p.stdout, CRAFTED_DATA)
        self.assertIn(b"packet(2): MPI cut short", p.stderr)
        self.assertEqual(p.returncode, 2)


class Shapes(unittest.TestCase):
    """Messages put together from L (a literal packet), S (its signature) and
    O (the one-pass header of S): only shapes that say which data a
    signature covers are checked."""

    def test_table(self):
        part = {"L": read(MSG, "shape-literal.pgp"), "S": read(MSG, "shape-sig.pgp"),
                "O": read(MSG, "shape-onepass.pgp")}
        ambiguous = b"can't handle this ambiguous signature data"
        mismatch = b"number of one-pass packets does not match number of signature packets"
        rows = [
            ("LS", True, None),  # the old form: data, then signature
            ("SL", True, None),
            ("OLS", True, None),
            ("SLS", False, ambiguous),
            ("OOLS", False, mismatch),
            ("OLSS", False, mismatch),
            ("LSL", False, ambiguous),
        ]
        for shape, good, text in rows:
            with self.subTest(shape=shape):
                home = Home()
                self.addCleanup(home.cleanup)
                home.file("pubring.ovx", read(MSG, "crafted.pgp"))
                msg = b"".join(part[c] for c in shape)
                p = home.ovx("--status-fd", "2", "--trust-model", "always", "--verify", input=msg)
                self.assertEqual("GOODSIG" in keywords(p.stderr), good, p.stderr)
                self.assertEqual(p.returncode, 0 if good else 2, p.stderr)
                if text:
                    self.assertIn(text, p.stderr)
                    self.assertIn(ambiguous, p.stderr)
                    self.assertNotIn(b"Signature made", p.stderr)
                # The same message decrypts to its data only when the shape
                # is clear; an old message is written either way.
                p = home.ovx("--status-fd", "2", "--trust-model", "always", "-d", input=msg)
                self.assertEqual("GOODSIG" in keywords(p.stderr), good, p.stderr)
                self.assertEqual(p.stdout, CRAFTED_DATA)

    def test_announced_signatures_that_never_come(self):
        # One-pass packets promise signatures after the data; when none
        # comes (or the literal swallowed it), the data are unverified. So
        # are those of a clear-signed text with an empty signature block.
        home = Home()
        self.addCleanup(home.cleanup)
        home.file("pubring.ovx", read(MSG, "crafted.pgp"))
        onepass, lit, sig = (read(MSG, "shape-%s.pgp" % n) for n in ("onepass", "literal", "sig"))
        # The literal's length made to cover the signature too (a one-byte
        # length becomes a two-byte one).
        assert lit[0] == 0xcb and lit[1] < 192 and 192 <= lit[1] + len(sig) < 8384
        n = lit[1] + len(sig) - 192
        swallowed = bytes([lit[0], (n >> 8) + 192, n & 0xff]) + lit[2:] + sig
        warning = b"WARNING: the signatures announced by one-pass signature packets are missing"
        unsigned = b"no signature found"
        clearsigned = (b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nhello\n"
                       b"-----BEGIN PGP SIGNATURE-----\n\n-----END PGP SIGNATURE-----\n")
        rows = [("no signature", onepass + lit, warning), ("20000 one-pass packets", onepass * 20000 + lit, warning),
                ("swallowed", onepass + swallowed, warning), ("empty signature block", clearsigned, unsigned)]
        for name, msg, text in rows:
            for command in ("-d", "--verify"):
                with self.subTest(name, command=command):
                    p = home.ovx("--status-fd", "2", "--trust-model", "always", command, input=msg)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertEqual(keywords(p.stderr).count("NODATA"), 1, p.stderr)
                    self.assertEqual(status_line(p.stderr, "NODATA"), "[ORVIX:] NODATA 4")
                    self.assertEqual(p.stderr.count(text), 1, p.stderr)
                    if text != unsigned:
                        self.assertNotIn(unsigned, p.stderr)

    def test_unsigned_data_verified(self):
        # The absence of a signature is said once, also from inside a
        # compressed packet.
        home = Home()
        self.addCleanup(home.cleanup)
        compressed = home.ovx("-z", "6", "--compress-algo", "1", "--store", input=CRAFTED_DATA).stdout
        self.assertEqual(compressed[0] & 0x3f if compressed[0] & 0x40 else compressed[0] >> 2 & 0xf, 8)
        for name, msg in (("literal", read(MSG, "shape-literal.pgp")), ("compressed", compressed)):
            with self.subTest(name):
                p = home.ovx("--status-fd", "2", "--verify", input=msg)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(keywords(p.stderr), ["NODATA"], p.stderr)
                self.assertEqual(p.stderr.count(b"no signature found"), 1, p.stderr)
                self.assertNotIn(b"uncompressing failed", p.stderr)


if __name__ == "__main__":
    unittest.main()
