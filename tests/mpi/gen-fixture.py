#!/usr/bin/env python3
"""Writes tests/data/mpi/arith.txt: random big-integer cases with results
computed by Python's own integers, an oracle independent of the code under
test.  Run once by hand; the fixture is checked in and CTest only reads it.

Line format: OP ARG... : RESULT...   (signed upper-case hex, "0" for zero)
"""
import math
import os
import random

B = 1 << 32
R = random.Random(20261221)
SIZES = [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 47, 48, 56, 63, 64, 65, 100, 127, 128, 129, 130]


def hx(x):
    return ("-" if x < 0 else "") + format(abs(x), "X")


def limb_pattern():
    return R.choice([0, B - 1, 0x80000000, 0x7FFFFFFF, 1, R.getrandbits(32), R.getrandbits(32)])


def rnd(limbs, neg=True):
    """A number of exactly `limbs` limbs (top limb nonzero), mixing random
    and structured limbs (runs of zeros and all-ones catch carry faults)."""
    if limbs == 0:
        return 0
    kind = R.randrange(3)
    if kind == 2:
        v = 0
        for _ in range(limbs):
            v = (v << 32) | limb_pattern()
    else:
        v = R.getrandbits(32 * limbs)
    top = v >> (32 * (limbs - 1))
    if top == 0:
        v |= R.choice([1, 0x80000000, R.getrandbits(32) | 1]) << (32 * (limbs - 1))
    if neg and R.random() < 0.4:
        v = -v
    return v


def size():
    return R.choice(SIZES) if R.random() < 0.6 else R.randint(0, 130)


