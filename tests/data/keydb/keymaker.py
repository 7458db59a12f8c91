"""Pieces shared by the scripts that make OpenPGP test keys with Python's
own integers and hashlib: a Miller-Rabin test and the packet encodings."""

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
