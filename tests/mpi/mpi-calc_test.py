#!/usr/bin/env python3
"""The mpi-calc driver: each operation on a few operands, checked against
Python's integers, and its output format (upper-case hex, "-", "0")."""
import os
import random
import subprocess
import sys
import unittest

TOOL = os.path.join(os.environ.get("ORVIX_TEST_DRIVERS", ""), "mpi-calc")


def hx(x):
    return ("-" if x < 0 else "") + format(abs(x), "X")


def calc(*args):
    out = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout.split("\n")[:-1]


def tdiv(a, b):
    q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
    return q, a - q * b


class MpiCalcTest(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(4)

    def num(self, bits, signed=True):
        v = self.rng.getrandbits(bits) | 1
        return -v if signed and self.rng.random() < 0.5 else v

    def test_arithmetic_matches_python(self):
        for bits in (8, 64, 500, 1100):
            a, b = self.num(bits), self.num(bits // 2 + 1)
            cases = {
                "add": [a + b],
                "sub": [a - b],
                "mul": [a * b],
                "tdiv": list(tdiv(a, b)),
                "fdiv": [a // b, a % b],
            }
            for op, want in cases.items():
                self.assertEqual(calc(op, hx(a), hx(b)), (0, [hx(w) for w in want]), op)

    def test_number_theory_matches_python(self):
        import math
        m = self.num(700, False) | (1 << 699)
        a, e = self.num(800, False), self.num(700, False)
        self.assertEqual(calc("powm", hx(a), hx(e), hx(m)), (0, [hx(pow(a, e, m))]))
        self.assertEqual(calc("gcd", hx(a * 6), hx(m * 4)), (0, [hx(math.gcd(a * 6, m * 4))]))
        self.assertEqual(calc("invm", hx(a), hx(m)), (0, [hx(pow(a, -1, m))]))
        bases = [self.num(600, False) for _ in range(3)]
        exps = [self.num(160, False) for _ in range(3)]
        want = 1
        for b, x in zip(bases, exps):
            want = want * pow(b, x, m) % m
        args = [hx(v) for pair in zip(bases, exps) for v in pair] + [hx(m)]
        self.assertEqual(calc("mulpowm", *args), (0, [hx(want)]))

    def test_output_format(self):
        self.assertEqual(calc("sub", "5", "5"), (0, ["0"]))
        self.assertEqual(calc("add", "-5", "5"), (0, ["0"]))
        self.assertEqual(calc("mul", "-ff", "1"), (0, ["-FF"]))
        self.assertEqual(calc("tdiv", "-7", "2"), (0, ["-3", "-1"]))
        self.assertEqual(calc("powm", "5", "3", "0"), (0, ["0"]))
        self.assertEqual(calc("invm", "0", "7"), (0, ["0"]))

    def test_bad_usage_exits_2(self):
        for args in ([], ["add", "1"], ["frob", "1", "2"], ["add", "1g", "2"], ["powm", "1", "2"]):
            self.assertEqual(calc(*args)[0], 2, args)


if __name__ == "__main__":
    if not os.path.exists(TOOL):
        sys.exit("mpi-calc not built: " + TOOL)
    unittest.main()
