"""Reads key blocks as RFC 4880 lays them out, for the tests that check what
ovx wrote: packets with their tags and bodies, and the fields and
subpackets of version 4 signatures. Written from the RFC, independent of
the code under test."""

import hashlib
import time


def packets(data, whole=False):
    """(tag, body) of every packet of a binary stream with definite lengths;
    with whole, (tag, header and body)."""
    out, i = [], 0
    while i < len(data):
        ctb = data[i]
        if ctb & 0x40:
            tag, c = ctb & 0x3F, data[i + 1]
            if c < 192:
                n, h = c, 2
            elif c < 224:
                n, h = ((c - 192) << 8) + data[i + 2] + 192, 3
            else:
                n, h = int.from_bytes(data[i + 2:i + 6], "big"), 6
        else:
            tag, lenbytes = (ctb >> 2) & 0xF, 1 << (ctb & 3)
            n, h = int.from_bytes(data[i + 1:i + 1 + lenbytes], "big"), 1 + lenbytes
        out.append((tag, data[i:i + h + n] if whole else data[i + h:i + h + n]))
        i += h + n
    return out


def without_ring_trust(data):
    """A keyring as a peer reads keys: the ring-trust packets left out."""
    return b"".join(p for tag, p in packets(data, whole=True) if tag != 12)


def subpackets(area):
    """[(type, critical, data)] of a subpacket area."""
    out, i = [], 0
    while i < len(area):
        c = area[i]
        if c < 192:
            n, i = c, i + 1
        elif c < 255:
            n, i = ((c - 192) << 8) + area[i + 1] + 192, i + 2
        else:
            n, i = int.from_bytes(area[i + 1:i + 5], "big"), i + 5
        out.append((area[i] & 0x7F, bool(area[i] & 0x80), area[i + 1:i + n]))
        i += n
    return out


class Signature:
    """A version 4 signature packet body."""

    def __init__(self, body):
        assert body[0] == 4, body[:1]
        self.sig_class, self.pk_algo, self.hash_algo = body[1], body[2], body[3]
        n = int.from_bytes(body[4:6], "big")
        self.hashed = subpackets(body[6:6 + n])
        m = int.from_bytes(body[6 + n:8 + n], "big")
        self.unhashed = subpackets(body[8 + n:8 + n + m])

    def types(self):
        return [t | (0x80 if crit else 0) for t, crit, _ in self.hashed]

    def get(self, typ, area=None):
        """The data of the first subpacket of a type, or None."""
        for t, _, data in self.hashed if area is None else area:
            if t == typ:
                return data
        return None


def key_fields(body):
    """(version, creation time, algorithm) of a key packet body."""
    return body[0], int.from_bytes(body[1:5], "big"), body[5]


def fingerprint(body):
    """The version 4 fingerprint of a public-key packet body."""
    assert body[0] == 4
    return hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest().upper()


def local_midnight(date):
    return int(time.mktime(time.strptime(date, "%Y-%m-%d")))
