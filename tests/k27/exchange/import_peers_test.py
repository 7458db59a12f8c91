#!/usr/bin/env python3
"""Key import of peer-made material: keys, updates and revocations of sq,
rnp and OpenPGP.js import with the expected statuses, list with the peers'
fingerprints, and then work: messages encrypted to them are read by the
peers, signatures the peers make verify. An update merged over a stored
key is read back by the peers with every signature where it belongs."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home, openpgpjs_module, read, status_fields  # noqa: E402

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "import")
PEERS = dict(line.split() for line in read(os.path.join(DATA, "peer-keys.txt")).decode().splitlines())
PLAIN = b"peer import check\n" * 20


def fixture(name):
    return os.path.join(DATA, name)


def import_oks(stderr):
    return [tuple(line.split()[2:4]) for line in stderr.decode().splitlines()
            if line.startswith("[ORVIX:] IMPORT_OK ")]


class PeerImport(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def imp(self, name, *opts):
        return self.home.ovx("--status-fd", "2", *opts, "--import", fixture(name))

    def test_statuses(self):
        sq, rnp, ojs = PEERS["sq"], PEERS["rnp"], PEERS["ojs"]
        rows = [
            # (file, IMPORT_OK lines, IMPORT_RES, exit status)
            ("sq.pgp", [("1", sq)], "1 0 1 1 0 0 0 0 0 0 0 0 0 0", 0),
            ("sq.pgp", [("0", sq)], "1 0 0 0 1 0 0 0 0 0 0 0 0 0", 0),
            ("sq-uid.pgp", [("6", sq)], "1 0 0 0 0 1 0 1 0 0 0 0 0 0", 0),
            ("sq.tsk", [("0", sq), ("17", sq)], "1 0 0 0 1 0 0 0 0 1 1 0 0 0", 0),
            ("rnp.pgp", [("1", rnp)], "1 0 1 1 0 0 0 0 0 0 0 0 0 0", 0),
            ("rnp.sec", [("0", rnp), ("17", rnp)], "1 0 0 0 1 0 0 0 0 1 1 0 0 0", 0),
            ("rnp.sec", [("16", rnp)], "1 0 0 0 0 0 0 0 0 1 0 1 0 0", 2),
            ("ojs.pgp", [("1", ojs)], "1 0 1 1 0 0 0 0 0 0 0 0 0 0", 0),
            # Curve25519 (EdDSA and ECDH) is not ours: the key is not
            # imported, and the message says why.
            ("sq-ecc.pgp", [], "1 0 0 0 0 0 0 0 0 0 0 0 0 1", 2),
            ("sq-ecc.tsk", [], "1 0 0 0 0 0 0 0 0 1 0 0 0 1", 2),
            ("sq-rev.pgp", [], "1 0 0 0 0 0 0 0 1 0 0 0 0 0", 0),
            # OpenPGP.js marks the reason for revocation critical: it is
            # understood, so the revocation counts.
            ("ojs-rev.pgp", [], "1 0 0 0 0 0 0 0 1 0 0 0 0 0", 0),
        ]
        for name, oks, counts, status in rows:
            with self.subTest(name=name):
                p = self.imp(name, "-v")
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(import_oks(p.stderr), oks)
                self.assertEqual(" ".join(status_fields(p.stderr, "IMPORT_RES")), counts)
                if name.startswith("sq-ecc"):
                    # A secret key of an algorithm we lack has no key ID we
                    # could compute: its user ID names it.
                    who = PEERS["sq-ecc"][-8:] if name.endswith(".pgp") else '"Eve ECC <eve@example.org>"'
                    self.assertIn("ovx: key %s: unsupported public key algorithm (22)\n" % who, p.stderr.decode())
                    self.assertNotIn("no valid user IDs", p.stderr.decode())
                    self.assertNotIn("secret key without public key", p.stderr.decode())
                if name == "ojs-rev.pgp":
                    self.assertIn("key %s: \"%s\" revocation certificate imported" % (ojs[-8:], "Olga <olga@example.org>"),
                                  p.stderr.decode())

        p = self.home.ovx("--with-colons", "--fixed-list-mode", "--fingerprint", "--list-keys")
        rows = [line.split(":") for line in p.stdout.decode().splitlines()]
        primaries = [rows[i + 1][9] for i, r in enumerate(rows) if r[0] == "pub"]
        self.assertEqual(primaries, [sq, rnp, ojs])
        validity = {rows[i + 1][9]: r[1] for i, r in enumerate(rows) if r[0] == "pub"}
        self.assertEqual((validity[sq], validity[ojs]), ("r", "r"))
        self.assertEqual([r[9] for r in rows if r[0] == "uid"][:2],
                         ["Sally <sally@example.org>", "Sally Two <two@example.org>"])


class PeersUseImportedKeys(unittest.TestCase):
    """Keys imported from the peers encrypt to them and verify them."""

    def setUp(self):
        self.home = Home()
        for name in ("sq.pgp", "rnp.pgp", "ojs.pgp"):
            p = self.home.ovx("--import", fixture(name))
            self.assertEqual(p.returncode, 0, p.stderr)
        self.plain = self.home.file("plain.txt", PLAIN)

    def tearDown(self):
        self.home.cleanup()

    def path(self, name):
        return os.path.join(self.home.path, name)

    def encrypt_to(self, peer, out):
        p = self.home.ovx("--trust-model", "always", "--cipher-algo", "AES256", "-r", PEERS[peer], "-o",
                          self.path(out), "-e", self.plain)
        self.assertEqual(p.returncode, 0, p.stderr)
        return self.path(out)

    def verify(self, sig):
        p = self.home.ovx("--status-fd", "2", "--verify", sig, self.plain)
        self.assertEqual(p.returncode, 0, p.stderr)
        return status_fields(p.stderr, "VALIDSIG")

    def sh(self, argv, **kw):
        p = subprocess.run(argv, capture_output=True, **kw)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p

    @unittest.skipUnless(shutil.which("sqop"), "sqop is not installed")
    def test_sq(self):
        msg = self.encrypt_to("sq", "sq.msg")
        with open(msg, "rb") as f:
            self.assertEqual(self.sh(["sqop", "decrypt", fixture("sq.tsk")], stdin=f).stdout, PLAIN)
        sig = self.path("sq.sig")
        with open(self.plain, "rb") as f:
            data = self.sh(["sqop", "sign", fixture("sq.tsk")], stdin=f).stdout
        with open(sig, "wb") as f:
            f.write(data)
        self.assertEqual(self.verify(sig)[-1], PEERS["sq"])

    @unittest.skipUnless(shutil.which("rnp"), "rnp is not installed")
    def test_rnp(self):
        rhome = tempfile.mkdtemp(dir=self.home.path)
        self.sh(["rnpkeys", "--homedir", rhome, "--import", fixture("rnp.sec")])
        msg = self.encrypt_to("rnp", "rnp.msg")
        self.sh(["rnp", "--homedir", rhome, "--password", "", "-d", msg, "--output", self.path("out")])
        self.assertEqual(read(self.path("out")), PLAIN)
        self.sh(["rnp", "--homedir", rhome, "--password", "", "-u", "rita@example.org", "--detach", "--sign",
                 self.plain, "--output", self.path("rnp.sig")])
        self.assertEqual(self.verify(self.path("rnp.sig"))[-1], PEERS["rnp"])

    @unittest.skipUnless(shutil.which("node") and openpgpjs_module(), "OpenPGP.js is not installed")
    def test_openpgpjs(self):
        msg = self.encrypt_to("ojs", "ojs.msg")
        env = dict(os.environ, OPENPGP_MODULE=openpgpjs_module())
        self.sh(["node", os.path.join(K27_TESTS, "openpgpjs-check.mjs"), "decrypt", fixture("ojs.sec"), fixture("ojs.pgp"),
                 msg, self.path("out")], env=env)
        self.assertEqual(read(self.path("out")), PLAIN)



class MergedUpdate(unittest.TestCase):
    """The owner renews the expiry and adds a user ID; a correspondent
    imports the update over the old copy. Each self-signature stays with the
    user ID it certifies, as our check and rnp's see it."""

    def setUp(self):
        self.owner, self.peer = Home(), Home()

    def tearDown(self):
        self.owner.cleanup()
        self.peer.cleanup()

    @unittest.skipUnless(shutil.which("rnpkeys"), "rnp is not installed")
    def test_renewed_expiry_and_new_user_id(self):
        digest = ("--cert-digest-algo", "SHA256")
        params = self.owner.file("params", "Key-Type: RSA\nKey-Length: 2048\nSubkey-Type: RSA\nSubkey-Length: 2048\n"
                                 "Name-Real: Owen\nName-Email: owen@example.org\n%no-protection\n%commit\n")
        p = self.owner.ovx("--quick-random", *digest, "--gen-key", params)
        self.assertEqual(p.returncode, 0, p.stderr)
        updates = []
        for commands in ((), ("expire", "1y", "adduid", "Owen Two", "two@example.org", "", "save")):
            if commands:
                p = self.owner.ovx(*digest, "--command-fd", "0", "--edit-key", "owen",
                                   input="".join(c + "\n" for c in commands).encode())
                self.assertEqual(p.returncode, 0, p.stderr)
            updates.append(self.peer.file("update%d.pgp" % len(updates), self.owner.ovx("--export").stdout))
        for path in updates:
            p = self.peer.ovx("--import", path)
            self.assertEqual(p.returncode, 0, p.stderr)

        p = self.peer.ovx("--with-colons", "--no-sig-cache", "--check-sigs")
        rows = [line.split(":") for line in p.stdout.decode().splitlines()]
        self.assertEqual([r[1] for r in rows if r[0] == "sig"], ["!"] * 4, p.stdout)
        exported = self.peer.file("export.pgp", self.peer.ovx("--export").stdout)
        rhome = tempfile.mkdtemp(dir=self.peer.path)
        subprocess.run(["rnpkeys", "--homedir", rhome, "--import", exported], capture_output=True, check=True)
        listing = subprocess.run(["rnpkeys", "--homedir", rhome, "--list-keys", "--with-sigs"], capture_output=True,
                                 text=True, check=True).stdout
        self.assertNotIn("[invalid]", listing)
        per_uid, uid = {}, None
        for line in listing.splitlines():
            if line.startswith("uid "):
                uid = line.split(None, 1)[1].strip()
                per_uid[uid] = 0
            elif line.startswith("sub "):
                uid = None
            elif line.startswith("sig ") and uid:
                per_uid[uid] += 1
        self.assertEqual(per_uid, {"Owen <owen@example.org>": 2, "Owen Two <two@example.org>": 1})


if __name__ == "__main__":
    unittest.main()
