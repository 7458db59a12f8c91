#!/usr/bin/env python3
"""Encryption and signing as a user runs them, checked by ovx itself and by
the packets written: the recipient rules with their status lines, the
interactive recipient prompt, signer lists, two signers in one message,
detached signatures over several files, the notation, policy and keyserver
subpackets with percent expansion, clear-signed text, the combined
commands, --encrypt-files and removal of the output on failure. The keys
are peer-made (tests/data/sign)."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import OVX, Home, keywords  # noqa: E402

KEYS = os.path.join(os.environ["ORVIX_TEST_DATA"], "sign")
TEXT = b"A message to sign and encrypt.\n-- a dashed line\nFrom the start\n"
PW = "sign pass"


def key_file(name):
    with open(os.path.join(KEYS, name), "rb") as f:
        return f.read()


def fingerprint(name):
    with open(os.path.join(KEYS, "keys.txt")) as f:
        return dict(line.split() for line in f)[name]



def secret_values(tsk):
    """The hex digits of every secret MPI of the unprotected keys of a
    binary secret keyring (RSA: d, p, q, u)."""
    values = []
    pos = 0
    while pos < len(tsk):
        ctb = tsk[pos]
        if ctb & 0x40:  # new format, one- or two-byte lengths only here
            tag = ctb & 0x3f
            n = tsk[pos + 1]
            if n < 192:
                hdr, length = 2, n
            elif n < 224:
                hdr, length = 3, ((n - 192) << 8) + tsk[pos + 2] + 192
            else:
                hdr, length = 6, int.from_bytes(tsk[pos + 2:pos + 6], "big")
        else:
            tag = (ctb >> 2) & 15
            lenbytes = {0: 1, 1: 2, 2: 4}[ctb & 3]
            hdr, length = 1 + lenbytes, int.from_bytes(tsk[pos + 1:pos + 1 + lenbytes], "big")
        body = tsk[pos + hdr:pos + hdr + length]
        pos += hdr + length
        if tag not in (5, 7) or body[5] != 1:
            continue
        off = 6
        for _ in range(2):  # n and e
            off += 2 + (int.from_bytes(body[off:off + 2], "big") + 7) // 8
        off += 1  # unprotected
        for _ in range(4):
            nbytes = (int.from_bytes(body[off:off + 2], "big") + 7) // 8
            values.append(body[off + 2:off + 2 + nbytes].hex())
            off += 2 + nbytes
    return values


def status_lines(stderr, keyword):
    prefix = "[ORVIX:] %s" % keyword
    return [line[len(prefix):].strip() for line in stderr.decode().splitlines()
            if line == prefix or line.startswith(prefix + " ")]


class Flows(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        names = ("alice", "bob", "dave")
        self.home.file("pubring.ovx", b"".join(key_file(n + ".pub") for n in names))
        self.home.file("secring.ovx", b"".join(key_file(n + ".sec") for n in names))
        self.text = self.home.file("text", TEXT)

    def path(self, name):
        return os.path.join(self.home.path, name)

    def ovx(self, *args, input=b""):
        return self.home.ovx("--status-fd", "2", "--yes", *args, input=input)

    def ok(self, *args, input=b""):
        p = self.ovx(*args, input=input)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return p

    def listing(self, path, *args):
        """The packets of a message as --list-packets shows them (inside
        the encryption too): (kind, detail lines)."""
        p = self.home.ovx("--trust-model", "always", "--passphrase", PW, *args, "--list-packets", path)
        packets = []
        for line in p.stdout.decode().splitlines():
            if line.startswith(":"):
                packets.append((line[1:].split(" packet")[0], []))
            elif packets:
                packets[-1][1].append(line.strip())
        return packets

    def kinds(self, path, *args):
        return [k for k, _ in self.listing(path, *args)]

    def verify(self, *args):
        p = self.home.ovx("--status-fd", "2", "--trust-model", "always", "--verify", *args)
        return p.returncode, keywords(p.stderr)

    # ---- Recipients -------------------------------------------------------

    def test_recipient_rules(self):
        rows = [
            # (options, status lines expected in order, exit status)
            (["-r", "nobody"], [("INV_RECP", "0 nobody")], 2),
            (["-r", "alice", "--encrypt-to", "nobody"], [("INV_RECP", "0 nobody")], 2),
            # No trust path to the key in batch mode: refused with reason 10.
            (["-r", "alice"], [("INV_RECP", "10 alice")], 2),
            (["--encrypt-to", "alice"], [("NO_RECP", "0")], 2),
            (["--trust-model", "always", "--encrypt-to", "alice", "-r", "bob"], [("END_ENCRYPTION", "")], 0),
            # The default recipient needs no trust path.
            (["--default-recipient", "alice"], [("END_ENCRYPTION", "")], 0),
            (["--default-recipient", "nobody"], [], 2),
            # The default secret key's own public key, named by its fingerprint.
            (["--default-recipient-self"], [("END_ENCRYPTION", "")], 0),
        ]
        for opts, expected, rc in rows:
            with self.subTest(opts=opts):
                out = self.path("rcpt.ovx")
                p = self.ovx(*opts, "-o", out, "-e", self.text)
                self.assertEqual(p.returncode, rc, p.stderr.decode())
                for keyword, text in expected:
                    self.assertIn(text, status_lines(p.stderr, keyword), p.stderr.decode())
                self.assertEqual(os.path.exists(out), rc == 0)
                if os.path.exists(out):
                    os.unlink(out)
        p = self.ovx("--default-recipient", "nobody", "-e", self.text)
        self.assertIn(b'unknown default recipient "nobody"', p.stderr)

    def pkesk_keyids(self, path):
        raw = self.home.ovx("--list-packets", path).stdout.decode()
        return [line.split("keyid ")[1] for line in raw.splitlines() if line.startswith(":pubkey enc packet:")]

    def test_recipient_list(self):
        always = ("--trust-model", "always")
        rows = [
            (["-r", "alice", "-r", "alice"], 1, b"skipped: public key already present"),
            (["--group", "friends=alice bob", "-r", "friends"], 2, None),
            (["--group", "empty=", "-r", "alice", "--encrypt-to", "bob"], 2, None),
            (["-R", "alice"], 1, None),
            (["--pgp7", "-R", "alice"], 1, b"you may not use --hidden-recipient while in --pgp7 mode"),
        ]
        for opts, count, message in rows:
            with self.subTest(opts=opts):
                out = self.path("list.ovx")
                p = self.ok(*always, *opts, "-o", out, "-e", self.text)
                ids = self.pkesk_keyids(out)
                self.assertEqual(len(ids), count, ids)
                if "-R" in opts:
                    self.assertEqual(ids, ["0000000000000000"])
                if message:
                    self.assertIn(message, p.stderr)
                p = self.ok(*always, "-d", out)
                self.assertEqual(p.stdout, TEXT)
                os.unlink(out)

    def test_interactive_recipients(self):
        # Answers on the command descriptor: an unknown name, a group (its
        # members are taken one round each without a question), then the
        # empty line that ends the list.
        out = self.path("asked.ovx")
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--trust-model", "always",
                "--group", "friends=alice bob", "--command-fd", "0", "--status-fd", "2", "-o", out, "-e", self.text]
        p = subprocess.run(argv, input=b"nobody\nfriends\n\n", capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(status_lines(p.stderr, "GET_LINE"), ["pklist.user_id.enter"] * 3)
        self.assertEqual(len(self.pkesk_keyids(out)), 2)
        # An untrusted key outside batch mode: the override question.
        for answer, rc in ((b"y\n", 0), (b"n\n", 2)):
            if os.path.exists(out):
                os.unlink(out)
            ask = [a for a in argv if a not in ("--trust-model", "always")]
            ask[-4:-4] = ["-r", "alice"]
            p = subprocess.run(ask, input=answer, capture_output=True, timeout=60)
            self.assertEqual(p.returncode, rc, p.stderr.decode())
            self.assertEqual(status_lines(p.stderr, "GET_BOOL"), ["untrusted_key.override"])
            if rc:
                self.assertIn("10 alice", status_lines(p.stderr, "INV_RECP"))
        if os.path.exists(out):
            os.unlink(out)
        # A default recipient that is found is used without a question.
        argv[-4:-4] = ["--default-recipient", "dave"]
        p = subprocess.run(argv, input=b"", capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(status_lines(p.stderr, "GET_LINE"), [])
        self.assertEqual(len(self.pkesk_keyids(out)), 1)

    # ---- Signers ------------------------------------------------------------

    def test_signer_list(self):
        rows = [
            (["-u", "alice", "-u", "alice"], 0, b'skipped "alice": duplicated'),
            (["-u", "alice", "-u", fingerprint("alice")], 0, b"skipped: secret key already present"),
            (["-u", "nobody"], 2, b'skipped "nobody": secret key not available'),
            (["-u", "alice", "-u", "nobody"], 2, b'skipped "nobody"'),
            (["-u", "nobody", "-u", "alice"], 2, b'skipped "nobody"'),
            # A faked random number generator signs only with test keys.
            (["--quick-random", "-u", "alice"], 2, b"key is not flagged as insecure"),
        ]
        for opts, rc, message in rows:
            with self.subTest(opts=opts):
                out = self.path("signed.ovx")
                p = self.ovx(*opts, "-o", out, "-s", self.text)
                self.assertEqual(p.returncode, rc, p.stderr.decode())
                self.assertIn(message, p.stderr)
                self.assertEqual(os.path.exists(out), rc == 0)
                if rc == 0:
                    self.assertEqual(len(status_lines(p.stderr, "SIG_CREATED")), 1)
                    os.unlink(out)
        p = self.ovx("--quick-random", "-u", "alice", "-s", self.text)
        self.assertIn(b"no valid signators", p.stderr)
        # The test key says it is insecure: the faked generator may sign.
        self.home.file("secring.ovx", key_file("test.sec"))
        self.home.file("pubring.ovx", key_file("test.pub"))
        self.ok("--quick-random", "-o", self.path("t.ovx"), "-s", self.text)
        # No secret key at all.
        self.home.file("secring.ovx", b"")
        p = self.ovx("-s", self.text)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"no default secret key: secret key not available", p.stderr)

    def test_signature_expiry(self):
        # Asked on the command descriptor (an invalid answer is asked again),
        # or taken from --default-sig-expire.
        out = self.path("exp.ovx")
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--command-fd", "0", "--status-fd",
                "2", "--ask-sig-expire", "-u", "alice", "-z", "0", "-o", out, "-s", self.text]
        p = subprocess.run(argv, input=b"bad\n2d\n", capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(status_lines(p.stderr, "GET_LINE"), ["siggen.valid"] * 2)
        raw = self.home.ovx("--list-packets", out).stdout.decode()
        self.assertIn("critical hashed subpkt 3 len 4 (sig expires after 2d0h0m)", raw)
        self.ok("--default-sig-expire", "1w", "-u", "alice", "-z", "0", "-o", out, "-s", self.text)
        raw = self.home.ovx("--list-packets", out).stdout.decode()
        self.assertIn("critical hashed subpkt 3 len 4 (sig expires after 7d0h0m)", raw)
        # Version 3 signatures carry no expiry.
        self.ok("--force-v3-sigs", "--default-sig-expire", "1w", "-u", "alice", "-z", "0", "-o", out, "-s",
                self.text)
        raw = self.home.ovx("--list-packets", out).stdout.decode()
        self.assertIn("version 3", raw)
        self.assertNotIn("subpkt 3 ", raw)
        self.assertEqual(self.verify(out)[0], 0)

    def test_two_signers(self):
        out = self.path("two.ovx")
        p = self.ok("-z", "0", "-u", "alice", "-u", "dave", "-o", out, "-s", self.text)
        created = status_lines(p.stderr, "SIG_CREATED")
        self.assertEqual([c.split()[1] for c in created], ["1", "17"])  # RSA, then DSA: signer order
        listing = self.listing(out)
        self.assertEqual([k for k, _ in listing], ["onepass_sig", "onepass_sig", "literal data", "signature",
                                                   "signature"])
        raw = self.home.ovx("--list-packets", out).stdout.decode().splitlines()
        ops = [(raw[i].split("keyid ")[1], raw[i + 1].strip().endswith("last=1")) for i in range(len(raw))
               if raw[i].startswith(":onepass_sig")]
        sigs = [line.split("keyid ")[1] for line in raw if line.startswith(":signature")]
        # One-pass packets in reverse signer order, the first signer's last.
        self.assertEqual([last for _, last in ops], [False, True])
        self.assertEqual([kid for kid, _ in ops], list(reversed(sigs)))
        rc, seen = self.verify(out)
        self.assertEqual((rc, seen.count("GOODSIG")), (0, 2))

    def test_status_of_created_signatures(self):
        fpr = fingerprint("dave")
        for opts, letter, sigclass in ((["-s"], "S", "00"), (["-b"], "D", "00"), (["--clearsign"], "C", "01"),
                                       (["--textmode", "-s"], "S", "01")):
            with self.subTest(opts=opts):
                p = self.ok("-u", "dave", "-o", self.path("st"), *opts, self.text)
                fields = status_lines(p.stderr, "SIG_CREATED")[0].split()
                self.assertEqual([fields[0], fields[1], fields[2], fields[3]], [letter, "17", "8", sigclass])
                self.assertEqual(fields[5], fpr)
                self.assertLess(keywords(p.stderr).index("BEGIN_SIGNING"), keywords(p.stderr).index("SIG_CREATED"))

    # ---- Detached signatures over several files ---------------------------------

    def test_detached_files_in_command_line_order(self):
        files = []
        for name, data in (("a", b"first\n"), ("b", b"second\n"), ("c", b"third\n")):
            files.append(self.home.file(name, data))
        self.ok("-u", "alice", "-b", *files)
        sig = self.path("c.sig")  # named after the last file
        self.assertEqual(self.verify(sig, *files)[0], 0)
        rc, seen = self.verify(sig, *reversed(files))
        self.assertEqual(rc, 1)
        self.assertIn("BADSIG", seen)
        # A file that cannot be read ends the command and takes the output.
        os.unlink(sig)
        p = self.ovx("-u", "alice", "-b", files[0], self.path("missing"), files[2])
        self.assertEqual(p.returncode, 2)
        self.assertFalse(os.path.exists(sig))

    # ---- Subpackets from the options ------------------------------------------

    def test_notation_policy_and_keyserver(self):
        out = self.path("n.ovx")
        self.ok("-z", "0", "-u", "alice", "--sig-notation", "who@example.org=%k/%%",
                "--sig-notation", "!crit@example.org=yes", "--sig-policy-url", "!http://example.org/%K",
                "--sig-policy-url", "http://example.org/second", "--sig-keyserver-url", "hkp://one.example.org",
                "--sig-keyserver-url", "hkp://two.example.org", "-o", out, "-s", self.text)
        detail = [line for kind, d in self.listing(out) if kind == "signature" for line in d]
        raw = self.home.ovx("--list-packets", out).stdout.decode()
        kid = raw.split(":signature packet: algo 1, keyid ")[1].split()[0]
        self.assertIn("hashed subpkt 20 len 33 (notation: who@example.org=%s/%%)" % kid[8:], detail)
        self.assertTrue(any(line.startswith("critical hashed subpkt 20") and "crit@example.org=yes" in line
                            for line in detail), detail)
        self.assertIn("critical hashed subpkt 26 len 35 (policy: http://example.org/%s)" % kid, detail)
        self.assertIn("hashed subpkt 26 len 25 (policy: http://example.org/second)", detail)
        # One preferred keyserver subpacket is kept: the last one written,
        # which is the first given (the option list runs newest first).
        servers = [line for line in detail if "subpkt 24" in line]
        self.assertEqual(servers, ["hashed subpkt 24 len 21 (preferred key server: hkp://one.example.org)"])
        # A critical notation nobody knows makes the signature bad for its
        # reader; without it the rest checks.
        self.assertEqual(self.verify(out)[0], 1)
        self.ok("-u", "alice", "--sig-notation", "who@example.org=%k", "--sig-policy-url", "!http://example.org/%K",
                "-o", out, "-s", self.text)
        self.assertEqual(self.verify(out)[0], 0)

    def test_values_too_large_to_expand(self):
        # Each %K grows to 16 digits: past the expansion's limit the value is
        # used as given, after a warning that shows one "%".
        huge = "%K" * 600
        for option, value, what in (("--sig-notation", "who@example.org=" + huge, "notation"),
                                    ("--sig-policy-url", "http://example.org/" + huge, "policy URL"),
                                    ("--sig-keyserver-url", "hkp://example.org/" + huge, "preferred keyserver URL")):
            with self.subTest(option=option):
                p = self.ovx("-u", "alice", option, value, "-o", self.path("big.ovx"), "-s", self.text)
                warning = "WARNING: unable to %%-expand %s (too large).  Using unexpanded." % what
                self.assertIn(warning.encode(), p.stderr)
                self.assertNotIn(b"%%", p.stderr)
                raw = self.home.ovx("--list-packets", self.path("big.ovx")).stdout
                self.assertIn(huge.encode(), raw)

    # ---- Clear-signed text ---------------------------------------------------

    def test_clearsign_hash_headers(self):
        # The RSA keys sign with SHA-1 by the option, the DSA key needs a
        # digest as long as its q (SHA-256).
        sha1 = ("--personal-digest-preferences", "SHA1")
        for signers, header in ((["alice", "dave"], b"Hash: SHA1,SHA256\n"), (["alice", "bob"], b"Hash: SHA1\n"),
                                (["dave", "alice", "bob"], b"Hash: SHA256,SHA1\n")):
            with self.subTest(signers=signers):
                out = self.path("c.asc")
                self.ok(*sha1, *[a for s in signers for a in ("-u", s)], "-o", out, "--clearsign", self.text)
                with open(out, "rb") as f:
                    text = f.read()
                self.assertTrue(text.startswith(b"-----BEGIN PGP SIGNED MESSAGE-----\n" + header + b"\n"))
                self.assertIn(b"\n- -- a dashed line\n", text)
                rc, seen = self.verify(out)
                self.assertEqual((rc, seen.count("GOODSIG")), (0, len(signers)))
        # Without the option every key here signs with SHA-256.
        out = self.path("c.asc")
        self.ok("-u", "alice", "-u", "dave", "-o", out, "--clearsign", self.text)
        with open(out, "rb") as f:
            self.assertTrue(f.read().startswith(b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n"))
        out = self.path("nde.asc")
        self.ok("-u", "alice", "--not-dash-escaped", "-o", out, "--clearsign", self.text)
        with open(out, "rb") as f:
            text = f.read()
        self.assertIn(b"NotDashEscaped: You need Orvix to verify this message\n\n" + TEXT, text)
        self.assertEqual(self.verify(out)[0], 0)

    # ---- Combined commands ---------------------------------------------------------

    def test_combined_commands(self):
        always = ["--trust-model", "always", "--passphrase", PW]
        rows = [
            (["-r", "bob", "-u", "alice", "-se"], ["pubkey enc", "encrypted data", "compressed", "onepass_sig",
                                                   "literal data", "signature"], True),
            (["-r", "bob", "-u", "alice", "--symmetric", "-se"],
             ["pubkey enc", "symkey enc", "encrypted data", "compressed", "onepass_sig", "literal data",
              "signature"], True),
            (["--cipher-algo", "AES256", "-u", "alice", "-sc"],
             ["symkey enc", "encrypted data", "compressed", "onepass_sig", "literal data", "signature"], True),
            (["-r", "bob", "-ec"], ["pubkey enc", "symkey enc", "encrypted data", "compressed", "literal data"],
             False),
        ]
        for opts, kinds, signed in rows:
            with self.subTest(opts=opts):
                out = self.path("comb.ovx")
                p = self.ok(*always, *opts, "-o", out, self.text)
                self.assertEqual(keywords(p.stderr)[-1], "END_ENCRYPTION")
                self.assertEqual(self.kinds(out), kinds)
                # Bob's key, or the passphrase alone, opens the message.
                for extra in ([], ["--secret-keyring", self.home.file("none", b""), "--no-default-keyring",
                                   "--keyring", self.path("pubring.ovx")]):
                    if "symkey enc" not in kinds and extra:
                        continue
                    d = self.home.ovx("--status-fd", "2", *always, *extra, "-d", out)
                    self.assertEqual(d.stdout, TEXT, d.stderr.decode())
                    self.assertEqual("GOODSIG" in keywords(d.stderr), signed)
                    self.assertIn("GOODMDC", keywords(d.stderr))
                os.unlink(out)
        # The symmetric-key packet of --encrypt --symmetric carries the
        # session key: one algorithm byte and 32 key bytes for AES-256.
        out = self.path("ec.ovx")
        self.ok(*always, "-r", "bob", "-ec", "-o", out, self.text)
        raw = self.home.ovx("--list-packets", out).stdout.decode()
        self.assertIn(":symkey enc packet: version 4, cipher 3, s2k 3, hash 2, seskey 256 bits", raw)

    def test_secrets_stay_out_of_the_log(self):
        out = self.path("secret.ovx")
        p = self.ok("--debug-all", "--verbose", "--trust-model", "always", "-u", "alice", "-r", "bob", "-o", out,
                    "-se", self.text)
        log = p.stderr.decode(errors="replace").lower().replace(" ", "")
        secrets = secret_values(key_file("alice.sec"))
        self.assertEqual(len(secrets), 4 * 4)  # the primary key and three subkeys
        for value in secrets:
            self.assertNotIn(value[:24], log)
        # The session key shows only where it is asked for.
        d = self.ok("--trust-model", "always", "--show-session-key", "-d", out)
        seskey = status_lines(d.stderr, "SESSION_KEY")[0].split(":")[1].lower()
        self.assertNotIn(seskey[:24], log)
        d = self.ok("--debug-all", "--trust-model", "always", "-d", out)
        self.assertNotIn(seskey[:24].encode(), d.stderr.lower().replace(b" ", b""))

    # ---- Pipe mode ------------------------------------------------------------------

    def test_pipemode(self):
        text = b"Signed text with an @ sign.\n" * 40
        self.home.file("p.txt", text)
        self.ok("-u", "alice", "--armor", "-o", self.path("p.asc"), "-b", self.path("p.txt"))
        self.ok("-u", "dave", "-o", self.path("p.sig"), "-b", self.path("p.txt"))
        escaped = text.replace(b"@", b"@@")

        def stream(sig, data):
            return b"@<@B" + sig + b"@t" + data + b"@.@>"

        def run(data, *opts):
            # A run that never ends would print status lines without end.
            p = self.home.ovx("--status-fd", "1", "--trust-model", "always", *opts, "--pipemode", input=data,
                              timeout=10)
            return p.returncode, [w for w in keywords(p.stdout) if w in ("BEGIN_STREAM", "END_STREAM", "GOODSIG",
                                                                            "BADSIG")], p.stderr
        with open(self.path("p.asc"), "rb") as f:
            armored = f.read()
        with open(self.path("p.sig"), "rb") as f:
            binary = f.read().replace(b"@", b"@@")  # its "@" bytes escaped too
        good = ["BEGIN_STREAM", "GOODSIG", "END_STREAM"]
        # The input ends after the last stream: an empty run reports it.
        self.assertEqual(run(stream(armored, escaped))[:2], (0, good + ["BEGIN_STREAM", "END_STREAM"]))
        self.assertEqual(run(stream(binary, escaped), "--no-armor")[:2], (0, good + ["BEGIN_STREAM", "END_STREAM"]))
        rc, seen, _ = run(stream(armored, escaped) + stream(armored, escaped))
        self.assertEqual((rc, seen), (0, good + good + ["BEGIN_STREAM", "END_STREAM"]))
        rc, seen, _ = run(stream(armored, escaped) + stream(armored, escaped.replace(b"sign", b"sigm")))
        self.assertEqual((rc, seen), (1, good + ["BEGIN_STREAM", "BADSIG"]))
        rc, seen, err = run(b"@<@<")
        self.assertEqual(rc, 2)
        self.assertIn(b"nested begin of stream", err)
        # Every grammar error ends the run after the stream it broke.
        for data in (b"@@", b"@<@Vdata@@more"):
            with self.subTest(data=data):
                rc, seen, err = run(data)
                self.assertEqual((rc, seen), (2, ["BEGIN_STREAM", "END_STREAM"]))
                self.assertEqual(err.count(b"@@ not allowed in current state"), 1, err)

    # ---- Many files ----------------------------------------------------------------

    def test_encrypt_files(self):
        a = self.home.file("one", b"one\n")
        b = self.home.file("two", b"two\n")
        p = self.ok("--trust-model", "always", "-r", "alice", "--encrypt-files", a, b)
        self.assertEqual(status_lines(p.stderr, "FILE_START"), ["2 " + a, "2 " + b])
        self.assertEqual(len(status_lines(p.stderr, "FILE_DONE")), 2)
        for name, data in ((a, b"one\n"), (b, b"two\n")):
            d = self.home.ovx("-d", name + ".ovx")
            self.assertEqual(d.stdout, data)
        # Names from standard input; a line too long stops the list there.
        for f in (a + ".ovx", b + ".ovx"):
            os.unlink(f)
        names = (a + "\n" + "x" * 2047 + "\n" + b + "\n").encode()
        p = self.ovx("--trust-model", "always", "-r", "alice", "--encrypt-files", input=names)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"input line 2 too long or missing LF", p.stderr)
        self.assertTrue(os.path.exists(a + ".ovx"))
        self.assertFalse(os.path.exists(b + ".ovx"))
        p = self.ovx("--trust-model", "always", "-r", "alice", "-o", "x", "--encrypt-files", a)
        self.assertIn(b"--output doesn't work for this command", p.stderr)

    def test_failures_leave_no_output(self):
        out = self.path("gone.ovx")
        rows = [
            ["-r", "nobody", "-e"],
            ["-u", "nobody", "-s"],
            ["--trust-model", "always", "-r", "alice", "-u", "nobody", "-se"],
        ]
        for opts in rows:
            with self.subTest(opts=opts):
                p = self.ovx(*opts, "-o", out, self.text)
                self.assertEqual(p.returncode, 2)
                self.assertFalse(os.path.exists(out))
        # An output that cannot be written is removed as well.
        p = self.ovx("--trust-model", "always", "-r", "alice", "-o", "/dev/full", "-e", self.text)
        self.assertEqual(p.returncode, 2)
        self.assertNotIn("END_ENCRYPTION", keywords(p.stderr))


if __name__ == "__main__":
    unittest.main()
