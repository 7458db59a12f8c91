#!/usr/bin/env python3
"""Makes the crafted keys and signatures of the verification tests, each
showing one rule of the signature check or of its report; computed with
Python's own integers and hashlib from a fixed seed (same bytes on every
run). The results are checked in; run this only to renew them:
    tests/data/messages/make-crafted.py
It writes:
  crafted.pgp       the keys (their names and key IDs in crafted-keys.txt):
                    signer (valid), future (created in 2030), expired (its
                    user ID's self-signature let it expire in 2023), revoked
                    (revoked by itself with a reason and a two-line comment),
                    nouid (no user ID at all), uncertain (a user ID without
                    self-signature)
  crafted-data.txt  the signed data
  *.sig             detached signatures of it: ts-1 and ts-2 (made one and two
                    seconds before the signer's key), critical (an unknown
                    critical subpacket), expired-sig (expired in 2023),
                    expires (expires in 2030), and one by each other key
  shape-*.pgp       a literal packet of the data, a signature of it (SHA-1)
                    and its one-pass header, to be put together into messages
                    of every shape
  text-lf.pgp       a one-pass message of LF-ended text signed as text
  ringtrust.pgp     the signer's key and user ID with a ring-trust packet
                    after the key"""

import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "keydb"))
from keymaker import Key, flags, key_expire, packet, pub, sig_expire, sig_packet, subpkt, uid_block  # noqa: E402

RNG = random.Random(20261227)
T0 = 1700000000  # 2023-11-14
LATER = 1900000000  # 2030, after the tests' "now"
DAY = 86400


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def uid_of(name):
    return ("%s <%s@example.org>" % (name.capitalize(), name)).encode()


keys = {}


def new_key(name, created):
    keys[name] = Key(name, created, RNG, bits=1024)
    return keys[name]


signer = new_key("signer", T0)
future = new_key("future", LATER)
expired = new_key("expired", T0)
revoked = new_key("revoked", T0)
nouid = new_key("nouid", T0)
uncertain = new_key("uncertain", T0)

reason = subpkt(29, b"\x02\nleaked key\nsecond line")
ring = (pub(signer) + uid_block(signer, uid_of("signer"), (0x13, T0 + 10, flags(3)))
        + pub(future) + uid_block(future, uid_of("future"), (0x13, LATER, flags(3)))
        + pub(expired) + uid_block(expired, uid_of("expired"), (0x13, T0 + 10, flags(3) + key_expire(DAY)))
        + pub(revoked) + sig_packet(revoked, 0x20, revoked.material(), T0 + 50, reason)
        + uid_block(revoked, uid_of("revoked"), (0x13, T0 + 10, flags(3)))
        + pub(nouid)
        + pub(uncertain) + packet(13, uid_of("uncertain")))
write("crafted.pgp", ring)

data = b"Data signed by the crafted keys.\n"
write("crafted-data.txt", data)
write("ts-1.sig", sig_packet(signer, 0x00, data, T0 - 1))
write("ts-2.sig", sig_packet(signer, 0x00, data, T0 - 2))
write("critical.sig", sig_packet(signer, 0x00, data, T0 + 100, subpkt(101, b"?", critical=True)))
write("expired-sig.sig", sig_packet(signer, 0x00, data, T0 + 100, sig_expire(DAY)))
write("expires.sig", sig_packet(signer, 0x00, data, T0 + 100, sig_expire(LATER - T0 - 100)))
write("future.sig", sig_packet(future, 0x00, data, LATER))
for k in (expired, revoked, nouid, uncertain):
    write(k.name + ".sig", sig_packet(k, 0x00, data, T0 + 100))

literal = packet(11, b"b\x08data.txt" + struct.pack(">I", T0) + data)
write("shape-literal.pgp", literal)
write("shape-sig.pgp", sig_packet(signer, 0x00, data, T0 + 100, digest_algo=2))
write("shape-onepass.pgp", packet(4, bytes([3, 0x00, 2, 1]) + signer.keyid + b"\x01"))

# A text signature over a binary literal packet whose lines end in LF: the
# signature covers the text with CR LF line ends (RFC 4880, 5.2.1).
text = b"a text\nwith LF line ends\n"
write("text-lf.pgp", packet(4, bytes([3, 0x01, 8, 1]) + signer.keyid + b"\x01")
      + packet(11, b"b\x00" + struct.pack(">I", T0) + text)
      + sig_packet(signer, 0x01, text.replace(b"\n", b"\r\n"), T0 + 100))

write("ringtrust.pgp", pub(signer) + packet(12, b"\x05\x00") + uid_block(signer, uid_of("signer"),
                                                                          (0x13, T0 + 10, flags(3))))

with open(os.path.join(HERE, "crafted-keys.txt"), "w") as f:
    for name, k in keys.items():
        f.write("%s %s\n" % (name, k.keyid.hex().upper()))
