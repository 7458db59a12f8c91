#!/usr/bin/env python3
"""Key deletion as a user or a script runs it: public keys, secret keys and
both; a public key whose secret key is still here; the batch rules (by
fingerprint, by user ID with and without --yes); unknown names and where
they stop the list; the questions on the command descriptor. The keyrings
are read afterwards for the keys left in them."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cmdfd import fixture_home, fixture_keys, on_terminal, questions, run  # noqa: E402
from keyblocks import fingerprint, packets  # noqa: E402
from ovxrun import Home, status_fields  # noqa: E402

KEYS = fixture_keys()
NAMES = {fpr: name for name, (_, fpr) in KEYS.items()}
FPR = {name: fpr for name, (_, fpr) in KEYS.items()}
ALL = {"revoker", "target", "plain"}


def public_part(body):
    """The public part of a version-4 RSA secret-key body: the version, time,
    algorithm and the two public MPIs."""
    i = 6
    for _ in range(2):
        i += 2 + (struct.unpack(">H", body[i:i + 2])[0] + 7) // 8
    return body[:i]


def keys_in(path, secret):
    with open(path, "rb") as f:
        data = f.read()
    tag = 5 if secret else 6
    return {NAMES[fingerprint(public_part(b) if secret else b)] for t, b in packets(data) if t == tag}


class DeleteKeys(unittest.TestCase):
    def test_cases(self):
        """(options and names, answers or None for batch mode, exit status,
        DELETE_PROBLEM argument, public keys left, secret keys left, message)."""
        rob, tom, nora = FPR["revoker"], FPR["target"], FPR["plain"]
        cases = [
            # Batch mode: a public key goes by fingerprint, by user ID only with --yes.
            (["--delete-keys", tom], None, 0, None, {"revoker", "plain"}, {"revoker"}, None),
            # A long key ID is no fingerprint.
            (["--delete-keys", tom[24:]], None, 2, None, ALL, {"revoker"}, b"without \"--yes\""),
            (["--delete-keys", "tom@example.org"], None, 2, None, ALL, {"revoker"},
             b"can't do this in batch mode without \"--yes\""),
            (["--yes", "--delete-keys", "tom@example.org"], None, 0, None, {"revoker", "plain"}, {"revoker"}, None),
            # A secret key goes by fingerprint only; --yes does not help.
            (["--yes", "--delete-secret-keys", "rob@example.org"], None, 2, None, ALL, {"revoker"},
             b"(unless you specify the key by fingerprint)"),
            (["--delete-secret-keys", rob], None, 0, None, ALL, set(), None),
            # A public key with its secret key present stays, unless an expert asks.
            (["--delete-keys", rob], None, 2, "2", ALL, {"revoker"},
             b'there is a secret key for public key "%s"!' % rob.encode()),
            (["--expert", "--delete-keys", rob], None, 0, None, {"target", "plain"}, {"revoker"}, None),
            (["--delete-secret-and-public-keys", rob], None, 0, None, {"target", "plain"}, set(), None),
            # An unknown name stops the list: the names before it are done, the ones after it left.
            (["--delete-keys", tom, "nobody@example.org", nora], None, 2, "1", {"revoker", "plain"}, {"revoker"},
             b"nobody@example.org: delete key failed"),
            (["--delete-secret-keys", tom], None, 2, "1", ALL, {"revoker"}, b'key "%s" not found' % tom.encode()),
            # Questions: a secret key is asked for once on the command descriptor.
            (["--delete-secret-keys", "rob@example.org"], ["y"], 0, None, ALL, set(), None),
            (["--delete-keys", "tom@example.org"], ["n"], 0, None, ALL, {"revoker"}, None),
            (["--delete-keys", "tom@example.org", "nora@example.org"], ["n", "y"], 0, None, {"revoker", "target"},
             {"revoker"}, None),
            # Both: yes to the secret key and no to the public key keeps the public one.
            (["--delete-secret-and-public-keys", "rob@example.org"], ["y", "n"], 0, None, ALL, set(), None),
            (["--delete-secret-and-public-keys", "rob@example.org"], ["y", "y"], 0, None, {"target", "plain"},
             set(), None),
            # No to the secret key: the public key is refused again for it.
            (["--delete-secret-and-public-keys", "rob@example.org"], ["n"], 2, None, ALL, {"revoker"},
             b"rob@example.org: delete key failed"),
        ]
        for args, answers, status, problem, pub_left, sec_left, message in cases:
            with self.subTest(args=args, answers=answers):
                home = Home()
                try:
                    fixture_home(home)
                    p = run(home, args, answers or (), batch=answers is None)
                    self.assertEqual(p.returncode, status, p.stderr)
                    fields = status_fields(p.stderr, "DELETE_PROBLEM")
                    self.assertEqual(fields and fields[0], problem, p.stderr)
                    self.assertEqual(keys_in(os.path.join(home.path, "pubring.ovx"), False), pub_left)
                    self.assertEqual(keys_in(os.path.join(home.path, "secring.ovx"), True), sec_left)
                    if message:
                        self.assertIn(message, p.stderr)
                    if answers is not None:
                        self.assertEqual(len(questions(p.stderr)), len(answers), p.stderr)
                finally:
                    home.cleanup()

    def test_ownertrust_goes_with_the_public_key(self):
        """A deleted key's ownertrust is cleared; a dry run keeps both."""
        home = Home()
        try:
            fixture_home(home)
            tom = FPR["target"]
            p = home.ovx("--import-ownertrust", input=b"%s:5:\n" % tom.encode())
            self.assertEqual(p.returncode, 0, p.stderr)
            for dry_run in (True, False):
                p = home.ovx("--verbose", *(["--dry-run"] if dry_run else []), "--delete-keys", tom)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(b"ownertrust information cleared" in p.stderr, not dry_run)
                self.assertEqual("target" in keys_in(os.path.join(home.path, "pubring.ovx"), False), dry_run)
                p = home.ovx("--export-ownertrust")
                self.assertEqual(tom.encode() in p.stdout, dry_run)
        finally:
            home.cleanup()

    def test_secret_key_on_a_terminal_asks_twice(self):
        home = Home()
        try:
            fixture_home(home)
            status, shown, err = on_terminal(home, ["--delete-secret-keys", "rob@example.org"], [
                (b"Rob Revoker <rob@example.org>", None),
                (b"Delete this key from the keyring? (y/N) ", "y"),
                (b"This is a secret key! - really delete? (y/N) ", "y")])
            self.assertEqual(status, 0, err)
            self.assertEqual(keys_in(os.path.join(home.path, "secring.ovx"), True), set())
            self.assertEqual(keys_in(os.path.join(home.path, "pubring.ovx"), False), ALL)
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
