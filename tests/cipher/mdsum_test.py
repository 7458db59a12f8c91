"""Every digest against Python's hashlib as an independent oracle: messages of
random and block-boundary lengths, from files and from standard input written
in random pieces, on the default and the portable compression paths."""
import hashlib
import os
import random
import subprocess
import tempfile
import unittest

DRIVERS = os.environ["ORVIX_TEST_DRIVERS"]
MDSUM = os.path.join(DRIVERS, "mdsum")

# Registry name, identifier, hashlib name.
DIGESTS = [
    ("MD5", 1, "md5"),
    ("SHA1", 2, "sha1"),
    ("RIPEMD160", 3, "ripemd160"),
    ("SHA256", 8, "sha256"),
    ("SHA384", 9, "sha384"),
    ("SHA512", 10, "sha512"),
    ("SHA224", 11, "sha224"),
]

# Lengths around the padding limits of 64- and 128-byte blocks.
BOUNDARY = [0, 1, 55, 56, 57, 63, 64, 65, 111, 112, 113, 119, 120, 127, 128, 129,
            191, 192, 255, 256, 997, 998, 8191, 8192, 8193, 65536, 65537, 200003]


def oracle(name):
    try:
        return hashlib.new(name)
    except ValueError:
        return None


def run(args, data=None, portable=False, pieces=None):
    env = dict(os.environ)
    env.pop("ORVIX_PORTABLE_DIGESTS", None)
    if portable:
        env["ORVIX_PORTABLE_DIGESTS"] = "1"
    proc = subprocess.Popen([MDSUM] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    if pieces:
        # Separate writes, so that the driver mostly reads in these pieces.
        off = 0
        for n in pieces:
            proc.stdin.write(data[off:off + n])
            proc.stdin.flush()
            off += n
        data = data[off:]
    out, err = proc.communicate(data or b"")
    return proc.returncode, out.decode(), err.decode()


class MdsumAgainstHashlib(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(20261221)
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def check_file(self, name, hl, data, portable):
        path = os.path.join(self.tmp.name, "msg")
        with open(path, "wb") as f:
            f.write(data)
        rc, out, err = run([name, path], portable=portable)
        self.assertEqual(rc, 0, err)
        h = oracle(hl)
        h.update(data)
        self.assertEqual(out, h.hexdigest() + "\n", f"{name} len={len(data)} portable={portable}")

    def test_boundary_and_random_lengths_from_files(self):
        lengths = BOUNDARY + [self.rng.randrange(0, 20000) for _ in range(12)]
        for name, _, hl in DIGESTS:
            if oracle(hl) is None:
                continue
            for portable in (False, True):
                for n in lengths:
                    self.check_file(name, hl, self.rng.randbytes(n), portable)

    def test_standard_input_in_random_pieces(self):
        for name, algo, hl in DIGESTS:
            if oracle(hl) is None:
                continue
            for portable in (False, True):
                data = self.rng.randbytes(self.rng.randrange(1, 300000))
                pieces = [self.rng.choice([1, 7, 63, 64, 65, 127, 129, 4096, 70001])
                          for _ in range(40)]
                rc, out, err = run([str(algo)], data, portable, pieces)
                self.assertEqual(rc, 0, err)
                h = oracle(hl)
                h.update(data)
                self.assertEqual(out, h.hexdigest() + "\n", name)

    def test_algorithm_names_and_refusals(self):
        data = b"abc"
        want = hashlib.sha256(data).hexdigest() + "\n"
        for spelling in ("SHA256", "sha256", "h8", "H8", "8"):
            self.assertEqual(run([spelling], data)[:2], (0, want), spelling)
        for bad in ("H12", "12", "H", "sha-256", "0"):
            rc, out, err = run([bad], data)
            self.assertEqual((rc, out), (2, ""), bad)
        rc, out, _ = run(["SHA1", os.path.join(self.tmp.name, "missing")])
        self.assertEqual((rc, out), (2, ""))


if __name__ == "__main__":
    unittest.main()
