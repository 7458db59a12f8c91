#!/usr/bin/env python3
"""Packets written by our writer, read by other implementations.

Peer keyrings and messages (tests/data/packets, made by make-fixtures.sh)
are parsed and written again with the `pktwrite` driver, with old-format
headers: sq and rnp must list the result, `sq inspect` and rnp's key listing
after an import must match those of the originals (so every self-signature
still verifies over the bodies we wrote), the rewritten messages must still
verify and decrypt with the rewritten keys, and rewriting our own output
must give the same bytes. A 5000-byte literal in partial-length mode,
old-format literal and compressed packets with indeterminate lengths and a
new-format compressed packet must be listed by both peers and give back
their data through rnp and through our parser.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from checklist import check, failures  # noqa: E402

DRIVERS = os.environ.get("ORVIX_TEST_DRIVERS", "")
DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "packets")
PKTWRITE = os.path.join(DRIVERS, "pktwrite")
KEYRINGS = ["sq-rsa.tsk", "sq-rsa.cert", "sq-cv25519.cert", "rnp-dsa.pub", "rnp-dsa.sec", "rnp-rsa.sec"]
MESSAGES = ["sq-signed.msg", "sq-detached.sig", "sq-encrypted.msg", "rnp-symmetric.msg", "rnp-partial.msg",
            "rfc4880-6.6.bin"]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


def headers(data):
    """(new_format, type, body length or None) of each packet of a stream
    whose partial bodies are not needed (keyrings)."""
    out, i = [], 0
    while i < len(data):
        ctb = data[i]
        if not ctb & 0x80:
            raise ValueError("bad ctb at %d" % i)
        if ctb & 0x40:
            t, c = ctb & 0x3F, data[i + 1]
            if c < 192:
                n, h = c, 2
            elif c < 224:
                n, h = ((c - 192) << 8) + data[i + 2] + 192, 3
            elif c == 255:
                n, h = int.from_bytes(data[i + 2:i + 6], "big"), 6
            else:
                raise ValueError("partial length in a keyring")
        else:
            t, form = (ctb >> 2) & 15, ctb & 3
            size = [1, 2, 4, 0][form]
            if not size:
                raise ValueError("indeterminate length in a keyring")
            n, h = int.from_bytes(data[i + 1:i + 1 + size], "big"), 1 + size
        out.append((bool(ctb & 0x40), t, n))
        i += h + n
    return out


def sq_dump(path):
    r = run(["sq", "packet", "dump", path])
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def rnp_list(home, path):
    r = run(["rnp", "--homedir", home, "--list-packets", path])
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def sq_inspect(path):
    r = run(["sq", "inspect", path])
    text = r.stdout.decode(errors="replace")
    return r.returncode, text.replace(path, "FILE")


def rnp_keys(home, path, secret):
    os.makedirs(home)
    r = run(["rnpkeys", "--homedir", home, "--import", path])
    if r.returncode:
        return r.returncode, r.stderr.decode(errors="replace")
    args = ["rnpkeys", "--homedir", home, "--list-keys", "--with-sigs"] + (["--secret"] if secret else [])
    r = run(args)
    return r.returncode, r.stdout.decode(errors="replace")


def rnp_extract(home, path, out):
    r = run(["rnp", "--homedir", home, "--decrypt", path, "--output", out, "--overwrite"])
    return r.returncode


def rewritten_keyrings(tmp):
    rnp_home = os.path.join(tmp, "rnp-list")
    os.makedirs(rnp_home)
    for name in KEYRINGS + MESSAGES:
        orig = os.path.join(DATA, name)
        ours = os.path.join(tmp, name)
        r = run([PKTWRITE, "rewrite", orig, ours])
        check(r.returncode == 0, "%s: rewrite failed: %s" % (name, r.stderr.decode(errors="replace")))
        if r.returncode:
            continue
        with open(orig, "rb") as f:
            orig_bytes = f.read()
        with open(ours, "rb") as f:
            our_bytes = f.read()

        rc, text = sq_dump(ours)
        check(rc == 0 and "Error" not in text, "%s: sq packet dump:\n%s" % (name, text))
        check(name == "rfc4880-6.6.bin" or "old CTB" in text, "%s: no old-format header" % name)
        rc, text = rnp_list(rnp_home, ours)
        check(rc == 0, "%s: rnp --list-packets:\n%s" % (name, text))
        if name in KEYRINGS:
            # Types up to 15 get old-format headers; same types and lengths.
            theirs, mine = headers(orig_bytes), headers(our_bytes)
            check([(t, n) for _, t, n in theirs] == [(t, n) for _, t, n in mine], "%s: types or lengths" % name)
            check(all(new == (t > 15) for new, t, _ in mine), "%s: header formats %s" % (name, mine))
            check("new CTB" not in sq_dump(ours)[1] or name == "sq-cv25519.cert", "%s: a new CTB" % name)
            check(text.count(":off ") == len(mine), "%s: rnp listed %d packets" % (name, text.count(":off ")))
            a = sq_inspect(orig)
            b = sq_inspect(ours)
            check(a[0] == 0 and a == b, "%s: sq inspect differs:\n%s\n---\n%s" % (name, a[1], b[1]))
            secret = name.endswith((".tsk", ".sec"))
            a = rnp_keys(os.path.join(tmp, name + ".orig-home"), orig, secret)
            b = rnp_keys(os.path.join(tmp, name + ".ours-home"), ours, secret)
            check(a[0] == 0 and a == b, "%s: rnp key listing differs:\n%s\n---\n%s" % (name, a[1], b[1]))

        again = ours + ".again"
        r = run([PKTWRITE, "rewrite", ours, again])
        with open(again, "rb") as f:
            check(r.returncode == 0 and f.read() == our_bytes, "%s: rewriting our output changed it" % name)


def rewritten_messages(tmp):
    """The rewritten messages verify and decrypt with the rewritten keys."""
    ours = lambda name: os.path.join(tmp, name)
    with open(os.path.join(DATA, "message.txt"), "rb") as f:
        message = f.read()

    r = run(["sq", "verify", "--signer-cert", ours("sq-rsa.cert"), ours("sq-signed.msg")])
    check(r.returncode == 0 and r.stdout == message and b"1 good signature" in r.stderr,
          "sq verify (inline): %r" % r.stderr)
    r = run(["sq", "verify", "--signer-cert", ours("sq-rsa.cert"), "--detached", ours("sq-detached.sig"),
             os.path.join(DATA, "message.txt")])
    check(r.returncode == 0 and b"1 good signature" in r.stderr, "sq verify (detached): %r" % r.stderr)
    r = run(["sq", "decrypt", "--recipient-key", ours("sq-rsa.tsk"), ours("sq-encrypted.msg")])
    check(r.returncode == 0 and r.stdout == message, "sq decrypt: %r" % r.stderr)

    home = os.path.join(tmp, "rnp-messages")
    os.makedirs(home)
    r = run(["rnpkeys", "--homedir", home, "--import", ours("rnp-dsa.pub")])
    check(r.returncode == 0, "rnpkeys --import: %r" % r.stderr)
    r = run(["rnp", "--homedir", home, "--verify", ours("rnp-partial.msg")])
    check(r.returncode == 0 and b"verified successfully" in r.stdout + r.stderr, "rnp --verify: %r" % r.stderr)
    out = ours("symmetric.out")
    r = run(["rnp", "--homedir", home, "--decrypt", "--password", "secret", ours("rnp-symmetric.msg"),
             "--output", out])
    check(r.returncode == 0 and open(out, "rb").read() == message, "rnp --decrypt: %r" % r.stderr)
    out = ours("rfc.out")
    r = run(["rnp", "--homedir", home, "--decrypt", ours("rfc4880-6.6.bin"), "--output", out])
    check(r.returncode == 0 and open(out, "rb").read() == b"Can't anyone keep a secret around here?\n",
          "rnp on the RFC example: %r" % r.stderr)


def data_packets(tmp):
    rnp_home = os.path.join(tmp, "rnp-data")
    os.makedirs(rnp_home)
    data = bytes((i * 7 + 3) & 0xFF for i in range(5000))
    data_file = os.path.join(tmp, "data.bin")
    with open(data_file, "wb") as f:
        f.write(data)

    def readback(path):
        got = path + ".readback"
        if os.path.exists(got):
            os.remove(got)
        r = run([PKTWRITE, "readback", path, got])
        listing = r.stdout.decode(errors="replace")
        content = open(got, "rb").read() if os.path.exists(got) else b""
        return r.returncode, listing, content

    def peers_read(path, sq_expect, what):
        rc, text = sq_dump(path)
        check(rc == 0 and all(s in text for s in sq_expect), "%s: sq packet dump:\n%s" % (what, text))
        rc, text = rnp_list(rnp_home, path)
        check(rc == 0 and "data bytes: 5000" in text, "%s: rnp --list-packets:\n%s" % (what, text))
        out = path + ".rnp"
        check(rnp_extract(rnp_home, path, out) == 0 and open(out, "rb").read() == data, "%s: rnp's data" % what)

    # Literal packets: partial-length chunks, indeterminate, definite.
    literals = [
        ("new", "partial", ["Literal Data Packet, new CTB, partial length, 4096 bytes in first chunk"]),
        ("old", "partial", ["Literal Data Packet, old CTB, indeterminate length"]),
        ("old", "given", ["Literal Data Packet, old CTB, 5011 bytes"]),
    ]
    for fmt, length, sq_expect in literals:
        what = "literal %s %s" % (fmt, length)
        path = os.path.join(tmp, "lit-%s-%s.pgp" % (fmt, length))
        r = run([PKTWRITE, "literal", fmt, length, "a.txt", data_file, path])
        check(r.returncode == 0, "%s: %s" % (what, r.stderr.decode(errors="replace")))
        raw = open(path, "rb").read()
        if (fmt, length) == ("new", "partial"):
            # 11 bytes of fields and 5000 of data: 4096, 512, then 403 definite.
            check(raw[0] == 0xCB and raw[1] == 0xEC and raw[2 + 4096] == 0xE9, "%s: chunks %s" % (what, raw[:2].hex()))
            tail = raw[2 + 4096 + 1 + 512:]
            check(tail[:2] == bytes([0xC0 + ((403 - 192) >> 8), (403 - 192) & 0xFF]) and len(tail) == 2 + 403,
                  "%s: last chunk" % what)
        peers_read(path, sq_expect, what)
        rc, listing, content = readback(path)
        partial = "1" if length == "partial" else "0"
        check(rc == 0 and listing == "11 mode=b name=a.txt partial=%s\n" % partial and content == data,
              "%s: our parser read %r" % (what, listing))

    # Compressed packets around a definite literal.
    inner = os.path.join(tmp, "lit-old-given.pgp")
    inner_bytes = open(inner, "rb").read()
    bodies = {
        0: inner_bytes,
        1: (lambda c: c.compress(inner_bytes) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, -15)),
        2: zlib.compress(inner_bytes),
    }
    compressed = [
        ("old", 1, ["Compressed Data Packet, old CTB, indeterminate length", "Algorithm: ZIP"]),
        ("old", 2, ["Compressed Data Packet, old CTB, indeterminate length", "Algorithm: ZLIB"]),
        # Under 512 bytes of compressed data: one definite chunk.
        ("new", 1, ["Compressed Data Packet, new CTB, ", "Algorithm: ZIP"]),
        ("new", 0, ["Compressed Data Packet, new CTB, partial length, 4096 bytes in first chunk",
                    "Algorithm: Uncompressed"]),
        ("old", 0, ["Compressed Data Packet, old CTB, indeterminate length", "Algorithm: Uncompressed"]),
    ]
    for fmt, algo, sq_expect in compressed:
        what = "compressed %s algo %d" % (fmt, algo)
        body = os.path.join(tmp, "body-%d" % algo)
        with open(body, "wb") as f:
            f.write(bodies[algo])
        path = os.path.join(tmp, "comp-%s-%d.pgp" % (fmt, algo))
        r = run([PKTWRITE, "compressed", fmt, str(algo), body, path])
        check(r.returncode == 0, "%s: %s" % (what, r.stderr.decode(errors="replace")))
        raw = open(path, "rb").read()
        if fmt == "old":
            check(raw[:2] == bytes([0xA3, algo]) and raw[2:] == bodies[algo], "%s: bytes" % what)
        sq_expect = sq_expect + ["Literal Data Packet, old CTB, 5011 bytes"]
        peers_read(path, sq_expect, what)
        rc, listing, content = readback(path)
        want = "8 algo=%d\n" % algo + ("11 mode=b name=a.txt partial=0\n" if algo == 0 else "")
        check(rc == 0 and listing == want and content == (data if algo == 0 else b""),
              "%s: our parser read %r" % (what, listing))


def main():
    for prog in ("sq", "rnp", "rnpkeys"):
        if not shutil.which(prog):
            print("skipping: %s is not installed" % prog)
            return 77
    if not os.access(PKTWRITE, os.X_OK):
        print("pktwrite not built at", PKTWRITE)
        return 1
    with tempfile.TemporaryDirectory(prefix="orvix-peers-") as tmp:
        env_home = os.path.join(tmp, "home")
        os.makedirs(env_home)
        os.environ["HOME"] = env_home  # the peers never see the real home
        rewritten_keyrings(tmp)
        rewritten_messages(tmp)
        data_packets(tmp)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
