#!/usr/bin/env python3
"""Messages of a few MiB, both ways with every peer: what sq, sqop, rnp and
OpenPGP.js make, ovx decrypts and verifies, and what ovx makes, they do.
Random and text data (compression that gains nothing and much), binary
and armored, passphrase and public-key encryption, signed and encrypted,
signed messages and detached signatures. At this size buffers, partial
lengths and a peer's padding inside its compressed packet come into play,
which the small messages of the other peer tests never reach. One table;
every row is one message made by one side and read by the other.

The keys are those of tests/data/sign: Alice (recipient) and Bob (signer)
made by sq for sq, sqop and OpenPGP.js, Erin made by rnp for rnp. sq asks
for a passphrase only on a terminal, so its rows are public-key ones."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home, keywords, openpgpjs_module, read  # noqa: E402

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = os.path.join(os.environ["ORVIX_TEST_DATA"], "sign")
MIB = 1 << 20
RANDOM = os.urandom(3 * MIB + 123)
TEXT = b"".join(b"%07d  %s the quick brown fox jumps over the lazy dog\n" % (i, b"-" * (i % 50))
                for i in range(40000))[:3 * MIB - 77]
DATA = {"random": RANDOM, "text": TEXT}
PW = "size pass"
# Bob's key ID, as sqop names the signer.
BOB = "EBEDA540191A5347"

TO_OVX, FROM_OVX = "peer to ovx", "ovx to peer"
ROWS = [
    # peer, way, kind, data, armored
    ("sq", TO_OVX, "public", "random", False),
    ("sq", TO_OVX, "signed+encrypted", "text", True),
    ("sq", TO_OVX, "inline", "random", True),
    ("sq", TO_OVX, "detached", "text", False),
    ("sq", FROM_OVX, "public", "text", True),
    ("sq", FROM_OVX, "signed+encrypted", "random", False),
    ("sq", FROM_OVX, "inline", "text", False),
    ("sq", FROM_OVX, "detached", "random", True),
    ("sqop", TO_OVX, "passphrase", "text", True),
    ("sqop", TO_OVX, "public", "random", False),
    ("sqop", TO_OVX, "signed+encrypted", "random", True),
    ("sqop", TO_OVX, "inline", "text", False),
    ("sqop", TO_OVX, "detached", "random", True),
    ("sqop", FROM_OVX, "passphrase", "random", False),
    ("sqop", FROM_OVX, "public", "text", True),
    ("sqop", FROM_OVX, "signed+encrypted", "text", False),
    ("sqop", FROM_OVX, "inline", "random", True),
    ("sqop", FROM_OVX, "detached", "text", False),
    ("rnp", TO_OVX, "passphrase", "random", False),
    ("rnp", TO_OVX, "public", "text", True),
    ("rnp", TO_OVX, "signed+encrypted", "random", False),
    ("rnp", TO_OVX, "inline", "text", True),
    ("rnp", TO_OVX, "detached", "random", False),
    ("rnp", FROM_OVX, "passphrase", "text", True),
    ("rnp", FROM_OVX, "public", "random", False),
    ("rnp", FROM_OVX, "signed+encrypted", "text", True),
    ("rnp", FROM_OVX, "inline", "random", False),
    ("rnp", FROM_OVX, "detached", "text", True),
    ("openpgpjs", TO_OVX, "passphrase", "text", False),
    ("openpgpjs", TO_OVX, "public", "random", True),
    ("openpgpjs", TO_OVX, "signed+encrypted", "text", False),
    ("openpgpjs", TO_OVX, "inline", "random", False),
    ("openpgpjs", TO_OVX, "detached", "text", True),
    ("openpgpjs", FROM_OVX, "passphrase", "random", True),
    ("openpgpjs", FROM_OVX, "public", "text", False),
    ("openpgpjs", FROM_OVX, "signed+encrypted", "random", True),
    ("openpgpjs", FROM_OVX, "inline", "text", True),
    ("openpgpjs", FROM_OVX, "detached", "random", False),
]


def key(name, part):
    return os.path.join(KEYS, "%s.%s" % (name, part))


def installed(peer):
    if peer == "openpgpjs":
        return shutil.which("node") and openpgpjs_module()
    if peer == "rnp":
        return shutil.which("rnp") and shutil.which("rnpkeys")
    return shutil.which(peer)


class Sizes(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        names = ("alice", "bob", "erin")
        self.home.file("pubring.ovx", b"".join(read(key(n, "pub")) for n in names))
        self.home.file("secring.ovx", b"".join(read(key(n, "sec")) for n in names))
        self.pwfile = self.home.file("pw", PW)
        self.data = {name: self.home.file(name, content) for name, content in DATA.items()}
        self.rhome = None

    def path(self, name):
        return os.path.join(self.home.path, name)

    def sh(self, argv, stdin=None, env=None):
        """Runs a peer; its standard output."""
        with open(stdin, "rb") if stdin else open(os.devnull, "rb") as f:
            p = subprocess.run(argv, stdin=f, capture_output=True, timeout=120, env=env)
        self.assertEqual(p.returncode, 0, "%s: %s" % (" ".join(argv), p.stderr.decode(errors="replace")))
        return p

    # ---- ovx's side ---------------------------------------------------------

    def ovx(self, *args):
        p = self.home.ovx("--status-fd", "2", "--trust-model", "always", "--passphrase", PW, "--yes", *args)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-3000:])
        return p

    def ovx_make(self, kind, data, armored, out, recipient, signer):
        armor = ["-a"] if armored else []
        what = {"passphrase": ["-c"], "public": ["-r", recipient, "-e"],
                "signed+encrypted": ["-r", recipient, "-u", signer, "-se"], "inline": ["-u", signer, "-s"],
                "detached": ["-u", signer, "-b"]}[kind]
        self.ovx(*armor, "-o", out, *what, data)

    def ovx_read(self, kind, msg, data):
        """Decrypts or verifies msg with ovx; the data it wrote (None for a
        detached signature)."""
        if kind == "detached":
            seen = keywords(self.ovx("--verify", msg, data).stderr)
            self.assertIn("GOODSIG", seen)
            return None
        out = self.path("ovx.out")
        seen = keywords(self.ovx("-o", out, "-d", msg).stderr)
        if kind != "inline":
            self.assertEqual(seen[-3:], ["DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"])
        self.assertEqual("GOODSIG" in seen, kind in ("signed+encrypted", "inline"), seen)
        return read(out)

    # ---- the peers ----------------------------------------------------------

    def sq_make(self, kind, data, armored, out):
        armor = [] if armored else ["-B"]
        signer = ["--signer-key", key("bob", "sec")]
        argv = {"public": ["encrypt", "--recipient-cert", key("alice", "pub")],
                "signed+encrypted": ["encrypt", "--recipient-cert", key("alice", "pub")] + signer,
                "inline": ["sign"] + signer, "detached": ["sign", "--detached"] + signer}[kind]
        self.sh(["sq", *argv, *armor, "-o", out, data])

    def sq_read(self, kind, msg, data):
        out = self.path("peer.out")
        signer = ["--signer-cert", key("bob", "pub")]
        if kind == "detached":
            self.sh(["sq", "verify", *signer, "--detached", msg, data])
            return None
        if kind == "inline":
            self.sh(["sq", "verify", *signer, "-o", out, msg])
        else:
            extra = signer if kind == "signed+encrypted" else []
            self.sh(["sq", "decrypt", "--recipient-key", key("alice", "sec"), *extra, "-o", out, msg])
        return read(out)

    def sqop_make(self, kind, data, armored, out):
        armor = [] if armored else ["--no-armor"]
        argv = {"passphrase": ["encrypt", "--with-password", self.pwfile],
                "public": ["encrypt", key("alice", "pub")],
                "signed+encrypted": ["encrypt", "--sign-with", key("bob", "sec"), key("alice", "pub")],
                "inline": ["inline-sign", key("bob", "sec")], "detached": ["sign", key("bob", "sec")]}[kind]
        # Options come before the operands.
        argv[1:1] = armor
        with open(out, "wb") as f:
            f.write(self.sh(["sqop", *argv], stdin=data).stdout)

    def sqop_read(self, kind, msg, data):
        if kind == "detached":
            self.sh(["sqop", "verify", msg, key("bob", "pub")], stdin=data)
            return None
        if kind == "inline":
            return self.sh(["sqop", "inline-verify", key("bob", "pub")], stdin=msg).stdout
        if kind == "passphrase":
            return self.sh(["sqop", "decrypt", "--with-password", self.pwfile], stdin=msg).stdout
        verifications = self.path("verifications")
        extra = ["--verify-with", key("bob", "pub"), "--verifications-out", verifications]
        p = self.sh(["sqop", "decrypt", *(extra if kind == "signed+encrypted" else []), key("alice", "sec")],
                    stdin=msg)
        if kind == "signed+encrypted":
            self.assertIn(BOB.encode(), read(verifications).upper())
            os.unlink(verifications)
        return p.stdout

    def rnp(self, *args):
        if not self.rhome:
            self.rhome = tempfile.mkdtemp(dir=self.home.path)
            self.sh(["rnpkeys", "--homedir", self.rhome, "--import", key("erin", "sec")])
        return self.sh(["rnp", "--homedir", self.rhome, "--overwrite", *args])

    def rnp_make(self, kind, data, armored, out):
        armor = ["--armor"] if armored else []
        erin = "erin@example.org"
        argv = {"passphrase": ["-c", "--password", PW], "public": ["-e", "-r", erin],
                "signed+encrypted": ["-e", "-s", "-r", erin, "-u", erin], "inline": ["-s", "-u", erin],
                "detached": ["-s", "--detach", "-u", erin]}[kind]
        self.rnp(*argv, *armor, data, "--output", out)

    def rnp_read(self, kind, msg, data):
        if kind == "detached":
            p = self.rnp("--verify", msg, "--source", data)
        else:
            out = self.path("peer.out")
            p = self.rnp(*(["--password", PW] if kind == "passphrase" else []), "-d", msg, "--output", out)
        said = p.stdout + p.stderr
        self.assertEqual(b"Good signature" in said, kind in ("signed+encrypted", "inline", "detached"), said)
        return None if kind == "detached" else read(out)

    def js(self, script, *args):
        env = dict(os.environ, OPENPGP_MODULE=openpgpjs_module())
        return self.sh(["node", os.path.join(K27_TESTS, script), *args], env=env).stdout

    def openpgpjs_make(self, kind, data, armored, out):
        if kind == "passphrase":
            self.assertFalse(armored, "the passphrase script writes binary messages")
            self.js("openpgpjs-symmetric.mjs", "enc", PW, data, out)
            return
        op = {"public": ["encrypt", key("alice", "pub"), "-"],
              "signed+encrypted": ["encrypt", key("alice", "pub"), key("bob", "sec")],
              "inline": ["sign", key("bob", "sec")], "detached": ["detach", key("bob", "sec")]}[kind]
        self.js("openpgpjs-pubkey.mjs", *(["--armor"] if armored else []), *op, data, out)

    def openpgpjs_read(self, kind, msg, data):
        out = self.path("peer.out")
        if kind == "passphrase":
            self.js("openpgpjs-symmetric.mjs", "dec", PW, msg, out)
            return read(out)
        # The script fails unless every signature verifies, and prints the
        # key ID of each.
        if kind == "detached":
            self.assertTrue(self.js("openpgpjs-check.mjs", "detached", key("bob", "pub"), msg, data))
            return None
        op = "inline" if kind == "inline" else "decrypt"
        keys = [key("bob", "pub")] if kind == "inline" else [key("alice", "sec"), key("bob", "pub")]
        printed = self.js("openpgpjs-check.mjs", op, *keys, msg, out)
        self.assertEqual(bool(printed), kind != "public", printed)
        return read(out)

    # ---- the table ----------------------------------------------------------

    def test_table(self):
        for peer, way, kind, data, armored in ROWS:
            with self.subTest(peer=peer, way=way, kind=kind, data=data, armored=armored):
                if not installed(peer):
                    self.skipTest("%s is not installed" % peer)
                for name in ("msg", "peer.out"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                msg = self.path("msg")
                source = self.data[data]
                if way == TO_OVX:
                    getattr(self, peer + "_make")(kind, source, armored, msg)
                    self.assertEqual(read(msg).startswith(b"-----BEGIN PGP "), armored)
                    got = self.ovx_read(kind, msg, source)
                else:
                    rnp_key = peer == "rnp"
                    self.ovx_make(kind, source, armored, msg, "erin" if rnp_key else "alice",
                                  "erin" if rnp_key else "bob")
                    got = getattr(self, peer + "_read")(kind, msg, source)
                if kind != "detached":
                    # Not assertEqual: its message would show megabytes.
                    self.assertTrue(got == DATA[data], "%d bytes, not the data" % len(got))


if __name__ == "__main__":
    unittest.main()
