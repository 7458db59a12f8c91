#!/usr/bin/env python3
"""Makes the fixtures of the photo-ID tests; the results are checked in,
run this only to renew them:
    tests/data/photo/make-fixtures.py

tiny.jpg   the smallest JFIF file: start of image, an APP0 segment with
           "JFIF", end of image (22 bytes)
exif.jpg   a JPEG that starts with an Exif APP1 segment instead (not taken)
photo.pgp  a key "mal" whose user ID is full of shell syntax, with a photo
           ID of two images (tiny.jpg with a version-1 header, then the
           same bytes behind a version-2 header, shown as unknown data) and
           an attribute whose image header leaves no image byte (never
           shown), each self-signed
keys.txt   "NAME KEYID" of the key"""

import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "keydb"))
from keymaker import Key, packet, signature, uid_material  # noqa: E402

T0 = 1700000000
JPEG = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")
EXIF = bytes.fromhex("ffd8ffe100164578696600004d4d002a00000008000000000000ffd9")

HOSTILE_UID = b"Mal $(touch PWNED) `touch PWNED` ';touch PWNED;' \";touch PWNED;\" %i <mal@example.org>"


def image(header_version, data, header_len=16):
    """An image subpacket: type 1, a little-endian header length, the
    version, the format (JPEG) and padding, then the image bytes."""
    header = struct.pack("<H", header_len) + bytes([header_version, 1]) + bytes(header_len - 4)
    body = bytes([1]) + header + data
    assert len(body) < 192
    return bytes([len(body)]) + body


def attribute(k, attr, t):
    material = k.material() + b"\xd1" + struct.pack(">I", len(attr)) + attr
    return packet(17, attr) + packet(2, signature(k, 0x13, material, t))


mal = Key("mal", T0, random.Random(1081), bits=1024)
out = packet(6, mal.body)
out += packet(13, HOSTILE_UID) + packet(2, signature(mal, 0x13, uid_material(mal, HOSTILE_UID), T0 + 10))
out += attribute(mal, image(1, JPEG) + image(2, JPEG), T0 + 10)
out += attribute(mal, image(1, b"", header_len=16), T0 + 10)

for name, data in (("tiny.jpg", JPEG), ("exif.jpg", EXIF), ("photo.pgp", out)):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
with open(os.path.join(HERE, "keys.txt"), "w") as f:
    f.write("mal %s\n" % mal.keyid.hex().upper())
