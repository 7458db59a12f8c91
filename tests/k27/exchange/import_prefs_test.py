#!/usr/bin/env python3
"""Importing one's own key whose self-signature prefers an algorithm this
program lacks (IDEA): outside batch mode the key editor renews the
preferences ("updpref", "save") on the key named by its fingerprint once the
whole file is imported; in batch mode, and without a terminal to ask on, the
command that would do it is named, the key stays as it came and the rest of
the file is imported."""
import itertools
import os
import random
import subprocess
import sys
import time
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "data", "keydb"))

from editrun import edit, status  # noqa: E402
from keymaker import Key, flags, packet, prefs_sym, pub, secret_body, uid_block  # noqa: E402
from ovxrun import OVX, Home  # noqa: E402

UID = b"Pref Owner <pref@example.org>"
OTHER_UID = b"Other <other@example.org>"
HINT = "you can update your preferences with: ovx --edit-key"


def fixture():
    """The own key (public and secret) and another key that follows it in
    the file imported."""
    t = int(time.time()) - 3600
    rng = random.Random(11)
    key = Key("pref", t, rng, bits=1024)
    other = Key("other", t, rng, bits=1024)
    # IDEA (1) first, then AES-128 (7).
    uid = uid_block(key, UID, (0x13, t, prefs_sym(1, 7) + flags(3)))
    other_block = pub(other) + uid_block(other, OTHER_UID, (0x13, t, flags(3)))
    return key, other, pub(key) + uid + other_block, packet(5, secret_body(key)) + uid


def stored_prefs(home):
    """The symmetric preferences of the stored key's newest self-signature,
    as --list-packets shows them."""
    exported = os.path.join(home.path, "out.pgp")
    p = home.ovx("--yes", "-o", exported, "--export", UID.decode())
    assert p.returncode == 0, p.stderr
    p = home.ovx("--list-packets", exported)
    return [l.split("(pref-sym-algos:")[1].strip(" )") for l in p.stdout.decode().splitlines()
            if "pref-sym-algos" in l]


class Preferences(unittest.TestCase):
    def setUp(self):
        self.key, self.other, self.public, self.secret = fixture()
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.file("secring.ovx", self.secret)
        self.keyfile = self.home.file("pref.pgp", self.public)

    def test_outside_batch_mode_the_editor_renews_them(self):
        # The editor's question whether to update the preferences is
        # answered yes on the command descriptor.
        rc, tty, err, _ = edit(self.home, ["--import", self.keyfile], answers=["y"])
        self.assertEqual(rc, 0, err + tty)
        self.assertIn("WARNING: key %s contains preferences for unavailable" % self.key.keyid.hex().upper()[-8:],
                      err)
        self.assertIn("preference for cipher algorithm 1", err)
        self.assertNotIn(HINT, err)
        prefs = stored_prefs(self.home)
        self.assertTrue(prefs, "no preferences stored")
        self.assertNotIn("1", prefs[-1].split(), prefs)
        # The editor runs once the whole file is imported.
        self.assertEqual(status(err, "IMPORT_RES")[0][:3], ["2", "0", "2"], err)
        lines = err.splitlines()
        first_question = next(i for i, l in enumerate(lines) if l.startswith("[ORVIX:] GET_"))
        self.assertLess(next(i for i, l in enumerate(lines) if l.startswith("[ORVIX:] IMPORT_RES")), first_question)

    def test_in_batch_mode_the_command_is_named(self):
        p = self.home.ovx("--import", self.keyfile)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("%s %s updpref save" % (HINT, self.key.keyid.hex().upper()[-8:]), p.stderr.decode())
        self.assertEqual(stored_prefs(self.home), ["1 7"])

    def test_without_a_terminal_the_command_is_named(self):
        # Not in batch mode, but nothing to ask on: no controlling terminal
        # (a new session), or --no-tty without a command descriptor. The
        # import goes on to the next key and ends with its summary, whether
        # the own key comes as its public key (the secret one stored) or as
        # its secret key (the public one stored).
        other_block = self.public[self.public.index(pub(self.other)):]
        imports = (("public key", "secring.ovx", self.secret, self.public),
                   ("secret key", "pubring.ovx", self.public[:-len(other_block)], self.secret + other_block))
        for (what, ring, stored, imported), (terminal, extra) in itertools.product(
                imports, (("no controlling terminal", []), ("--no-tty", ["--no-tty"]))):
            with self.subTest(what=what, terminal=terminal):
                home = Home()
                self.addCleanup(home.cleanup)
                home.file(ring, stored)
                keyfile = home.file("pref.pgp", imported)
                p = subprocess.run([OVX, "--homedir", home.path, "--no-options", "--status-fd", "2", *extra,
                                    "--import", keyfile], stdin=subprocess.DEVNULL, capture_output=True,
                                   start_new_session=True, env=dict(os.environ, LC_ALL="C", LANGUAGE=""), timeout=60)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 0, err)
                self.assertIn("%s %s updpref save" % (HINT, self.key.keyid.hex().upper()[-8:]), err)
                self.assertEqual(len(status(err, "IMPORT_RES")), 1, err)
                self.assertNotIn("[ORVIX:] GET_", err)
                self.assertEqual(stored_prefs(home), ["1 7"])
                listed = home.ovx("--with-colons", "--list-keys", OTHER_UID.decode())
                self.assertEqual(listed.returncode, 0, listed.stderr)


if __name__ == "__main__":
    unittest.main()
