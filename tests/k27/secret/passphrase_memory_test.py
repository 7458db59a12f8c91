#!/usr/bin/env python3
"""Where a passphrase typed on the terminal lives while ovx waits at its
next prompt: read through /proc/PID/mem as a reviewer would, every readable
region of the process but the secure pool (the locked region) must be free
of it. Flows: ovx -c (asked twice, then the overwrite question) and the key
editor's passwd (the old passphrase, the new one twice, then the editor's
prompt)."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import OVX, Home, on_terminal, sanitized_build  # noqa: E402

# Of lengths that ovx's copies of them reach the stack with, and made of
# pieces found nowhere else.
OLD = b"Zq7-uQw8vR-pXk3yT-4711"
NEW = b"Kx9!mWz2#Lb5qTn7@0815x"
FRAGMENT = 10
READ_PIECE = 1 << 20
MAPS_LINE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


def regions(pid):
    """(start, end, name, locked) of every readable mapping that holds
    pages."""
    result, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = MAPS_LINE.match(line)
            if m:
                current = {"lo": int(m.group(1), 16), "hi": int(m.group(2), 16), "name": m.group(4) or "anonymous",
                           "readable": "r" in m.group(3), "locked": False, "rss": 0}
                result.append(current)
            elif line.startswith("Locked:"):
                current["locked"] = int(line.split()[1]) > 0
            elif line.startswith("Rss:"):
                current["rss"] = int(line.split()[1])
    return [(r["lo"], r["hi"], r["name"], r["locked"]) for r in result
            if r["readable"] and r["rss"] and r["name"] not in ("[vvar]", "[vsyscall]")]


def read_region(mem, lo, hi):
    """The bytes of a mapping, read in pieces; what cannot be read is left
    out."""
    data = b""
    for at in range(lo, hi, READ_PIECE):
        try:
            mem.seek(at)
            data += mem.read(min(READ_PIECE, hi - at))
        except OSError:
            data += b"\0"
    return data


def pieces(secret):
    """What a search for a secret looks for: the whole, and every piece of
    FRAGMENT bytes (a copy may have gone through 16-byte registers)."""
    return {secret} | {secret[i:i + FRAGMENT] for i in range(len(secret) - FRAGMENT + 1)}


def places(pid, secrets):
    """The regions outside the secure pool that hold one of the secrets, or a
    piece of one: [(region name, piece)]."""
    maps = regions(pid)
    if not any(locked for _, _, _, locked in maps):
        skip("no locked region in the process (mlock refused): the secure pool cannot be told apart")
    found = []
    try:
        mem = open("/proc/%d/mem" % pid, "rb", 0)
    except PermissionError as e:
        skip("cannot read the memory of ovx: %s" % e)
    with mem:
        for lo, hi, name, locked in maps:
            if locked:
                continue
            data = read_region(mem, lo, hi)
            found += [(name, piece) for s in secrets for piece in sorted(pieces(s)) if piece in data]
    return found


class PassphraseInMemory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if sanitized_build():
            skip("a sanitizer build keeps memory of its own (the shadow, the quarantine of freed blocks)")

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def found_at(self, args, answers, prompts, prompt, secrets):
        """ovx with args on a terminal, the answers typed at the prompts;
        what the memory holds at the prompt that follows."""
        _, shown, found = on_terminal([OVX, "--homedir", self.home.path, "--no-options", *args],
                                      [a.decode() for a in answers], prompts,
                                      inspect=(prompt, lambda pid: places(pid, secrets)))
        self.assertIsNotNone(found, "the prompt %r never showed: %r" % (prompt, shown[-500:]))
        return found

    def test_symmetric_encryption_asks_twice(self):
        plain = self.home.file("plain", b"data\n")
        self.home.file("plain.ovx", b"already there")
        found = self.found_at(["-c", plain], [NEW, NEW], [b"passphrase: "], b"Overwrite? (y/N) ", [NEW])
        self.assertEqual(found, [])

    def test_editor_passphrase_change(self):
        params = self.home.file("params", "Key-Type: RSA\nKey-Length: 1024\nName-Real: Pat Pass\n"
                                "Passphrase: %s\n" % OLD.decode())
        p = self.home.ovx("--quick-random", "--gen-key", params)
        self.assertEqual(p.returncode, 0, p.stderr)
        found = self.found_at(["--edit-key", "Pat Pass", "passwd"], [OLD, NEW, NEW], [b"passphrase: "],
                              b"Command> ", [OLD, NEW])
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
