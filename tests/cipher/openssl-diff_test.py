"""Differential check of the cipher handle against `openssl enc -nopad`.

Random keys, IVs and messages go through the cipher-tool driver and through
openssl in ECB, CBC and whole-block CFB, both directions, for every cipher
that openssl also has (Twofish it has not). Blowfish and CAST5 need the
legacy provider: where it is missing the other ciphers are still checked,
and the run then exits 77 (shown as skipped by CTest) so that the missing
part is not reported as passed.
"""
import os
import random
import subprocess
import sys
import unittest

TOOL = os.path.join(os.environ["ORVIX_TEST_DRIVERS"], "cipher-tool")
LEGACY = ["-provider", "legacy", "-provider", "default"]

# (names the registry accepts, openssl cipher prefix, key bytes, block bytes, needs legacy)
CIPHERS = [
    (["AES", "7", "rijndael"], "aes-128", 16, 16, False),
    (["AES192", "S8"], "aes-192", 24, 16, False),
    (["AES256", "9"], "aes-256", 32, 16, False),
    (["CAMELLIA128", "11"], "camellia-128", 16, 16, False),
    (["CAMELLIA192", "s12"], "camellia-192", 24, 16, False),
    (["CAMELLIA256", "13"], "camellia-256", 32, 16, False),
    (["3DES", "2"], "des-ede3", 24, 8, False),
    (["CAST5", "3"], "cast5", 16, 8, True),
    (["BLOWFISH", "4"], "bf", 16, 8, True),
]


def openssl(cipher, key, iv, data, decrypt, legacy):
    cmd = ["openssl", "enc", "-" + cipher, "-nopad", "-K", key.hex()]
    if iv is not None:
        cmd += ["-iv", iv.hex()]
    if decrypt:
        cmd.append("-d")
    if legacy:
        cmd += LEGACY
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def tool(algo, mode, key, iv, data, decrypt):
    cmd = [TOOL, "-a", algo, "-m", mode, "-k", key.hex()]
    if iv is not None:
        cmd += ["-i", iv.hex()]
    if decrypt:
        cmd.append("-d")
    res = subprocess.run(cmd, input=data, capture_output=True)
    if res.returncode != 0:
        raise AssertionError(f"{cmd} failed: {res.stderr.decode(errors='replace')}")
    return res.stdout


def legacy_available():
    res = subprocess.run(["openssl", "enc", "-bf-ecb", "-nopad", "-K", "00" * 16] + LEGACY,
                         input=b"\0" * 8, capture_output=True)
    return res.returncode == 0


class OpensslDiff(unittest.TestCase):
    def test_modes_against_openssl(self):
        rng = random.Random(20261221)
        legacy = LEGACY_AVAILABLE
        for names, prefix, keylen, bs, needs_legacy in CIPHERS:
            if needs_legacy and not legacy:
                continue
            for trial in range(4):
                key = rng.randbytes(keylen)
                iv = rng.randbytes(bs)
                name = names[trial % len(names)]
                for mode in ("ecb", "cbc", "cfb"):
                    length = rng.randrange(0, 40) * bs
                    if mode == "cfb":
                        length += rng.randrange(bs)  # CFB takes any length
                    data = rng.randbytes(length)
                    mode_iv = None if mode == "ecb" else iv
                    with self.subTest(cipher=name, mode=mode, trial=trial, length=length):
                        want = openssl(f"{prefix}-{mode}", key, mode_iv, data, False, needs_legacy)
                        got = tool(name, mode, key, mode_iv, data, False)
                        self.assertEqual(got.hex(), want.hex())
                        back = tool(name, mode, key, mode_iv, want, True)
                        self.assertEqual(back.hex(), data.hex())

    def test_input_larger_than_one_read(self):
        # Several reads of the driver, with a partial block carried across them.
        rng = random.Random(7)
        key, iv = rng.randbytes(32), rng.randbytes(16)
        data = rng.randbytes(300000 - 300000 % 16)
        for mode in ("cbc", "cfb"):
            want = openssl(f"camellia-256-{mode}", key, iv, data, False, False)
            self.assertEqual(tool("CAMELLIA256", mode, key, iv, data, False), want)

    def test_rejected_input(self):
        cases = [
            (["-a", "nosuch", "-m", "cfb", "-k", "00" * 16], b"", 1),
            (["-a", "AES", "-m", "ecb", "-k", "00" * 16], b"x" * 17, 1),  # not whole blocks
            (["-a", "AES", "-m", "cfb", "-k", "00" * 15], b"", 1),        # wrong key length
            (["-a", "AES", "-m", "ofb", "-k", "00" * 16], b"", 2),
            (["-a", "AES", "-m", "cfb", "-k", "0g" * 16], b"", 2),
        ]
        for args, data, status in cases:
            with self.subTest(args=args):
                res = subprocess.run([TOOL] + args, input=data, capture_output=True)
                self.assertEqual(res.returncode, status, res.stderr)


LEGACY_AVAILABLE = legacy_available()

if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if not LEGACY_AVAILABLE:
        print("SKIP: the openssl legacy provider is missing: Blowfish and CAST5 were not checked")
        sys.exit(77)
