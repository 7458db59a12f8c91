#!/usr/bin/env python3
"""Revocation certificates made by ovx with the questions answered on the
command descriptor: --gen-revoke for an RSA and a DSA key with each reason
and a description, the armored form, the minimal key of --pgp2, the flows
that make nothing; --desig-revoke for a key that names ours as its second
designated revoker. sq and rnp read the certificates beside the keys and
take the keys for revoked."""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from keyblocks import Signature, fingerprint, packets  # noqa: E402
from cmdfd import fixture, fixture_home, fixture_keys, on_terminal, questions, run  # noqa: E402
from ovxrun import Home, keywords  # noqa: E402

PW = "revoke pass"

KEYS = {
    "rsa": "Key-Type: RSA\nKey-Length: 2048\nName-Real: Rita Rsa\nName-Email: rita@example.org\n",
    "dsa": "Key-Type: DSA\nKey-Length: 2048\nName-Real: Dan Dsa\nName-Email: dan@example.org\n",
}


def dearmor(text):
    """(header lines, binary data) of one armored block."""
    lines = text.decode().splitlines()
    assert lines[0] == "-----BEGIN PGP PUBLIC KEY BLOCK-----", lines[0]
    end = lines.index("-----END PGP PUBLIC KEY BLOCK-----")
    blank = lines.index("")
    body = [l for l in lines[blank + 1:end] if not l.startswith("=")]
    return lines[1:blank], base64.b64decode("".join(body))


def peer(*argv):
    return shutil.which(argv[0]) and subprocess.run(argv, capture_output=True, timeout=60)


class GenRevoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.fpr = {}
        for name, params in KEYS.items():
            p = cls.home.ovx("--quick-random", "--status-fd", "1", "--gen-key",
                             cls.home.file(name + ".params", params + "Passphrase: %s\n" % PW))
            assert p.returncode == 0, p.stderr
            cls.fpr[name] = [l.split()[3] for l in p.stdout.decode().splitlines()
                             if l.startswith("[ORVIX:] KEY_CREATED")][0]

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def output(self, name):
        path = os.path.join(self.home.path, name)
        if os.path.exists(path):
            os.unlink(path)
        return path

    def revoke(self, key, answers, *extra, out="rev.asc"):
        path = self.output(out)
        p = run(self.home, [*extra, "--output", path, "--gen-revoke",
                            self.fpr[key]], answers)
        return p, path

    def test_reasons_and_descriptions(self):
        """(key, menu answer, description lines typed, reason code, text,
        extra options)."""
        cases = [
            ("rsa", "0", [], 0x00, b"", []),
            ("rsa", "", ["lost the laptop"], 0x02, b"lost the laptop", []),   # the hint: compromised
            ("dsa", "1", [], 0x02, b"", []),
            ("dsa", "2", ["new key 0x1234", "  see the web page  "], 0x01, b"new key 0x1234\n  see the web page", []),
            # The text goes out in UTF-8 from the native character set.
            ("rsa", "3", ["\u00e9t\u00e9"], 0x03, "\u00e9t\u00e9".encode(), ["--charset", "utf-8"]),
        ]
        for key, choice, desc, code, text, extra in cases:
            with self.subTest(key=key, choice=choice, extra=extra):
                p, path = self.revoke(key, ["y", choice, *desc, "", "y", PW], *extra)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(questions(p.stderr), [
                    "gen_revoke.okay", "ask_revocation_reason.code", *["ask_revocation_reason.text"] * (len(desc) + 1),
                    "ask_revocation_reason.okay", "passphrase.enter"])
                with open(path, "rb") as f:
                    headers, data = dearmor(f.read())
                self.assertIn("Comment: A revocation certificate should follow", headers)
                pkts = packets(data)
                # Only the signature: the receiver has the key already.
                self.assertEqual([t for t, _ in pkts], [2])
                sig = Signature(pkts[0][1])
                self.assertEqual(sig.sig_class, 0x20)
                self.assertEqual(sig.pk_algo, 1 if key == "rsa" else 17)
                self.assertEqual(sig.get(29), bytes([code]) + text)
                self.assertEqual(sig.get(16, sig.unhashed).hex().upper(), self.fpr[key][-16:])
                self.assertIn(b"ASCII armored output forced.", p.stderr)

    def test_certificate_file_is_private(self):
        """Whoever holds the certificate can disable the key: its file is
        readable by its owner only, whatever the umask, also when it was
        there before."""
        old_mask = os.umask(0o022)
        try:
            p, path = self.revoke("rsa", ["y", "1", "", "y", PW])
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            os.chmod(path, 0o644)
            p = run(self.home, ["--yes", "--output", path, "--gen-revoke", self.fpr["rsa"]], ["y", "1", "", "y", PW])
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        finally:
            os.umask(old_mask)

    def test_pgp2_compliance_carries_the_key(self):
        p, path = self.revoke("rsa", ["y", "1", "", "y", PW], "--pgp2")
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(path, "rb") as f:
            _, data = dearmor(f.read())
        pkts = packets(data)
        self.assertEqual([t for t, _ in pkts], [6, 2, 13, 2])
        self.assertEqual(fingerprint(pkts[0][1]), self.fpr["rsa"])
        self.assertEqual(Signature(pkts[1][1]).sig_class, 0x20)
        self.assertEqual(pkts[2][1], b"Rita Rsa <rita@example.org>")
        self.assertEqual(Signature(pkts[3][1]).sig_class, 0x13)

    def test_flows_that_make_nothing(self):
        """(extra options, answers, exit status, message in the log)."""
        cases = [
            (["--batch"], [], 2, b"can't do this in batch mode"),
            ([], ["n"], 0, None),                      # the question declined
            ([], ["y", "q"], 0, None),                 # the reason cancelled
            ([], ["y", "1", "", "y", "bad", "bad", "bad"], 2, b"bad passphrase"),
        ]
        for extra, answers, status, message in cases:
            with self.subTest(extra=extra, answers=answers):
                p, path = self.revoke("rsa", answers, *extra)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertFalse(os.path.exists(path))
                if message:
                    self.assertIn(message, p.stderr)
        path = self.output("none.asc")
        p = run(self.home, ["--output", path, "--gen-revoke", "nobody@example.org"], ["y"])
        self.assertEqual(p.returncode, 2)
        self.assertIn(b'secret key "nobody@example.org" not found', p.stderr)
        self.assertFalse(os.path.exists(path))

    def test_peers_take_the_key_for_revoked(self):
        for key in KEYS:
            with self.subTest(key=key):
                p, path = self.revoke(key, ["y", "2", "", "y", PW])
                self.assertEqual(p.returncode, 0, p.stderr)
                e = self.home.ovx("--export", self.fpr[key])
                self.assertEqual(e.returncode, 0, e.stderr)
                with open(path, "rb") as f:
                    cert = dearmor(f.read())[1]
                both = self.home.file("both-%s.pgp" % key, e.stdout + cert)
                dump = peer("sq", "packet", "dump", path)
                if dump:
                    self.assertEqual(dump.returncode, 0, dump.stderr)
                    self.assertIn(b"Type: KeyRevocation", dump.stdout)
                    self.assertIn(b"Reason for revocation: Key is superseded", dump.stdout)
                    inspect = peer("sq", "inspect", both)
                    self.assertIn(b"Revoked:", inspect.stdout, inspect.stdout)
                if shutil.which("rnpkeys"):
                    with tempfile.TemporaryDirectory() as rhome:
                        for f in (self.home.file("key-%s.pgp" % key, e.stdout), path):
                            i = peer("rnpkeys", "--homedir", rhome, "--import", f)
                            self.assertEqual(i.returncode, 0, i.stderr)
                        listing = peer("rnpkeys", "--homedir", rhome, "--list-keys")
                        self.assertIn(b"[REVOKED]", listing.stdout, listing.stdout)


