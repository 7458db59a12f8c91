#!/usr/bin/env python3
"""Messages that say what failed, as a new user meets them: a home
directory that does not exist, files that cannot be opened (with the
system's reason), a keyring write that fails during an import (not a read
error of the input), a wrong passphrase, a keyserver helper that is not
there, the insecure-memory warning and --help (pointing to the README that
is installed), and one bug address for every program."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import BUILD, OVX, Home, sanitized_build  # noqa: E402

KEY = os.path.join(os.environ["ORVIX_TEST_DATA"], "sign", "alice.pub")
DETACHED = os.path.join(os.environ["ORVIX_TEST_DATA"], "splitter", "sq-detached.sig")
README = "/usr/local/share/doc/orvix/README.md"
PROGRAMS = ["ovx", "ovxv", "ovxsplit", "keyserver/ovxkeys_hkp", "keyserver/ovxkeys_curl",
            "keyserver/ovxkeys_finger", "keyserver/ovxkeys_ldap"]


class Messages(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def err(self, *args, rc=2, **kw):
        p = self.home.ovx(*args, **kw)
        self.assertEqual(p.returncode, rc, p.stderr)
        return p.stderr.decode()

    def test_home_directory_that_does_not_exist(self):
        missing = os.path.join(self.home.path, "missing")
        p = subprocess.run([OVX, "--homedir", missing, "--batch", "--import", KEY], capture_output=True,
                           timeout=60)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 2, err)
        self.assertIn("ovx: keyblock resource `%s/pubring.ovx': file open error: the directory `%s' does not "
                      "exist\n" % (missing, missing), err)
        self.assertIn("ovx: no writable keyring found: the home directory `%s' does not exist\n" % missing, err)
        self.assertNotIn(": eof", err)
        self.assertNotIn("error reading", err)

    def test_open_errors_name_the_reason(self):
        nope = os.path.join(self.home.path, "nope")
        rows = [
            (["--keyring", "orvix-ring:extra.ovx", "--list-keys"],
             "keyblock resource `%s/extra.ovx': file open error: No such file or directory" % self.home.path),
            (["--verify", nope], "can't open `%s': No such file or directory" % nope),
            (["--list-packets", nope], "can't open `%s': No such file or directory" % nope),
            (["-d", nope], "can't open `%s': No such file or directory" % nope),
            (["--verify", DETACHED, nope], "can't open signed data `%s': No such file or directory" % nope),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.assertIn("ovx: " + message + "\n", self.err(*args))

    def test_full_disk_during_import_is_a_write_error(self):
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))

        err = self.err("--import", KEY, preexec_fn=small_files)
        ring = os.path.join(self.home.path, "pubring.ovx")
        self.assertIn("ovx: %s.tmp: write error: File too large\n" % ring, err)
        self.assertIn("ovx: error writing keyring `%s': file write error\n" % ring, err)
        self.assertIn("ovx: import from `%s' failed: file write error\n" % KEY, err)
        self.assertNotIn("error reading", err)
        self.assertEqual(os.path.getsize(ring), 0)

    def test_wrong_passphrase(self):
        plain = self.home.file("plain", b"data\n")
        enc = os.path.join(self.home.path, "plain.ovx")
        for extra in ([], ["--cipher-algo", "AES256", "--s2k-mode", "1"]):
            with self.subTest(extra=extra):
                self.err("--yes", "--passphrase", "right", *extra, "-o", enc, "-c", plain, rc=0)
                err = self.err("--passphrase", "wrong", "-d", enc)
                self.assertIn("ovx: decryption failed: bad key\n", err)
                self.assertIn("ovx: the passphrase may be wrong: the data did not decrypt with the key made from "
                              "it\n", err)
        # A key that does not fit for another reason says nothing of it.
        err = self.err("--override-session-key", "3:" + "00" * 16, "-d", enc)
        self.assertNotIn("passphrase may be wrong", err)

    def test_keyserver_helper_not_found(self):
        args = ["--keyserver", "hkp://127.0.0.1:9", "--recv-keys", "0x12345678"]
        err = self.err("--exec-path", os.path.join(self.home.path, "nowhere"), *args)
        self.assertIn("ovx: no handler for keyserver scheme `hkp'\n", err)
        self.assertIn("ovx: the helper ovxkeys_hkp was looked for in the folders of --exec-path (%s)\n"
                      % os.path.join(self.home.path, "nowhere"), err)
        if not os.path.exists("/usr/local/libexec/orvix/ovxkeys_hkp"):
            err = self.err(*args)
            self.assertIn("ovx: the helper ovxkeys_hkp was looked for in /usr/local/libexec/orvix: install the "
                          "helpers there (cmake --install), or name the folder that holds them with --exec-path\n",
                          err)

    def test_insecure_memory_points_to_the_readme(self):
        if sanitized_build():
            self.skipTest("the sanitizers take over mlock, which then never fails")

        def no_locked_memory():
            resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))

        argv = [OVX, "--homedir", self.home.path, "--no-options", "--batch", "--list-keys"]
        if os.geteuid() == 0:
            # Root may lock memory whatever the limit: not without the capability.
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is needed to drop the capability to lock memory")
            argv = ["setpriv", "--bounding-set", "-ipc_lock", "--"] + argv
        p = subprocess.run(argv, capture_output=True, timeout=60, preexec_fn=no_locked_memory)
        err = p.stderr.decode()
        self.assertIn("ovx: WARNING: using insecure memory!\n", err)
        self.assertIn('ovx: please see "Secure memory" in %s for more information\n' % README, err)

    def test_help_and_bug_address(self):
        p = self.home.ovx("--help")
        self.assertIn("(See %s for the commands and options and what they do)\n" % README, p.stdout.decode())
        self.assertNotIn("man page", p.stdout.decode())
        for program in PROGRAMS:
            with self.subTest(program=program):
                p = subprocess.run([os.path.join(BUILD, program), "--help"], capture_output=True, timeout=60)
                self.assertTrue((p.stdout + p.stderr).endswith(b"Please report bugs to <bugs@orvix.org>.\n"),
                                p.stdout + p.stderr)

    def test_readme_has_the_sections_the_notes_name(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")) as f:
            text = f.read()
        for section in ("Secure memory", "IDEA", "MD5", "Card certificates"):
            self.assertIn("- **%s.**" % section, text)


if __name__ == "__main__":
    unittest.main()
