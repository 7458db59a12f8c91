#!/usr/bin/env python3
"""Unattended key generation as a script drives it: parameter files with
their control lines, checks and syntax errors, the KEY_NOT_CREATED lines
with the handle text rules, and output files that cannot be had. Blocks
that pass run under %dry-run here, so no key material is made."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovxrun import Home  # noqa: E402

RSA = "Key-Type: RSA\nKey-Length: 1024\nName-Real: Pat Tester\n"


def status_lines(raw):
    return [line[len("[ORVIX:] "):] for line in raw.decode().splitlines() if line.startswith("[ORVIX:] ")]


class ParameterFile(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def gen(self, text, *args):
        """Runs --gen-key on a parameter file (or on the name of one, when
        text is None); the status lines apart from PROGRESS, the exit status
        and the log."""
        path = self.home.file("params", text) if text is not None else args[0]
        r, w = os.pipe()
        try:
            p = self.home.ovx("--status-fd", str(w), "--quick-random", "--gen-key", os.path.basename(path),
                              pass_fds=(w,), cwd=self.home.path)
        finally:
            os.close(w)
        with os.fdopen(r, "rb") as f:
            status = [s for s in status_lines(f.read()) if not s.startswith("PROGRESS")]
        return p.returncode, status, p.stderr.decode()

    def test_checks_of_a_block(self):
        """(parameters, error line or None, status lines); every block is
        made under %dry-run, so a block that passes only says so."""
        cases = [
            (RSA, None, []),
            (RSA + "Subkey-Type: ELG-E\nSubkey-Length: 1024\n", None, []),
            ("Key-Type: 17\nName-Email: a@example.org\nKey-Usage: sign auth\n", None, []),
            (RSA.replace("RSA", "RSA-E"), "params:2: invalid algorithm", [""]),
            (RSA.replace("RSA", "2"), "params:2: invalid algorithm", [""]),
            # ElGamal cannot sign, so it may only be a subkey.
            (RSA.replace("RSA", "ELG-E"), "params:2: invalid algorithm", [""]),
            (RSA + "Subkey-Type: 99\n", "params:5: invalid algorithm", [""]),
            ("Key-Type: DSA\nKey-Usage: encrypt\nName-Real: Pat Tester\n",
             "params:3: specified Key-Usage not allowed for algo 17", [""]),
            (RSA + "Subkey-Type: ELG-E\nSubkey-Usage: sign\n",
             "params:6: specified Subkey-Usage not allowed for algo 16", [""]),
            (RSA + "Key-Usage: sign, certify\n", "params:5: invalid usage list", [""]),
            ("Key-Type: RSA\nKey-Length: 1024\n", "params: no User-ID specified", [""]),
            (RSA + "Expire-Date: 2x\n", "params:5: invalid expire date", [""]),
            (RSA + "Expire-Date: 137y\n", "params:5: invalid expire date", [""]),
            (RSA + "Creation-Date: tomorrow\n", "params:5: invalid creation date", [""]),
            (RSA + "Revoker: 1:0123456789ABCDEF0123456789ABCDEF012345\n", "params:5: invalid revocation key", [""]),
            (RSA + "Revoker: 1:0123456789ABCDEF0123456789ABCDEF01234567 sensitive\n", None, []),
            (RSA + "Expire-Date: w2\nHandle: first\ttry\n", "params:5: invalid expire date", [" first_try"]),
            (RSA + "Preferences: S9 S9\n", None, []),
        ]
        for text, error, status in cases:
            with self.subTest(text=text):
                rc, lines, log = self.gen("%dry-run\n" + text)
                self.assertEqual(["KEY_NOT_CREATED " + s for s in status], lines, log)
                if error:
                    self.assertIn("ovx: " + error + "\n", log)
                    self.assertEqual(rc, 2)
                else:
                    self.assertIn("dry-run mode - key generation skipped", log)
                    self.assertNotIn("ERROR", log)
                    self.assertEqual(rc, 0, log)

    def test_syntax_errors_stop_reading(self):
        """A syntax error ends the file: the open block is dropped without a
        status line, blocks committed before it were processed."""
        long_line = "Name-Comment: " + "x" * 3000 + "\n"
        # The bad text starts on line 6, after a block that is committed.
        cases = [
            ("Key-Type RSA\n", "6: missing colon"),
            (":RSA\n", "6: missing colon"),
            ("Key-Type:   \n", "6: missing argument"),
            ("Key-Type : RSA\n", "6: unknown keyword"),
            ("Key-Tipe: RSA\n", "6: unknown keyword"),
            ("Name-Real: Pat\n", "6: parameter block does not start with \"Key-Type\""),
            (RSA + "name-real: Pat again\n", "9: duplicate keyword"),
            (RSA + long_line, "9: line too long"),
        ]
        for text, error in cases:
            with self.subTest(text=text[:40]):
                rc, lines, log = self.gen("%dry-run\n" + RSA + "%commit\n" + text + "%commit\n")
                self.assertEqual(lines, [])
                self.assertEqual(log.count("dry-run mode - key generation skipped"), 1, log)
                self.assertIn("ovx: params:" + error + "\n", log)
                self.assertEqual(rc, 2)

    def test_control_lines_and_blocks(self):
        text = ("# a comment\n"
                "   \n"
                "%echo  Making keys  \n"
                "%dry-run\n"
                "%frobnicate now please\n"
                + RSA +
                "Key-Type: DSA\n"       # a new Key-Type ends the block before it
                "Name-Real: Second Key\n"
                "%commit\n"
                "%commit\n"             # nothing open: refused
                "%COMMIT")              # the last line without its line feed
        rc, lines, log = self.gen(text)
        self.assertIn("ovx: Making keys\n", log)
        self.assertIn("ovx: skipping control `%frobnicate' (now please)\n", log)
        self.assertEqual(log.count("dry-run mode - key generation skipped"), 2, log)
        self.assertEqual(log.count("params: no Key-Type specified"), 2, log)
        self.assertEqual(lines, ["KEY_NOT_CREATED ", "KEY_NOT_CREATED "])
        self.assertEqual(rc, 2)

    def test_handle_text(self):
        """The handle repeated in the status line: white space becomes "_"
        and it is cut after 100 characters."""
        cases = [
            ("my\thandle here", "my_handle_here"),
            ("h" * 150, "h" * 100),
            ("%$#@!", "%$#@!"),
        ]
        for handle, shown in cases:
            with self.subTest(handle=handle[:20]):
                rc, lines, _ = self.gen("Key-Type: RSA-E\nHandle: %s\nName-Real: Pat Tester\n" % handle)
                self.assertEqual(lines, ["KEY_NOT_CREATED  " + shown])
                self.assertEqual(rc, 2)

    def test_output_files(self):
        # One ring name alone refuses every block.
        rc, lines, log = self.gen("%pubring pub.ovx\n" + RSA + "%commit\n" + RSA)
        self.assertEqual(log.count("only one ring name is set"), 2, log)
        self.assertEqual(lines, ["KEY_NOT_CREATED ", "KEY_NOT_CREATED "])
        self.assertFalse(os.path.exists(os.path.join(self.home.path, "pub.ovx")))

        # A file that cannot be created ends its block without a status line;
        # the next block, asking for no new file, finds no open file and is
        # refused rather than written nowhere.
        missing = os.path.join(self.home.path, "no", "such.sec")
        rc, lines, log = self.gen("%%pubring pub.ovx\n%%secring %s\n" % missing + RSA +
                                  "Handle: first\n%commit\n" + RSA + "Handle: second\n")
        self.assertIn("can't create `%s': No such file or directory" % missing, log)
        self.assertIn("no output file for the keys of this block", log)
        self.assertEqual(lines, ["KEY_NOT_CREATED  second"])
        self.assertEqual(os.path.getsize(os.path.join(self.home.path, "pub.ovx")), 0)
        self.assertEqual(rc, 2)

    def test_input_sources(self):
        rc, lines, log = self.gen(None, "absent")
        self.assertIn("can't open `absent': No such file or directory", log)
        self.assertEqual(rc, 2)
        for name in ("-", None):
            with self.subTest(name=name):
                args = () if name is None else (name,)
                r, w = os.pipe()
                try:
                    p = self.home.ovx("--status-fd", str(w), "--gen-key", *args,
                                      input=("%dry-run\n" + RSA).encode(), pass_fds=(w,))
                finally:
                    os.close(w)
                os.close(r)
                self.assertIn(b"dry-run mode - key generation skipped", p.stderr)
                self.assertEqual(p.returncode, 0, p.stderr)
        p = self.home.ovx("--gen-key", "a", "b")
        self.assertIn(b"usage: ovx [options] --gen-key [parameterfile]", p.stderr)
        self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main()
