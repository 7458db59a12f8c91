#!/usr/bin/env python3
"""Makes the keyrings of the key-listing and export tests: small RSA keys
that carry what the listings show and the export filters. Everything is
computed here with Python's own integers and hashlib from a fixed seed, so
a run gives the same bytes again. The results are checked in; run this only
to renew them:
    tests/data/keylist/make-fixtures.py

listing.pgp holds, in this order:
  nora   two user IDs; the primary one's self-signature has a standard, a
         user and a binary notation, a critical policy URL and a preferred
         keyserver; the other is certified by carl (a trust signature with
         a domain restriction, a local one, a non-revocable one that has
         expired, a bad one) and by a key that is not in the keyring; an
         encryption subkey followed by a stray back-signature (class 0x19)
  pat    a user ID, a photo ID and a primary user ID last
  carl   the certifier
  val    a version-3 key with a version-3 self-signature
  esc    a user ID with a colon, a backslash, a newline, DEL, a control
         byte and UTF-8
  sam    a direct-key signature naming carl as a sensitive revoker
card-pub.pgp and card-sec.pgp: a key whose primary key and signing subkey
are on a card (an OpenPGP card's serial number and another one) and whose
encryption subkey is a stub without secret parts. keys.txt lists
"NAME KEYID FINGERPRINT" of every key."""

import hashlib
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "keydb"))
from keymaker import Key, V3Key, mpi, packet, signature, subpkt, uid_material, v3_certification  # noqa: E402

RNG = random.Random(2121)
T0 = 1700000000  # 2023-11-14
DAY = 86400
JPEG = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")

keys = {}


def key(name, version=4):
    keys[name] = (V3Key if version == 3 else Key)(name, T0, RNG, bits=1024)
    return keys[name]


def attribute_material(k, attr):
    """A key and an attribute packet body as a certification hashes them."""
    return k.material() + b"\xd1" + struct.pack(">I", len(attr)) + attr


def sig(signer, cls, material, t, hashed=b"", **kw):
    return packet(2, signature(signer, cls, material, t, hashed, **kw))


def notation(name, value, readable=True):
    return subpkt(20, bytes([0x80 if readable else 0, 0, 0, 0]) + struct.pack(">HH", len(name), len(value)) +
                  name + value)


def user_id(k, uid, t, hashed=b""):
    return packet(13, uid) + sig(k, 0x13, uid_material(k, uid), t, hashed)


nora, pat, carl, val, esc, sam = (key("nora"), key("pat"), key("carl"), key("val", version=3), key("esc"),
                                  key("sam"))
nora_sub, stranger = key("nora-sub"), key("stranger")

out = packet(6, nora.body)
out += user_id(nora, b"Nora Notes <nora@example.org>", T0 + 10,
               subpkt(27, b"\x03") + subpkt(25, b"\x01") + notation(b"version", b"1") +
               notation(b"ref@example.org", b"a:b") + notation(b"bin@example.org", b"\x00\x01\x02", False) +
               subpkt(26, b"https://example.org/policy", critical=True) + subpkt(24, b"hkp://keys.example.org"))
second = b"Nora Second <nora2@example.org>"
second_material = uid_material(nora, second)
out += user_id(nora, second, T0 + 10)
out += sig(carl, 0x10, second_material, T0 + 20, subpkt(5, bytes([1, 60])) +
           subpkt(6, b"<[^>]+[@.]example\\.org>$\0"))
out += sig(carl, 0x12, second_material, T0 + 30, subpkt(4, b"\x00"))
out += sig(carl, 0x11, second_material, T0 + 40, subpkt(3, struct.pack(">I", DAY)) + subpkt(7, b"\x00"))
out += sig(carl, 0x13, second_material, T0 + 50, corrupt=True)
out += sig(stranger, 0x10, second_material, T0 + 60)
out += packet(14, nora_sub.body)
out += sig(nora, 0x18, nora.material() + nora_sub.material(), T0 + 10, subpkt(27, b"\x0c"))
out += sig(nora_sub, 0x19, nora.material() + nora_sub.material(), T0 + 10)

out += packet(6, pat.body)
out += user_id(pat, b"Pat Old <pat@old.example>", T0 + 10)
photo = bytes([1]) + bytes([0x10, 0x00, 0x01, 0x01]) + bytes(12) + JPEG
photo = bytes([len(photo)]) + photo
out += packet(17, photo) + sig(pat, 0x13, attribute_material(pat, photo), T0 + 10)
out += user_id(pat, b"Pat Photo <pat@example.org>", T0 + 10, subpkt(25, b"\x01"))

out += packet(6, carl.body) + user_id(carl, b"Carl Certifier <carl@example.org>", T0 + 10)

val_uid = b"Val Three <v3@example.org>"
out += packet(6, val.body) + packet(13, val_uid) + v3_certification(val, val_uid, T0 + 10)

out += packet(6, esc.body) + user_id(esc, b"Esc:ape \\back\nline\x7f\x01 J\xc3\xbcrgen <esc@example.org>", T0 + 10)

out += packet(6, sam.body)
out += sig(sam, 0x1F, sam.material(), T0 + 5, subpkt(12, bytes([0xC0, 1]) + carl.fpr))
out += user_id(sam, b"Sam Sensitive <sam@example.org>", T0 + 10)

with open(os.path.join(HERE, "listing.pgp"), "wb") as f:
    f.write(out)

# The card key: S2K 101 with our marker and mode 2 (on a card, the serial
# number follows) or mode 1 (no secret parts).
card, card_sign, card_enc = key("card"), key("card-sign"), key("card-enc")
OPENPGP_SERIAL = bytes.fromhex("d2760001240102000005000012340000")
OTHER_SERIAL = bytes.fromhex("0102030405060708")


def on_card(k, serial):
    return k.body + b"\xff\x07\x65\x02ZYN\x02" + bytes([len(serial)]) + serial


def no_secret_parts(k):
    return k.body + b"\xff\x07\x65\x02ZYN\x01"


card_uid = user_id(card, b"Cary Card <cary@example.org>", T0 + 10, subpkt(27, b"\x03"))
sign_binding = sig(card, 0x18, card.material() + card_sign.material(), T0 + 20, subpkt(27, b"\x02"))
enc_binding = sig(card, 0x18, card.material() + card_enc.material(), T0 + 20, subpkt(27, b"\x0c"))
with open(os.path.join(HERE, "card-pub.pgp"), "wb") as f:
    f.write(packet(6, card.body) + card_uid + packet(14, card_sign.body) + sign_binding +
            packet(14, card_enc.body) + enc_binding)
with open(os.path.join(HERE, "card-sec.pgp"), "wb") as f:
    f.write(packet(5, on_card(card, OPENPGP_SERIAL)) + card_uid + packet(7, on_card(card_sign, OTHER_SERIAL)) +
            sign_binding + packet(7, no_secret_parts(card_enc)) + enc_binding)

with open(os.path.join(HERE, "keys.txt"), "w") as f:
    for name, k in keys.items():
        f.write("%s %s %s\n" % (name, k.keyid.hex().upper(), k.fpr.hex().upper()))
