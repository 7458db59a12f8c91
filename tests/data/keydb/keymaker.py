"""Pieces shared by the scripts that make OpenPGP test keys with Python's
own integers and hashlib: a Miller-Rabin test, the packet encodings, RSA
keys drawn from a seeded generator and their signatures."""

import hashlib
import struct

# DigestInfo prefix of SHA-256 in a PKCS#1 version 1.5 frame (RFC 4880, 5.2.2).
SHA256_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def is_probable_prime(n, rng, rounds=24):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def mpi(x):
    return struct.pack(">H", x.bit_length()) + x.to_bytes((x.bit_length() + 7) // 8 or 1, "big")


def packet(tag, body):
    """A new-format packet with the shortest definite length."""
    n = len(body)
    if n < 192:
        hdr = bytes([n])
    elif n < 8384:
        hdr = bytes([((n - 192) >> 8) + 192, (n - 192) & 0xff])
    else:
        hdr = b"\xff" + struct.pack(">I", n)
    return bytes([0xC0 | tag]) + hdr + body


def subpkt(typ, data, critical=False):
    """A signature subpacket (shorter than 8384 bytes)."""
    body = bytes([typ | (0x80 if critical else 0)]) + data
    n = len(body)
    if n < 192:
        return bytes([n]) + body
    return bytes([((n - 192) >> 8) + 192, (n - 192) & 0xff]) + body


# DigestInfo prefix of SHA-1 (RFC 4880, 5.2.2), for version-3 signatures.
SHA1_INFO = bytes.fromhex("3021300906052b0e03021a05000414")


def rsa_prime(rng, bits):
    """A random prime of exactly bits bits with its two top bits set."""
    while True:
        c = rng.getrandbits(bits) | (3 << (bits - 2)) | 1
        if is_probable_prime(c, rng):
            return c


class RsaKey:
    """An RSA key made from rng: a version-4 key packet body by default, or
    a version-3 one (fingerprint MD5 of n and e, key ID the low 64 bits of n)."""

    def __init__(self, rng, created, algo=1, bits=2048, version=4):
        e = 65537
        while True:
            p, q = rsa_prime(rng, bits // 2), rsa_prime(rng, bits // 2)
            phi = (p - 1) * (q - 1)
            if p != q and phi % e:
                break
        self.created, self.algo, self.version = created, algo, version
        self.n, self.e, self.d = p * q, e, pow(e, -1, phi)
        self.p, self.q = min(p, q), max(p, q)
        self.u = pow(self.p, -1, self.q)
        if version == 3:
            self.body = bytes([3]) + struct.pack(">IH", created, 0) + bytes([algo]) + mpi(self.n) + mpi(self.e)
            n_bytes = self.n.to_bytes((self.n.bit_length() + 7) // 8, "big")
            self.fpr = hashlib.md5(n_bytes + self.e.to_bytes(3, "big")).digest()
            self.keyid = (self.n & (2 ** 64 - 1)).to_bytes(8, "big")
        else:
            self.body = bytes([4]) + struct.pack(">I", created) + bytes([algo]) + mpi(self.n) + mpi(self.e)
            self.fpr = hashlib.sha1(self.material()).digest()
            self.keyid = self.fpr[12:]

    def material(self):
        """The key as a signature hashes it."""
        return b"\x99" + struct.pack(">H", len(self.body)) + self.body

    def sign_digest(self, digest, info=SHA256_INFO):
        """The PKCS#1 version 1.5 signature of a digest."""
        k = (self.n.bit_length() + 7) // 8
        em = b"\x00\x01" + b"\xff" * (k - len(info) - len(digest) - 3) + b"\x00" + info + digest
        return pow(int.from_bytes(em, "big"), self.d, self.n)


def signature(signer, cls, material, created, hashed=b"", unhashed=None, corrupt=False):
    """The body of a version-4 SHA-256 signature by signer over material."""
    hashed = subpkt(2, struct.pack(">I", created)) + hashed
    if unhashed is None:
        unhashed = subpkt(16, signer.keyid)
    head = bytes([4, cls, 1, 8]) + struct.pack(">H", len(hashed)) + hashed
    trailer = b"\x04\xff" + struct.pack(">I", len(head))
    digest = hashlib.sha256(material + head + trailer).digest()
    s = signer.sign_digest(digest)
    if corrupt:
        s ^= 1 << 40
    return head + struct.pack(">H", len(unhashed)) + unhashed + digest[:2] + mpi(s)


def uid_material(key, uid, tag=0xB4):
    """A key and a user ID (tag 0xB4) or attribute (0xD1) as a certification hashes them."""
    return key.material() + bytes([tag]) + struct.pack(">I", len(uid)) + uid
