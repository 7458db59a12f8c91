#!/usr/bin/env python3
"""Makes the keyrings of the revocation and deletion tests: small RSA keys
computed here with Python's own integers and hashlib from a fixed seed, so
a run gives the same bytes again. The results are checked in; run this only
to renew them:
    tests/data/revoke/make-fixtures.py
It writes
  revoker.pub, revoker.sec  Rob Revoker, public and unprotected secret key;
  revoker-stub.sec          Rob's secret key without its secret parts;
  target.pub                Tom Target, who names two designated revokers in
                            two direct-key signatures: first Olga Other
                            (whose key is not here), then Rob Revoker;
  plain.pub                 Nora Plain, without designated revokers;
  old.pub, old.sec          Otto Old, a version-3 key with its secret key;
and keys.txt with "NAME KEYID FINGERPRINT" for each of them."""

import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "keydb"))
from keymaker import Key, V3Key, flags, packet, pub, revoker, secret_body, sig_packet, uid_block, v3_certification  # noqa: E402,E501

RNG = random.Random(20261227)
T0 = 1700000000  # 2023-11-14


def key_block(key, uid, direct=()):
    """The public key, its direct-key signatures (one per hashed area given)
    and a self-signed user ID."""
    out = pub(key)
    for i, hashed in enumerate(direct):
        out += sig_packet(key, 0x1F, key.material(), T0 + 5 + i, hashed)
    return out + uid_block(key, uid, (0x13, T0 + 10, flags(0x03)))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


rob = Key("revoker", T0, RNG, bits=2048)
olga = Key("other", T0, RNG, bits=2048)
tom = Key("target", T0, RNG, bits=2048)
nora = Key("plain", T0, RNG, bits=2048)

rob_uid = b"Rob Revoker <rob@example.org>"
write("revoker.pub", key_block(rob, rob_uid))
write("revoker.sec", packet(5, secret_body(rob)) + uid_block(rob, rob_uid, (0x13, T0 + 10, flags(0x03))))
write("revoker-stub.sec", packet(5, secret_body(rob, stub=True))
      + uid_block(rob, rob_uid, (0x13, T0 + 10, flags(0x03))))
write("target.pub", key_block(tom, b"Tom Target <tom@example.org>", (revoker(olga), revoker(rob))))
write("plain.pub", key_block(nora, b"Nora Plain <nora@example.org>"))
otto = V3Key("old", T0, RNG, bits=1024)
otto_uid = b"Otto Old <otto@example.org>"
otto_cert = packet(13, otto_uid) + v3_certification(otto, otto_uid, T0 + 10)
write("old.pub", pub(otto) + otto_cert)
write("old.sec", packet(5, secret_body(otto)) + otto_cert)

with open(os.path.join(HERE, "keys.txt"), "w") as f:
    for k in (rob, olga, tom, nora, otto):
        f.write("%s %s %s\n" % (k.name, k.keyid.hex().upper(), k.fpr.hex().upper()))
