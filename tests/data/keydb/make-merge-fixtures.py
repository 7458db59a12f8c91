#!/usr/bin/env python3
"""Makes the keyrings of the key-database tests: small RSA keys whose
self-signatures exercise one rule each of the merging and of the key choice.
Everything is computed here with Python's own integers and hashlib, from a
fixed seed, so a run gives the same bytes again. The results are checked in;
run this only to renew them:
    tests/data/keydb/make-merge-fixtures.py
It writes the keyrings (*.pgp), a few detached signatures and data, and
keys.txt with "NAME KEYID FINGERPRINT" for every key the tests name."""

import os
import random

from keymaker import (Key, backsig, flags, key_expire, packet, prefs_sym, primary_uid, pub, revoker, secret_body,
                      sig_expire, sig_packet, sub_key, subkey_block, subpkt, uid_block)

HERE = os.path.dirname(os.path.abspath(__file__))
RNG = random.Random(20261226)
T0 = 1700000000          # 2023-11-14, before every check's "now"
FAR = 4000000000         # 2096, after it
DAY = 86400

# ---- The fixtures ------------------------------------------------------------------

keys = []

def new_key(name, created, algo=1):
    k = Key(name, created, RNG, algo)
    keys.append(k)
    return k

def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)

# Self-signature choice per user ID: equal times (the later wins), the newest
# first in the block, a newest revocation, a revocation undone by a newer
# certification, and a bad newest signature that does not count.
sel = new_key("selfsig", T0)
write("selfsig.pgp", pub(sel)
      + uid_block(sel, b"Tie <tie@example.org>", (0x13, T0 + 100, flags(3) + prefs_sym(9)),
                  (0x13, T0 + 100, flags(3) + prefs_sym(7)))
      + uid_block(sel, b"Newest <newest@example.org>", (0x13, T0 + 300, prefs_sym(8)),
                  (0x13, T0 + 200, prefs_sym(2)))
      + uid_block(sel, b"Revoked <revoked@example.org>", (0x13, T0 + 100, b""), (0x30, T0 + 400, b""))
      + uid_block(sel, b"Back <back@example.org>", (0x30, T0 + 100, b""), (0x13, T0 + 500, prefs_sym(3)))
      + uid_block(sel, b"Bad <bad@example.org>", (0x13, T0 + 100, prefs_sym(4)),
                  (0x13, T0 + 900, prefs_sym(10), True)))

# Usage: a direct-key signature for signing only (certify is added), subkeys
# for encryption, an unknown flag, an encrypt-only algorithm claiming to
# sign, and no key flags at all.
use = new_key("usage", T0)
use_enc, use_unk, use_rsae, use_none = (new_key("usage-enc", T0), new_key("usage-unknown", T0),
                                        new_key("usage-rsae", T0, algo=2), new_key("usage-none", T0))
write("usage.pgp", pub(use) + sig_packet(use, 0x1F, use.material(), T0 + 10, flags(0x02))
      + uid_block(use, b"Usage <usage@example.org>", (0x13, T0 + 20, flags(0x01)))
      + subkey_block(use, use_enc, T0 + 30, flags(0x04))
      + subkey_block(use, use_unk, T0 + 30, flags(0x10))
      + subkey_block(use, use_rsae, T0 + 30, flags(0x06))
      + subkey_block(use, use_none, T0 + 30, b""))

# Expiry: from the user ID's self-signature; a subkey whose newer binding
# has expired keeps the older one; an expired subkey; an expired key whose
# subkey inherits the expiry.
exp = new_key("expiry", T0)
exp_old, exp_gone = new_key("expiry-sub", T0), new_key("expiry-gone", T0)
gone = new_key("gone", T0)
gone_sub = new_key("gone-sub", T0)
write("expiry.pgp", pub(exp) + uid_block(exp, b"Expiry <expiry@example.org>",
                                          (0x13, T0 + 10, key_expire(3650 * DAY)))
      + sub_key(exp_old)
      + sig_packet(exp, 0x18, exp.material() + exp_old.material(), T0 + 10, flags(0x0C) + key_expire(1825 * DAY))
      + sig_packet(exp, 0x18, exp.material() + exp_old.material(), T0 + 20,
                   flags(0x0C) + key_expire(7300 * DAY) + sig_expire(DAY))
      + subkey_block(exp, exp_gone, T0 + 10, flags(0x0C) + key_expire(30 * DAY))
      + pub(gone) + uid_block(gone, b"Gone <gone@example.org>", (0x13, T0 + 10, key_expire(30 * DAY)))
      + subkey_block(gone, gone_sub, T0 + 10, flags(0x0C)))

# The primary user ID: of two flagged ones with equal times the longer wins,
# and a flagged one wins over a newer unflagged one.
pri = new_key("primary", T0)
write("primary.pgp", pub(pri)
      + uid_block(pri, b"Al <al@example.org>", (0x13, T0 + 100, primary_uid()))
      + uid_block(pri, b"Alexander <alexander@example.org>", (0x13, T0 + 100, primary_uid()))
      + uid_block(pri, b"Zed <zed@example.org>", (0x13, T0 + 900, b"")))

# A key revoked by itself: its subkey is revoked too, nobody gets preferences.
rev = new_key("revoked", T0)
rev_sub = new_key("revoked-sub", T0)
write("revoked.pgp", pub(rev) + sig_packet(rev, 0x20, rev.material(), T0 + 50)
      + uid_block(rev, b"Revoked Key <revoked-key@example.org>", (0x13, T0 + 10, prefs_sym(9, 8)))
      + subkey_block(rev, rev_sub, T0 + 10, flags(0x0C)))

