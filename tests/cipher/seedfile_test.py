"""The random seed file's life cycle, driven through tests/drivers/randbytes in
a fresh home directory: creation, reuse, rejected sizes, a failed write and
a lock held by another process.  Level 2 is served from /dev/urandom here
(--urandom-only) so that no run waits for /dev/random."""

import contextlib
import fcntl
import os
import re
import resource
import signal
import stat
import subprocess
import tempfile
import time
import unittest

DRIVERS = os.environ["ORVIX_TEST_DRIVERS"]
RANDBYTES = os.path.join(DRIVERS, "randbytes")

STATS_RE = re.compile(rb"random usage: poolsize=600 mixed=\d+ polls=(\d+)/(\d+)")


class SeedFile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.seed = os.path.join(self.home, "random_seed")

    def tearDown(self):
        self.tmp.cleanup()

    def argv(self, level, n, *options):
        return [RANDBYTES, "--stats", "--urandom-only", *options, str(level), str(n)]

    def env(self):
        return dict(os.environ, ORVIX_TEST_HOME=self.home)

    def run_tool(self, level, n, *options, preexec=None, timeout=60):
        return subprocess.run(self.argv(level, n, *options), env=self.env(), capture_output=True,
                              timeout=timeout, preexec_fn=preexec)

    @contextlib.contextmanager
    def seed_locked_elsewhere(self):
        """Makes a seed file and holds a write lock on it; yields the unlock."""
        p = self.run_tool(1, 16)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(self.seed, "r+b") as holder:
            fcntl.lockf(holder, fcntl.LOCK_EX)
            yield lambda: fcntl.lockf(holder, fcntl.LOCK_UN)

    def slow_polls(self, stderr):
        m = STATS_RE.search(stderr)
        self.assertIsNotNone(m, stderr)
        return int(m.group(1))

    def write_seed(self, data):
        with open(self.seed, "wb") as f:
            f.write(data)

    def read_seed(self):
        with open(self.seed, "rb") as f:
            return f.read()

    def test_created_then_reused(self):
        p = self.run_tool(1, 32)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout), 32)
        self.assertEqual(self.slow_polls(p.stderr), 5)
        st = os.stat(self.seed)
        self.assertEqual(st.st_size, 600)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(os.listdir(self.home), ["random_seed"])  # no temporary left
        first = self.read_seed()

        p = self.run_tool(2, 48)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout), 48)
        self.assertEqual(self.slow_polls(p.stderr), 0)  # the seed file filled the pool
        self.assertNotIn(b"note:", p.stderr)
        self.assertNotIn(b"WARNING", p.stderr)
        second = self.read_seed()
        self.assertEqual(len(second), 600)
        self.assertNotEqual(first, second)

    def test_run_without_random_leaves_no_file(self):
        p = self.run_tool(1, 0)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertFalse(os.path.exists(self.seed))
        self.assertNotIn(b"note", p.stderr)

    def test_empty_file_is_rewritten(self):
        self.write_seed(b"")
        p = self.run_tool(0, 16)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"note: random_seed file is empty\n", p.stderr)
        self.assertEqual(self.slow_polls(p.stderr), 5)
        self.assertEqual(len(self.read_seed()), 600)

    def test_wrong_sizes_are_kept_unused(self):
        for size in (1, 599, 601, 4096):
            with self.subTest(size=size):
                data = bytes(range(256)) * (size // 256 + 1)
                self.write_seed(data[:size])
                p = self.run_tool(1, 16)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(b"WARNING: invalid size of random_seed file - not used\n", p.stderr)
                self.assertIn(b"note: random_seed file not updated\n", p.stderr)
                self.assertEqual(self.slow_polls(p.stderr), 5)
                self.assertEqual(self.read_seed(), data[:size])

    def test_directory_in_place_of_the_file(self):
        os.mkdir(self.seed)
        p = self.run_tool(1, 16)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"is not a regular file - ignored\n", p.stderr)
        self.assertIn(b"note: random_seed file not updated\n", p.stderr)
        self.assertTrue(os.path.isdir(self.seed))

    def test_failed_write_keeps_the_old_file(self):
        p = self.run_tool(1, 16)
        self.assertEqual(p.returncode, 0, p.stderr)
        before = self.read_seed()

        # A file-size limit below 600 bytes makes the write come out short,
        # as a full disk would.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

        p = self.run_tool(1, 16, preexec=limit)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"can't write `%s'" % self.seed.encode(), p.stderr)
        self.assertEqual(self.read_seed(), before)
        self.assertEqual(os.listdir(self.home), ["random_seed"])

        # The next run still takes the file and rewrites it.
        p = self.run_tool(1, 16)
        self.assertEqual(self.slow_polls(p.stderr), 0, p.stderr)
        self.assertNotEqual(self.read_seed(), before)

    def test_waits_for_a_lock_held_by_another_process(self):
        with self.seed_locked_elsewhere() as unlock:
            proc = subprocess.Popen(self.argv(1, 16), env=self.env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Waits of 0.25, 1.25 and 2.25 s pass silently; the notice comes
            # before the fourth, after about 3.75 s.
            time.sleep(2.5)
            self.assertIsNone(proc.poll())
            time.sleep(3.0)
            self.assertIsNone(proc.poll())
            unlock()
            out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(len(out), 16)
        self.assertEqual(err.count(b"waiting for lock on `%s'...\n" % self.seed.encode()), 1, err)
        self.assertEqual(self.slow_polls(err), 0)

    def test_lock_never_ignores_the_lock(self):
        with self.seed_locked_elsewhere():
            p = self.run_tool(1, 16, "--lock-never", timeout=2)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.slow_polls(p.stderr), 0)
        self.assertNotIn(b"waiting", p.stderr)

    def test_levels_give_the_bytes_asked_for(self):
        for level, n in ((0, 1), (1, 600), (2, 601), (3, 5000), (-1, 7)):
            with self.subTest(level=level, n=n):
                p = self.run_tool(level, n)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(p.stdout), n)


if __name__ == "__main__":
    unittest.main()
