#!/usr/bin/env python3
"""Messages and signatures that the independent peers make in this run, to
and by peer keys placed in our keyrings (the fixture keys of tests/data):
sqop (encrypt, sign, inline-sign in its three forms, encrypt --sign-with),
rnp (RSA and DSA/ElGamal keys, every digest from MD5 to SHA-512 and
RIPEMD-160, clear-signed and detached) and OpenPGP.js (installed by
build.sh under the build tree). ovx decrypts and verifies each; a changed
byte gives BADSIG and status 1, a missing key ERRSIG, NO_PUBKEY and 2."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home, keywords, openpgpjs_module, read, status_fields  # noqa: E402

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ["ORVIX_TEST_DATA"]
PKT = os.path.join(DATA, "packets")
MSG = os.path.join(DATA, "messages")
BINARY = os.urandom(70000) + b"end"
TEXT = b"Text for the peers.\nA second line   \n-- dashes\n"

ALICE = (os.path.join(PKT, "sq-rsa.cert"), os.path.join(PKT, "sq-rsa.tsk"))
DAVE = (os.path.join(PKT, "rnp-dsa.pub"), os.path.join(PKT, "rnp-dsa.sec"))
FRANK = (os.path.join(MSG, "frank.pub"), os.path.join(MSG, "frank.sec"))
PASSWORDS = {DAVE: "dpass", FRANK: "fpass"}






class Peer(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        pubs, secs = zip(ALICE, DAVE, FRANK)
        self.home.file("pubring.ovx", b"".join(read(p) for p in pubs))
        self.home.file("secring.ovx", b"".join(read(p) for p in secs))
        self.binary = self.home.file("binary", BINARY)
        self.text = self.home.file("text", TEXT)

    def path(self, name):
        return os.path.join(self.home.path, name)

    @staticmethod
    def sh(argv, **kw):
        p = subprocess.run(argv, capture_output=True, timeout=120, **kw)
        if p.returncode:
            raise AssertionError("%s: %s" % (" ".join(argv), p.stderr.decode(errors="replace")))
        return p

    def ovx(self, *args, passphrase=None, input=b""):
        extra = ["--passphrase", passphrase] if passphrase else []
        return self.home.ovx("--status-fd", "2", "--trust-model", "always", *extra, *args, input=input)

    def assert_decrypts(self, msg, data, signed=True, passphrase=None):
        p = self.ovx("-d", msg, passphrase=passphrase)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, data)
        k = keywords(p.stderr)
        self.assertEqual(k[-3:], ["DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"], p.stderr)
        self.assertEqual("GOODSIG" in k, signed, p.stderr)
        return p

    def assert_verifies(self, *args, digest=None, cls=None):
        p = self.ovx("--verify", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        # Notations (sqop's salt) are reported between GOODSIG and VALIDSIG.
        k = [w for w in keywords(p.stderr) if w not in ("NOTATION_NAME", "NOTATION_DATA")]
        self.assertEqual(k, ["SIG_ID", "GOODSIG", "VALIDSIG"], p.stderr)
        fields = status_fields(p.stderr, "VALIDSIG")
        if digest is not None:
            self.assertEqual(fields[7], str(digest))
        if cls is not None:
            self.assertEqual(fields[8], cls)
        return p


@unittest.skipUnless(shutil.which("sqop"), "sqop is not installed")
class Sqop(Peer):
    def sqop(self, *args, stdin):
        with open(stdin, "rb") as f:
            return self.sh(["sqop", *args], stdin=f).stdout

    def test_encrypt_and_sign(self):
        msg = self.home.file("enc.pgp", self.sqop("encrypt", "--no-armor", ALICE[0], stdin=self.binary))
        self.assert_decrypts(msg, BINARY, signed=False)
        msg = self.home.file("encsig.pgp", self.sqop("encrypt", "--sign-with", ALICE[1], ALICE[0],
                                                     stdin=self.binary))
        self.assert_decrypts(msg, BINARY)

    def test_detached_signatures(self):
        for form, data, cls in (("binary", self.binary, "00"), ("text", self.text, "01")):
            with self.subTest(form=form):
                sig = self.home.file("d.sig", self.sqop("sign", "--as", form, ALICE[1], stdin=data))
                self.assert_verifies(sig, data, cls=cls)

    def test_inline_signed_forms(self):
        # sqop's text form keeps LF line ends in a binary literal packet; a
        # clear-signed text loses the blanks at the ends of its lines.
        stripped = b"\n".join(line.rstrip(b" ") for line in TEXT.split(b"\n"))
        for form, data, out in (("binary", self.binary, BINARY), ("text", self.text, TEXT),
                                ("clearsigned", self.text, stripped)):
            with self.subTest(form=form):
                msg = self.home.file("s.pgp", self.sqop("inline-sign", "--as", form, ALICE[1], stdin=data))
                self.assert_verifies(msg)
                p = self.ovx("-d", msg)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("GOODSIG", keywords(p.stderr))
                self.assertEqual(p.stdout, out)

    def test_changed_data_and_missing_key(self):
        sig = self.home.file("d.sig", self.sqop("sign", ALICE[1], stdin=self.binary))
        changed = self.home.file("changed", BINARY[:-1] + b"E")
        p = self.ovx("--verify", sig, changed)
        self.assertEqual(keywords(p.stderr), ["BADSIG"], p.stderr)
        self.assertEqual(p.returncode, 1)
        self.home.file("pubring.ovx", read(FRANK[0]))
        p = self.ovx("--verify", sig, self.binary)
        self.assertEqual(keywords(p.stderr), ["ERRSIG", "NO_PUBKEY"], p.stderr)
        self.assertEqual(status_fields(p.stderr, "NO_PUBKEY"), ["3A0CC7B10687A549"])
        self.assertEqual(p.returncode, 2)


@unittest.skipUnless(shutil.which("rnp") and shutil.which("rnpkeys"), "rnp is not installed")
class Rnp(Peer):
    DIGESTS = [("MD5", 1), ("SHA1", 2), ("RIPEMD160", 3), ("SHA256", 8), ("SHA384", 9), ("SHA512", 10),
               ("SHA224", 11)]

    def setUp(self):
        super().setUp()
        self.rhome = tempfile.mkdtemp(dir=self.home.path)
        for cert, key in (ALICE, DAVE, FRANK):
            self.sh(["rnpkeys", "--homedir", self.rhome, "--import", key])

    def rnp(self, *args):
        return self.sh(["rnp", "--homedir", self.rhome, "--overwrite", *args])

    def test_encrypt_to_rsa_and_elgamal(self):
        for key, who in ((FRANK, "frank@example.org"), (DAVE, "dave@example.org")):
            with self.subTest(who=who):
                out = self.path("e.pgp")
                self.rnp("-e", "-r", who, self.binary, "--output", out)
                self.assert_decrypts(out, BINARY, signed=False, passphrase=PASSWORDS[key])
                self.rnp("-e", "-s", "-r", who, "-u", who, "--password", PASSWORDS[key], self.binary,
                         "--output", out)
                self.assert_decrypts(out, BINARY, passphrase=PASSWORDS[key])

    def test_every_digest(self):
        # A 1024-bit DSA key has a 160-bit q: MD5 is too short for it.
        for key, who in ((FRANK, "frank@example.org"), (DAVE, "dave@example.org")):
            for name, number in self.DIGESTS:
                if key == DAVE and name == "MD5":
                    continue
                with self.subTest(who=who, digest=name):
                    out = self.path("s.pgp")
                    self.rnp("-s", "-u", who, "--hash", name, "--password", PASSWORDS[key], self.binary,
                             "--output", out)
                    self.assert_verifies(out, digest=number)

    def test_clearsigned_and_detached(self):
        out = self.path("c.asc")
        self.rnp("--clearsign", "-u", "dave@example.org", "--password", "dpass", self.text, "--output", out)
        self.assert_verifies(out, cls="01")
        sig = self.path("d.sig")
        self.rnp("-s", "--detach", "-u", "frank@example.org", "--password", "fpass", self.binary, "--output", sig)
        self.assert_verifies(sig, self.binary, cls="00")
        # Several data files are hashed in the order given.
        parts = [self.home.file("p%d" % i, BINARY[i * 1000:(i + 1) * 1000]) for i in range(3)]
        self.home.file("all", BINARY[:3000])
        self.rnp("-s", "--detach", "-u", "frank@example.org", "--password", "fpass", self.path("all"),
                 "--output", sig)
        self.assert_verifies(sig, *parts)
        p = self.ovx("--verify", sig, *reversed(parts))
        self.assertEqual(keywords(p.stderr), ["BADSIG"], p.stderr)


@unittest.skipUnless(shutil.which("node") and openpgpjs_module(), "OpenPGP.js is not installed")
class OpenPGPjs(Peer):
    def js(self, *args):
        env = dict(os.environ, OPENPGP_MODULE=openpgpjs_module())
        return self.sh(["node", os.path.join(K27_TESTS, "openpgpjs-pubkey.mjs"), *args], env=env)

    def test_messages_and_signatures(self):
        out = self.path("js.pgp")
        self.js("encrypt", ALICE[0], ALICE[1], self.binary, out)
        self.assert_decrypts(out, BINARY)
        self.js("hidden", ALICE[0], self.binary, out)
        p = self.assert_decrypts(out, BINARY, signed=False)
        self.assertIn(b"okay, we are the anonymous recipient.", p.stderr)
        sig = self.path("js.sig")
        self.js("detach", ALICE[1], self.binary, sig)
        self.assert_verifies(sig, self.binary, digest=10)
        self.js("clear", ALICE[1], self.text, self.path("js.asc"))
        self.assert_verifies(self.path("js.asc"), cls="01")


if __name__ == "__main__":
    unittest.main()