# Designated revokers: a key revoked by its revoker (with and without the
# revoker's key at hand), and two keys that name each other.
dr = new_key("desig", T0)
drr = new_key("desig-revoker", T0)
desig = (pub(dr) + sig_packet(dr, 0x1F, dr.material(), T0 + 5, revoker(drr))
         + sig_packet(drr, 0x20, dr.material(), T0 + 60)
         + uid_block(dr, b"Desig <desig@example.org>", (0x13, T0 + 10, b"")))
revoker_block = pub(drr) + uid_block(drr, b"Revoker <revoker@example.org>", (0x13, T0 + 10, b""))
write("desig-alone.pgp", desig)
write("desig.pgp", desig + revoker_block)
m1, m2 = new_key("mutual-1", T0), new_key("mutual-2", T0)
def mutual(a, b):
    return (pub(a) + sig_packet(a, 0x1F, a.material(), T0 + 5, revoker(b))
            + sig_packet(b, 0x20, a.material(), T0 + 60)
            + uid_block(a, b"Mutual " + a.name.encode() + b" <" + a.name.encode() + b"@example.org>",
                        (0x13, T0 + 10, b"")))
write("mutual.pgp", mutual(m1, m2) + mutual(m2, m1))

# Back-signatures: a signing subkey cross-certified, one without, one with two
# embedded back-signatures of which only the newer (bad) one counts; and a
# document signature by each of the first two.
bs = new_key("backsig", T0)
bs_good, bs_none, bs_two = new_key("backsig-good", T0), new_key("backsig-none", T0), new_key("backsig-two", T0)
def embedded(sig_body):
    return subpkt(32, sig_body)
write("backsig.pgp", pub(bs) + uid_block(bs, b"Backsig <backsig@example.org>", (0x13, T0 + 10, flags(0x01)))
      + subkey_block(bs, bs_good, T0 + 20, flags(0x02) + embedded(backsig(bs, bs_good, T0 + 20)))
      + subkey_block(bs, bs_none, T0 + 20, flags(0x02))
      + subkey_block(bs, bs_two, T0 + 20, flags(0x02) + embedded(backsig(bs, bs_two, T0 + 15))
                     + embedded(backsig(bs, bs_two, T0 + 18, corrupt=True))))
data = b"Signed by a subkey.\n"
write("backsig-data.txt", data)
for k, name in ((bs_good, "backsig-good.sig"), (bs_none, "backsig-none.sig")):
    write(name, sig_packet(k, 0x00, data, T0 + 100))

# The key choice: two encryption subkeys of equal time after an older one,
# an expired one and one created in the future.
ch = new_key("choose", T0)
ch_e1, ch_e2, ch_e3 = new_key("choose-e1", T0 + 10), new_key("choose-e2", T0 + 20), new_key("choose-e3", T0 + 20)
ch_exp, ch_fut = new_key("choose-expired", T0 + 30), new_key("choose-future", FAR)
write("choose.pgp", pub(ch) + uid_block(ch, b"Choose <choose@example.org>", (0x13, T0 + 5, flags(0x03)))
      + subkey_block(ch, ch_e1, T0 + 40, flags(0x0C))
      + subkey_block(ch, ch_e2, T0 + 40, flags(0x0C))
      + subkey_block(ch, ch_e3, T0 + 40, flags(0x0C))
      + subkey_block(ch, ch_exp, T0 + 40, flags(0x0C) + key_expire(DAY))
      + subkey_block(ch, ch_fut, T0 + 40, flags(0x0C)))

# Signature checks: a key one second newer than its only self-signature, and
# a self-signature with an unknown critical subpacket.
late = new_key("late", T0 + 1)
crit = new_key("critical", T0)
write("checks.pgp", pub(late) + uid_block(late, b"Late <late@example.org>", (0x13, T0, b""))
      + pub(crit) + uid_block(crit, b"Critical <critical@example.org>",
                              (0x13, T0 + 10, subpkt(101, b"?", critical=True))))

# A secret key whose signing subkey is a stub without secret parts, and its
# public key: a secret lookup for signing must not choose the stub.
st = new_key("stub", T0)
st_sign, st_enc = new_key("stub-sign", T0), new_key("stub-enc", T0)
stub_uid = uid_block(st, b"Stub <stub@example.org>", (0x13, T0 + 10, flags(0x03)))
stub_bindings = [subkey_block(st, st_sign, T0 + 20, flags(0x02) + embedded(backsig(st, st_sign, T0 + 20))),
                 subkey_block(st, st_enc, T0 + 20, flags(0x0C))]
write("stub-pub.pgp", pub(st) + stub_uid + b"".join(stub_bindings))
def as_secret(block, k, stub):
    return packet(7, secret_body(k, stub)) + block[len(sub_key(k)):]
write("stub-sec.pgp", packet(5, secret_body(st)) + stub_uid
      + as_secret(stub_bindings[0], st_sign, True) + as_secret(stub_bindings[1], st_enc, False))

with open(os.path.join(HERE, "keys.txt"), "w") as f:
    for k in keys:
        f.write("%s %s %s\n" % (k.name, k.keyid.hex().upper(), k.fpr.hex().upper()))
