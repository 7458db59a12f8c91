#!/usr/bin/env python3
"""Keyrings shared by processes.

- While one process keeps replacing a keyring (insert and delete through the
  `keydb-tool` driver), a reader that opens the keyring again and again must
  always find a complete file under its name.
- Writers take the lock files of all keyrings in one order, by resolved
  path, whatever order they registered them in: a writer blocked on the
  lock of the later file already holds the earlier one, and two writers
  that registered two keyrings in opposite orders both finish.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DRIVERS = os.environ.get("ORVIX_TEST_DRIVERS", "")
DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "keydb")
KEYDB_TOOL = os.path.join(DRIVERS, "keydb-tool")
HOLDER = os.path.join(DRIVERS, "dotlock-holder")


def fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


class Concurrency(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for f in (getattr(p, "log", None), p.stdin, p.stdout):
                if f:
                    f.close()
        shutil.rmtree(self.home)

    def path(self, name):
        return os.path.join(self.home, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def tool(self, *args):
        """keydb-tool in the background; its messages (a waiting writer says
        so every few milliseconds) go to a file, read by errors()."""
        log = tempfile.TemporaryFile(dir=self.home)
        p = subprocess.Popen([KEYDB_TOOL, "--homedir", self.home, "--quiet", "--short-waits", *args],
                             stdout=subprocess.DEVNULL, stderr=log)
        p.log = log
        self.procs.append(p)
        return p

    @staticmethod
    def errors(p):
        p.log.seek(0)
        return p.log.read().decode(errors="replace")[-2000:]

    def test_reader_never_sees_a_missing_keyring(self):
        ring = self.put("pubring.ovx", fixture("primary.pgp") + fixture("usage.pgp"))
        block = self.put("block.pgp", fixture("revoked.pgp"))
        writer = self.tool("--keyring", ring, "hammer", "40", block)
        opens = 0
        while writer.poll() is None:
            with open(ring, "rb") as f:  # raises when the name is gone
                head = f.read(1)
            self.assertIn(head, (b"\x98", b"\x99", b"\xc6"))
            opens += 1
        self.assertEqual(writer.wait(), 0, self.errors(writer))
        self.assertGreater(opens, 0)
        self.assertEqual(open(ring, "rb").read(), fixture("primary.pgp") + fixture("usage.pgp"))

    def lock_order(self):
        a = self.put("a.kr", fixture("primary.pgp"))
        b = self.put("b.kr", fixture("usage.pgp"))
        return sorted([a, b], key=os.path.realpath)

    def test_locks_are_taken_in_path_order(self):
        block = self.put("block.pgp", fixture("revoked.pgp"))
        first, second = self.lock_order()
        for reverse in (False, True):
            order = [second, first] if reverse else [first, second]
            with self.subTest(order=[os.path.basename(p) for p in order]):
                holder = subprocess.Popen([HOLDER, second], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                self.procs.append(holder)
                self.assertTrue(holder.stdout.readline().startswith(b"locked"))
                args = []
                for p in order:
                    args += ["--keyring", p]
                writer = self.tool(*args, "insert", block)
                # The writer waits for the second lock with the first in hand.
                deadline = time.time() + 20
                while time.time() < deadline:
                    try:
                        owner = open(first + ".lock").read().split("\n")[0].strip()
                    except OSError:
                        owner = None
                    if owner == str(writer.pid):
                        break
                    self.assertIsNone(writer.poll(), self.errors(writer))
                    time.sleep(0.01)
                else:
                    self.fail("the writer did not take the first lock")
                holder.stdin.close()
                self.assertEqual(holder.wait(), 0)
                self.assertEqual(writer.wait(timeout=60), 0, self.errors(writer))

    def test_writers_with_opposite_orders_both_finish(self):
        first, second = self.lock_order()
        block_a = self.put("block-a.pgp", fixture("revoked.pgp"))
        block_b = self.put("block-b.pgp", fixture("expiry.pgp"))
        one = self.tool("--keyring", first, "--keyring", second, "hammer", "15", block_a)
        two = self.tool("--keyring", second, "--keyring", first, "hammer", "15", block_b)
        for p in (one, two):
            try:
                self.assertEqual(p.wait(timeout=120), 0, self.errors(p))
            except subprocess.TimeoutExpired:
                self.fail("the writers deadlocked")
        self.assertEqual(open(first, "rb").read(), fixture("primary.pgp"))


if __name__ == "__main__":
    unittest.main()
