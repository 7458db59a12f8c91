"""Symmetrically encrypted OpenPGP messages made by hand from RFC 4880, for
the tests: string-to-key (3.7), the symmetric-key session packet (5.3), the
encrypted data packets of type 9 and 18 (5.7, 5.13) in OpenPGP CFB mode
(13.9), compressed data (5.6) and literal data (5.9). The block ciphers
come from python3 cryptography, the compression from zlib and bz2;
everything OpenPGP is written out here."""

import bz2
import hashlib
import os
import struct
import warnings
import zlib

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    try:
        from cryptography.hazmat.decrepit.ciphers import algorithms as old_algorithms
    except ImportError:  # older versions keep them with the others
        old_algorithms = algorithms
    HAVE_CRYPTOGRAPHY = True
except ImportError:
    HAVE_CRYPTOGRAPHY = False

# OpenPGP cipher number: (key bytes, block bytes, cipher factory).
CIPHERS = {}
if HAVE_CRYPTOGRAPHY:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        CIPHERS = {
            2: (24, 8, old_algorithms.TripleDES),
            3: (16, 8, old_algorithms.CAST5),
            4: (16, 8, old_algorithms.Blowfish),
            7: (16, 16, algorithms.AES),
            8: (24, 16, algorithms.AES),
            9: (32, 16, algorithms.AES),
        }

HASHES = {1: "md5", 2: "sha1", 3: "ripemd160", 8: "sha256", 10: "sha512"}


def decode_count(c):
    return (16 + (c & 15)) << ((c >> 4) + 6)


def s2k(mode, hash_algo, pw, keylen, salt=b"", count=0):
    """The key of string-to-key mode 0, 1 or 3."""
    key = b""
    npass = 0
    while len(key) < keylen:
        h = hashlib.new(HASHES[hash_algo])
        h.update(b"\0" * npass)
        if mode == 0:
            h.update(pw)
        else:
            unit = salt + pw
            total = len(unit) if mode == 1 else max(decode_count(count), len(unit))
            data = unit * (total // len(unit) + 1)
            h.update(data[:total])
        key += h.digest()
        npass += 1
    return key[:keylen]


def s2k_specifier(mode, hash_algo, salt=b"", count=0):
    spec = bytes([mode, hash_algo])
    if mode in (1, 3):
        spec += salt
    if mode == 3:
        spec += bytes([count])
    return spec


def _ecb(algo, key):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Cipher(CIPHERS[algo][2](key), modes.ECB()).encryptor()


def cfb_encrypt(algo, key, data, iv=None):
    """Plain CFB with a full-block shift register."""
    bs = CIPHERS[algo][1]
    enc = _ecb(algo, key)
    reg = iv if iv is not None else b"\0" * bs
    out = b""
    for i in range(0, len(data), bs):
        ks = enc.update(reg)
        c = bytes(a ^ b for a, b in zip(data[i:i + bs], ks))
        out += c
        reg = c if len(c) == bs else reg
    return out


def openpgp_cfb_encrypt(algo, key, prefix, data):
    """RFC 4880, 13.9: the prefix in CFB, then the register is set to the
    last block of ciphertext (the resynchronisation) for the data."""
    bs = CIPHERS[algo][1]
    head = cfb_encrypt(algo, key, prefix)
    return head + cfb_encrypt(algo, key, data, head[2:2 + bs])


def random_prefix(algo):
    bs = CIPHERS[algo][1]
    r = os.urandom(bs)
    return r + r[-2:]


def new_length(n):
    if n < 192:
        return bytes([n])
    if n < 8384:
        n -= 192
        return bytes([(n >> 8) + 192, n & 0xff])
    return b"\xff" + struct.pack(">I", n)


def packet(tag, body, partial=False, length=None):
    """A new-format packet; partial puts the body in 512-byte chunks;
    length declares a definite length other than the body's own (a packet
    that claims more than is there)."""
    if length is not None:
        return bytes([0xc0 | tag]) + new_length(length) + body
    if not partial or len(body) < 512:
        return bytes([0xc0 | tag]) + new_length(len(body)) + body
    out = bytes([0xc0 | tag])
    while len(body) >= 512:
        out += b"\xe9" + body[:512]
        body = body[512:]
    return out + new_length(len(body)) + body


def old_packet(tag, body):
    """An old-format packet of indeterminate length (runs to the end)."""
    return bytes([0x80 | tag << 2 | 3]) + body


def literal(data, name=b"", mode=b"b", date=0):
    return packet(11, mode + bytes([len(name)]) + name + struct.pack(">I", date) + data)


def compressed(inner, algo=1, tail=b"", partial=False, old_format=False):
    """A compressed packet (5.6) of the packets inner: ZIP (raw deflate),
    ZLIB or BZIP2; tail follows the end of the compressed stream inside the
    packet's body, as a writer's padding would. old_format: indeterminate
    length, to the end of the stream."""
    if algo == 1:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        data = c.compress(inner) + c.flush()
    elif algo == 2:
        data = zlib.compress(inner)
    else:
        data = bz2.compress(inner)
    body = bytes([algo]) + data + tail
    return old_packet(8, body) if old_format else packet(8, body, partial)


def stored_deflate(data):
    """Raw deflate (ZIP) of data, up to 65535 bytes, without compression:
    one stored block and the empty final one, exactly len(data) + 10 bytes.
    The stream's last byte is 0xFF, which a ZIP reader also supplies itself
    after the end of its input."""
    n = len(data)
    return b"\x00" + struct.pack("<HH", n, n ^ 0xffff) + data + b"\x01\x00\x00\xff\xff"


def compressed_claiming_more(inner, more, closed_by_reader=False):
    """A ZIP compressed packet of the packets inner (stored_deflate) whose
    length claims more bytes than its body holds; closed_by_reader leaves
    out the stream's closing 0xFF."""
    data = stored_deflate(inner)
    if closed_by_reader:
        data = data[:-1]
    return packet(8, b"\x01" + data, length=1 + len(data) + more)


def skesk(algo, spec, encrypted_seskey=b""):
    return packet(3, bytes([4, algo]) + spec + encrypted_seskey)


def sed(algo, key, plaintext, prefix=None, old_format=False):
    """A type 9 packet: no integrity protection."""
    body = openpgp_cfb_encrypt(algo, key, prefix or random_prefix(algo), plaintext)
    return old_packet(9, body) if old_format else packet(9, body)


def seipd(algo, key, plaintext, prefix=None, partial=False):
    """A type 18 packet with its MDC."""
    prefix = prefix or random_prefix(algo)
    plain = prefix + plaintext + b"\xd3\x14"
    plain += hashlib.sha1(plain).digest()
    return packet(18, b"\x01" + cfb_encrypt(algo, key, plain), partial)


def symmetric_message(pw, data, algo=3, mode=3, hash_algo=2, count=96, mdc=False, seskey=None):
    """A passphrase message: the session packet and the encrypted literal
    packet; with seskey the packet carries that key encrypted."""
    keylen = CIPHERS[algo][0]
    salt = os.urandom(8)
    key = s2k(mode, hash_algo, pw, keylen, salt, count)
    spec = s2k_specifier(mode, hash_algo, salt, count)
    esk = b""
    if seskey is not None:
        esk = cfb_encrypt(algo, key, bytes([algo]) + seskey)
        key = seskey
    inner = literal(data, b"hand.txt")
    body = seipd(algo, key, inner) if mdc else sed(algo, key, inner)
    return skesk(algo, spec, esk) + body
