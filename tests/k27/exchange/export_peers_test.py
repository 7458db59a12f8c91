#!/usr/bin/env python3
"""Exports of `ovx` read by the peers: `sq inspect`, `sq packet dump` and
`rnpkeys --import` accept every export, public and secret, binary and
armored; a secret key exported by us and imported into rnp signs, and
rnp verifies the signature. sq has no support for version-3 keys, so the
version-3 key of the fixtures is shown only to the other two."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home  # noqa: E402

DATA = os.environ.get("ORVIX_TEST_DATA", "")


def data(*parts):
    with open(os.path.join(DATA, *parts), "rb") as f:
        return f.read()


VAL = [line.split()[1] for line in data("keylist", "keys.txt").decode().splitlines() if line.startswith("val ")][0]
PUBRING = (data("keylist", "listing.pgp") + data("keylist", "rnp-dsa-elg.pub") + data("keydb", "peer-revoked-uid.pgp")
           + data("keylist", "card-pub.pgp") + data("keydb", "stub-pub.pgp"))
# erin (rnp's RSA key, protected with "epass"), a stub and card keys.
SECRING = data("keylist", "card-sec.pgp") + data("keydb", "stub-sec.pgp") + data("packets", "rnp-rsa.sec")


def peer(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


class PeersReadExports(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.home.file("pubring.ovx", PUBRING)
        self.home.file("secring.ovx", SECRING)
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        self.home.cleanup()
        shutil.rmtree(self.tmp)

    def export(self, name, *args):
        out = os.path.join(self.tmp, name)
        p = self.home.ovx("-o", out, *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        return out

    def rnp_import(self, path):
        home = tempfile.mkdtemp(dir=self.tmp)
        p = peer(["rnpkeys", "--homedir", home, "--import", path])
        self.assertEqual(p.returncode, 0, p.stderr)
        return home, p.stdout.decode()

    def test_every_export_is_read(self):
        for command in ("--export", "--export-secret-keys", "--export-secret-subkeys"):
            for armor in ([], ["--armor"]):
                with self.subTest(command=command, armor=armor):
                    everything = self.export("all" + command + "".join(armor), *armor, command)
                    p = peer(["sq", "packet", "dump", everything])
                    self.assertEqual(p.returncode, 0, p.stderr)
                    home, listing = self.rnp_import(everything)
                    self.assertNotIn("0 keys", listing)
                    # sq inspect, one certificate a time, all but the
                    # version-3 key.
                    keys = ["carl", "nora", "pat", "esc", "sam", "dora", "grace", "cary", "stub"]
                    if command != "--export":
                        keys = ["stub", "cary", "erin"] if command == "--export-secret-keys" else ["erin"]
                    for name in keys:
                        one = self.export(name + command + "".join(armor), *armor, command, name)
                        p = peer(["sq", "inspect", one])
                        self.assertEqual(p.returncode, 0, (name, p.stderr))
                        if command != "--export":
                            self.assertIn(b"Transferable Secret Key", p.stdout)
        # The version-3 key goes to the other two.
        v3 = self.export("v3", "--export", "0x" + VAL)
        self.assertEqual(peer(["sq", "packet", "dump", v3]).returncode, 0)
        self.assertIn("848b1348aaf30323", self.rnp_import(v3)[1])

    def test_exported_secret_key_signs_in_rnp(self):
        for armor in ([], ["--armor"]):
            with self.subTest(armor=armor):
                sec = self.export("erin" + "".join(armor), *armor, "--export-secret-keys", "erin")
                home, _ = self.rnp_import(sec)
                message = os.path.join(self.tmp, "message.txt")
                with open(message, "wb") as f:
                    f.write(b"signed by a key that ovx exported\n")
                signed = message + ".sig%d" % len(armor)
                p = peer(["rnp", "--homedir", home, "--sign", "--userid", "erin@example.org", "--password", "epass",
                          "--output", signed, message])
                self.assertEqual(p.returncode, 0, p.stderr)
                p = peer(["rnp", "--homedir", home, "--verify", signed])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(b"Good signature", p.stderr + p.stdout)


if __name__ == "__main__":
    if not shutil.which("sq") or not shutil.which("rnpkeys"):
        print("sq or rnp is not installed")
        sys.exit(77)
    unittest.main()
