#!/usr/bin/env python3
"""Makes the web of trust of the validation tests (wot.pgp, wot-ownertrust.txt,
wot-keys.txt): small RSA keys, each with one user ID and a self-signature,
certified by each other as README.md describes. Everything is computed here
with Python's own integers and hashlib from a fixed seed, so a run gives the
same bytes again. The results are checked in; run this only to renew them:
    tests/data/trustdb/make-wot.py"""

import hashlib
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "keydb"))
from pgpgen import SHA256_INFO, is_probable_prime, mpi, packet, subpkt  # noqa: E402

RNG = random.Random(18)
T0 = 1700000000  # 2023-11-14: every signature lies in the past


def prime(bits):
    while True:
        c = RNG.getrandbits(bits) | (3 << (bits - 2)) | 1
        if is_probable_prime(c, RNG):
            return c


class Key:
    def __init__(self, name, uid):
        e = 65537
        while True:
            p, q = prime(512), prime(512)
            phi = (p - 1) * (q - 1)
            if p != q and phi % e:
                break
        self.name, self.uid = name, uid.encode()
        self.n, self.d = p * q, pow(e, -1, phi)
        self.body = bytes([4]) + struct.pack(">I", T0) + b"\x01" + mpi(self.n) + mpi(e)
        material = b"\x99" + struct.pack(">H", len(self.body)) + self.body
        self.fpr = hashlib.sha1(material).digest()
        self.keyid = self.fpr[12:]
        self.uid_material = material + b"\xb4" + struct.pack(">I", len(self.uid)) + self.uid
        self.packets = packet(6, self.body) + packet(13, self.uid)
        self.certify(self, 0x13, T0, subpkt(27, b"\x03"))

    def certify(self, signer, cls, created, hashed=b""):
        """Appends a SHA-256 signature by signer over this key's user ID."""
        hashed = subpkt(2, struct.pack(">I", created)) + hashed
        head = bytes([4, cls, 1, 8]) + struct.pack(">H", len(hashed)) + hashed
        digest = hashlib.sha256(self.uid_material + head + b"\x04\xff" + struct.pack(">I", len(head))).digest()
        k = (signer.n.bit_length() + 7) // 8
        em = b"\x00\x01" + b"\xff" * (k - len(SHA256_INFO) - 35) + b"\x00" + SHA256_INFO + digest
        s = pow(int.from_bytes(em, "big"), signer.d, signer.n)
        unhashed = subpkt(16, signer.keyid)
        self.packets += packet(2, head + struct.pack(">H", len(unhashed)) + unhashed + digest[:2] + mpi(s))


def main():
    keys = {}

    def key(name, uid):
        keys[name] = Key(name, uid)
        return keys[name]

    u = key("U", "Ultimate <ultimate@example.org>")
    a = key("A", "Alice <alice@example.org>")
    b = key("B", "Bob <bob@example.org>")
    m = [key("M%d" % i, "Marginal %d <m%d@example.org>" % (i, i)) for i in (1, 2, 3)]
    x2 = key("X2", "Two Marginals <x2@example.org>")
    x3 = key("X3", "Three Marginals <x3@example.org>")
    n = key("N", "Never <never@example.org>")
    y = key("Y", "Only Never <y@example.org>")
    r = key("R", "Revoked Cert <r@example.org>")
    low = key("L", "Level One <low@example.org>")
    e = key("E", "Expired Cert <e@example.org>")
    t = key("T", "Introducer <t@example.org>")
    q1 = key("Q1", "Inside <q1@example.com>")
    q2 = key("Q2", "Outside <q2@example.org>")

    for k in (a, *m, n):
        k.certify(u, 0x10, T0 + 10)
    b.certify(a, 0x10, T0 + 20)
    for i, k in enumerate(m):
        x3.certify(k, 0x10, T0 + 20)
        if i < 2:
            x2.certify(k, 0x10, T0 + 20)
    y.certify(n, 0x10, T0 + 20)
    r.certify(a, 0x10, T0 + 20)
    r.certify(a, 0x30, T0 + 30)                      # later revoked by the same signer
    low.certify(u, 0x11, T0 + 10)                    # level 1: below --min-cert-level 2
    e.certify(u, 0x10, T0 + 10, subpkt(3, struct.pack(">I", 86400)))  # expired in 2023
    t.certify(u, 0x10, T0 + 10, subpkt(5, bytes([1, 120])) + subpkt(6, b"<[^>]+[@.]example\\.com>$\0"))
    q1.certify(t, 0x10, T0 + 20)
    q2.certify(t, 0x10, T0 + 20)

    with open(os.path.join(HERE, "wot.pgp"), "wb") as f:
        for k in keys.values():
            f.write(k.packets)
    ownertrust = {"U": 6, "A": 5, "M1": 4, "M2": 4, "M3": 4, "N": 3}
    with open(os.path.join(HERE, "wot-ownertrust.txt"), "w") as f:
        for name, value in ownertrust.items():
            f.write("%s:%d:\n" % (keys[name].fpr.hex().upper(), value))
    with open(os.path.join(HERE, "wot-keys.txt"), "w") as f:
        for k in keys.values():
            f.write("%s %s %s\n" % (k.name, k.fpr.hex().upper(), k.uid.decode()))


if __name__ == "__main__":
    main()
