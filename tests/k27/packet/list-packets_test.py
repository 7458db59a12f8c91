#!/usr/bin/env python3
"""The packet listing and what we compute from parsed packets, checked
against the fixtures that sq and rnp made (tests/data/packets):

- the listing of each fixture equals its golden file, with exit status 0;
- every key packet gets the fingerprint (and key ID) the peers printed;
- the first two bytes of each data signature's digest, recomputed here with
  hashlib from the data and our parsed hashed area (RFC 4880, 5.2.4), equal
  the digest start in the packet;
- when sq and rnp are installed, their live output agrees with ours too.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from checklist import check, failures  # noqa: E402

BUILD = os.environ["ORVIX_BUILD"]
DRIVERS = os.environ["ORVIX_TEST_DRIVERS"]
DATA = os.path.join(os.environ["ORVIX_TEST_DATA"], "packets")
PKTLIST = os.path.join(DRIVERS, "pktlist")
PKTINFO = os.path.join(DRIVERS, "pktinfo")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=60, **kw)


def fixture(name):
    return os.path.join(DATA, name)


def pktinfo(name):
    r = run([PKTINFO, fixture(name)])
    check(r.returncode == 0, "pktinfo %s exits 0 (%d)" % (name, r.returncode))
    return [line.split() for line in r.stdout.decode().splitlines()]


def golden_listings():
    for entry in sorted(os.listdir(os.path.join(DATA, "listings"))):
        name = entry[: -len(".list")]
        with open(os.path.join(DATA, "listings", entry), "rb") as f:
            want = f.read()
        r = run([PKTLIST, fixture(name)])
        check(r.returncode == 0, "%s lists with status 0 (%d): %s" % (name, r.returncode, r.stderr.decode()))
        check(r.stdout == want, "%s lists as its golden file" % name)
        # The same listing when the stream comes on standard input.
        with open(fixture(name), "rb") as f:
            r = run([PKTLIST], stdin=f)
        check(r.stdout == want, "%s lists the same from standard input" % name)


def peer_fingerprints():
    want = {}
    with open(fixture("peer-fingerprints.txt")) as f:
        for line in f:
            parts = line.split()
            want.setdefault(parts[0], []).append(parts[1:])
    for name, keys in sorted(want.items()):
        got = [fields for fields in pktinfo(name) if fields[0] == "key"]
        check(len(got) == len(keys), "%s: %d key packets, peers saw %d" % (name, len(got), len(keys)))
        for fields, peer in zip(got, keys):
            keyid, fpr = fields[4], fields[5]
            check(fpr == peer[0], "%s: fingerprint %s, peers %s" % (name, fpr, peer[0]))
            check(keyid == fpr[-16:], "%s: key ID %s is the end of %s" % (name, keyid, fpr))
            if len(peer) > 1:
                check(keyid == peer[1], "%s: key ID %s, rnp %s" % (name, keyid, peer[1]))


def version3_key_ids():
    # The hand-made version-3 RSA key: MD5 of n and e, the low 64 bits of n.
    n = bytes.fromhex("e3b5a5c1f0d2c3b4a59687788796a5b1")
    e = bytes.fromhex("010001")
    keys = [fields for fields in pktinfo("old-format.bin") if fields[0] == "key"]
    check(len(keys) == 1, "old-format.bin holds one key")
    check(keys[0][5] == hashlib.md5(n + e).hexdigest().upper(), "version-3 fingerprint")
    check(keys[0][4] == n[-8:].hex().upper(), "version-3 key ID")


HASHES = {1: "md5", 2: "sha1", 3: "ripemd160", 8: "sha256", 9: "sha384", 10: "sha512", 11: "sha224"}


def digest_starts():
    with open(fixture("message.txt"), "rb") as f:
        message = f.read()
    cases = [
        ("sq-detached.sig", message),
        ("sq-signed.msg", message),
        ("rnp-partial.msg", b"p" * 9000),
    ]
    for name, data in cases:
        sigs = [fields for fields in pktinfo(name) if fields[0] == "sig"]
        check(len(sigs) == 1, "%s holds one signature" % name)
        version, sigclass, pkalgo, mdalgo, start, _, _, hashed = sigs[0][1:9]
        check(version == "4" and sigclass == "00", "%s: a v4 binary signature" % name)
        hashed = bytes.fromhex(hashed)
        trailer = bytes([4, int(sigclass, 16), int(pkalgo), int(mdalgo)]) + len(hashed).to_bytes(2, "big") + hashed
        trailer += b"\x04\xff" + len(trailer).to_bytes(4, "big")
        digest = hashlib.new(HASHES[int(mdalgo)], data + trailer).hexdigest().upper()
        check(digest[:4] == start, "%s: digest starts %s, packet says %s" % (name, digest[:4], start))


def live_peers():
    if shutil.which("sq"):
        for name in ("sq-rsa.cert", "sq-cv25519.cert"):
            r = run(["sq", "inspect", fixture(name)])
            ours = [fields[5] for fields in pktinfo(name) if fields[0] == "key"]
            for fpr in ours:
                check(fpr.encode() in r.stdout, "sq inspect %s shows %s" % (name, fpr))
    if shutil.which("rnp"):
        for name in ("rnp-dsa.pub", "sq-encrypted.msg", "old-format.bin"):
            r = run(["rnp", "--list-packets", fixture(name)])
            text = r.stdout.decode().lower()
            for fields in pktinfo(name):
                if fields[0] == "key":
                    check("keyid: 0x" + fields[4].lower() in text, "rnp lists key ID %s of %s" % (fields[4], name))
        # The recipient key ID of the encrypted message, as our listing says.
        with open(os.path.join(DATA, "listings", "sq-encrypted.msg.list")) as f:
            ours = f.read().split("keyid ")[1].split()[0].lower()
        r = run(["rnp", "--list-packets", fixture("sq-encrypted.msg")])
        check(("key id: 0x" + ours).encode() in r.stdout, "rnp agrees on the recipient key ID " + ours)


def broken_streams():
    # A cut stream or a garbled length: clean errors and the exit status 2.
    with open(fixture("sq-signed.msg"), "rb") as f:
        data = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        cases = [
            ("cut.bin", data[:80], 2, b"premature eof while reading hashed signature data"),
            ("garbled.bin", b"\xcd\xff\xff\xff\xff\xff", 2, b"garbled packet detected"),
            ("ctb.bin", b"\x3f\x00", 2, b"invalid packet (ctb=3f)"),
        ]
        for name, content, status, text in cases:
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(content)
            r = run([PKTLIST, path])
            check(r.returncode == status, "%s exits %d (%d)" % (name, status, r.returncode))
            check(text in r.stderr, "%s says %r: %r" % (name, text, r.stderr))


def main():
    golden_listings()
    peer_fingerprints()
    version3_key_ids()
    digest_starts()
    live_peers()
    broken_streams()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all packet listing checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
