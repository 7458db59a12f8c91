"""Pieces shared by the scripts that make OpenPGP test keys with Python's
own integers and hashlib: a Miller-Rabin test, the packet encodings, RSA
keys and their version-4 signatures."""

import hashlib
import struct

# DigestInfo prefix of SHA-256 in a PKCS#1 version 1.5 frame (RFC 4880, 5.2.2).
SHA256_INFO = bytes.fromhex("3031300d060960864801650304020105000420")
# The digests a signature may use here: OpenPGP number, hashlib name and
# DigestInfo prefix.
DIGESTS = {8: ("sha256", SHA256_INFO), 2: ("sha1", bytes.fromhex("3021300906052b0e03021a05000414"))}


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


# ---- RSA keys and version-4 signatures (SHA-256) ----------------------------------

def random_prime(bits, rng):
    while True:
        c = rng.getrandbits(bits) | (3 << (bits - 2)) | 1
        if is_probable_prime(c, rng):
            return c


class Key:
    """An RSA key (algo 1, 2 or 3) of the given size with its version-4 key
    packet body, fingerprint and key ID; its primes come from rng."""

    def __init__(self, name, created, rng, algo=1, bits=2048):
        e = 65537
        while True:
            p, q = random_prime(bits // 2, rng), random_prime(bits // 2, rng)
            phi = (p - 1) * (q - 1)
            if p != q and phi % e:
                break
        self.name, self.created, self.algo = name, created, algo
        self.n, self.e, self.d = p * q, e, pow(e, -1, phi)
        self.p, self.q = min(p, q), max(p, q)
        self.u = pow(self.p, -1, self.q)
        self.body = bytes([4]) + struct.pack(">I", created) + bytes([algo]) + mpi(self.n) + mpi(self.e)
        self.fpr = hashlib.sha1(self.material()).digest()
        self.keyid = self.fpr[12:]

    def material(self):
        return b"\x99" + struct.pack(">H", len(self.body)) + self.body

    def sign_digest(self, digest, info=SHA256_INFO):
        k = (self.n.bit_length() + 7) // 8
        em = b"\x00\x01" + b"\xff" * (k - len(info) - len(digest) - 3) + b"\x00" + info + digest
        return pow(int.from_bytes(em, "big"), self.d, self.n)


class V3Key(Key):
    """A version-3 RSA key: its fingerprint is MD5 of n and e, its key ID
    the low 64 bits of n (RFC 4880, 12.2)."""

    def __init__(self, name, created, rng, bits):
        super().__init__(name, created, rng, bits=bits)
        self.body = bytes([3]) + struct.pack(">IH", created, 0) + bytes([self.algo]) + mpi(self.n) + mpi(self.e)
        n_bytes = self.n.to_bytes((self.n.bit_length() + 7) // 8, "big")
        self.fpr = hashlib.md5(n_bytes + self.e.to_bytes(3, "big")).digest()
        self.keyid = (self.n & (2 ** 64 - 1)).to_bytes(8, "big")


def signature(signer, cls, material, created, hashed=b"", unhashed=None, corrupt=False, digest_algo=8):
    """A version-4 signature by signer over material (SHA-256 unless
    digest_algo names another of DIGESTS)."""
    name, info = DIGESTS[digest_algo]
    hashed = subpkt(2, struct.pack(">I", created)) + hashed
    if unhashed is None:
        unhashed = subpkt(16, signer.keyid)
    head = bytes([4, cls, 1, digest_algo]) + struct.pack(">H", len(hashed)) + hashed
    trailer = b"\x04\xff" + struct.pack(">I", len(head))
    digest = hashlib.new(name, material + head + trailer).digest()
    s = signer.sign_digest(digest, info)
    if corrupt:
        s ^= 1 << 40
    return head + struct.pack(">H", len(unhashed)) + unhashed + digest[:2] + mpi(s)


def sig_packet(*args, **kw):
    return packet(2, signature(*args, **kw))


def uid_material(key, uid):
    return key.material() + b"\xb4" + struct.pack(">I", len(uid)) + uid


def pub(key):
    return packet(6, key.body)


def sub_key(key):
    return packet(14, key.body)


def flags(v):
    return subpkt(27, bytes([v]))


def key_expire(secs):
    return subpkt(9, struct.pack(">I", secs))


def sig_expire(secs):
    return subpkt(3, struct.pack(">I", secs))


def prefs_sym(*algos):
    return subpkt(11, bytes(algos))


def primary_uid():
    return subpkt(25, b"\x01")


def uid_block(key, uid, *sigs):
    """A user ID and its signatures; each sig is (class, time, hashed[, corrupt])."""
    out = packet(13, uid)
    for s in sigs:
        cls, t, hashed = s[:3]
        out += sig_packet(key, cls, uid_material(key, uid), t, hashed, corrupt=len(s) > 3 and s[3])
    return out


def subkey_block(main, subk, t, hashed, unhashed_extra=b""):
    return sub_key(subk) + sig_packet(main, 0x18, main.material() + subk.material(), t, hashed,
                                      unhashed=subpkt(16, main.keyid) + unhashed_extra)


def backsig(main, subk, t, corrupt=False):
    return signature(subk, 0x19, main.material() + subk.material(), t, corrupt=corrupt)


def revoker(key):
    return subpkt(12, bytes([0x80, key.algo]) + key.fpr)


def secret_body(k, stub=False):
    """The body of an unprotected secret-key packet of k, or of a stub
    without secret parts (S2K mode 1001)."""
    if stub:
        return k.body + b"\xff\x03\x65\x02ZYN\x01"
    parts = mpi(k.d) + mpi(k.p) + mpi(k.q) + mpi(k.u)
    return k.body + b"\x00" + parts + struct.pack(">H", sum(parts) & 0xffff)


def v3_certification(k, uid, t):
    """A version-3 SHA-1 self-signature of class 0x10 (RFC 4880, 5.2.2)."""
    digest = hashlib.sha1(k.material() + uid + bytes([0x10]) + struct.pack(">I", t)).digest()
    s = k.sign_digest(digest, DIGESTS[2][1])
    return packet(2, bytes([3, 5, 0x10]) + struct.pack(">I", t) + k.keyid + bytes([1, 2]) + digest[:2] + mpi(s))
