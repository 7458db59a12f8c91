#!/usr/bin/env python3
"""The README's key examples that write a secret key or a revocation name
their file with -o: a shell redirection makes the file as the umask says
(0644 for most users), while ovx makes it readable by its owner only. The
examples that Alice's key alone lets run are run as written, in a home
with her key, under the umask 022."""

import os
import re
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "k27"))
from ovxrun import OVX, Home  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The commands whose output is a secret key or a revocation certificate.
WRITERS = ("--gen-revoke", "--desig-revoke", "--export-secret-keys", "--export-secret-subkeys")
# The questions of --gen-revoke: make it, no reason given, no description, it is okay.
ANSWERS = {"--gen-revoke": ["y", "0", "", "y"]}
ALICE = "Key-Type: RSA\nKey-Length: 1024\nName-Real: Alice Example\nName-Email: alice@example.org\n"


def examples():
    """Every ovx command line of the README's shell blocks, without its comment."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    lines = []
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        lines += [shlex.join(shlex.split(l, comments=True)) for l in block.splitlines() if l.startswith("ovx ")]
    return lines


class ReadmeExamples(unittest.TestCase):
    def test_secrets_and_revocations_go_to_files_of_their_own(self):
        writers = [l for l in examples() if any(w in shlex.split(l) for w in WRITERS)]
        self.assertGreaterEqual(len(writers), 3, examples())
        home = Home()
        self.addCleanup(home.cleanup)
        p = home.ovx("--quick-random", "--gen-key", home.file("params", ALICE))
        self.assertEqual(p.returncode, 0, p.stderr)
        for line in writers:
            with self.subTest(line=line):
                words = shlex.split(line)
                self.assertNotIn(">", line)
                flag = "-o" if "-o" in words else "--output"
                self.assertIn(flag, words)
                out = os.path.join(home.path, words[words.index(flag) + 1])
                command = [w for w in words if w in WRITERS][0]
                if "alice" not in words:
                    continue  # another's key, which this home does not hold
                argv = [OVX, "--homedir", home.path, "--no-options", "--no-tty", "--command-fd", "0",
                        "--status-fd", "2", *words[1:]]
                p = subprocess.run(argv, input="".join(a + "\n" for a in ANSWERS.get(command, [])).encode(),
                                   capture_output=True, cwd=home.path, timeout=60, preexec_fn=lambda: os.umask(0o022),
                                   env=dict(os.environ, LC_ALL="C", LANGUAGE=""))
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertGreater(os.path.getsize(out), 0)
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
