#!/usr/bin/env python3
"""Writes the request and reply fixtures of the keyserver protocol from the
key files of this folder (make-keys.sh), independently of the helpers:

  get.req / get.reply          GET by fingerprint, long and short key ID, a
                               subkey's long ID, and a key the server does not
                               hold (it answers Alice's key, which is refused)
  getname.req / getname.reply  GETNAME by mail address
  search.req / search.reply    SEARCH for two terms
  send.req / send.reply        SEND of Alice's key (INFO and KEY blocks)

Requests are what ovx writes for --keyserver hkp://127.0.0.1:11371; replies
are what ovxkeys_hkp writes when the scripted server of
tests/keyserver/scripted_server.py answers (its "alice" behaviour).
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = ("# This is a Orvix 1.4.10 keyserver communications file\nVERSION 1\nPROGRAM 1.4.10\n"
          "SCHEME hkp\nHOST 127.0.0.1\nPORT 11371\n")
REPLY_HEADER = "VERSION 1\nPROGRAM 1.4.10 Orvix curl-shim\n\n"
BEGIN = "-----BEGIN PGP PUBLIC KEY BLOCK-----"
END = "-----END PGP PUBLIC KEY BLOCK-----"
# What the scripted server answers to op=index (scripted_server.alice_index).
ALICE_INDEX = ("info:1:1\npub:D4521259CFC8683A373336B33DC21A54D0CB0D14:1:3072:1798323514::\n"
               "uid:Alice Example <alice@example.test>:1798323514::\n")


def read(name, mode="r"):
    with open(os.path.join(HERE, name), mode) as f:
        return f.read()


def write(name, text):
    with open(os.path.join(HERE, name), "w", newline="") as f:
        f.write(text)


def block(armored):
    """The armored block from its begin through its end marker, LF only."""
    text = armored.replace("\r", "")
    start = text.index(BEGIN)
    return text[start:text.index(END) + len(END)]


def packets(data):
    """(tag, body) of each new- or old-format packet (RFC 4880, 4.2)."""
    i = 0
    while i < len(data):
        hdr = data[i]
        i += 1
        if hdr & 0x40:
            tag = hdr & 0x3F
            b1 = data[i]
            if b1 < 192:
                n, i = b1, i + 1
            elif b1 < 224:
                n, i = ((b1 - 192) << 8) + data[i + 1] + 192, i + 2
            else:
                n, i = struct.unpack(">I", data[i + 1:i + 5])[0], i + 5
        else:
            tag = (hdr >> 2) & 0xF
            size = {0: 1, 1: 2, 2: 4}[hdr & 3]
            n = int.from_bytes(data[i:i + size], "big")
            i += size
        yield tag, data[i:i + n]
        i += n


def subpackets(area):
    i = 0
    while i < len(area):
        b1 = area[i]
        if b1 < 192:
            n, i = b1, i + 1
        elif b1 < 255:
            n, i = ((b1 - 192) << 8) + area[i + 1] + 192, i + 2
        else:
            n, i = struct.unpack(">I", area[i + 1:i + 5])[0], i + 5
        yield area[i] & 0x7F, area[i + 1:i + n]
        i += n


def signature(body):
    """Class, creation, expiry offset, key-expiry offset and issuer of a v4 signature."""
    sigclass = body[1]
    hlen = struct.unpack(">H", body[4:6])[0]
    hashed = body[6:6 + hlen]
    ulen = struct.unpack(">H", body[6 + hlen:8 + hlen])[0]
    unhashed = body[8 + hlen:8 + hlen + ulen]
    info = {"class": sigclass, "created": 0, "expires": 0, "key_expires": 0, "issuer": None}
    for area in (hashed, unhashed):
        for t, d in subpackets(area):
            if t == 2:
                info["created"] = struct.unpack(">I", d)[0]
            elif t == 3:
                info["expires"] = struct.unpack(">I", d)[0]
            elif t == 9:
                info["key_expires"] = struct.unpack(">I", d)[0]
            elif t == 16:
                info["issuer"] = d.hex().upper()
            elif t == 33 and info["issuer"] is None:
                info["issuer"] = d[-8:].hex().upper()
    return info


def key_info(body):
    created = struct.unpack(">I", body[1:5])[0]
    algo = body[5]
    bits = struct.unpack(">H", body[6:8])[0]
    fpr = hashlib.sha1(b"\x99" + struct.pack(">H", len(body)) + body).hexdigest().upper()
    return {"keyid": fpr[24:], "algo": algo, "bits": bits, "created": created, "fpr": fpr}


def escape_uid(uid):
    return "".join("%%%02X" % b if b in b":%" or b < 0x20 or b >= 0x7F else chr(b) for b in uid)


def info_records(data):
    """The INFO block ovx writes for a key (the request's record formats)."""
    lines = []
    primary = None
    pending = None  # the last key or user ID line, completed by its self-signature
    for tag, body in packets(data):
        if tag in (6, 14):
            k = key_info(body)
            primary = primary or k
            pending = ["pub" if tag == 6 else "sub", k, 0]
            lines.append(pending)
        elif tag == 13:
            pending = ["uid", body, 0, 0]
            lines.append(pending)
        elif tag == 2:
            s = signature(body)
            if s["class"] in (0x10, 0x11, 0x12, 0x13):
                lines.append(["sig", s])
                if pending[0] == "uid" and s["issuer"] == primary["keyid"]:
                    pending[2] = s["created"]
                    pending[3] = s["created"] + s["expires"] if s["expires"] else 0
                    keyline = lines[0]
                    if s["key_expires"]:
                        keyline[2] = keyline[1]["created"] + s["key_expires"]
            elif s["class"] == 0x18 and pending[0] == "sub" and s["key_expires"]:
                pending[2] = pending[1]["created"] + s["key_expires"]
    out = []
    for rec in lines:
        if rec[0] in ("pub", "sub"):
            k = rec[1]
            out.append("%s:%s:%u:%u:%u:%u:\n" % (rec[0], k["keyid"], k["algo"], k["bits"], k["created"], rec[2]))
        elif rec[0] == "uid":
            out.append("uid:%s:%u:%u:\n" % (escape_uid(rec[1]), rec[2], rec[3]))
        else:
            s = rec[1]
            out.append("sig:%s:%X:%u:%u\n" % (s["issuer"], s["class"], s["created"],
                                             s["created"] + s["expires"] if s["expires"] else 0))
    return primary["keyid"], "".join(out)


def main():
    alice = block(read("alice.asc"))
    alice_data = read("alice.pgp", "rb")
    keyid, info = info_records(alice_data)
    fpr = key_info(next(b for t, b in packets(alice_data) if t == 6))["fpr"]
    sub_keyid = [key_info(b)["keyid"] for t, b in packets(alice_data) if t == 14][-1]
    bob_fpr = key_info(next(b for t, b in packets(read("bob.pgp", "rb")) if t == 6))["fpr"]

    wanted = [fpr, fpr[24:], fpr[32:], sub_keyid]
    write("get.req", HEADER + "COMMAND GET\n\n" + "".join("0x%s\n" % k for k in wanted + [bob_fpr]) + "\n")
    reply = REPLY_HEADER
    for k in wanted:
        reply += "KEY 0x%s BEGIN\n%s\nKEY 0x%s END\n" % (k, alice, k)
    reply += "KEY 0x%s BEGIN\n\nKEY 0x%s FAILED 6\n" % (bob_fpr, bob_fpr)
    write("get.reply", reply)

    name = "alice@example.test"
    write("getname.req", HEADER + "COMMAND GETNAME\n\n%s\n\n" % name)
    write("getname.reply", REPLY_HEADER + "NAME %s BEGIN\n%s\nNAME %s END\n" % (name, alice, name))

    write("search.req", HEADER + "COMMAND SEARCH\n\nalice\nexample\n\n")
    write("search.reply", REPLY_HEADER + "SEARCH alice example BEGIN\n%s\nSEARCH alice example END\n" % ALICE_INDEX)

    exported = read("alice.asc").replace("\r", "")
    write("send.req", HEADER + "COMMAND SEND\n\n\n" + "INFO %s BEGIN\n%sINFO %s END\n" % (keyid, info, keyid) +
          "KEY %s BEGIN\n%sKEY %s END\n" % (keyid, exported, keyid))
    write("send.reply", REPLY_HEADER + "\nKEY %s SENT\n" % keyid)


if __name__ == "__main__":
    main()
