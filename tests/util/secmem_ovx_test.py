#!/usr/bin/env python3
"""The secure pool of `ovx` (32 KiB, locked, grown by further locked
regions when full) in ordinary use: several large subkeys added in one
editor session, a parameter file of a dozen key pairs, messages that make
ovx try every one of six protected RSA-4096 secret keys (eight anonymous
recipients, and three junk packets for key ID 0 ahead of the real one), and
an unprotected RSA-4096 key with ten RSA-4096 subkeys that signs, decrypts,
takes a passphrase and one more subkey, also where only the first 32 KiB
may be locked. None may run out of secure memory, unless --require-secmem
forbids the unlocked rest."""

import os
import resource
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "k27"))
from editrun import edit  # noqa: E402
from ovxrun import OVX, Home, sanitized_build  # noqa: E402
from pgpmsg import packet  # noqa: E402

# Made by ovx itself with tests/data/secmem/make-big-key.sh.
BIG_KEY = os.path.join(os.environ["ORVIX_TEST_DATA"], "secmem", "big-rsa4096.sec")


def key_params(name, subkey_bits=2048, passphrase=None):
    protection = "Passphrase: %s\n" % passphrase if passphrase else "%no-protection\n"
    return ("Key-Type: RSA\nKey-Length: 2048\nSubkey-Type: RSA\nSubkey-Length: %d\nName-Real: %s\n"
            "Name-Email: %s@example.org\n%s%%commit\n" % (subkey_bits, name, name.lower(), protection))


