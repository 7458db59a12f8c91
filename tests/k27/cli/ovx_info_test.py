"""The self-contained outputs of ovx: --print-md and --print-mds in both
formats against Python's hashlib, --gen-random sizes and armor, --gen-prime
checked by openssl, configuration listings and the usage texts."""

import base64
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home  # noqa: E402

# Identifier, registry name and hashlib name, in the order --print-md * prints.
DIGESTS = [(1, "MD5", "md5"), (2, "SHA1", "sha1"), (3, "RIPEMD160", "ripemd160"),
           (11, "SHA224", "sha224"), (8, "SHA256", "sha256"), (9, "SHA384", "sha384"),
           (10, "SHA512", "sha512")]


def human_digest(digest):
    """The grouping --print-md uses: pairs for 16 bytes, 4-digit groups for
    20 bytes, 8-digit groups otherwise, with the middle blanks."""
    h = digest.hex().upper()
    if len(digest) == 16:
        pairs = [h[i:i + 2] for i in range(0, 32, 2)]
        return " ".join(pairs[:8]) + "  " + " ".join(pairs[8:])
    if len(digest) == 20:
        groups = [h[i:i + 4] for i in range(0, 40, 4)]
        return " ".join(groups[:5]) + "  " + " ".join(groups[5:])
    return " ".join(h[i:i + 8] for i in range(0, len(h), 8))


class PrintMd(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        rng = random.Random(20261226)
        self.files = {}
        for size in (0, 1, 63, 64, 1023, 1024, 1025, 70000):
            self.files[size] = self.home.file("f%d" % size, bytes(rng.randrange(256) for _ in range(size)))

    def tearDown(self):
        self.home.cleanup()

    def test_every_digest_in_both_formats(self):
        for size, path in self.files.items():
            with open(path, "rb") as f:
                data = f.read()
            with self.subTest(size=size):
                colons = self.home.ovx("--with-colons", "--print-md", "*", path)
                self.assertEqual(colons.returncode, 0, colons.stderr)
                self.assertEqual(colons.stdout.decode().splitlines(), [
                    "%s:%d:%s:" % (path, algo, hashlib.new(hl, data).hexdigest().upper())
                    for algo, _, hl in DIGESTS])
                for algo, name, hl in DIGESTS:
                    one = self.home.ovx("--print-md", name, input=data)
                    self.assertEqual(one.returncode, 0, one.stderr)
                    words = one.stdout.decode().split()
                    self.assertEqual("".join(words), hashlib.new(hl, data).hexdigest().upper())

    def test_published_digests_of_a_million_a(self):
        """A file of many read blocks: the published digests of one million
        repetitions of "a" (tests/data/hash/million_a.vec)."""
        vectors = {}
        with open(os.path.join(os.environ["ORVIX_TEST_DATA"], "hash", "million_a.vec")) as f:
            name = None
            for line in f:
                line = line.strip()
                if line.startswith("["):
                    name = line[1:-1].replace("-", "")
                elif line.startswith("Out = "):
                    vectors[name] = line[6:]
        path = self.home.file("million-a", b"a" * 1000000)
        p = self.home.ovx("--with-colons", "--print-md", "*", path)
        self.assertEqual(p.returncode, 0, p.stderr)
        got = {name: line.split(":")[2] for (_, name, _), line in zip(DIGESTS, p.stdout.decode().splitlines())}
        for name, digest in vectors.items():
            self.assertEqual(got[name], digest, name)
        self.assertEqual(len(vectors), 6)

    def test_human_layout(self):
        path = self.files[1025]
        with open(path, "rb") as f:
            data = f.read()
        # A relative name of 19 characters: the short digests fit on one
        # line, the long ones wrap.
        self.home.file("abcdefghijklmnopq.t", data)
        short = "abcdefghijklmnopq.t"
        p = self.home.ovx("--print-mds", short, cwd=self.home.path)
        lines = p.stdout.decode().splitlines()
        prefix = short + ": "
        labels = ["   MD5 = ", "  SHA1 = ", "RMD160 = "]
        for (algo, name, hl), label, line in zip(DIGESTS, labels, lines):
            self.assertEqual(line, prefix + label + human_digest(hashlib.new(hl, data).digest()))
        # A name whose prefix is wider than 40 puts the digest on the next line.
        longname = "x" * 39
        self.home.file(longname, data)
        p = self.home.ovx("--print-md", "sha1", longname, cwd=self.home.path)
        self.assertEqual(p.stdout.decode(),
                         longname + ": \n" + human_digest(hashlib.sha1(data).digest()) + "\n")
        # Without a file name and with one algorithm: no label.
        p = self.home.ovx("--print-md", "md5", input=b"")
        self.assertEqual(p.stdout, b"D4 1D 8C D9 8F 00 B2 04  E9 80 09 98 EC F8 42 7E\n")
        # SHA-512 alone, with a name: no label, and the continuation lines
        # are indented under the digest.
        p = self.home.ovx("--print-md", "SHA512", short, cwd=self.home.path)
        out = p.stdout.decode().splitlines()
        indent = len(prefix)
        self.assertTrue(out[0].startswith(prefix) and out[0][indent] != " ", out)
        self.assertTrue(all(l.startswith(" " * indent) and l[indent] != " " for l in out[1:]), out)
        self.assertTrue(all(len(l) <= 79 for l in out), out)
        self.assertEqual("".join(l[indent:] for l in out).replace(" ", ""),
                         hashlib.sha512(data).hexdigest().upper())

    def test_colon_names_are_escaped(self):
        path = self.home.file("a:b%c d", b"abc")
        p = self.home.ovx("--with-colons", "--print-md", "sha1", path)
        escaped = path.replace("%", "%25").replace(":", "%3A").replace(" ", "%20")
        self.assertEqual(p.stdout.decode(), "%s:2:%s:\n" % (escaped, hashlib.sha1(b"abc").hexdigest().upper()))
        p = self.home.ovx("--with-colons", "--print-md", "md5", input=b"")
        self.assertEqual(p.stdout.decode(), ":1:D41D8CD98F00B204E9800998ECF8427E:\n")

    def test_errors(self):
        p = self.home.ovx("--print-md", "nonesuch", self.files[1])
        self.assertEqual((p.returncode, p.stdout), (2, b""))
        self.assertIn(b"invalid hash algorithm `nonesuch'", p.stderr)
        missing = os.path.join(self.home.path, "missing")
        p = self.home.ovx("--print-md", "md5", missing, self.files[0])
        self.assertEqual(p.returncode, 2)
        self.assertIn(("%s: No such file or directory" % missing).encode(), p.stderr)
        # The next file still runs (a long name puts the digest on a line of its own).
        self.assertRegex(p.stdout, re.escape(self.files[0].encode()) + rb": \s*D4 1D")
        p = self.home.ovx("--print-md")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"usage: ovx [options] --print-md algo [files]", p.stderr)


