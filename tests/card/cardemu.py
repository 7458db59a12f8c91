#!/usr/bin/python3
"""An OpenPGP card of our own for the tests.

It speaks the virtual-reader socket protocol: every message is a two-byte
big-endian length and a payload; a one-byte payload is a control code (0
power off, 1 power on, 2 reset, 4 send the ATR), anything longer is a
command APDU answered by a response APDU. With --connect it dials the
virtual reader driver inside pcscd; with --listen it waits on 127.0.0.1 for
our CT-API test driver.

The card holds the data objects, PINs with real retry counters and RSA keys
of an OpenPGP card of version 1.0, 1.1 or 2.0, and answers SELECT, GET DATA,
PUT DATA (even and odd), VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER,
PSO CDS and DEC, INTERNAL AUTHENTICATE, GENERATE ASYMMETRIC KEY PAIR, GET
CHALLENGE and GET RESPONSE, with command chaining, extended Lc/Le, 61xx and
(T=0) 6Cxx behaviour. It is as strict as a real card about what it takes
(cryptograms of the modulus' length, key templates that match the slot's
attributes), and switches make it misbehave: malformed answers to signing,
deciphering and key generation, and a 61xx that never ends. See
tests/card/README.md.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.asymmetric import rsa

AID_PREFIX = bytes.fromhex("D27600012401")
SW_OK = 0x9000


class CardError(Exception):
    def __init__(self, sw):
        super().__init__("%04X" % sw)
        self.sw = sw


def ber_len(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def tlv(tag, value):
    t = tag.to_bytes(2, "big") if tag > 0xFF else bytes([tag])
    return t + ber_len(len(value)) + value


def ber_length(data, i):
    """The length of a BER-TLV object whose length field starts at data[i],
    and the index just past that field."""
    n = data[i]
    i += 1
    if n == 0x81:
        return data[i], i + 1
    if n == 0x82:
        return data[i] << 8 | data[i + 1], i + 2
    return n, i


def parse_ber(data):
    """Yields (tag, value) of a flat run of BER-TLV objects."""
    i = 0
    while i < len(data):
        tag = data[i]
        i += 1
        if tag & 0x1F == 0x1F:
            tag = tag << 8 | data[i]
            i += 1
        n, i = ber_length(data, i)
        if i + n > len(data):
            raise CardError(0x6A80)
        yield tag, data[i:i + n]
        i += n


def parse_header_list(data):
    """Yields (tag, length) of a 7F48 template: tags with lengths, no values."""
    i = 0
    while i < len(data):
        tag = data[i]
        n, i = ber_length(data, i + 1)
        yield tag, n


class Card:
    def __init__(self, args):
        self.version = {"1.0": 0x0100, "1.1": 0x0101, "2.0": 0x0200}[args.version]
        self.v2 = self.version >= 0x0200
        self.t0 = args.t0
        self.key_bits = args.key_bits
        self.e_bits = args.e_bits
        self.max_response = args.max_response
        self.bad_sign = args.bad_sign
        self.bad_decipher = args.bad_decipher
        self.bad_genkey = args.bad_genkey
        self.bad_writekey = args.bad_writekey
        # --bad-writekey fpr: the slots whose next fingerprint is refused.
        self.fpr_refused = set()
        self.endless = args.endless_61xx
        self.resize_forgets_pins = args.resize_forgets_pins
        # Slots whose key is knowingly not of the slot's size (--bad-genkey
        # small): the state check leaves them alone.
        self.misfit = set()
        self.log = open(args.log, "a") if args.log else None
        self.serial = bytes.fromhex(args.serial)
        if self.t0:
            caps = 0x80          # command chaining only
        elif self.v2:
            caps = 0xC0          # command chaining and extended Lc/Le
        else:
            caps = 0x00
        self.ext_lc_le = bool(caps & 0x40)
        self.historical = bytes([0x00, 0x31, 0xC5, 0x73, 0xC0, 0x01, caps, 0x05, 0x90, 0x00])
        # Version 1 cards keep CHV1 and CHV2 apart; on version 2 cards
        # reference 82 is the user PIN of 81 as well.
        user = args.pin.encode()
        self.pins = {0x81: user, 0x82: (args.chv2 or args.pin).encode(),
                     0x83: args.admin_pin.encode(), "rc": b""}
        self.tries = {0x81: 3, 0x82: 3, 0x83: 3, "rc": 0}
        if args.reset_code:
            self.set_reset_code(args.reset_code.encode())
        if args.tries:
            pw1, second, pw3 = (int(t) for t in args.tries.split(","))
            self.tries[0x81], self.tries[0x83] = pw1, pw3
            self.tries[0x82 if not self.v2 else "rc"] = second
        self.pw1_multi = 0 if args.forced_chv1 else 1
        self.do = {
            0x005E: b"",
            0x5F50: b"",
            0x005B: b"",
            0x5F2D: b"",
            0x5F35: b"",
            0x0101: b"",
            0x0102: b"",
            0x0103: b"",
            0x0104: b"",
            0x7F21: b"",
        }
        self.attr_bits = {1: args.key_bits, 2: args.key_bits, 3: args.key_bits}
        self.keys = {1: None, 2: None, 3: None}
        self.fpr = {1: bytes(20), 2: bytes(20), 3: bytes(20)}
        self.cafpr = {1: bytes(20), 2: bytes(20), 3: bytes(20)}
        self.gentime = {1: bytes(4), 2: bytes(4), 3: bytes(4)}
        self.sig_counter = 0
        if args.big_do:
            self.do[0x7F21] = bytes((i * 7) & 0xFF for i in range(args.big_do))
        if args.login_data:
            self.do[0x005E] = bytes.fromhex(args.login_data)
        # Answers that replace what GET DATA of a tag returns, for tests of
        # malformed cards.
        self.raw = {}
        for item in args.raw_do or []:
            tag, _, value = item.partition("=")
            self.raw[int(tag, 16)] = bytes.fromhex(value)
        self.power_off()
        self.check_state()

    # -- state of one power cycle --------------------------------------
    def power_off(self):
        self.verified = set()
        self.chain = None
        self.pending = b""
        # --bad-genkey endless, --bad-writekey endless: the answer to the
        # last key generation or key import never ends.
        self.endless_answer = False

    def atr(self):
        h = self.historical
        if self.t0:
            return bytes([0x3B, len(h)]) + h
        body = bytes([0x80 | len(h), 0x81, 0x31, 0xFE, 0x45]) + h
        tck = 0
        for b in body:
            tck ^= b
        return bytes([0x3B]) + body + bytes([tck])

    # -- data objects ---------------------------------------------------
    def aid(self):
        return AID_PREFIX + self.version.to_bytes(2, "big") + b"\xFF\xFE" + self.serial + b"\x00\x00"

    def algo_attr(self, keyno):
        bits = self.attr_bits[keyno]
        a = bytes([0x01]) + bits.to_bytes(2, "big") + self.e_bits.to_bytes(2, "big")
        return a + b"\x00" if self.v2 else a

    def chv_status(self):
        second = self.tries["rc"] if self.v2 else self.tries[0x82]
        return bytes([self.pw1_multi, 0x20, 0x20, 0x20,
                      self.tries[0x81], second, self.tries[0x83]])

    def ref(self, p2):
        """The PIN a reference checks: 82 is the user PIN on version 2."""
        return 0x81 if p2 == 0x82 and self.v2 else p2

    def ext_caps(self):
        if not self.v2:
            return bytes([0x20 | 0x08])  # key import, private DOs
        return bytes([0x7C, 0x00, 0x00, 0xFF, 0x08, 0x00, 0x08, 0x00, 0x08, 0x00])

    def discretionary(self):
        d = tlv(0xC0, self.ext_caps())
        for i in (1, 2, 3):
            d += tlv(0xC0 + i, self.algo_attr(i))
        d += tlv(0xC4, self.chv_status())
        d += tlv(0xC5, self.fpr[1] + self.fpr[2] + self.fpr[3])
        d += tlv(0xC6, self.cafpr[1] + self.cafpr[2] + self.cafpr[3])
        if self.version > 0x0100:
            d += tlv(0xCD, self.gentime[1] + self.gentime[2] + self.gentime[3])
        return d

    def get_data(self, tag):
        if tag in self.raw:
            return self.raw[tag]
        if tag == 0x004F:
            return self.aid()
        if tag == 0x5F52:
            return self.historical
        if tag == 0x0065:
            return tlv(0x5B, self.do[0x5B]) + tlv(0x5F2D, self.do[0x5F2D]) + tlv(0x5F35, self.do[0x5F35])
        if tag == 0x006E:
            return (tlv(0x4F, self.aid()) + tlv(0x5F52, self.historical)
                    + tlv(0x73, self.discretionary()))
        if tag == 0x007A:
            return tlv(0x93, self.sig_counter.to_bytes(3, "big"))
        if tag == 0x00C4 and self.version > 0x0100:
            return self.chv_status()
        if tag in (0x005E, 0x5F50, 0x0101, 0x0102):
            return self.do[tag]
        if tag in (0x0103, 0x0104, 0x7F21) and self.v2:
            # Private DO 3 is read after the user PIN, 4 after the Admin PIN.
            if tag == 0x0103:
                self.need(0x82)
            elif tag == 0x0104:
                self.need(0x83)
            return self.do[tag]
        raise CardError(0x6A88)

    def need(self, ref):
        if ref not in self.verified:
            raise CardError(0x6982)

    def put_data(self, tag, data):
        if tag in (0x0101, 0x0103):
            self.need(0x82)
        else:
            self.need(0x83)
        if tag in self.DO_LIMITS and (tag not in (0x0103, 0x0104, 0x7F21) or self.v2):
            if len(data) > self.DO_LIMITS[tag]:
                raise CardError(0x6700)
            self.do[tag] = data
        elif tag == 0x00C4:
            if len(data) != 1:
                raise CardError(0x6700)
            if data[0] not in (0, 1):
                raise CardError(0x6A80)
            self.pw1_multi = data[0]
        elif 0xC7 <= tag <= 0xC9:
            if tag - 0xC6 in self.fpr_refused and any(data):
                # --bad-writekey fpr: the fingerprint of a key just
                # imported is refused (clearing it is taken).
                self.fpr_refused.discard(tag - 0xC6)
                raise CardError(0x6581)
            self.fpr[tag - 0xC6] = self.exact(data, 20)
        elif 0xCA <= tag <= 0xCC:
            self.cafpr[tag - 0xC9] = self.exact(data, 20)
        elif 0xCE <= tag <= 0xD0 and self.version > 0x0100:
            self.gentime[tag - 0xCD] = self.exact(data, 4)
        elif tag == 0x00D3 and self.v2:
            self.set_reset_code(data)
        elif 0xC1 <= tag <= 0xC3 and self.v2:
            # RSA with the card's exponent size in standard format, 1024 to
            # 4096 bits in steps of 32; the slot's key is gone afterwards.
            bits = int.from_bytes(data[1:3], "big")
            if (len(data) != 6 or data[0] != 1 or int.from_bytes(data[3:5], "big") != self.e_bits
                    or data[5] > 3 or not 1024 <= bits <= 4096 or bits % 32):
                raise CardError(0x6A80)
            self.attr_bits[tag - 0xC0] = bits
            self.keys[tag - 0xC0] = None
            self.misfit.discard(tag - 0xC0)
            if self.resize_forgets_pins:
                self.verified.clear()
        else:
            raise CardError(0x6A80)

    # The longest value each writable data object takes.
    DO_LIMITS = {0x005B: 39, 0x005E: 254, 0x5F2D: 8, 0x5F35: 1, 0x5F50: 1024,
                 0x0101: 254, 0x0102: 254, 0x0103: 254, 0x0104: 254, 0x7F21: 2048}

    @staticmethod
    def exact(data, n):
        if len(data) != n:
            raise CardError(0x6700)
        return data

    def set_reset_code(self, data):
        if data and not 8 <= len(data) <= 0x20:
            raise CardError(0x6700)
        self.pins["rc"] = data
        self.tries["rc"] = 3 if data else 0

    # -- PINs -------------------------------------------------------------
    def check_pin(self, which, value):
        if self.tries[which] == 0:
            raise CardError(0x6983)
        if value != self.pins[which]:
            self.tries[which] -= 1
            raise CardError(0x6983 if self.tries[which] == 0 else 0x6982)
        self.tries[which] = 3

    def verify(self, p2, data):
        if p2 not in (0x81, 0x82, 0x83):
            raise CardError(0x6A88)
        which = self.ref(p2)
        if not data:
            if p2 in self.verified:
                return b""
            raise CardError(0x63C0 | self.tries[which])
        try:
            self.check_pin(which, data)
        except CardError:
            self.verified.discard(p2)
            raise
        self.verified.add(p2)
        return b""

    def change_reference_data(self, p1, p2, data):
        """P1 00: the old and the new value; P1 01 (version 1 cards): only
        the new value, once the reference is verified."""
        refs = (0x81, 0x83) if self.v2 else (0x81, 0x82, 0x83)
        if p2 not in refs or p1 not in ((0,) if self.v2 else (0, 1)):
            raise CardError(0x6B00)
        minimum = 8 if p2 == 0x83 else 6
        if p1 == 0:
            old = self.pins[p2]
            self.check_pin(p2, data[:len(old)])
            new = data[len(old):]
        else:
            self.need(p2)
            new = data
        if len(new) < minimum or len(new) > 0x20:
            raise CardError(0x6700)
        self.pins[p2] = new
        if p1 == 0:
            self.verified.discard(p2)
            if p2 == 0x81 and self.v2:
                self.verified.discard(0x82)
        return b""

    def reset_retry_counter(self, p1, p2, data):
        if p2 != 0x81 and (self.v2 or p2 != 0x82 or p1 != 0x02):
            raise CardError(0x6B00)
        if p1 == 0x00:
            if not self.pins["rc"]:
                raise CardError(0x6983 if self.v2 else 0x6985)
            rc = self.pins["rc"]
            self.check_pin("rc", data[:len(rc)])
            new = data[len(rc):]
        elif p1 == 0x02:
            self.need(0x83)
            new = data
        else:
            raise CardError(0x6B00)
        if len(new) < 6 or len(new) > 0x20:
            raise CardError(0x6700)
        self.pins[p2] = new
        self.tries[p2] = 3
        return b""

    # -- keys -------------------------------------------------------------
    def key(self, keyno):
        k = self.keys[keyno]
        if k is None:
            raise CardError(0x6A88)
        return k

    @staticmethod
    def modulus_bytes(key):
        return (key.public_key().public_numbers().n.bit_length() + 7) // 8

    @classmethod
    def raw_sign(cls, key, data):
        n = key.public_key().public_numbers().n
        k = cls.modulus_bytes(key)
        if len(data) > k - 11:
            raise CardError(0x6700)
        em = b"\x00\x01" + b"\xFF" * (k - 3 - len(data)) + b"\x00" + data
        d = key.private_numbers().d
        return pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")

    def malformed_signature(self, sig):
        """What --bad-sign makes of a signature."""
        if self.bad_sign == "short":
            return sig[:-1]
        if self.bad_sign == "wrong":
            return sig[:-1] + bytes([sig[-1] ^ 1])
        if self.bad_sign == "empty":
            return b""
        return sig

    def decipher(self, data):
        """PSO DEC: the padding indicator 00 and a cryptogram of exactly
        the modulus' length, as a real card takes it; the plain bytes
        without their PKCS #1 type 2 padding."""
        self.need(0x82)
        key = self.key(2)
        k = self.modulus_bytes(key)
        if not data or data[0] != 0:
            raise CardError(0x6A80)
        if len(data) - 1 != k:
            raise CardError(0x6700)
        n = key.public_key().public_numbers().n
        c = int.from_bytes(data[1:], "big")
        if c >= n:
            raise CardError(0x6A80)
        em = pow(c, key.private_numbers().d, n).to_bytes(k, "big")
        sep = em.find(b"\x00", 2)
        if em[:2] != b"\x00\x02" or sep < 10:
            raise CardError(0x6A80)
        plain = em[sep + 1:]
        if self.bad_decipher == "empty":
            return b""
        if self.bad_decipher == "garbage":
            return os.urandom(len(plain))
        if self.bad_decipher == "long":
            return os.urandom(k + 16)
        return plain

    def pso(self, p1, p2, data):
        if (p1, p2) == (0x9E, 0x9A):
            self.need(0x81)
            sig = self.raw_sign(self.key(1), data)
            self.sig_counter += 1
            if not self.pw1_multi:
                self.verified.discard(0x81)
            return self.malformed_signature(sig)
        if (p1, p2) == (0x80, 0x86):
            return self.decipher(data)
        raise CardError(0x6B00)

    def internal_authenticate(self, data):
        self.need(0x82)
        return self.malformed_signature(self.raw_sign(self.key(3), data))

    CRT = {0xB6: 1, 0xB8: 2, 0xA4: 3}

    def keyno_of(self, crt):
        if len(crt) != 2 or crt[0] not in self.CRT or crt[1] != 0:
            raise CardError(0x6A80)
        return self.CRT[crt[0]]

    def public_exponent(self):
        """65537 where the slot's exponent size takes it, else 3."""
        return 65537 if self.e_bits >= 17 else 3

    def public_template(self, keyno):
        pub = self.key(keyno).public_key().public_numbers()
        n = pub.n.to_bytes((pub.n.bit_length() + 7) // 8, "big")
        e = pub.e.to_bytes((pub.e.bit_length() + 7) // 8, "big")
        mode = self.bad_genkey
        if mode == "nokey":
            return tlv(0x81, n) + tlv(0x82, e)
        if mode == "noexponent":
            return tlv(0x7F49, tlv(0x81, n))
        if mode == "truncated":
            whole = tlv(0x7F49, tlv(0x81, n) + tlv(0x82, e))
            return whole[:len(whole) // 2]
        return tlv(0x7F49, tlv(0x81, n) + tlv(0x82, e))

    def generate(self, p1, data):
        keyno = self.keyno_of(data)
        if p1 == 0x80:
            self.need(0x83)
            bits = self.attr_bits[keyno]
            if self.bad_genkey == "small":
                # A weak key whatever the slot says.
                bits = 512
                self.misfit.add(keyno)
            self.keys[keyno] = rsa.generate_private_key(public_exponent=self.public_exponent(),
                                                        key_size=bits)
            if keyno == 1:
                self.sig_counter = 0
        elif p1 != 0x81:
            raise CardError(0x6B00)
        return self.public_template(keyno)

    def import_key(self, data):
        """PUT DATA 3FFF: an extended header list 4D { CRT, 7F48, 5F48 }
        that must match the slot's attributes as a real card wants it: an
        exponent field of the slot's exponent size, primes of half the
        modulus' size each, and a key that is one."""
        self.need(0x83)
        try:
            (tag, body), = list(parse_ber(data))
            if tag != 0x4D:
                raise CardError(0x6A80)
            keyno = self.keyno_of(body[:2])
            parts = dict(parse_ber(body[2:]))
            if set(parts) != {0x7F48, 0x5F48}:
                raise CardError(0x6A80)
            values = parts[0x5F48]
            header = list(parse_header_list(parts[0x7F48]))
        except (KeyError, IndexError, ValueError):
            raise CardError(0x6A80)
        bits = self.attr_bits[keyno]
        want = [(0x91, self.e_bits // 8), (0x92, bits // 16), (0x93, bits // 16)]
        if header != want or sum(n for _, n in header) != len(values):
            raise CardError(0x6A80)
        fields = {}
        pos = 0
        for t, n in header:
            fields[t] = int.from_bytes(values[pos:pos + n], "big")
            pos += n
        e, p, q = fields[0x91], fields[0x92], fields[0x93]
        n = p * q
        if (e < 3 or not e & 1 or e.bit_length() > self.e_bits or p.bit_length() != bits // 2
                or q.bit_length() != bits // 2 or n.bit_length() != bits):
            raise CardError(0x6A80)
        try:
            d = pow(e, -1, (p - 1) * (q - 1))
            # Only primes make a key that works: one round trip tells.
            if pow(pow(2, e, n), d, n) != 2:
                raise ValueError("not a key")
            numbers = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                            rsa.RSAPublicNumbers(e, n))
            self.keys[keyno] = numbers.private_key()
        except ValueError:
            raise CardError(0x6A80)
        self.misfit.discard(keyno)
        if self.bad_writekey == "fpr":
            self.fpr_refused.add(keyno)
        return b""

    # -- the command processor ---------------------------------------------
    def dispatch(self, cla, ins, p1, p2, data):
        if ins == 0xA4:
            if p1 == 0x04 and data.startswith(AID_PREFIX):
                return b""
            raise CardError(0x6A82)
        if ins == 0xCA:
            return self.get_data(p1 << 8 | p2)
        if ins == 0xDA:
            self.put_data(p1 << 8 | p2, data)
            return b""
        if ins == 0xDB:
            if (p1, p2) != (0x3F, 0xFF):
                raise CardError(0x6A88)
            return self.import_key(data)
        if ins == 0x20:
            return self.verify(p2, data)
        if ins == 0x24:
            return self.change_reference_data(p1, p2, data)
        if ins == 0x2C:
            return self.reset_retry_counter(p1, p2, data)
        if ins == 0x2A:
            return self.pso(p1, p2, data)
        if ins == 0x88:
            return self.internal_authenticate(data)
        if ins == 0x47:
            return self.generate(p1, data)
        if ins == 0x84:
            return os.urandom(256)
        raise CardError(0x6D00)

    def parse(self, apdu):
        """Splits a command into header, data and Le (None: no Le field)."""
        if len(apdu) < 4:
            raise CardError(0x6700)
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        data, le, extended = b"", None, False
        if not body:
            pass
        elif len(body) == 1:
            le = body[0] or 256
        elif body[0] == 0 and len(body) >= 3:
            extended = True
            if len(body) == 3:
                le = int.from_bytes(body[1:3], "big") or 65536
            else:
                lc = int.from_bytes(body[1:3], "big")
                data = body[3:3 + lc]
                rest = body[3 + lc:]
                if len(data) != lc or len(rest) not in (0, 2):
                    raise CardError(0x6700)
                if rest:
                    le = int.from_bytes(rest, "big") or 65536
        else:
            lc = body[0]
            data = body[1:1 + lc]
            rest = body[1 + lc:]
            if len(data) != lc or len(rest) > 1:
                raise CardError(0x6700)
            if rest:
                le = rest[0] or 256
        if extended and not self.ext_lc_le:
            raise CardError(0x6700)
        return cla, ins, p1, p2, data, le

    def more(self):
        left = len(self.pending)
        return 0x6100 | (left if left < 256 else 0)

    def respond(self, result, le):
        """The response to a command with result data and the Le it asked."""
        if self.t0 and le is None and result:
            self.pending = result
            return struct.pack(">H", self.more())
        limit = le if le is not None else 256
        if self.max_response:
            limit = min(limit, self.max_response)
        self.pending = result[limit:]
        return result[:limit] + struct.pack(">H", self.more() if self.pending else SW_OK)

    def process(self, apdu):
        if self.endless and apdu[1:2] != b"\xA4":
            return self.never_done(self.endless)
        if self.endless_answer and apdu[1:2] == b"\xC0":
            return self.never_done("data")
        self.endless_answer = False
        try:
            cla, ins, p1, p2, data, le = self.parse(apdu)
            if ins == 0xC0:
                if not self.pending:
                    raise CardError(0x6985)
                n = le or 256
                piece, self.pending = self.pending[:n], self.pending[n:]
                return piece + struct.pack(">H", self.more() if self.pending else SW_OK)
            self.pending = b""
            if cla & 0x10:
                if self.chain and self.chain[0] != (ins, p1, p2):
                    raise CardError(0x6883)
                prev = self.chain[1] if self.chain else b""
                self.chain = ((ins, p1, p2), prev + data)
                return struct.pack(">H", SW_OK)
            if self.chain:
                if self.chain[0] != (ins, p1, p2):
                    self.chain = None
                    raise CardError(0x6883)
                data = self.chain[1] + data
                self.chain = None
            result = self.dispatch(cla, ins, p1, p2, data)
            if ((ins == 0x47 and p1 == 0x80 and self.bad_genkey == "endless")
                    or (ins == 0xDB and self.bad_writekey == "endless")):
                # The key is made or taken; its answer and every GET
                # RESPONSE after it announce more data for ever.
                self.endless_answer = True
                return self.never_done("data")
            # T=0: a short read asked with the wrong Le is answered 6Cxx.
            if (self.t0 and not data and le is not None and le <= 256 and result
                    and len(result) < 256 and le != len(result)):
                return struct.pack(">H", 0x6C00 | len(result))
            return self.respond(result, le)
        except CardError as e:
            self.chain = None
            return struct.pack(">H", e.sw)

    @staticmethod
    def never_done(mode):
        """An answer announcing more data: 61 00, with 256 bytes of data
        ("data") or none ("empty"). --endless-61xx gives it to every command
        but SELECT, GET RESPONSE included."""
        piece = bytes(256) if mode == "data" else b""
        return piece + b"\x61\x00"

    def check_state(self):
        """What must hold after every command; a breach is logged as "!!"
        (the test helpers fail on it) and on standard error."""
        problems = []
        for ref, minimum in ((0x81, 6), (0x82, 6), (0x83, 8)):
            if not minimum <= len(self.pins[ref]) <= 0x20:
                problems.append("PIN %02X has %d bytes" % (ref, len(self.pins[ref])))
        if self.pins["rc"] and not 8 <= len(self.pins["rc"]) <= 0x20:
            problems.append("the Reset Code has %d bytes" % len(self.pins["rc"]))
        if not self.pins["rc"] and self.tries["rc"]:
            problems.append("tries left for a missing Reset Code")
        for ref, n in self.tries.items():
            if not 0 <= n <= 3:
                problems.append("%s tries %d" % (ref, n))
        for ref in self.verified:
            if ref not in (0x81, 0x82, 0x83) or not self.tries[self.ref(ref)]:
                problems.append("%02X verified while blocked" % ref)
        for name, table, n in (("fpr", self.fpr, 20), ("cafpr", self.cafpr, 20),
                               ("gentime", self.gentime, 4)):
            if any(len(v) != n for v in table.values()):
                problems.append("a %s of the wrong size" % name)
        for keyno, bits in self.attr_bits.items():
            key = self.keys[keyno]
            if key is not None and key.key_size != bits and keyno not in self.misfit:
                problems.append("key %d has %d bits, the slot %d" % (keyno, key.key_size, bits))
        if not 0 <= self.sig_counter < 1 << 24:
            problems.append("signature counter %d" % self.sig_counter)
        if self.pw1_multi not in (0, 1):
            problems.append("PW1 status byte %02X" % self.pw1_multi)
        for p in problems:
            if self.log:
                self.log.write("!! %s\n" % p)
                self.log.flush()
            print("cardemu: state error: " + p, file=sys.stderr)

    def note(self, direction, payload):
        if self.log:
            self.log.write("%s %s\n" % (direction, payload.hex().upper()))
            self.log.flush()

    def control(self, code):
        self.note("ctl", bytes([code]))
        if code in (0, 2):
            self.power_off()
        if code == 4:
            return self.atr()
        return None


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        # The reader driver writes a command's length and its bytes apart;
        # an acknowledgement held back for a while would hold up the second
        # write (Nagle) on every command.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def serve(card, conn, lock, control_delay=0):
    while True:
        head = recv_exact(conn, 2)
        if head is None:
            return
        (n,) = struct.unpack(">H", head)
        payload = recv_exact(conn, n) if n else b""
        if payload is None:
            return
        if len(payload) == 1 and control_delay:
            time.sleep(control_delay / 1000)
        with lock:
            if len(payload) == 1:
                reply = card.control(payload[0])
            else:
                card.note(">>", payload)
                reply = card.process(payload)
                card.note("<<", reply)
                card.check_state()
        if reply is not None:
            conn.sendall(struct.pack(">H", len(reply)) + reply)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--connect", metavar="PORT", type=int,
                       help="dial the virtual reader driver on 127.0.0.1:PORT")
    where.add_argument("--listen", metavar="PORT", type=int,
                       help="wait on 127.0.0.1:PORT (0: any free port) for the CT-API driver")
    ap.add_argument("--port-file", help="write the port listened on to this file")
    ap.add_argument("--version", choices=["1.0", "1.1", "2.0"], default="2.0")
    ap.add_argument("--t0", action="store_true", help="a T=0 card (ATR without interface bytes)")
    ap.add_argument("--serial", default="00000001", help="4-byte serial number in hex")
    ap.add_argument("--key-bits", type=int, default=1024, help="size of generated keys")
    ap.add_argument("--keys", action="store_true", help="start with three generated keys")
    ap.add_argument("--forced-chv1", action="store_true", help="PIN needed for every signature")
    ap.add_argument("--max-response", type=int, default=0,
                    help="send at most this many bytes per response, the rest after 61xx")
    ap.add_argument("--big-do", type=int, default=0,
                    help="fill the cardholder certificate 7F21 with this many bytes")
    ap.add_argument("--log", help="append every control code, command and response here")
    ap.add_argument("--pin", default="123456", help="the user PIN (CHV1 and CHV2)")
    ap.add_argument("--chv2", help="on version 1 cards: a CHV2 other than CHV1")
    ap.add_argument("--admin-pin", default="12345678")
    ap.add_argument("--reset-code", help="a Reset Code (version 2)")
    ap.add_argument("--tries", help="retry counters PW1,SECOND,PW3; SECOND is the Reset "
                    "Code's on version 2 cards and CHV2's on version 1 cards")
    ap.add_argument("--login-data", help="the login data in hex")
    ap.add_argument("--raw-do", action="append", metavar="TAG=HEX",
                    help="answer GET DATA of TAG with these bytes (repeatable)")
    ap.add_argument("--e-bits", type=int, default=32,
                    help="the size of the public exponent in the key attributes")
    ap.add_argument("--bad-sign", choices=["short", "wrong", "empty"],
                    help="signatures (PSO CDS, INTERNAL AUTHENTICATE) without their last "
                    "byte, with their last bit flipped, or empty")
    ap.add_argument("--bad-decipher", choices=["empty", "garbage", "long"],
                    help="deciphered data that is empty, random, or longer than the modulus")
    ap.add_argument("--bad-genkey", choices=["nokey", "noexponent", "truncated", "small", "endless"],
                    help="key generation answers without 7F49, without the exponent, cut "
                    "in half, a 512-bit key whatever the slot's size, or (endless) makes the "
                    "key and answers that command and every GET RESPONSE after it 61xx for ever")
    ap.add_argument("--bad-writekey", choices=["fpr", "endless"],
                    help="take a key imported (PUT DATA 3FFF) and refuse the fingerprint "
                    "written next for its slot with 6581, or (endless) answer the import and "
                    "every GET RESPONSE after it 61xx for ever")
    ap.add_argument("--resize-forgets-pins", action="store_true",
                    help="a new key size (PUT DATA C1-C3) forgets every verified PIN")
    ap.add_argument("--control-delay", type=int, default=0, metavar="MS",
                    help="handle each control code MS milliseconds after it arrives, as a "
                    "busy machine may")
    ap.add_argument("--endless-61xx", choices=["data", "empty"],
                    help="answer every command but SELECT 61 00 for ever, with or without data")
    args = ap.parse_args()

    card = Card(args)
    if args.keys:
        for k in (1, 2, 3):
            card.keys[k] = rsa.generate_private_key(public_exponent=card.public_exponent(),
                                                    key_size=args.key_bits)

    if args.connect is not None:
        deadline = time.time() + 20
        while True:
            try:
                conn = socket.create_connection(("127.0.0.1", args.connect), timeout=5)
                break
            except OSError:
                if time.time() > deadline:
                    sys.exit("cardemu: cannot reach the reader on port %d" % args.connect)
                time.sleep(0.05)
        conn.settimeout(None)
        serve(card, conn, threading.Lock(), args.control_delay)
        return
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.listen))
    lsock.listen(4)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(lsock.getsockname()[1]))
        os.rename(tmp, args.port_file)
    # Each terminal of the CT-API driver is its own connection to the one card.
    lock = threading.Lock()

    def one(conn):
        with conn:
            serve(card, conn, lock, args.control_delay)

    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
