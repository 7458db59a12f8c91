#!/usr/bin/env python3
"""Makes the key files of the import tests: small RSA keys and their
updates, each file exercising one path of an import. Everything is computed
with Python's own integers and hashlib from a fixed seed, so a run gives the
same bytes again. The results are checked in; run this only to renew them:
    tests/data/import/make-fixtures.py
It writes the key files (*.pgp) and keys.txt with "NAME KEYID FINGERPRINT"
for every key the tests name."""

import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "keydb"))

from keymaker import (Key, flags, packet, pub, secret_body, sig_packet, sub_key, subkey_block,  # noqa: E402
                      subpkt, uid_block, uid_material)

RNG = random.Random(20261227)
T0 = 1700000000          # 2023-11-14
DAY = 86400

keys = []


def new_key(name, created=T0, bits=1024):
    k = Key(name, created, RNG, bits=bits)
    keys.append(k)
    return k


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def not_exportable():
    return subpkt(4, b"\x00")


# The base key and its updates: a new user ID, a new self-signature on the
# known user ID, a new subkey, a key revocation, the secret key.
base = new_key("base")
base_sub = new_key("base-sub")
base_sub2 = new_key("base-sub2")
UID1, UID2 = b"Base <base@example.org>", b"Base Two <two@example.org>"
base_uid1 = uid_block(base, UID1, (0x13, T0 + 10, flags(3)))
base_subkey = subkey_block(base, base_sub, T0 + 20, flags(0x0C))
write("base.pgp", pub(base) + base_uid1 + base_subkey)
write("base-uid.pgp", pub(base) + base_uid1 + uid_block(base, UID2, (0x13, T0 + 30, b"")) + base_subkey)
write("base-sig.pgp", pub(base) + uid_block(base, UID1, (0x13, T0 + 10, flags(3)), (0x13, T0 + 40, flags(3)))
      + base_subkey)
write("base-subkey.pgp", pub(base) + base_uid1 + base_subkey + subkey_block(base, base_sub2, T0 + 50, flags(0x0C)))
revocation = sig_packet(base, 0x20, base.material(), T0 + 60, subpkt(29, b"\x02gone"))
write("base-rev.pgp", revocation)
write("base-sec.pgp", packet(5, secret_body(base)) + base_uid1
      + packet(7, secret_body(base_sub)) + subkey_block(base, base_sub, T0 + 20, flags(0x0C))[len(sub_key(base_sub)):])

# Self-signatures made with SHA-1 still count; a key whose only user ID
# carries a broken self-signature has no valid user ID.
sha1 = new_key("sha1")
write("sha1.pgp", pub(sha1) + packet(13, b"Sha One <sha1@example.org>")
      + sig_packet(sha1, 0x13, uid_material(sha1, b"Sha One <sha1@example.org>"), T0 + 10, flags(3), digest_algo=2))
broken = new_key("broken")
write("broken.pgp", pub(broken) + uid_block(broken, b"Broken <broken@example.org>", (0x13, T0 + 10, b"", True)))

# One block with the same user ID twice (each copy with its own and one
# shared signature), two bindings on one subkey (the older goes), a local
# certification by another key (dropped), and a revocation after a user ID
# (dropped).
dup = new_key("dup")
dup_sub = new_key("dup-sub")
other = new_key("other")
UIDD = b"Dup <dup@example.org>"
shared = sig_packet(dup, 0x13, uid_material(dup, UIDD), T0 + 10, flags(3))
write("dup.pgp", pub(dup) + packet(13, UIDD) + shared
      + sig_packet(other, 0x10, uid_material(dup, UIDD), T0 + 15, not_exportable())
      + packet(13, UIDD) + shared + sig_packet(dup, 0x13, uid_material(dup, UIDD), T0 + 20, flags(3))
      + sig_packet(dup, 0x20, dup.material(), T0 + 25)
      + subkey_block(dup, dup_sub, T0 + 30, flags(0x0C))
      + sig_packet(dup, 0x18, dup.material() + dup_sub.material(), T0 + 40, flags(0x0C)))
write("other.pgp", pub(other) + uid_block(other, b"Other <other@example.org>", (0x13, T0 + 10, b"")))

# A block as a broken keyserver returned it: the subkeys one after the
# other and the binding of the first one last; and a sound block of the same
# shape, where the last binding belongs to the last subkey.
pks = new_key("pks")
pks_sub1, pks_sub2 = new_key("pks-sub1"), new_key("pks-sub2")
pks_head = pub(pks) + uid_block(pks, b"Pks <pks@example.org>", (0x13, T0 + 10, flags(3)))
write("pks.pgp", pks_head + sub_key(pks_sub1) + sub_key(pks_sub2)
      + sig_packet(pks, 0x18, pks.material() + pks_sub1.material(), T0 + 20, flags(0x0C)))
write("pks-sound.pgp", pks_head + sub_key(pks_sub1) + subkey_block(pks, pks_sub2, T0 + 20, flags(0x0C)))

with open(os.path.join(HERE, "keys.txt"), "w") as f:
    for k in keys:
        f.write("%s %s %s\n" % (k.name, k.keyid.hex().upper(), k.fpr.hex().upper()))
