"""Cuts a binary OpenPGP stream into its packets (RFC 4880, 4.2), for tests
that look at what ovx wrote: definite lengths, and the old format's
indeterminate length, which runs to the end of the stream. No partial
lengths: keyrings and key exports do not use them. And armors binary data
(RFC 4880, 6), for tests that hand ovx armored input of their own, and
unarmors what ovx or a helper armored."""

import base64


def header(data, i):
    """(tag, header length, body length) of the packet at offset i."""
    ctb = data[i]
    if ctb & 0x40:
        tag, c = ctb & 0x3F, data[i + 1]
        if c < 192:
            return tag, 2, c
        if c < 224:
            return tag, 3, ((c - 192) << 8) + data[i + 2] + 192
        return tag, 6, int.from_bytes(data[i + 2:i + 6], "big")
    tag = (ctb >> 2) & 0xF
    if ctb & 3 == 3:
        return tag, 1, len(data) - i - 1
    lenbytes = 1 << (ctb & 3)
    return tag, 1 + lenbytes, int.from_bytes(data[i + 1:i + 1 + lenbytes], "big")


def packets(data):
    """(tag, whole packet) of every packet of a stream."""
    out, i = [], 0
    while i < len(data):
        tag, h, n = header(data, i)
        out.append((tag, data[i:i + h + n]))
        i += h + n
    return out


def body(packet):
    """The body of one whole packet."""
    _, h, n = header(packet, 0)
    return packet[h:h + n]


def key_blocks(data):
    """The packets of a keyring grouped by primary key (tags 5 and 6)."""
    blocks = []
    for tag, pkt in packets(data):
        if tag in (5, 6) or not blocks:
            blocks.append([])
        blocks[-1].append((tag, pkt))
    return blocks


def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def armor(data, what="PUBLIC KEY BLOCK"):
    b64 = base64.b64encode(data).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    crc = base64.b64encode(crc24(data).to_bytes(3, "big")).decode()
    return ("-----BEGIN PGP %s-----\n\n%s\n=%s\n-----END PGP %s-----\n" % (what, "\n".join(lines), crc, what)).encode()


def dearmor(block):
    """The binary data of one armored block (its headers and checksum
    line skipped)."""
    text = block.split(b"\n\n", 1)[1].split(b"-----END", 1)[0]
    return base64.b64decode(b"".join(line for line in text.split() if not line.startswith(b"=")))
