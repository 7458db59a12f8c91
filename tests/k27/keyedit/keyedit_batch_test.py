#!/usr/bin/env python3
"""The key editor under --batch: a command that fails ends the edit with
status 2, its message and nothing saved, whether the commands come from
the command line or from a script on the command descriptor; a batch edit
that succeeds still saves and exits 0, and a question answered no is no
failure; without --batch the editor goes on after a failed command."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from editrun import EditorCase, edit, key_block  # noqa: E402

FAILED = "ovx: command `%s' failed in batch mode: nothing is saved\n"

# (key, command words, answers on the command descriptor, extra options,
# the message of the failure, the command named as failed); the key's own
# passphrase is given unless the options name another. The first
# command of several rows changes the key in memory, so that a save would
# show.
FAILURES = [
    ("alice", ["key 9", "delkey", "save"], [], [], "No subkey with index 9", "key 9"),
    ("alice", ["uid 7", "deluid", "save"], [], [], "No user ID with index 7", "uid 7"),
    ("alice", ["key 1", "delkey", "key 9", "save"], ["y"], [], "No subkey with index 9", "key 9"),
    ("alice", ["key 1", "delkey", "uid " + "ab" * 20, "save"], ["y"], [], "No user ID with hash " + "ab" * 20,
     "uid " + "ab" * 20),
    ("alice", ["key 1", "delkey", "delsig", "save"], ["y"], [], "You must select at least one user ID.", "delsig"),
    ("alice", ["uid 1", "deluid", "save"], [], [], "You can't delete the last user ID!", "deluid"),
    ("alice", ["key 1", "delkey", "primary", "save"], ["y"], [], "Please select exactly one user ID.", "primary"),
    # A bad period is not asked again: the next answer was meant for
    # another question. Before, the end of the answers took "does not
    # expire" and renewed every self-signature so.
    ("alice", ["expire", "save"], ["bogus"], [], "invalid value", "expire"),
    ("alice", ["key 1", "expire", "save"], ["200y"], [], "invalid value", "expire"),
    ("alice", ["toggle", "key 1", "toggle", "expire", "save"], [], [],
     "Please remove selections from the secret keys.", "expire"),
    ("alice", ["key 1", "delkey", "keyserver ::", "save"], ["y"], [], "could not parse keyserver URL",
     "keyserver ::"),
    ("alice", ["key 1", "delkey", "setpref AES256 FROB", "save"], ["y", "y"], [],
     "invalid item `FROB' in preference string", "setpref AES256 FROB"),
    ("alice", ["key 1", "delkey", "notation plain=1", "save"], ["y"], [],
     "a user notation name must contain the '@' character", "notation plain=1"),
    ("alice", ["passwd", "save"], [], ["--passphrase", "wrong"], "Can't edit this key: bad passphrase", "passwd"),
    # Errors of the operations below the editor are logged: the command
    # that logged one has failed, whatever it returned.
    ("alice", ["key 1", "delkey", "addkey", "save"], ["y"], ["--passphrase", "wrong"],
     "Key generation failed: bad passphrase", "addkey"),
    ("bob", ["uid 1", "revuid", "save"], ["y", "0", "", "y"], ["--passphrase", "wrong"],
     "signing failed: bad passphrase", "revuid"),
    # A signing key that cannot be had is logged as an error: the exit
    # status said 2 before too, while the subkey's deletion was saved.
    ("alice", ["key 1", "delkey", "sign", "save"], ["y"], ["-u", "nobody@example.org"],
     'skipped "nobody@example.org": secret key not available', "sign"),
    ("alice", ["key 1", "delkey", "xsign", "save"], ["y"], [], "Unknown signature type `x'", "xsign"),
]


class BatchFailures(EditorCase):
    def rings(self):
        out = []
        for name in ("pubring.ovx", "secring.ovx"):
            with open(os.path.join(self.home.path, name), "rb") as f:
                out.append(f.read())
        return out

    def test_failed_command_ends_the_edit(self):
        for name, words, answers, options, message, failed in FAILURES:
            with self.subTest(words=words, options=options):
                self.tearDown()
                self.setUp()
                before = self.rings()
                passphrase = None if "--passphrase" in options else name[0] + "pw"
                rc, _, err, _ = edit(self.home, ["--edit-key", name, *words], answers, passphrase=passphrase,
                                     options=["--batch", *options])
                self.assertEqual(rc, 2, err)
                self.assertIn(message, err)
                self.assertIn(FAILED % failed, err)
                self.assertNotIn("Key not changed", err)
                self.assertEqual(self.rings(), before)

    def test_public_key_only(self):
        """A command that needs the secret key, on a key whose secret key is
        not here."""
        self.home.file("secring.ovx")
        before = self.rings()
        rc, _, err, _ = edit(self.home, ["--edit-key", "alice", "key 1", "delkey", "adduid", "save"], ["y"],
                             options=["--batch"])
        self.assertEqual(rc, 2, err)
        self.assertIn("Need the secret key to do this.", err)
        self.assertIn(FAILED % "adduid", err)
        self.assertEqual(self.rings(), before)

    def test_script_on_the_command_descriptor(self):
        """Commands typed by a script at the prompt end the same way."""
        before = self.rings()
        rc, _, err, _ = edit(self.home, ["--edit-key", "alice"], ["key 1", "delkey", "y", "key 9", "save"],
                             options=["--batch"])
        self.assertEqual(rc, 2, err)
        self.assertIn(FAILED % "key 9", err)
        self.assertEqual(self.rings(), before)

    def subkeys(self):
        return [t for t, _ in key_block(self.home, self.keys.kid["alice"])].count(14)

    def test_edit_that_succeeds_saves(self):
        before = self.rings()
        rc, _, err, _ = edit(self.home, ["--edit-key", "alice", "key 1", "delkey", "save"], ["y"], options=["--batch"])
        self.assertEqual(rc, 0, err)
        self.assertNotIn("batch mode", err)
        self.assertEqual(self.subkeys(), 0)
        self.assertNotEqual(self.rings()[1], before[1])

    def test_no_to_a_question_is_no_failure(self):
        """The script chose to keep the subkey: nothing to save, status 0."""
        before = self.rings()
        rc, _, err, _ = edit(self.home, ["--edit-key", "alice", "key 1", "delkey", "save"], ["n"], options=["--batch"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Key not changed so no update needed.", err)
        self.assertEqual(self.rings(), before)

    def test_prompt_goes_on_after_a_failure(self):
        """Without --batch the editor says what failed and goes on."""
        rc, tty, err, _ = edit(self.home, ["--edit-key", "alice", "key 9", "uid 7", "key 1", "delkey", "save"], ["y"])
        self.assertEqual(rc, 0, err)
        self.assertIn("No subkey with index 9", tty)
        self.assertIn("No user ID with index 7", tty)
        self.assertNotIn("batch mode", err)
        self.assertEqual(self.subkeys(), 0)

if __name__ == "__main__":
    unittest.main()
