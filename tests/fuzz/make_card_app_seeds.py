#!/usr/bin/env python3
"""Writes the seeds of card_app_fuzz into tests/fuzz/corpus/card_app: the
GET DATA answers of version 1.0, 1.1 and 2.0 cards as records (two tag
bytes, two length bytes, the value), one with the answer to key generation
(record 0047), raw TLV and S-expression bytes, and card status lines."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "card_app")


def tlv(tag, value):
    t = tag.to_bytes(2, "big") if tag > 0xFF else bytes([tag])
    n = len(value)
    length = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else \
        bytes([0x82, n >> 8, n & 0xFF])
    return t + length + value


def record(tag, value):
    return tag.to_bytes(2, "big") + len(value).to_bytes(2, "big") + value


def card(version, caps):
    aid = bytes.fromhex("D27600012401") + version + bytes.fromhex("FFFE000000010000")
    hist = bytes.fromhex("0031C573C001") + bytes([caps]) + bytes.fromhex("059000")
    chv = bytes.fromhex("01202020030003")
    attr = bytes.fromhex("010800002000")
    extcap = bytes.fromhex("7C0000FF080008000800") if version >= b"\x02" else b"\x28"
    disc = (tlv(0xC0, extcap) + tlv(0xC1, attr) + tlv(0xC2, attr) + tlv(0xC3, attr)
            + tlv(0xC4, chv) + tlv(0xC5, bytes(range(60))) + tlv(0xC6, bytes(60))
            + tlv(0xCD, bytes(12)))
    out = (record(0x004F, aid) + record(0x5F52, hist) + record(0x00C4, chv)
           + record(0x006E, tlv(0x4F, aid) + tlv(0x5F52, hist) + tlv(0x73, disc))
           + record(0x0065, tlv(0x5B, b"Doe<<J") + tlv(0x5F2D, b"en") + tlv(0x5F35, b"1"))
           + record(0x007A, tlv(0x93, b"\x00\x01\x02"))
           + record(0x005E, b"al\n\x14F=3\x18") + record(0x0101, b"private"))
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "card-v2": card(b"\x02\x00", 0xC0),
        "card-v11": card(b"\x01\x01", 0x00),
        "card-v10": card(b"\x01\x00", 0x80),
        "tlv-nested": bytes.fromhex("00FF6E0573 03C50199 5F5203AABBCC"),
        "ber-headers": bytes.fromhex("30820100 3080 BF8102840102 0304 0005"),
        "sexp": b"(11:private-key(3:rsa(1:n1:A)(1:e1:\x03))(10:created-at10:1700000000))",
        "card-v2-genkey": card(b"\x02\x00", 0xC0) + record(
            0x0047, tlv(0x7F49, tlv(0x81, b"\xC5" * 256) + tlv(0x82, b"\x01\x00\x01"))),
        "status-lines": b"SERIALNO D276000124010200FFFE000000010000\nCHV-STATUS 1+32+32+32+3+0+3\n"
                        b"KEY-FPR 2 " + b"AB" * 20 + b"\nEXTCAP ki=1+aac=1\nKEY-ATTR 1 1 2048\n"
                        b"PRIVATE-DO-4 x%0Ay\nKEY-DATA n C5F1\nKEY-CREATED-AT 99\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
