"""Many certificates made quickly, for the tests that need a keyring of a
few hundred keys: RSA primary keys (1024 bits unless asked otherwise) with
one user ID and its positive self-certification (SHA-256), and the
certifications and revocations that the concurrency tests import on top of
them.

Quick rather than safe: the moduli are products of pairs from a small pool
of primes. The keys serve the tests and nothing else."""

import hashlib
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "keydb"))
from keymaker import Key, flags, mpi, packet, pub, random_prime, secret_body, sig_packet, subpkt, uid_material  # noqa: E402,F401

T0 = 1700000000


class PoolKey(Key):
    """An RSA key whose primes p, q are given."""

    def __init__(self, name, created, p, q):  # pylint: disable=super-init-not-called
        e = 65537
        self.name, self.created, self.algo = name, created, 1
        phi = (p - 1) * (q - 1)
        self.n, self.e, self.d = p * q, e, pow(e, -1, phi)
        self.p, self.q = min(p, q), max(p, q)
        self.u = pow(self.p, -1, self.q)
        self.body = bytes([4]) + struct.pack(">I", created) + bytes([1]) + mpi(self.n) + mpi(self.e)
        self.fpr = hashlib.sha1(self.material()).digest()
        self.keyid = self.fpr[12:]


def keys(count, seed=41, bits=1024):
    """count keys "User I <userI@example.org>" of the given size, made from
    seed."""
    rng = random.Random(seed)
    pool = []
    while len(pool) * (len(pool) - 1) // 2 < count:
        c = random_prime(bits // 2, rng)
        if c % 65537 != 1 and c not in pool:
            pool.append(c)
    pairs = [(pool[a], pool[b]) for a in range(len(pool)) for b in range(a + 1, len(pool))]
    rng.shuffle(pairs)
    return [PoolKey("User %d <user%d@example.org>" % (i, i), T0 + i, *pairs[i]) for i in range(count)]


def uid_of(key):
    return key.name.encode()


def certificate(key):
    """The key, its user ID and its self-certification."""
    uid = uid_of(key)
    return (pub(key) + packet(13, uid)
            + sig_packet(key, 0x13, uid_material(key, uid), key.created + 1, flags(0x03)))


def certification(signer, key, when):
    """key's certificate with a certification by signer added: an import of
    it adds one signature to the stored key."""
    return certificate(key) + sig_packet(signer, 0x10, uid_material(key, uid_of(key)), when)


def revocation(key, when):
    """The key's revocation certificate (a lone class 0x20 signature)."""
    return sig_packet(key, 0x20, key.material(), when, subpkt(29, b"\x00"))


def secret_key(key):
    """The key's unprotected secret key block."""
    uid = uid_of(key)
    return (packet(5, secret_body(key)) + packet(13, uid)
            + sig_packet(key, 0x13, uid_material(key, uid), key.created + 1, flags(0x03)))