class SecurePool(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def assertPoolLasted(self, p):
        self.assertNotIn(b"out of secure memory", p.stderr)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_subkeys_added_in_one_session(self):
        p = self.home.ovx("--quick-random", "--gen-key", self.home.file("params", key_params("Ann")))
        self.assertEqual(p.returncode, 0, p.stderr)
        # RSA encrypt only, no expiry: two of 4096 bits, four of 2048.
        commands = []
        for bits in (4096, 4096, 2048, 2048, 2048, 2048):
            commands += ["addkey", "6", str(bits), "0"]
        p = self.home.ovx("--quick-random", "--command-fd", "0", "--edit-key", "ann@example.org",
                          input="".join(c + "\n" for c in commands + ["save"]).encode())
        self.assertPoolLasted(p)
        p = self.home.ovx("--with-colons", "--list-keys")
        self.assertEqual([line.split(":")[2] for line in p.stdout.decode().splitlines() if line.startswith("sub:")],
                         ["2048", "4096", "4096", "2048", "2048", "2048", "2048"])

    def test_parameter_file_of_twelve_key_pairs(self):
        params = self.home.file("params", "".join(key_params("P%d" % i, passphrase="pw") for i in range(12)))
        p = self.home.ovx("--quick-random", "--status-fd", "1", "--gen-key", params)
        self.assertPoolLasted(p)
        keywords = [line.split()[1] for line in p.stdout.decode().splitlines()]
        self.assertEqual(keywords.count("KEY_CREATED"), 12)
        self.assertNotIn("KEY_NOT_CREATED", keywords)

    def test_every_secret_key_tried(self):
        """Six protected keys with RSA-4096 subkeys, and two other
        recipients whose packets come first."""
        sender = Home()
        self.addCleanup(sender.cleanup)
        names = ["Other1", "Other2"] + ["Mine%d" % i for i in range(6)]
        for n in names:
            params = sender.file("params", key_params(n, 2048 if n.startswith("Other") else 4096, "pw"))
            p = sender.ovx("--quick-random", "--gen-key", params)
            self.assertEqual(p.returncode, 0, p.stderr)
        mine = sender.ovx("--export-secret-keys", *["%s@example.org" % n.lower() for n in names[2:]]).stdout
        p = self.home.ovx("--import", self.home.file("mine.sec", mine))
        self.assertEqual(p.returncode, 0, p.stderr)

        plain = sender.file("plain", b"tried every key\n")
        recipients = [a for n in names for a in ("-r", "%s@example.org" % n.lower())]
        anonymous = sender.ovx("--trust-model", "always", "--throw-keyids", *recipients, "-o", "-", "-e", plain).stdout
        addressed = sender.ovx("--trust-model", "always", "-r", "mine5@example.org", "-o", "-", "-e", plain).stdout
        # RSA session-key packets for key ID 0 whose number is noise.
        junk = b"".join(packet(1, b"\x03" + bytes(8) + b"\x01" + (4096).to_bytes(2, "big") + b"\xa5" * 512)
                        for _ in range(3))
        for name, message in (("anonymous", anonymous), ("junk first", junk + addressed)):
            with self.subTest(message=name):
                path = self.home.file("message", message)
                p = subprocess.run([OVX, "--homedir", self.home.path, "--no-options", "--batch", "--no-tty",
                                    "--passphrase-fd", "0", "-o", "-", "-d", path], input=b"pw\n",
                                   capture_output=True, timeout=120)
                self.assertPoolLasted(p)
                self.assertEqual(p.stdout, b"tried every key\n")


class KeyWithTenLargeSubkeys(unittest.TestCase):
    """The secret parts of eleven RSA-4096 keys, held at once, fill more
    than the first 32 KiB of the pool."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        p = self.home.ovx("--import", BIG_KEY)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.plain = self.home.file("plain", b"ten large subkeys\n")

    def assertPoolLasted(self, p):
        self.assertNotIn(b"out of secure memory", p.stderr)
        self.assertEqual(p.returncode, 0, p.stderr)

    def limited_ovx(self, *args, passphrase=None, limited=None, lasts=True):
        """ovx ARGS with the passphrase on descriptor 0 (when given) and,
        with limited = (command prefix, preexec function), under a limit;
        lasts: the pool must last."""
        argv, env = self.home.command(*(["--passphrase-fd", "0"] if passphrase else []), *args)
        prefix, preexec = limited or ((), None)
        p = subprocess.run([*prefix, *argv], env=env, input=(passphrase or "").encode() + b"\n",
                           capture_output=True, timeout=120, preexec_fn=preexec)
        if lasts:
            self.assertPoolLasted(p)
        return p

    def sign_and_decrypt(self, passphrase=None, limited=None):
        """Signs and decrypts (a message to the newest subkey), checking
        both; the standard error of the two runs."""
        sig = os.path.join(self.home.path, "plain.sig")
        if os.path.exists(sig):
            os.unlink(sig)
        signed = self.limited_ovx("--detach-sign", "-o", sig, self.plain, passphrase=passphrase, limited=limited)
        p = self.home.ovx("--verify", sig, self.plain)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"Good signature", p.stderr)
        message = self.home.ovx("--trust-model", "always", "-r", "big@example.org", "-o", "-", "-e",
                                self.plain).stdout
        decrypted = self.limited_ovx("-o", "-", "-d", self.home.file("message", message), passphrase=passphrase,
                             limited=limited)
        self.assertEqual(decrypted.stdout, b"ten large subkeys\n")
        return signed.stderr, decrypted.stderr

    def test_sign_decrypt_passwd_and_addkey(self):
        self.sign_and_decrypt()
        rc, tty, err, _ = edit(self.home, ["--edit-key", "big@example.org", "passwd", "save"], ["new secret"])
        self.assertNotIn("out of secure memory", err)
        self.assertEqual(rc, 0, err)
        self.sign_and_decrypt("new secret")
        p = self.home.ovx("--quick-random", "--passphrase-fd", "0", "--command-fd", "0", "--edit-key",
                          "big@example.org", input=b"new secret\naddkey\n6\n4096\n0\nsave\n")
        self.assertPoolLasted(p)
        p = self.home.ovx("--with-colons", "--list-secret-keys")
        self.assertEqual([l.split(":")[2] for l in p.stdout.decode().splitlines() if l.startswith("ssb:")],
                         ["4096"] * 11)

    def test_regions_that_cannot_be_locked_bring_the_warning_once(self):
        if sanitized_build():
            self.skipTest("the sanitizers take over mlock, which then never fails")
        prefix = []
        if os.geteuid() == 0:
            # Root may lock memory whatever the limit: not without the capability.
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is needed to drop the capability to lock memory")
            prefix = ["setpriv", "--bounding-set", "-ipc_lock", "--"]

        def first_region_only():
            resource.setrlimit(resource.RLIMIT_MEMLOCK, (32768, 32768))

        limited = (prefix, first_region_only)
        # The first 32 KiB are locked: a command that needs no more warns
        # of nothing; the two that grow the pool warn once each.
        self.assertNotIn(b"insecure memory", self.limited_ovx("--list-secret-keys", limited=limited).stderr)
        for err in self.sign_and_decrypt(limited=limited):
            self.assertEqual(err.count(b"WARNING: using insecure memory!"), 1, err)
        # With --require-secmem no secret goes to memory that is not
        # locked: the pool runs out instead.
        p = self.limited_ovx("--require-secmem", "--detach-sign", "-o", "-", self.plain, limited=limited,
                             lasts=False)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"out of secure memory", p.stderr)
        self.assertNotIn(b"insecure memory", p.stderr)


if __name__ == "__main__":
    unittest.main()