def tdiv(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b


def limbs_of(x):
    out = []
    while x:
        out.append(x & (B - 1))
        x >>= 32
    return out


def divrem_adds_back(u, v):
    """True when the long division of u by v (both positive, v of at least
    two limbs) takes the rare add-back step, with the same normalisation and
    quotient estimate as the library."""
    s = 32 - (limbs_of(v)[-1]).bit_length()
    U = limbs_of(u << s)
    D = limbs_of(v << s)
    dsize = len(D)
    if len(U) < dsize:
        return False
    dX, d1 = D[-1], D[-2]
    top = len(U) - dsize
    win = lambda i: sum(U[i + k] << (32 * k) for k in range(dsize))
    vv = v << s
    if win(top) >= vv:
        w = win(top) - vv
        for k in range(dsize):
            U[top + k] = (w >> (32 * k)) & (B - 1)
    n0 = U[top + dsize - 1]
    for i in range(top - 1, -1, -1):
        n1 = U[i + dsize - 1]
        if n0 == dX:
            q = B - 1
        else:
            q, r = divmod((n0 << 32) | n1, dX)
            n2 = U[i + dsize - 2]
            while q * d1 > ((r << 32) | n2):
                q -= 1
                r += dX
                if r >= B:
                    break
        w = win(i) + (n0 << (32 * dsize)) - q * vv
        if w < 0:
            return True
        for k in range(dsize):
            U[i + k] = (w >> (32 * k)) & (B - 1)
        n0 = U[i + dsize - 1]
    return False


def add_back_cases(count):
    # Hacker's Delight's add-back example (divmnu), scaled to 32-bit limbs;
    # the rest are searched for with the library's own quotient estimate.
    found = [(0x80000000 << 96 | 0 << 64 | 0xFFFFFFFE << 32 | 0, 0x80000000 << 64 | 0 << 32 | 0xFFFFFFFF)]
    tries = 0
    while len(found) < count:
        tries += 1
        assert tries < 2000000, "too few add-back cases found"
        dsize = R.randint(2, 12)
        v = (0x80000000 | R.getrandbits(31)) if R.random() < 0.5 else R.choice([0x80000000, 0xFFFFFFFF])
        for _ in range(dsize - 1):
            v = (v << 32) | limb_pattern()
        if R.random() < 0.3:
            v >>= R.randint(1, 31)
            if len(limbs_of(v)) < 2:
                continue
        u = 0
        for _ in range(dsize + R.randint(1, 6)):
            u = (u << 32) | limb_pattern()
        if u and divrem_adds_back(u, v):
            found.append((u, v))
    return found


def main():
    lines = []

    def emit(op, args, results):
        lines.append(op + " " + " ".join(hx(a) for a in args) + " : " + " ".join(hx(r) for r in results))

    shapes = [(15, 15), (16, 16), (17, 17), (32, 32), (33, 33), (40, 16), (40, 17), (56, 20), (130, 16),
              (130, 33), (100, 64), (64, 64), (128, 128), (16, 15), (31, 16), (48, 16), (130, 130)]
    for _ in range(100):
        a, b = rnd(size()), rnd(size())
        emit("add", [a, b], [a + b])
        a, b = rnd(size()), rnd(size())
        emit("sub", [a, b], [a - b])
    for n in (1, 5, 17, 64):
        a = rnd(n)
        emit("add", [a, -a], [0])
        emit("sub", [a, a], [0])
    for _ in range(80):
        a, b = rnd(size()), rnd(size())
        emit("mul", [a, b], [a * b])
    for ua, ub in shapes:
        for _ in range(2):
            a, b = rnd(ua), rnd(ub)
            emit("mul", [a, b], [a * b])
            emit("mul", [b, a], [a * b])
    for n in (1, 2, 15, 16, 17, 31, 32, 33, 64, 130):
        a = rnd(n)
        emit("mul", [a, a], [a * a])

    def div_case(a, b):
        emit("tdiv", [a, b], list(tdiv(a, b)))
        emit("fdiv", [a, b], [a // b, a % b])

    for _ in range(150):
        ns = size()
        ds = R.randint(1, max(1, min(130, ns + 2)))
        a, b = rnd(ns), rnd(ds)
        div_case(a, b)
    for u, v in add_back_cases(40):
        for su, sv in ((1, 1), (-1, 1), (1, -1)):
            div_case(su * u, sv * v)

    for _ in range(80):
        a, b = rnd(R.randint(0, 40)), rnd(R.randint(0, 40))
        g = math.gcd(a, b)
        emit("gcd", [a, b], [g, int(g == 1)])
    for _ in range(60):
        n = abs(rnd(R.randint(1, 64), False))
        if R.random() < 0.7:
            n |= 1
        if n <= 1:
            continue
        a = abs(rnd(R.randint(0, 70), False))
        if math.gcd(a, n) == 1:
            emit("invm", [a, n], [pow(a, -1, n)])
    for a, n in ((0, 7), (14, 7), (5, 1), (5, 0), (0, 1 << 64)):
        emit("invm", [a, n], [0])

    for _ in range(180):
        msize = R.choice([1, 2, 3, 15, 16, 17, 31, 32, 33, 48, 64]) if R.random() < 0.6 else R.randint(1, 70)
        m = abs(rnd(msize, False))
        if R.random() < 0.3:
            # Top limb 1 needs a 31-bit shift; 0x8... none.
            top = R.choice([1, 0x80000000 | R.getrandbits(31)])
            m = (m & ((1 << (32 * (msize - 1))) - 1)) | (top << (32 * (msize - 1)))
        bsize = R.choice([0, 1, max(1, msize - 1), msize, msize + 1, msize + 3]) if R.random() < 0.5 else R.randint(0, msize)
        b = abs(rnd(bsize, False))
        esize = R.choice([0, 1, 2, 3]) if R.random() < 0.7 else R.randint(1, msize)
        e = abs(rnd(esize, False))
        if R.random() < 0.15 and e & 1:
            b = -b
        emit("powm", [b, e, m], [pow(b, e, m)])
    for b, e, m in ((3, 0, 7), (3, 0, 1), (0, 5, 7), (2, 10, 1000), (5, 1, 3), (-2, 3, 7), (1 << 95 | 5, 3, 7)):
        emit("powm", [b, e, m], [pow(b, e, m)])

    for _ in range(40):
        k = R.randint(1, 5)
        m = abs(rnd(R.randint(1, 64), False)) | 1
        bases = [abs(rnd(R.randint(0, 64), False)) for _ in range(k)]
        exps = [abs(rnd(R.randint(0, 8), False)) for _ in range(k)]
        r = 1 % m
        for b, e in zip(bases, exps):
            r = r * pow(b, e, m) % m
        args = [x for pair in zip(bases, exps) for x in pair] + [m]
        emit("mulpowm", args, [r])
    emit("mulpowm", [2, 5, 3, 4, 1000], [592])

    for _ in range(60):
        a, v = rnd(R.randint(0, 40)), R.choice([0, 1, 2, 3, 5, B - 1, R.getrandbits(32)])
        emit("add_ui", [a, v], [a + v])
        emit("sub_ui", [a, v], [a - v])
        emit("mul_ui", [a, v], [a * v])
        if v:
            emit("fdiv_r_ui", [a, v], [a % v])
    for _ in range(60):
        a, cnt = rnd(R.randint(0, 40)), R.randint(0, 200)
        emit("mul_2exp", [a, cnt], [a << cnt if a >= 0 else -(abs(a) << cnt)])
        emit("tdiv_q_2exp", [a, cnt], [abs(a) >> cnt])
        n = R.randint(1, 31)
        emit("rshift", [a, n], [(abs(a) >> n) * (-1 if a < 0 else 1)])
    for _ in range(80):
        a = rnd(size())
        b = R.choice([rnd(size()), a, -a, a + 1])
        emit("cmp", [a, b], [(a > b) - (a < b)])

    # More products of powers, drawn after every case above so that those
    # stay as they were: odd and even moduli (some negative), one to four
    # bases (some negative, some longer than the modulus), zero, short and
    # long exponents.  The result is the floored remainder, as Python's.
    def mulpowm_case(bases, exps, m):
        r = 1 % m
        for b, e in zip(bases, exps):
            r = r * pow(b, e, m) % m
        emit("mulpowm", [x for pair in zip(bases, exps) for x in pair] + [m], [r])

    for i in range(60):
        msize = R.choice([1, 2, 3, 15, 16, 17, 31, 32, 33, 48, 64]) if R.random() < 0.6 else R.randint(1, 70)
        m = abs(rnd(msize, False))
        if R.random() < 0.3:
            top = R.choice([1, 0x80000000 | R.getrandbits(31)])
            m = (m & ((1 << (32 * (msize - 1))) - 1)) | (top << (32 * (msize - 1)))
        m = m | 1 if i % 2 else m & ~1 or 2
        k = i % 4 + 1
        bases = [rnd(R.choice([1, max(1, msize - 1), msize, msize, msize + 1, msize + 3, R.randint(1, msize)]))
                 if R.random() < 0.95 else 0 for _ in range(k)]
        bases = [b if R.random() < 0.25 else abs(b) for b in bases]
        exps = []
        for _ in range(k):
            kind = R.random()
            if kind < 0.2:
                exps.append(0)
            elif kind < 0.35:
                exps.append(abs(rnd(min(msize + 2, 34), False)))
            else:
                exps.append(abs(rnd(R.randint(1, 8), False)))
        if R.random() < 0.15 and any(exps):
            m = -m
        mulpowm_case(bases, exps, m)

    # Operands of equal value (the test passes one MPI for them): a base
    # twice, a base that is its exponent, a base or an exponent that is the
    # modulus; for an odd and an even modulus.
    for m in (abs(rnd(17, False)) | 1, abs(rnd(17, False)) & ~1, abs(rnd(2, False)) | 1, abs(rnd(2, False)) & ~1):
        b, c, e, f = abs(rnd(16, False)), abs(rnd(20, False)), abs(rnd(3, False)), abs(rnd(1, False))
        mulpowm_case([b, b], [e, f], m)
        mulpowm_case([b, c, b], [e, e, f], m)
        mulpowm_case([e, c], [e, f], m)
        mulpowm_case([m], [e], m)
        mulpowm_case([m, c], [f, e], m)
        mulpowm_case([c], [m], m)
        mulpowm_case([c, b], [m, e], m)

    # Signs, a modulus of 1 and zero results, for odd and even moduli.
    for args in ([-2, 3, 7], [3, 2, -7], [-2, 3, -7], [-7, 1, 7], [-3, 3, 10], [-2, 3, 8], [-3, 2, 10], [5, 3, 1],
                 [5, 0, 1], [5, 0, 3, 0, 1], [0, 0, 3, 5, 7], [0, 5, 3, 1, 7], [0, 5, 3, 1, 8],
                 [(1 << 95) | 5, 3, 7], [(1 << 95) | 5, 3, 8], [-(1 << 95) - 5, 3, 1 << 64 | 1]):
        mulpowm_case(args[:-1:2], args[1:-1:2], args[-1])

    # Right shifts by every kind of count: 0, within a limb, whole limbs,
    # whole limbs and bits, and past the top; the result aliased too.
    for cnt in (0, 1, 31, 32, 33, 63, 64, 65, 95, 100, 127, 128, 129, 1000, 4095):
        for size_ in (1, 2, 3, 4, 5, 17):
            a = rnd(size_)
            emit("rshift", [a, cnt], [(abs(a) >> cnt) * (-1 if a < 0 else 1)])

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "mpi", "arith.txt")
    with open(path, "w") as f:
        f.write("# Generated by tests/mpi/gen-fixture.py (Python integers as the oracle).\n")
        f.write("\n".join(lines) + "\n")
    print(len(lines), "cases written to", os.path.normpath(path))


if __name__ == "__main__":
    main()
