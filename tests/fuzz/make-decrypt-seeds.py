#!/usr/bin/env python3
"""Writes the seeds of decrypt_fuzz into corpus/decrypt: messages whose
encrypted packets use the target's fixed AES-128 session key (00 01 ... 0f),
with and without MDC, partial and definite lengths, compressed and plain
literal data. Run it from anywhere; it needs python3 cryptography."""
import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "k27"))
import pgpmsg  # noqa: E402

KEY = bytes(range(16))
out = os.path.join(HERE, "corpus", "decrypt")
os.makedirs(out, exist_ok=True)

lit = pgpmsg.literal(b"fuzz me " * 40, b"seed.txt")
lit_2k = pgpmsg.literal(b"A" * 2030)  # stored, one 2 KiB read of the reader and a byte
deflated = zlib.compressobj(6, zlib.DEFLATED, -13)
zip_lit = pgpmsg.old_packet(8, b"\x01" + deflated.compress(lit) + deflated.flush())
prefix = bytes(range(16)) + bytes([14, 15])
onepass = pgpmsg.packet(4, b"\x03\x00\x08\x01" + bytes(range(8)) + b"\x01")  # SHA-256, RSA, last
seeds = {
    "sed": pgpmsg.sed(7, KEY, lit, prefix),
    "sed-old-format": pgpmsg.sed(7, KEY, lit, prefix, old_format=True),
    "seipd": pgpmsg.seipd(7, KEY, lit, prefix),
    "seipd-partial": pgpmsg.seipd(7, KEY, lit * 3, prefix, partial=True),
    "seipd-zip": pgpmsg.seipd(7, KEY, zip_lit, prefix),
    "seipd-empty": pgpmsg.seipd(7, KEY, b"", prefix),
    "skesk-seipd": pgpmsg.skesk(7, b"\x03\x02" + bytes(8) + b"\x00") + pgpmsg.seipd(7, KEY, lit, prefix),
    # Data inside that fail: compressed data cut short (no MDC to tell), and
    # a one-pass header whose signature never comes.
    "sed-zip-cut": pgpmsg.sed(7, KEY, zip_lit[:len(zip_lit) // 2], prefix),
    "seipd-onepass-no-sig": pgpmsg.seipd(7, KEY, onepass + lit, prefix),
    # Compressed packets whose bodies go on after the compressed stream (a
    # literal hidden past the first 2 KiB read, and zeros), by definite and
    # partial lengths and each algorithm; and one with no packet inside.
    "seipd-zip-padded": pgpmsg.seipd(7, KEY, pgpmsg.compressed(lit, tail=bytes(2000) + lit), prefix),
    "seipd-zip-partial-padded": pgpmsg.seipd(7, KEY, pgpmsg.compressed(lit, tail=bytes(3000), partial=True),
                                             prefix),
    "seipd-zlib-padded": pgpmsg.seipd(7, KEY, pgpmsg.compressed(lit, 2, tail=bytes(2500)), prefix),
    "seipd-bzip2-padded": pgpmsg.seipd(7, KEY, pgpmsg.compressed(lit, 3, tail=b"\xff" * 2500), prefix),
    "seipd-compressed-empty": pgpmsg.seipd(7, KEY, pgpmsg.compressed(b""), prefix),
    # A compressed packet whose length claims more than the compressed
    # packet holding it: a literal after it in that packet, or after that
    # packet, must not be passed over (its stream ends with the first read
    # or with the byte the reader supplies).
    "seipd-compressed-longer-inside": pgpmsg.seipd(
        7, KEY, pgpmsg.compressed(pgpmsg.compressed_claiming_more(lit_2k, 5000) + lit), prefix),
    "seipd-compressed-longer-before": pgpmsg.seipd(
        7, KEY, pgpmsg.compressed(pgpmsg.compressed_claiming_more(lit_2k, 5000, closed_by_reader=True)) + lit,
        prefix),
    # Two literal packets inside; a session key with nothing after it.
    "seipd-two-literals": pgpmsg.seipd(7, KEY, lit + lit, prefix),
    "skesk-only": pgpmsg.skesk(7, b"\x03\x02" + bytes(8) + b"\x00"),
}
nested = lit
for _ in range(40):
    nested = pgpmsg.seipd(7, KEY, nested, prefix)
seeds["seipd-nested-40"] = nested
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