class GenRandom(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_sizes_and_armor(self):
        for count in (1, 2, 3, 98, 99, 100, 250):
            with self.subTest(count=count):
                raw = self.home.ovx("--gen-random", "0", str(count))
                self.assertEqual((raw.returncode, len(raw.stdout)), (0, count), raw.stderr)
                armored = self.home.ovx("--armor", "--gen-random", "1", str(count))
                self.assertEqual(armored.returncode, 0, armored.stderr)
                text = armored.stdout.decode()
                self.assertTrue(text.endswith("\n") and "\n" not in text[:-1])
                # Each chunk of at most 99 bytes is its own padded radix-64 run.
                chunks = [min(99, count - i) for i in range(0, count, 99)]
                expected_len = sum((n + 2) // 3 * 4 for n in chunks)
                self.assertEqual(len(text) - 1, expected_len)
                pos = 0
                total = b""
                for n in chunks:
                    run = text[pos:pos + (n + 2) // 3 * 4]
                    total += base64.b64decode(run, validate=True)
                    pos += len(run)
                self.assertEqual(len(total), count)
        text = self.home.ovx("--armor", "--gen-random", "1", "100").stdout.decode()
        self.assertEqual(text[132:], text[132:134] + "==\n")
        self.assertNotIn("=", text[:132])

    def test_usage_errors(self):
        for args in (["3", "10"], ["-1", "10"], ["1", "-5"], [], ["1", "2", "3"], ["x"]):
            with self.subTest(args=args):
                p = self.home.ovx("--gen-random", "--", *args)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stderr, b"usage: ovx [options] --gen-random 0|1|2 [count]\n")


@unittest.skipUnless(shutil.which("openssl"), "openssl is not installed")
class GenPrime(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def gen(self, *args):
        p = self.home.ovx("--quick-random", "--gen-prime", *args, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.endswith(b"\n"))
        return [int(x, 16) for x in p.stdout.decode().split()]

    def is_prime(self, n):
        p = subprocess.run(["openssl", "prime", "-hex", "%X" % n], capture_output=True, timeout=60)
        return p.stdout.decode().strip().endswith("is prime")

    def test_modes(self):
        (p1,) = self.gen("1", "128")
        self.assertEqual(p1.bit_length(), 128)
        self.assertTrue(self.is_prime(p1))
        (p2,) = self.gen("2", "256", "64")
        self.assertEqual(p2.bit_length(), 256)
        self.assertTrue(self.is_prime(p2))
        p3, q = self.gen("3", "256", "64")
        self.assertTrue(self.is_prime(p3) and self.is_prime(q))
        self.assertEqual(q.bit_length(), 64)
        self.assertEqual((p3 - 1) % q, 0)
        p4, g = self.gen("4", "256", "64")
        self.assertTrue(self.is_prime(p4))
        self.assertTrue(1 < g < p4)

    def test_usage(self):
        for args in (["1"], ["5", "64"], ["2", "256"], ["1", "64", "32"]):
            with self.subTest(args=args):
                p = self.home.ovx("--gen-prime", *args)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stderr, b"usage: ovx [options] --gen-prime mode bits [qbits] \n")


class Listings(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_list_config(self):
        p = self.home.ovx("--list-config")
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        p = self.home.ovx("--with-colons", "--group", "Friends =alice bob", "--group", "friends= carol",
                          "--group", "a:b=x;y", "--list-config", "group", "version")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode(), "cfg:group:a\\x3ab:x\\x3by\n"
                                            "cfg:group:Friends:carol;bob;alice\n"
                                            "cfg:version:1.4.10\n")
        p = self.home.ovx("--with-colons", "--list-config", "cipher", "nonesuch", "compress")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout.decode(), "cfg:cipher:2;3;4;7;8;9;10;11;12;13\ncfg:compress:0;1;2;3\n")
        self.assertIn(b"unknown configuration item `nonesuch'", p.stderr)
        p = self.home.ovx("--with-colons", "--list-config")
        items = [l.split(":")[1] for l in p.stdout.decode().splitlines()]
        self.assertEqual(items, ["version", "pubkey", "cipher", "ciphername", "digest",
                                 "digestname", "compress"])
        self.assertIn("cfg:digestname:MD5;SHA1;RIPEMD160;SHA256;SHA384;SHA512;SHA224\n",
                      p.stdout.decode())

    def test_version_help_and_dump(self):
        v = self.home.ovx("--version")
        self.assertEqual(v.returncode, 0)
        text = v.stdout.decode()
        self.assertTrue(text.startswith("ovx (Orvix) 1.4.10\n"))
        self.assertIn("\nHome: %s\nSupported algorithms:\nPubkey: RSA" % self.home.path, text)
        self.assertRegex(text, r"\nCipher: 3DES, CAST5, .*,\s\n {8}CAMELLIA")
        self.assertTrue(text.endswith("Compression: Uncompressed, ZIP, ZLIB, BZIP2\n"))
        verbose = self.home.ovx("-v", "--version").stdout.decode()
        self.assertIn("Hash: MD5 (H1), SHA1 (H2), RIPEMD160 (H3)", verbose)
        h = self.home.ovx("--help").stdout.decode()
        self.assertIn("\nCommands:\n", h)
        self.assertIn("\nOptions:\n", h)
        self.assertIn(" -s, --sign [file]", h)
        self.assertIn("     --print-md algo [files]", h)
        self.assertIn(" -r, --recipient NAME", h)
        self.assertNotIn("--armour", h)
        self.assertIn("\n -se -r Bob [file]          sign and encrypt for user Bob\n", h)
        self.assertTrue(h.endswith("Please report bugs to <bugs@orvix.org>.\n"))
        d = self.home.ovx("--dump-options").stdout.decode().splitlines()
        self.assertEqual(len(d), 312 + 4)
        for name in ("--armour", "--user", "--no-require-cross-certification", "--list-ownertrust"):
            self.assertIn(name, d)

    def test_sub_option_help(self):
        p = self.home.ovx("--list-options", "help")
        self.assertEqual(p.returncode, 0)
        lines = p.stdout.decode().splitlines()
        self.assertEqual(len(lines), 11)
        self.assertEqual(lines[0], "show-photos            display photo IDs during key listings")
        self.assertNotIn("show-sig-subpackets", p.stdout.decode())


if __name__ == "__main__":
    unittest.main()
