#!/usr/bin/env python3
"""Keys and primes made by pk-tool, checked by code that is not ours:
`openssl prime` for every prime, Python's own integers for the RSA key
relations, the DSA and ElGamal group structure and DSA verification."""
import os
import subprocess
import sys
import unittest

TOOL = os.path.join(os.environ.get("ORVIX_TEST_DRIVERS", ""), "pk-tool")


def run_tool(*args):
    out = subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True, text=True, timeout=300)
    params = {}
    for line in out.stdout.splitlines():
        name, _, value = line.partition("=")
        params[name] = int(value, 16)
    return params, out.stdout


def openssl_says_prime(values):
    """One `openssl prime` run over all VALUES; True for each accepted one."""
    out = subprocess.run(["openssl", "prime", "-hex", *("%X" % v for v in values)],
                         check=True, capture_output=True, text=True, timeout=300).stdout
    lines = out.splitlines()
    assert len(lines) == len(values), out
    return [line.endswith(" is prime") for line in lines]


def dsa_verify(p, q, g, y, h, r, s):
    if not (0 < r < q and 0 < s < q):
        return False
    w = pow(s, -1, q)
    v = pow(g, h * w % q, p) * pow(y, r * w % q, p) % p % q
    return v == r


class PrimeTest(unittest.TestCase):
    def test_random_primes_are_prime_and_sized(self):
        primes = []
        for nbits in (16, 17, 64, 255, 512, 1024):
            out = subprocess.run([TOOL, "prime", str(nbits)], check=True, capture_output=True,
                                 text=True, timeout=300).stdout.strip()
            value = int(out, 16)
            self.assertEqual(value.bit_length(), nbits, out)
            primes.append(value)
        self.assertTrue(all(openssl_says_prime(primes)))

    def test_too_small_prime_exits_with_2(self):
        res = subprocess.run([TOOL, "prime", "15"], capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 2)
        self.assertIn("can't generate a prime with less than 16 bits", res.stderr)


class RsaTest(unittest.TestCase):
    def test_key_relations(self):
        for nbits, expect in ((1024, 1024), (1025, 1026)):
            k, text = run_tool("gen", "rsa", nbits)
            self.assertEqual(list(k), ["n", "e", "d", "p", "q", "u"], text)
            n, e, d, p, q, u = (k[x] for x in "nedpqu")
            self.assertEqual(n.bit_length(), expect)
            self.assertEqual(n, p * q)
            self.assertLess(p, q)
            self.assertEqual(p.bit_length(), expect // 2)
            self.assertTrue(p >> (expect // 2 - 2) == 3 and q >> (expect // 2 - 2) == 3)
            phi = (p - 1) * (q - 1)
            lcm = phi // __import__("math").gcd(p - 1, q - 1)
            self.assertEqual(e * d % lcm, 1)
            self.assertEqual(u * p % q, 1)
            e0 = 65537
            while __import__("math").gcd(e0, phi) != 1:
                e0 += 2
            self.assertEqual(e, e0)
            self.assertTrue(all(openssl_says_prime([p, q])))
            m = 0x1234567890ABCDEF
            self.assertEqual(pow(pow(m, e, n), d, n), m)


class DsaTest(unittest.TestCase):
    def check_group(self, k, nbits, qbits):
        p, q, g, y, x = (k[c] for c in "pqgyx")
        self.assertEqual(p.bit_length(), nbits)
        self.assertEqual(q.bit_length(), qbits)
        self.assertEqual((p - 1) % q, 0)
        self.assertNotEqual(g, 1)
        self.assertEqual(pow(g, q, p), 1)
        self.assertTrue(0 < x < q - 1)
        self.assertEqual(pow(g, x, p), y)
        self.assertTrue(all(openssl_says_prime([p, q])))

    def test_keys_and_signatures_verify_independently(self):
        for nbits, qbits in ((1024, 160), (1024, 224)):
            h = int.from_bytes(os.urandom(qbits // 8), "big")
            k, text = run_tool("sign", "dsa", nbits, qbits, "%X" % h)
            self.assertEqual(list(k), ["p", "q", "g", "y", "x", "r", "s"], text)
            self.check_group(k, nbits, qbits)
            args = [k[c] for c in "pqgy"]
            self.assertTrue(dsa_verify(*args, h, k["r"], k["s"]))
            self.assertFalse(dsa_verify(*args, h + 1, k["r"], k["s"]))


class ElgamalTest(unittest.TestCase):
    def test_key_structure(self):
        for nbits, xbits in ((768, 219), (1024, 249)):
            k, text = run_tool("gen", "elg", nbits)
            self.assertEqual(list(k), ["p", "g", "y", "x"], text)
            p, g, y, x = (k[c] for c in "pgyx")
            self.assertEqual(p.bit_length(), nbits)
            self.assertTrue(0 < x < p - 1)
            # x is drawn with xbits bits and cut above bit xbits.
            self.assertLessEqual(x.bit_length(), xbits + 1)
            self.assertEqual(pow(g, x, p), y)
            self.assertEqual(pow(g, (p - 1) // 2, p), p - 1)  # g is no square
            self.assertTrue(all(openssl_says_prime([p])))


if __name__ == "__main__":
    if not os.path.exists(TOOL):
        print("pk-tool not built", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