class MisfiledKeys(unittest.TestCase):
    def test_keyrings_without_the_needed_packets(self):
        """(public keyring, secret keyring, command, message): a keyring
        holding the other kind of key, a secret key without its public key,
        a secret key without its secret parts."""
        cases = [
            ("revoker.pub", "revoker.pub", "--gen-revoke", b'secret key "rob@example.org" not found: invalid keyring'),
            ("plain.pub", "revoker.sec", "--gen-revoke", b"no corresponding public key: public key not found"),
            ("revoker.sec", "revoker.sec", "--desig-revoke", b'key "rob@example.org" not found: invalid keyring'),
            ("revoker.pub", "revoker-stub.sec", "--gen-revoke", b"Secret parts of primary key are not available."),
        ]
        for pub, sec, command, message in cases:
            with self.subTest(pub=pub, sec=sec, command=command):
                home = Home()
                try:
                    home.file("pubring.ovx", fixture(pub))
                    home.file("secring.ovx", fixture(sec))
                    path = os.path.join(home.path, "out.asc")
                    p = run(home, ["--output", path, command, "rob@example.org"], ["y", "1", "", "y"])
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertIn(message, p.stderr)
                    self.assertFalse(os.path.exists(path))
                finally:
                    home.cleanup()


class VersionThreeKey(unittest.TestCase):
    def test_reason_only_with_version_4_signatures(self):
        """A version-3 key gets a version-3 revocation without subpackets and
        no reason question, unless version-4 signatures are asked for."""
        home = Home()
        try:
            home.file("pubring.ovx", fixture("old.pub"))
            home.file("secring.ovx", fixture("old.sec"))
            path = os.path.join(home.path, "rev.asc")
            p = run(home, ["--output", path, "--gen-revoke", "otto@example.org"], ["y"])
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(questions(p.stderr), ["gen_revoke.okay"])
            with open(path, "rb") as f:
                pkts = packets(dearmor(f.read())[1])
            body = pkts[0][1]
            self.assertEqual((len(pkts), body[0], body[1], body[2]), (1, 3, 5, 0x20))
            self.assertEqual(body[7:15].hex().upper(), fixture_keys()["old"][0])

            os.unlink(path)
            p = run(home, ["--force-v4-certs", "--output", path, "--gen-revoke", "otto@example.org"],
                    ["y", "3", "", "y"])
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(path, "rb") as f:
                sig = Signature(packets(dearmor(f.read())[1])[0][1])
            self.assertEqual((sig.sig_class, sig.get(29)), (0x20, b"\x03"))
        finally:
            home.cleanup()


