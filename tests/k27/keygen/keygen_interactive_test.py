#!/usr/bin/env python3
"""Interactive key generation: the questions answered on the command
descriptor (prompt keys in order, refused answers asked again, quitting),
the listing of the new key, and one whole run on a real pseudo-terminal."""

import os
import select
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from keyblocks import Signature, fingerprint, packets  # noqa: E402
from ovxrun import OVX, Home  # noqa: E402


def parse_status(raw):
    return [line[len("[ORVIX:] "):] for line in raw.decode().splitlines()
            if line.startswith("[ORVIX:] ") and " PROGRESS " not in " " + line[9:]]


class CommandFd(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def run_gen(self, answers, *args):
        """--gen-key with the answers on the command descriptor."""
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--quick-random",
                "--command-fd", "0", *args, "--gen-key"]
        return subprocess.run(argv, input="".join(a + "\n" for a in answers).encode(), capture_output=True,
                              env=dict(os.environ, LC_ALL="C", LANGUAGE=""), timeout=120)

    def gen(self, answers, *args):
        """run_gen with the status lines on standard output; (exit status,
        status lines, log)."""
        p = self.run_gen(answers, "--status-fd", "1", *args)
        return p.returncode, parse_status(p.stdout), p.stderr.decode()

    @staticmethod
    def questions(status):
        return [s.split(" ", 1)[1] for s in status if s.split(" ", 1)[0] in ("GET_LINE", "GET_HIDDEN", "GET_BOOL")]

    def test_refused_answers_are_asked_again(self):
        answers = ["9",            # no such row
                   "5",            # a subkey-only row
                   "1",            # RSA and RSA
                   "512",          # below the range
                   "5000",         # above it
                   "",             # the default
                   "2x", "0",      # an invalid validity, then none
                   "Ann",          # too short
                   "1 Ann Smith",  # starts with a digit
                   "Ann <Smith>",  # angle brackets
                   "Ann Smith",
                   "ann@", "ann@example.org",
                   "(x)", "",
                   ""]             # no passphrase
        rc, status, log = self.gen(answers)
        self.assertEqual(self.questions(status)[:16], [
            "keygen.algo", "keygen.algo", "keygen.algo",
            "keygen.size", "keygen.size", "keygen.size",
            "keygen.valid", "keygen.valid",
            "keygen.name", "keygen.name", "keygen.name", "keygen.name",
            "keygen.email", "keygen.email",
            "keygen.comment", "keygen.comment"])
        self.assertEqual(self.questions(status)[16], "passphrase.enter")

    def keyring(self, name):
        """(tag, body) of a keyring, its ring-trust packets left out."""
        with open(os.path.join(self.home.path, name), "rb") as f:
            return [(t, b) for t, b in packets(f.read()) if t != 12]

    def test_menu_choices_make_their_keys(self):
        """(expert, answers up to the user ID, status letter, key flags of the
        self-signature and of the subkey binding)."""
        user = ["Ann Example", "ann@example.org", "", "pw"]
        cases = [
            (False, ["1", "1024", "0"], "B", 0x03, 0x0C),                      # RSA and RSA
            (False, ["2", "1024", "0"], "B", 0x03, 0x0C),                      # DSA and Elgamal
            (False, ["3", "1024", "1w"], "P", 0x03, None),                     # DSA sign only
            (True, ["8", "x", "ss", "s", "a", "q", "1024", "0"], "P", 0x2D, None),  # own capabilities
        ]
        for expert, answers, letter, flags, subflags in cases:
            with self.subTest(answers=answers):
                self.home.cleanup()
                self.home = Home()
                rc, status, log = self.gen(answers + user, *(["--expert"] if expert else []))
                self.assertEqual(rc, 0, log)
                created = [s for s in status if s.startswith("KEY_CREATED")]
                self.assertEqual(len(created), 1, status)
                pub = self.keyring("pubring.ovx")
                self.assertEqual(created[0], "KEY_CREATED %s %s" % (letter, fingerprint(pub[0][1])))
                self.assertEqual(pub[1][1], b"Ann Example <ann@example.org> (INSECURE!)")
                selfsig = Signature(pub[2][1])
                self.assertEqual(selfsig.get(27), bytes([flags]))
                if answers[-1] == "1w":
                    self.assertEqual(selfsig.get(9), (7 * 86400).to_bytes(4, "big"))
                if subflags is None:
                    self.assertEqual(len(pub), 3)
                else:
                    self.assertEqual(Signature(pub[4][1]).get(27), bytes([subflags]))
                    # Outside expert mode the subkey gets the primary's size
                    # without a question.
                    self.assertEqual(self.questions(status).count("keygen.size"), 1)
                # The passphrase protects every secret key.
                sec = self.keyring("secring.ovx")
                for (tag, body), (_, pbody) in zip(sec, pub):
                    if tag in (5, 7):
                        self.assertIn(body[len(pbody)], (254, 255))

    def test_listing_at_generation_agrees_with_a_later_listing(self):
        # The new key as listed when it is made: ultimately valid, with the
        # capabilities its self-signatures give, as --list-keys shows it.
        for args in (["--with-colons"], []):
            with self.subTest(args=args):
                self.home.cleanup()
                self.home = Home()
                p = self.run_gen(["1", "1024", "1y", "Ann Example", "ann@example.org", "", "pw"], *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                later = self.home.ovx(*args, "--fingerprint", "--list-keys")
                self.assertEqual(later.returncode, 0, later.stderr)
                listed = later.stdout.decode().splitlines()
                # The listing of all keys starts with the trust database's
                # record (colons) or the keyring's name and its underline.
                listed = listed[1:] if args else listed[2:]
                self.assertEqual(p.stdout.decode().splitlines(), listed)
                self.assertRegex(listed[0], r"^pub:u:1024:1:[0-9A-F]{16}:.*:scESC:$" if args else r"^pub ")

    def test_a_name_that_cannot_be_accepted_ends_as_a_quit(self):
        """The e-mail address in the name with no address of its own cannot
        be okayed, and a program cannot correct it: the run ends."""
        rc, status, log = self.gen(["1", "", "0", "Ann ann@example.org", "", ""])
        self.assertIn("Key generation canceled.", log)
        self.assertEqual(status[-1], "KEY_NOT_CREATED ")
        self.assertEqual(self.questions(status), ["keygen.algo", "keygen.size", "keygen.valid", "keygen.name",
                                                  "keygen.email", "keygen.comment"])
        self.assertEqual(rc, 2)
        with open(os.path.join(self.home.path, "pubring.ovx"), "rb") as f:
            self.assertEqual(f.read(), b"")


class Terminal(unittest.TestCase):
    """A whole run as a user types it: a correction of the user ID and a
    passphrase mistyped once."""

    def test_sign_only_key_on_a_terminal(self):
        home = Home()
        master, slave = os.openpty()
        name = os.ttyname(slave)
        p = subprocess.Popen([OVX, "--homedir", home.path, "--no-options", "--quick-random", "--gen-key"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True, env=dict(os.environ, LC_ALL="C", LANGUAGE=""),
                             preexec_fn=lambda: os.close(os.open(name, os.O_RDWR)))
        screen = b""

        def expect(text):
            nonlocal screen
            while text not in screen:
                ready, _, _ = select.select([master], [], [], 60)
                self.assertTrue(ready, "%r never appeared: %r" % (text, screen[-500:]))
                screen += os.read(master, 4096)
            screen = screen[screen.index(text) + len(text):]

        try:
            for prompt, typed in (
                    (b"   (4) RSA (sign only)", None),
                    (b"Your selection? ", b"4\n"),
                    (b"RSA keys may be between 1024 and 4096 bits long.", None),
                    (b"What keysize do you want? (2048) ", b"1024\n"),
                    (b"Key is valid for? (0) ", b"20y\n"),
                    (b"Key expires at ", None),
                    (b"Your system can't display dates beyond 2038.", None),
                    (b"Is this correct? (y/N) ", b"n\n"),
                    (b"Key is valid for? (0) ", b"0\n"),
                    (b"Key does not expire at all", None),
                    (b"Is this correct? (y/N) ", b"y\n"),
                    (b"Real name: ", b"Tom Typer\n"),
                    (b"Email address: ", b"tom@example.org\n"),
                    (b"Comment: ", b"\n"),
                    (b'"Tom Typer <tom@example.org> (INSECURE!)"', None),
                    (b"(O)kay/(Q)uit? ", b"c\n"),
                    (b"Comment: ", b"at home\n"),
                    (b'"Tom Typer (at home) <tom@example.org> (INSECURE!)"', None),
                    (b"(O)kay/(Q)uit? ", b"o\n"),
                    (b"Enter passphrase: ", b"one\n"),
                    (b"Repeat passphrase: ", b"two\n"),
                    (b"passphrase not correctly repeated; try again.", None),
                    (b"Enter passphrase: ", b"pw\n"),
                    (b"Repeat passphrase: ", b"pw\n"),
                    (b"public and secret key created and signed.", None),
                    (b"Note that this key cannot be used for encryption.", None)):
                expect(prompt)
                if typed:
                    os.write(master, typed)
            out, err = p.communicate(timeout=60)
        finally:
            os.close(master)
            os.close(slave)
        try:
            self.assertEqual(p.returncode, 0, err)
            with open(os.path.join(home.path, "pubring.ovx"), "rb") as f:
                pub = [(t, b) for t, b in packets(f.read()) if t != 12]
            self.assertEqual([t for t, _ in pub], [6, 13, 2])
            self.assertEqual(pub[1][1], b"Tom Typer (at home) <tom@example.org> (INSECURE!)")
            self.assertEqual(Signature(pub[2][1]).get(27), b"\x03")
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
