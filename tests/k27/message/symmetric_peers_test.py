#!/usr/bin/env python3
"""Passphrase messages both ways between ovx and the independent peers:
sqop (SOP), rnp with every cipher it has, and OpenPGP.js (installed by
build.sh under the build tree). Our default output (CAST5 with the MDC)
opens with every peer; the old form without the MDC (--disable-mdc) is
refused by the peers that insist on integrity protection, which is kept as
a test."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home, openpgpjs_module  # noqa: E402

PW = "peer pass"
DATA = os.urandom(70000) + b"end"
K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))



class Peer(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.plain = self.home.file("data", DATA)
        self.pwfile = self.home.file("pw", PW)

    def tearDown(self):
        self.home.cleanup()

    def path(self, name):
        return os.path.join(self.home.path, name)

    def ovx_encrypt(self, name, *opts):
        p = self.home.ovx("--passphrase", PW, "--yes", "-o", self.path(name), *opts, "-c", self.plain)
        self.assertEqual(p.returncode, 0, p.stderr)
        return self.path(name)

    def ovx_decrypt(self, path):
        p = self.home.ovx("--passphrase", PW, "--status-fd", "2", "-d", path)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, DATA)
        return p.stderr

    @staticmethod
    def sh(argv, **kw):
        return subprocess.run(argv, capture_output=True, timeout=120, **kw)


@unittest.skipUnless(shutil.which("sqop"), "sqop is not installed")
class Sqop(Peer):
    def test_both_ways(self):
        with open(self.plain, "rb") as f:
            p = self.sh(["sqop", "encrypt", "--no-armor", "--with-password", self.pwfile], stdin=f)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(self.path("sq.pgp"), "wb") as f:
            f.write(p.stdout)
        status = self.ovx_decrypt(self.path("sq.pgp"))
        self.assertIn(b"GOODMDC", status)
        for opts in ((), ("--cipher-algo", "AES", "-a"), ("--cipher-algo", "AES256", "-z", "0")):
            with self.subTest(opts=opts):
                with open(self.ovx_encrypt("o.ovx", *opts), "rb") as f:
                    p = self.sh(["sqop", "decrypt", "--with-password", self.pwfile], stdin=f)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, DATA)

    def test_public_key_and_passphrase_recipients(self):
        # Without the secret key the public-key packet is reported and the
        # passphrase opens the message.
        cert = os.path.join(os.environ["ORVIX_TEST_DATA"], "packets", "sq-rsa.cert")
        with open(self.plain, "rb") as f:
            p = self.sh(["sqop", "encrypt", "--no-armor", "--with-password", self.pwfile, cert], stdin=f)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(self.path("mixed.pgp"), "wb") as f:
            f.write(p.stdout)
        status = [line.split()[1] for line in self.ovx_decrypt(self.path("mixed.pgp")).decode().splitlines()
                  if line.startswith("[ORVIX:] ")]
        self.assertEqual(status[:3], ["ENC_TO", "NEED_PASSPHRASE_SYM", "NO_SECKEY"])
        self.assertEqual(status[3:4], ["BEGIN_DECRYPTION"])
        self.assertEqual(status[-3:], ["DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"])

    def test_output_without_mdc_by_option(self):
        with open(self.ovx_encrypt("cast.ovx", "--disable-mdc"), "rb") as f:
            p = self.sh(["sqop", "decrypt", "--with-password", self.pwfile], stdin=f)
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.stdout, b"")


@unittest.skipUnless(shutil.which("rnp"), "rnp is not installed")
class Rnp(Peer):
    # Our names and rnp's for every cipher both have.
    CIPHERS = [("CAST5", "CAST5"), ("3DES", "TRIPLEDES"), ("BLOWFISH", "BLOWFISH"), ("AES", "AES128"),
               ("AES192", "AES192"), ("AES256", "AES256"), ("TWOFISH", "TWOFISH"),
               ("CAMELLIA128", "CAMELLIA128"), ("CAMELLIA192", "CAMELLIA192"), ("CAMELLIA256", "CAMELLIA256")]

    def rnp(self, *args):
        rhome = tempfile.mkdtemp(dir=self.home.path)
        return self.sh(["rnp", "--homedir", rhome, *args])

    def test_every_cipher_both_ways(self):
        for ours, theirs in self.CIPHERS:
            with self.subTest(cipher=ours):
                out = self.path("r.pgp")
                # rnp hashes the passphrase with the largest S2K count.
                p = self.rnp("-c", "--cipher", theirs, "--password", PW, self.plain, "--output", out, "--overwrite")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.ovx_decrypt(out)
                enc = self.ovx_encrypt("o.ovx", "--cipher-algo", ours)
                p = self.rnp("-d", "--password", PW, enc, "--output", self.path("r.out"), "--overwrite")
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(self.path("r.out"), "rb") as f:
                    self.assertEqual(f.read(), DATA)

    def test_uncompressed_and_armored(self):
        for opts in (("-z", "0"), ("-a", "--s2k-count", "65011712"), ("--compress-algo", "bzip2")):
            with self.subTest(opts=opts):
                enc = self.ovx_encrypt("o.ovx", *opts)
                p = self.rnp("-d", "--password", PW, enc, "--output", self.path("r.out"), "--overwrite")
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(self.path("r.out"), "rb") as f:
                    self.assertEqual(f.read(), DATA)


@unittest.skipUnless(shutil.which("node") and openpgpjs_module(), "OpenPGP.js is not installed")
class OpenPGPjs(Peer):
    def js(self, op, inp, out):
        env = dict(os.environ, OPENPGP_MODULE=openpgpjs_module())
        return self.sh(["node", os.path.join(K27_TESTS, "openpgpjs-symmetric.mjs"), op, PW, inp, out], env=env)

    def test_both_ways(self):
        p = self.js("enc", self.plain, self.path("js.pgp"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"GOODMDC", self.ovx_decrypt(self.path("js.pgp")))
        for opts in ((), ("--cipher-algo", "AES", "-a")):
            with self.subTest(opts=opts):
                p = self.js("dec", self.ovx_encrypt("o.ovx", *opts), self.path("js.out"))
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(self.path("js.out"), "rb") as f:
                    self.assertEqual(f.read(), DATA)

    def test_unprotected_data_only_when_allowed(self):
        enc = self.ovx_encrypt("cast.ovx", "--disable-mdc")
        p = self.js("dec", enc, self.path("js.out"))
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"not authenticated", p.stderr)
        p = self.js("dec-unauth", enc, self.path("js.out"))
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(self.path("js.out"), "rb") as f:
            self.assertEqual(f.read(), DATA)


if __name__ == "__main__":
    unittest.main()
