#!/usr/bin/env python3
"""What ovx encrypts and signs, opened and verified by the independent peers
in this run: sqop (decrypt, verify, inline-verify), rnp (RSA and DSA with
ElGamal) and OpenPGP.js (installed by build.sh under the build tree). Our
default data signatures (SHA-256) verify with every peer; one test records
what each peer does with a SHA-1 signature asked for by --digest-algo. sq
keys prefer AES-256 and announce the MDC: encrypting to them gives both."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home, keywords, openpgpjs_module, read, status_fields  # noqa: E402

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = os.path.join(os.environ["ORVIX_TEST_DATA"], "sign")
BINARY = os.urandom(70000) + b"end"
TEXT = b"Text for the peers.\n-- a dashed line\nFrom here   \n"
# The text as signed in text mode (CR LF line ends) and clear-signed
# (trailing blanks are not part of the signed text).
CANONICAL = TEXT.replace(b"\n", b"\r\n")
CLEAR = b"Text for the peers.\n-- a dashed line\nFrom here\n"
PW = "peer pass"


def key(name, part):
    return os.path.join(KEYS, "%s.%s" % (name, part))






class Peer(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        names = ("alice", "bob", "dave", "erin")
        self.home.file("pubring.ovx", b"".join(read(key(n, "pub")) for n in names))
        self.home.file("secring.ovx", b"".join(read(key(n, "sec")) for n in names))
        self.binary = self.home.file("binary", BINARY)
        self.text = self.home.file("text", TEXT)
        self.pwfile = self.home.file("pw", PW)

    def path(self, name):
        return os.path.join(self.home.path, name)

    def ovx(self, out, *args, input=b""):
        """Writes OUT in the home with the given arguments; the status lines."""
        p = self.home.ovx("--status-fd", "2", "--trust-model", "always", "--passphrase", PW, "--yes",
                          "-o", self.path(out), *args, input=input)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return p.stderr

    def sh(self, argv, ok=True, **kw):
        p = subprocess.run(argv, capture_output=True, timeout=120, **kw)
        if ok:
            self.assertEqual(p.returncode, 0, "%s: %s" % (" ".join(argv), p.stderr.decode(errors="replace")))
        return p


@unittest.skipUnless(shutil.which("sqop"), "sqop is not installed")
class Sqop(Peer):
    def decrypt(self, name, *extra, input_key=key("alice", "sec")):
        with open(self.path(name), "rb") as f:
            return self.sh(["sqop", "decrypt", *extra, input_key], stdin=f)

    def test_encrypted_to_sq_keys(self):
        # sq's preferences: AES-256 with the MDC.
        st = self.ovx("e.ovx", "-r", "alice", "-r", "bob", "-e", self.binary)
        self.assertEqual(status_fields(st, "BEGIN_ENCRYPTION"), ["2", "9"])
        self.assertEqual(self.decrypt("e.ovx").stdout, BINARY)
        self.assertEqual(self.decrypt("e.ovx", input_key=key("bob", "sec")).stdout, BINARY)
        for opts in (["-a"], ["-z", "0"], ["-R", "alice"], ["--compress-algo", "bzip2"]):
            with self.subTest(opts=opts):
                self.ovx("e.ovx", "-r", "alice", *opts, "-e", self.binary)
                self.assertEqual(self.decrypt("e.ovx").stdout, BINARY)

    def test_signed(self):
        for opts, shown in ((["-s"], TEXT), (["-a", "-s"], TEXT), (["--textmode", "-s"], CANONICAL),
                            (["--clearsign"], CLEAR)):
            with self.subTest(opts=opts):
                self.ovx("s.ovx", "-u", "alice", *opts, self.text)
                with open(self.path("s.ovx"), "rb") as f:
                    p = self.sh(["sqop", "inline-verify", key("alice", "pub")], stdin=f)
                self.assertEqual(p.stdout, shown)
        # A DSA key with a 256-bit q signs with SHA-256 on its own.
        self.ovx("d.sig", "-u", "dave", "-b", self.binary)
        with open(self.binary, "rb") as f:
            self.sh(["sqop", "verify", self.path("d.sig"), key("dave", "pub")], stdin=f)

    def test_detached_over_several_files(self):
        files = [self.home.file(n, os.urandom(3000)) for n in ("a", "b", "c")]
        self.ovx("abc.sig", "-u", "alice", "-b", *files)
        # Several data files are hashed as one stream, in the order named.
        data = b"".join(read(f) for f in files)
        self.sh(["sqop", "verify", self.path("abc.sig"), key("alice", "pub")], input=data)
        wrong = b"".join(read(f) for f in reversed(files))
        self.assertNotEqual(self.sh(["sqop", "verify", self.path("abc.sig"), key("alice", "pub")], ok=False,
                                    input=wrong).returncode, 0)

    def test_detached_at_real_sizes(self):
        # Some MiB, so that the reading blocks and those of the text filter
        # end anywhere in a line: binary data from a file and from a pipe,
        # text in text mode from one file and from three that split lines.
        rng = random.Random(44)
        lines, size = [], 0
        while size < 3 << 20:
            line = "".join(rng.choice("abcdefghij klmnop") for _ in range(rng.randint(0, 150))).strip() + "\n"
            lines.append(line)
            size += len(line)
        text = "".join(lines).encode()
        big = os.urandom(3 << 20)
        cuts = (0, 1000001, 2200000, len(text))
        parts = [self.home.file("t%d" % i, text[a:b]) for i, (a, b) in enumerate(zip(cuts, cuts[1:]))]
        # (what, options, data files, data piped in, the data signed)
        rows = [
            ("binary file", [], [self.home.file("big", big)], None, big),
            ("binary from a pipe", [], [], big, big),
            ("text file", ["--textmode"], [self.home.file("big.txt", text)], None, text),
            ("text in three files", ["--textmode"], parts, None, text),
        ]
        for what, opts, names, piped, signed in rows:
            with self.subTest(what):
                self.ovx("d.sig", "-u", "alice", *opts, "-b", *names, input=piped or b"")
                self.sh(["sqop", "verify", self.path("d.sig"), key("alice", "pub")], input=signed)
                p = self.home.ovx("--status-fd", "2", "--trust-model", "always", "--verify", self.path("d.sig"),
                                  *(names or ["-"]), input=piped or b"")
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                self.assertEqual(keywords(p.stderr).count("GOODSIG"), 1)

    def test_signed_and_encrypted(self):
        rows = [
            (["-r", "alice", "-u", "bob", "-se"], []),
            (["-r", "alice", "-u", "bob", "--symmetric", "-se"], []),
            (["--cipher-algo", "AES256", "-u", "bob", "-sc"], ["--with-password", self.pwfile]),
            (["-r", "alice", "-ec"], ["--with-password", self.pwfile]),
        ]
        for opts, by_password in rows:
            with self.subTest(opts=opts):
                self.ovx("se.ovx", *opts, self.binary)
                argv = ["sqop", "decrypt", *by_password]
                if os.path.exists(self.path("v")):
                    os.unlink(self.path("v"))
                if "-u" in opts:
                    argv += ["--verify-with", key("bob", "pub"), "--verifications-out", self.path("v")]
                if not by_password:
                    argv.append(key("alice", "sec"))
                with open(self.path("se.ovx"), "rb") as f:
                    self.assertEqual(self.sh(argv, stdin=f).stdout, BINARY)
                if "-u" in opts:
                    self.assertIn(b"EBEDA540191A5347", read(self.path("v")).upper())

    def test_sha1_signature_by_option(self):
        # sq refuses SHA-1 data signatures by its policy.
        self.ovx("sha1.sig", "-u", "alice", "--digest-algo", "SHA1", "-b", self.text)
        with open(self.text, "rb") as f:
            p = self.sh(["sqop", "verify", self.path("sha1.sig"), key("alice", "pub")], ok=False, stdin=f)
        self.assertNotEqual(p.returncode, 0)


@unittest.skipUnless(shutil.which("rnp"), "rnp is not installed")
class Rnp(Peer):
    def rnp(self, *args, ok=True):
        rhome = tempfile.mkdtemp(dir=self.home.path)
        self.sh(["rnpkeys", "--homedir", rhome, "--import", key("dave", "sec")])
        self.sh(["rnpkeys", "--homedir", rhome, "--import", key("erin", "sec")])
        return self.sh(["rnp", "--homedir", rhome, *args], ok=ok)

    def test_decrypt(self):
        # ElGamal and RSA recipients; several ciphers and compressions.
        for opts in (["-r", "dave"], ["-r", "erin"], ["-r", "dave", "-r", "erin", "-a"],
                     ["-r", "dave", "--cipher-algo", "TWOFISH", "--compress-algo", "zlib"],
                     ["-r", "erin", "--cipher-algo", "CAMELLIA256", "-z", "0"]):
            with self.subTest(opts=opts):
                self.ovx("e.ovx", *opts, "-e", self.binary)
                self.rnp("-d", self.path("e.ovx"), "--output", self.path("r.out"), "--overwrite")
                self.assertEqual(read(self.path("r.out")), BINARY)

    def test_verify(self):
        rows = [
            (["-u", "dave", "-s"], "s.ovx", ["--verify"]),
            (["-u", "erin", "--digest-algo", "SHA512", "-a", "-s"], "s.asc", ["--verify"]),
            (["-u", "dave", "--clearsign"], "c.asc", ["--verify"]),
            (["-u", "erin", "-b"], "d.sig", ["--source", self.text, "--verify"]),
            # Decrypted and verified in one go.
            (["-u", "dave", "-r", "erin", "-se"], "se.ovx", ["--output", self.path("r.out"), "--overwrite", "-d"]),
        ]
        for opts, out, rnp_args in rows:
            with self.subTest(opts=opts):
                self.ovx(out, *opts, self.text)
                p = self.rnp(*rnp_args, self.path(out))
                self.assertIn(b"Good signature", p.stderr + p.stdout)

    def test_sha1_signature_by_option(self):
        # rnp marks SHA-1 data signatures as invalid (an insecure hash).
        self.ovx("sha1.sig", "-u", "erin", "--digest-algo", "SHA1", "-b", self.text)
        p = self.rnp("--verify", self.path("sha1.sig"), "--source", self.text, ok=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"Insecure hash algorithm", p.stderr)


@unittest.skipUnless(shutil.which("node") and openpgpjs_module(), "OpenPGP.js is not installed")
class OpenPGPjs(Peer):
    def js(self, *args, ok=True):
        env = dict(os.environ, OPENPGP_MODULE=openpgpjs_module())
        return self.sh(["node", os.path.join(K27_TESTS, "openpgpjs-check.mjs"), *args], ok=ok, env=env)

    def test_messages(self):
        self.ovx("e.ovx", "-r", "alice", "-u", "bob", "-se", self.binary)
        self.js("decrypt", key("alice", "sec"), key("bob", "pub"), self.path("e.ovx"), self.path("out"))
        self.assertEqual(read(self.path("out")), BINARY)
        self.ovx("e2.ovx", "-r", "alice", "-a", "-e", self.binary)
        self.js("decrypt", key("alice", "sec"), key("bob", "pub"), self.path("e2.ovx"), self.path("out"))
        self.assertEqual(read(self.path("out")), BINARY)
        self.ovx("s.ovx", "-u", "bob", "-s", self.binary)
        self.js("inline", key("bob", "pub"), self.path("s.ovx"), self.path("out"))
        self.assertEqual(read(self.path("out")), BINARY)
        self.ovx("d.sig", "-u", "bob", "-a", "-b", self.binary)
        self.js("detached", key("bob", "pub"), self.path("d.sig"), self.binary)
        self.ovx("c.asc", "-u", "bob", "--clearsign", self.text)
        self.js("clear", key("bob", "pub"), self.path("c.asc"), self.path("out"))

    def test_sha1_signature_by_option(self):
        # OpenPGP.js rejects SHA-1 data signatures too.
        self.ovx("sha1.sig", "-u", "bob", "--digest-algo", "SHA1", "-b", self.binary)
        p = self.js("detached", key("bob", "pub"), self.path("sha1.sig"), self.binary, ok=False)
        self.assertNotEqual(p.returncode, 0)


if __name__ == "__main__":
    unittest.main()