class DesigRevoke(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        fixture_home(self.home)
        self.keys = fixture_keys()

    def tearDown(self):
        self.home.cleanup()

    def desig(self, name, answers, *extra):
        path = os.path.join(self.home.path, "desig.asc")
        if os.path.exists(path):
            os.unlink(path)
        p = run(self.home, [*extra, "--output", path, "--desig-revoke", name],
                answers)
        return p, path

    def test_second_revoker_makes_the_certificate(self):
        # The first revoker's secret key is not here: only ours is asked for.
        p, path = self.desig("tom@example.org", ["y", "3", "moved away", "", "y"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(questions(p.stderr), ["gen_desig_revoke.okay", "ask_revocation_reason.code",
                                               "ask_revocation_reason.text", "ask_revocation_reason.text",
                                               "ask_revocation_reason.okay"])
        with open(path, "rb") as f:
            headers, data = dearmor(f.read())
        self.assertIn("Comment: A designated revocation certificate should follow", headers)
        pkts = packets(data)
        self.assertEqual([t for t, _ in pkts], [6, 2, 2, 13, 2])
        self.assertEqual(fingerprint(pkts[0][1]), self.keys["target"][1])
        rev, designation = Signature(pkts[1][1]), Signature(pkts[2][1])
        self.assertEqual(rev.sig_class, 0x20)
        self.assertEqual(rev.get(16, rev.unhashed).hex().upper(), self.keys["revoker"][0])
        self.assertEqual(rev.get(29), b"\x03moved away")
        # The designation that names our key, not the one before it.
        self.assertEqual(designation.sig_class, 0x1F)
        self.assertEqual(designation.get(12), bytes([0x80, 1]) + bytes.fromhex(self.keys["revoker"][1]))
        self.assertEqual(pkts[3][1], b"Tom Target <tom@example.org>")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

        both = self.home.file("both.pgp", fixture("target.pub") + fixture("revoker.pub") + data)
        inspect = peer("sq", "inspect", both)
        if inspect:
            self.assertEqual(inspect.returncode, 0, inspect.stderr)
            self.assertIn(b"Possibly revoked:", inspect.stdout, inspect.stdout)
            self.assertIn(b"Key is retired and no longer used", inspect.stdout)

    def test_flows_that_make_nothing(self):
        """(name, extra options, answers, exit status, message in the log)."""
        cases = [
            ("tom@example.org", ["--batch"], [], 2, b"can't do this in batch mode"),
            ("tom@example.org", [], ["n"], 0, None),
            ("tom@example.org", [], ["y", "q"], 0, None),
            # A signer list without the revoker's key finds none.
            ("tom@example.org", ["--local-user", "nora@example.org"], [], 2,
             b'skipped "nora@example.org": secret key not available'),
            ("nora@example.org", [], [], 2, b'no revocation keys found for "nora@example.org"'),
            ("nobody@example.org", [], [], 2, b'key "nobody@example.org" not found'),
        ]
        for name, extra, answers, status, message in cases:
            with self.subTest(name=name, extra=extra, answers=answers):
                p, path = self.desig(name, answers, *extra)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertFalse(os.path.exists(path))
                if message:
                    self.assertIn(message, p.stderr)
                self.assertNotIn("ask_revocation_reason.okay", questions(p.stderr))

    def test_signer_list_with_the_revoker(self):
        p, path = self.desig("tom@example.org", ["y", "", "", "y"], "--local-user", "rob@example.org")
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(path, "rb") as f:
            rev = Signature(packets(dearmor(f.read())[1])[1][1])
        self.assertEqual(rev.get(29), b"\x02")
        self.assertEqual(keywords(p.stderr).count("GET_BOOL"), 2)


class Terminal(unittest.TestCase):
    def test_reason_dialogue_on_a_terminal(self):
        """The key menu, a reason it does not offer, a description given and
        then withdrawn by declining, the hint taken at last."""
        home = Home()
        try:
            fixture_home(home)
            path = os.path.join(home.path, "rev.asc")
            status, shown, err = on_terminal(home, ["--output", path, "--gen-revoke", "rob@example.org"], [
                (b"Rob Revoker <rob@example.org>", None),
                (b"Create a revocation certificate for this key? (y/N) ", "y"),
                (b"Please select the reason for the revocation:", None),
                (b"  0 = No reason specified", None),
                (b"  1 = Key has been compromised", None),
                (b"  2 = Key is superseded", None),
                (b"  3 = Key is no longer used", None),
                (b"  Q = Cancel", None),
                (b"(Probably you want to select 1 here)", None),
                (b"Your decision? ", "4"),
                (b"Invalid selection.", None),
                (b"Your decision? ", "2"),
                (b"Enter an optional description; end it with an empty line:", None),
                (b"> ", "a first try"),
                (b"> ", ""),
                (b"Reason for revocation: Key is superseded", None),
                (b"a first try", None),
                (b"Is this okay? (y/N) ", "n"),
                (b"Please select the reason for the revocation:", None),
                (b"Your decision? ", ""),
                (b"> ", ""),
                (b"Reason for revocation: Key has been compromised", None),
                (b"(No description given)", None),
                (b"Is this okay? (y/N) ", "y"),
                (b"NOTE: This key is not protected!", None),
                (b"Revocation certificate created.", None),
                (b"your machine might store the data and make it available to others!", None)])
            self.assertEqual(status, 0, err)
            self.assertNotIn(b"User ID is no longer valid", shown)
            with open(path, "rb") as f:
                sig = Signature(packets(dearmor(f.read())[1])[0][1])
            self.assertEqual(sig.get(29), b"\x02")
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
