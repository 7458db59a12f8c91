#!/usr/bin/env python3
"""Keys made by ovx --gen-key with its defaults in the hands of the peers:
sq inspects them (valid, capabilities, the subkey bound with its
back-signature), sq, rnp, sqop and OpenPGP.js encrypt to them and verify
what they sign with ovx's defaults (-s, -b and --clearsign), and OpenPGP.js
reads the protected secret key. What the peers encrypt and sign comes back
to ovx. Beside the keys of parameter files there is the key a new user
gets by pressing Enter at every question of the interactive --gen-key, an
old key made with SHA-1 and renewed with the defaults, and the key of a
parameter file that names no sizes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from keyblocks import fingerprint, packets, without_ring_trust  # noqa: E402
from ovxrun import BUILD, OVX, Home  # noqa: E402

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PW = "peer passphrase"
DATA = os.urandom(5000) + b"end of data"
TEXT = b"Clear-signed for the peers.\n- a dashed line\n"


def rsa_key(name, email):
    """The parameter file of an RSA 2048 key with an RSA 2048 subkey of
    every usage (no Subkey-Usage)."""
    return ("Key-Type: RSA\nKey-Length: 2048\nSubkey-Type: RSA\nSubkey-Length: 2048\n"
            "Name-Real: %s\nName-Email: %s\nPassphrase: %s\n" % (name, email, PW))


RSA_KEY = rsa_key("Rita Rsa", "rita@example.org")

DSA_KEY = """Key-Type: DSA
Key-Length: 2048
Subkey-Type: ELG-E
Subkey-Length: 2048
Name-Real: Dan Dsa
Name-Email: dan@example.org
Passphrase: %s
""" % PW

# An old key: its self-signatures and its signing subkey's back-signature
# made with SHA-1 (--cert-digest-algo SHA1), then renewed with the
# defaults by "expire" on the primary key and on the subkey.
OLD_KEY = rsa_key("Olga Old", "olga@example.org")

# As short as a parameter file gets: no sizes, no usage.
SHORT_KEY = """Key-Type: RSA
Subkey-Type: RSA
Name-Real: Sam Short
Name-Email: sam@example.org
Passphrase: %s
""" % PW

# The interactive questions answered with their defaults (key type, size,
# validity, then the comment), but for the user ID and the passphrase.
DEFAULT_ANSWERS = ["", "", "", "Dora Default", "dora@example.org", "", PW]

# (key, user ID, options that make it the signer).
SIGNERS = [("rsa", "Rita Rsa <rita@example.org>", ()),
           ("default", "Dora Default <dora@example.org>", ("-u", "dora@example.org")),
           ("old", "Olga Old <olga@example.org>", ("-u", "olga@example.org")),
           ("short", "Sam Short <sam@example.org>", ("-u", "sam@example.org"))]


def openpgpjs_module():
    for base in (BUILD, os.path.dirname(BUILD)):
        path = os.path.join(base, "openpgpjs", "node_modules", "openpgp", "dist", "node", "openpgp.mjs")
        if os.path.exists(path):
            return path
    return None


def created(status):
    """The fingerprint of the KEY_CREATED status line."""
    return [l.split()[3] for l in status.decode().splitlines() if l.startswith("[ORVIX:] KEY_CREATED")][0]


class Peers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.keys = {}
        for name, params in (("rsa", RSA_KEY), ("dsa", DSA_KEY)):
            p = cls.home.ovx("--quick-random", "--status-fd", "1", "--gen-key", cls.home.file(name + ".params", params))
            assert p.returncode == 0, p.stderr
            cls.keys[name] = created(p.stdout)
        # The key of the interactive questions' defaults (no --batch).
        p = subprocess.run([OVX, "--homedir", cls.home.path, "--no-options", "--no-tty", "--command-fd", "0",
                            "--status-fd", "1", "--gen-key"], input="".join(a + "\n" for a in DEFAULT_ANSWERS).encode(),
                           capture_output=True, env=dict(os.environ, LC_ALL="C", LANGUAGE=""), timeout=120)
        assert p.returncode == 0, p.stderr
        cls.keys["default"] = created(p.stdout)
        p = cls.home.ovx("--quick-random", "--status-fd", "1", "--cert-digest-algo", "SHA1", "--gen-key",
                         cls.home.file("old.params", OLD_KEY))
        assert p.returncode == 0, p.stderr
        cls.keys["old"] = created(p.stdout)
        p = cls.home.ovx("--command-fd", "0", "--passphrase", PW, "--edit-key", cls.keys["old"], "expire", "key 1",
                         "expire", "save", input=b"2y\n2y\n")
        assert p.returncode == 0, p.stderr
        p = cls.home.ovx("--quick-random", "--status-fd", "1", "--gen-key", cls.home.file("short.params", SHORT_KEY))
        assert p.returncode == 0, p.stderr
        assert p.stderr.decode().count("keysize invalid; using 2048 bits") == 2, p.stderr
        cls.keys["short"] = created(p.stdout)
        # Both keyrings hold every key; a peer reads them without ring trust.
        with open(os.path.join(cls.home.path, "pubring.ovx"), "rb") as f:
            cls.home.file("certs.pgp", without_ring_trust(f.read()))
        cls.data = cls.home.file("data", DATA)
        cls.text = cls.home.file("text", TEXT)

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def path(self, name):
        return os.path.join(self.home.path, name)

    def run_ok(self, argv, **kw):
        p = subprocess.run(argv, capture_output=True, **kw)
        self.assertEqual(p.returncode, 0, "%s: %s" % (argv[0], p.stderr.decode()[-2000:]))
        return p

    def ovx_ok(self, *args):
        p = self.home.ovx("--passphrase", PW, *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p

    def key_file(self, name, ring="pubring.ovx"):
        """One key block of a keyring alone, without ring trust, in a file of
        its own. Both keyrings hold the keys in the order they were made."""
        with open(self.path(ring), "rb") as f:
            data = without_ring_trust(f.read())
        blocks = []
        for tag, whole in packets(data, whole=True):
            if tag in (5, 6):
                blocks.append(b"")
            blocks[-1] += whole
        block = blocks[list(self.keys).index(name)]
        if ring == "pubring.ovx":
            self.assertEqual(fingerprint(packets(block)[0][1]), self.keys[name])
        return self.home.file("%s.%s" % (name, ring), block)

    def cert(self, name):
        return self.key_file(name)

    def sign(self, *args, how="-b"):
        """A signature over the data by the default key (the RSA key, made
        first) or the one named: detached (-b), signed message (-s) or
        clear-signed text (--clearsign, over the text file)."""
        out = self.path("data" + how)
        if os.path.exists(out):
            os.unlink(out)
        self.ovx_ok(*args, "-o", out, how, self.text if how == "--clearsign" else self.data)
        return out

    def signatures(self, *args):
        """(how, signature file) for each of the three kinds."""
        return [(how, self.sign(*args, how=how)) for how in ("-b", "-s", "--clearsign")]

    def decrypts(self, message):
        out = self.path("decrypted")
        if os.path.exists(out):
            os.unlink(out)
        self.ovx_ok("-o", out, "-d", message)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), DATA)

    @unittest.skipUnless(shutil.which("sq"), "sq is not installed")
    def test_sq_inspects_the_key(self):
        out = self.run_ok(["sq", "inspect", self.cert("rsa")]).stdout.decode()
        self.assertNotIn("Invalid", out)
        self.assertIn("Fingerprint: " + self.keys["rsa"], out)
        self.assertIn("Public-key size: 2048 bits", out)
        self.assertIn("UserID: Rita Rsa <rita@example.org>", out)
        flags = [l.split(":", 1)[1].strip() for l in out.splitlines() if "Key flags:" in l]
        self.assertEqual(flags, ["certification, signing, authentication, transport encryption, data-at-rest encryption",
                                 "signing, authentication, transport encryption, data-at-rest encryption"])
        # A signing subkey is valid only with its back-signature.
        dump = self.run_ok(["sq", "packet", "dump", self.cert("rsa")]).stdout.decode()
        self.assertIn("Embedded signature", dump)
        self.assertIn("Type: PrimaryKeyBinding", dump)
        # Every self-signature and binding of a default key is SHA-256.
        hashes = {l.split(":", 1)[1].strip() for l in dump.splitlines() if "Hash algo:" in l}
        self.assertEqual(hashes, {"SHA256"})
        # So is every one of the key of the interactive defaults: RSA 2048,
        # signing and certifying, with an encryption subkey.
        out = self.run_ok(["sq", "inspect", self.cert("default")]).stdout.decode()
        self.assertNotIn("Invalid", out)
        self.assertIn("Public-key size: 2048 bits", out)
        flags = [l.split(":", 1)[1].strip() for l in out.splitlines() if "Key flags:" in l]
        self.assertEqual(flags, ["certification, signing", "transport encryption, data-at-rest encryption"])
        dump = self.run_ok(["sq", "packet", "dump", self.cert("default")]).stdout.decode()
        self.assertEqual({l.split(":", 1)[1].strip() for l in dump.splitlines() if "Hash algo:" in l}, {"SHA256"})

    @unittest.skipUnless(shutil.which("sq"), "sq is not installed")
    def test_sq_inspects_the_renewed_and_the_short_key(self):
        """The renewed old key holds SHA-256 signatures only, the subkey's
        new back-signature among them, and signs with that subkey (so that
        the verifications below check the back-signature); the key of the
        short parameter file has 2048-bit keys."""
        dump = self.run_ok(["sq", "packet", "dump", self.cert("old")]).stdout.decode()
        self.assertIn("Type: PrimaryKeyBinding", dump)
        self.assertEqual({l.split(":", 1)[1].strip() for l in dump.splitlines() if "Hash algo:" in l}, {"SHA256"})
        self.assertNotIn("Invalid", self.run_ok(["sq", "inspect", self.cert("old")]).stdout.decode())
        p = self.ovx_ok("--status-fd", "1", "-u", "olga@example.org", "-o", self.path("old.sig"), "-b", self.data)
        os.unlink(self.path("old.sig"))
        signer = [l.split()[-1] for l in p.stdout.decode().splitlines() if "SIG_CREATED" in l]
        self.assertEqual(len(signer), 1)
        self.assertNotEqual(signer[0], self.keys["old"])
        out = self.run_ok(["sq", "inspect", self.cert("short")]).stdout.decode()
        self.assertNotIn("Invalid", out)
        self.assertEqual(out.count("Public-key size: 2048 bits"), 2, out)

    @unittest.skipUnless(shutil.which("sq"), "sq is not installed")
    def test_sq_encrypts_and_verifies(self):
        for name, _, sig_args in SIGNERS:
            cert = self.cert(name)
            with self.subTest(key=name):
                enc = self.path("data.sq")
                self.run_ok(["sq", "--force", "encrypt", "--binary", "--recipient-cert", cert, "--output", enc,
                             self.data])
                self.decrypts(enc)
            for how, sig in self.signatures(*sig_args):
                with self.subTest(key=name, how=how):
                    argv = ["sq", "verify", "--signer-cert", cert]
                    argv += ["--detached", sig, self.data] if how == "-b" else [sig]
                    self.run_ok(argv)

    @unittest.skipUnless(shutil.which("rnp"), "rnp is not installed")
    def test_rnp_encrypts_and_verifies(self):
        with tempfile.TemporaryDirectory() as rhome:
            self.run_ok(["rnpkeys", "--homedir", rhome, "--import", self.path("certs.pgp")])
            for name, user, sig_args in (("rsa", "rita@example.org", ()), ("dsa", "dan@example.org",
                                                                          ("-u", "dan@example.org")),
                                         ("default", "dora@example.org", ("-u", "dora@example.org")),
                                         ("old", "olga@example.org", ("-u", "olga@example.org")),
                                         ("short", "sam@example.org", ("-u", "sam@example.org"))):
                with self.subTest(key=name):
                    enc = self.path("data.rnp")
                    self.run_ok(["rnp", "--homedir", rhome, "--encrypt", "-r", user, "--overwrite", "--output", enc,
                                 self.data])
                    self.decrypts(enc)
                    for how, sig in self.signatures(*sig_args):
                        argv = ["rnp", "--homedir", rhome, "--verify", sig]
                        if how == "-b":
                            argv += ["--source", self.data]
                        p = self.run_ok(argv)
                        self.assertIn(b"Signature(s) verified successfully", p.stderr + p.stdout, how)

    @unittest.skipUnless(shutil.which("sqop"), "sqop is not installed")
    def test_sqop_encrypts_and_verifies(self):
        for name, _, sig_args in SIGNERS:
            with self.subTest(key=name):
                cert = self.cert(name)
                with open(self.data, "rb") as f:
                    enc = self.run_ok(["sqop", "encrypt", cert], stdin=f).stdout
                self.decrypts(self.home.file("data.sqop", enc))
                with open(self.data, "rb") as f:
                    p = self.run_ok(["sqop", "verify", self.sign(*sig_args), cert], stdin=f)
                self.assertIn(self.keys[name], p.stdout.decode())

    @unittest.skipUnless(shutil.which("node") and openpgpjs_module(), "OpenPGP.js is not installed")
    def test_openpgpjs_reads_the_key(self):
        env = dict(os.environ, OPENPGP_MODULE=openpgpjs_module())
        for name, user, sig_args in SIGNERS:
            with self.subTest(key=name):
                out = self.path("data.js")
                p = self.run_ok(["node", os.path.join(K27_TESTS, "keygen-peers.mjs"), self.cert(name),
                                 self.key_file(name, "secring.ovx"), PW, self.data, self.sign(*sig_args), out],
                                env=env)
                lines = p.stdout.decode().splitlines()
                self.assertEqual(lines[:3], ["key " + self.keys[name], "user " + user, "subkeys 1"])
                self.assertTrue(lines[5].startswith("verified "), lines)
                self.decrypts(out)
                v = self.home.ovx("--status-fd", "1", "--verify", out + ".sig", self.data)
                self.assertEqual(v.returncode, 0, v.stderr)
                self.assertIn(b"[ORVIX:] GOODSIG", v.stdout)
            # The signed message and the clear-signed text verify as well (the
            # last line end is not part of a clear-signed text).
            for how, op, want in (("-s", "inline", DATA), ("--clearsign", "clear", TEXT[:-1])):
                with self.subTest(key=name, how=how):
                    shown = self.path("data.shown")
                    self.run_ok(["node", os.path.join(K27_TESTS, "openpgpjs-check.mjs"), op, self.cert(name),
                                 self.sign(*sig_args, how=how), shown], env=env)
                    with open(shown, "rb") as f:
                        self.assertEqual(f.read(), want)


if __name__ == "__main__":
    unittest.main()
