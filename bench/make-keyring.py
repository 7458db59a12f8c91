#!/usr/bin/env python3
"""Makes the public keyring of the key-lookup benchmark: N (10,000) RSA-2048
certificates, each a primary key with one user ID ("User I
<userI@example.org>") and its positive certification, and an encryption
subkey with its binding, all self-signatures valid (SHA-256).

Quick rather than safe: the moduli are products of pairs from a small pool
of primes, so that only a few hundred primes have to be found. The keys
are for measuring lookups and must never be used for anything else.

Usage: bench/make-keyring.py OUTPUT [--count N] [--jobs J]
"""
import argparse
import hashlib
import multiprocessing
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "keydb"))
from keymaker import SHA256_INFO, is_probable_prime, mpi, packet, subpkt  # noqa: E402

T0 = 1700000000


def prime(seed):
    rng = random.Random(seed)
    while True:
        c = rng.getrandbits(1024) | (3 << 1022) | 1
        if c % 65537 != 1 and is_probable_prime(c, rng):
            return c


class Key:
    def __init__(self, p, q, created):
        self.p, self.q, self.n, self.e = p, q, p * q, 65537
        self.d = pow(self.e, -1, (p - 1) * (q - 1))
        self.body = bytes([4]) + struct.pack(">I", created) + b"\x01" + mpi(self.n) + mpi(self.e)
        self.material = b"\x99" + struct.pack(">H", len(self.body)) + self.body
        self.keyid = hashlib.sha1(self.material).digest()[12:]

    def sign(self, cls, material, created, hashed):
        hashed = subpkt(2, struct.pack(">I", created)) + hashed
        head = bytes([4, cls, 1, 8]) + struct.pack(">H", len(hashed)) + hashed
        digest = hashlib.sha256(material + head + b"\x04\xff" + struct.pack(">I", len(head))).digest()
        em = b"\x00\x01" + b"\xff" * (256 - len(SHA256_INFO) - 35) + b"\x00" + SHA256_INFO + digest
        m = int.from_bytes(em, "big")
        # CRT: two half-size exponentiations.
        sp = pow(m, self.d % (self.p - 1), self.p)
        sq = pow(m, self.d % (self.q - 1), self.q)
        s = sq + self.q * ((sp - sq) * pow(self.q, -1, self.p) % self.p)
        unhashed = subpkt(16, self.keyid)
        return packet(2, head + struct.pack(">H", len(unhashed)) + unhashed + digest[:2] + mpi(s))


def certificate(args):
    i, (p1, q1), (p2, q2) = args
    created = T0 + i
    main, sub = Key(p1, q1, created), Key(p2, q2, created)
    uid = ("User %d <user%d@example.org>" % (i, i)).encode()
    prefs = subpkt(27, b"\x03") + subpkt(11, b"\x09\x08\x07") + subpkt(21, b"\x08\x02") + subpkt(30, b"\x01")
    cert = (packet(6, main.body) + packet(13, uid)
            + main.sign(0x13, main.material + b"\xb4" + struct.pack(">I", len(uid)) + uid, created + 1, prefs)
            + packet(14, sub.body)
            + main.sign(0x18, main.material + sub.material, created + 1, subpkt(27, b"\x0c")))
    return cert, main.keyid.hex().upper()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    npairs = 2 * args.count
    nprimes = 2
    while nprimes * (nprimes - 1) // 2 < npairs:
        nprimes += 1
    with multiprocessing.Pool(args.jobs) as pool:
        primes = sorted(set(pool.map(prime, range(1, nprimes + 1))))
        pairs = [(primes[a], primes[b]) for a in range(len(primes)) for b in range(a + 1, len(primes))]
        random.Random(7).shuffle(pairs)
        jobs = [(i, pairs[2 * i], pairs[2 * i + 1]) for i in range(args.count)]
        results = pool.map(certificate, jobs, chunksize=64)
    with open(args.output, "wb") as f:
        for cert, _ in results:
            f.write(cert)
    with open(args.output + ".last", "w") as f:
        f.write("user%d@example.org %s\n" % (args.count - 1, results[-1][1]))


if __name__ == "__main__":
    main()
