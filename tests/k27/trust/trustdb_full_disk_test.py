#!/usr/bin/env python3
"""--import-ownertrust on a full file system: a small tmpfs, mounted in a
private mount namespace, filled until the import's writes fail at
different points (the journal, the appended records, the records written
back from a full cache). A failed import leaves the database byte for byte
as it was; once there is room again the same import takes, the export lists
every fingerprint once, and a changed value changes the one record."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import OVX  # noqa: E402
from tdbfile import line, many_fprs  # noqa: E402

INSIDE = "ORVIX_TEST_IN_MOUNT_NAMESPACE"
# The tmpfs: room for the database of 1,500 keys (about 80
# KiB) and its journal, with a file filling the rest.
FS_SIZE = 512 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")


def enter_namespace_or_skip():
    """Runs this file again in a private mount namespace (as root), or exits
    77 saying why that cannot be done here."""
    if os.geteuid() != 0:
        print("skipped: a tmpfs in a private mount namespace needs root")
        sys.exit(77)
    argv = ["unshare", "--mount", "--propagation", "private"]
    try:
        probe = subprocess.run(argv + ["true"], capture_output=True)
    except FileNotFoundError:
        print("skipped: unshare is not installed")
        sys.exit(77)
    if probe.returncode:
        print("skipped: no private mount namespace here: %s" % probe.stderr.decode().strip())
        sys.exit(77)
    p = subprocess.run(argv + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                       env=dict(os.environ, **{INSIDE: "1"}))
    sys.exit(p.returncode)


class FullDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mnt = tempfile.mkdtemp(prefix="ovx-full-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % FS_SIZE, "tmpfs", cls.mnt], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.mnt], check=True)
        os.rmdir(cls.mnt)

    def setUp(self):
        self.home = os.path.join(self.mnt, "home")
        self.db = os.path.join(self.home, "trustdb.ovx")
        self.fill = os.path.join(self.mnt, "fill")

    def empty_file_system(self):
        """Nothing but an empty home on the tmpfs."""
        shutil.rmtree(self.home, ignore_errors=True)
        if os.path.exists(self.fill):
            os.unlink(self.fill)
        os.mkdir(self.home, 0o700)

    def tearDown(self):
        self.empty_file_system()
        os.rmdir(self.home)

    def ovx(self, *args, input=b""):
        argv = [OVX, "--homedir", self.home, "--no-options", "--batch", "--no-tty", *args]
        return subprocess.run(argv, input=input, capture_output=True, timeout=60,
                              env=dict(os.environ, LC_ALL="C", LANGUAGE=""))

    def import_lines(self, pairs):
        return self.ovx("--import-ownertrust", input="".join(line(f, v) for f, v in pairs).encode())

    def exported(self):
        p = self.ovx("--export-ownertrust")
        self.assertEqual(p.returncode, 0, p.stderr)
        return [l for l in p.stdout.decode().splitlines() if not l.startswith("#")]

    def fill_up(self, free_pages):
        """Fills the file system up to free_pages pages."""
        st = os.statvfs(self.mnt)
        size = max(st.f_bavail * st.f_frsize - free_pages * PAGE, 0)
        with open(self.fill, "wb") as f:
            f.write(bytes(size))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_failed_import_leaves_the_database_as_it_was(self):
        old = many_fprs(300)
        new = many_fprs(1200, start=300)
        # Free pages left: none (not even the lock can be made), then room
        # for the journal but not for the first records a full cache writes
        # back, for a part of the appended records, and for several rounds
        # of written-back records.
        for free in (0, 1, 2, 4, 8):
            with self.subTest(free_pages=free):
                self.empty_file_system()
                p = self.import_lines((f, 5) for f in old)
                self.assertEqual(p.returncode, 0, p.stderr)
                before = self.read(self.db)
                self.fill_up(free)
                p = self.import_lines([(f, 6) for f in old + new])
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertNotIn(b"corrupted", p.stderr)
                self.assertEqual(self.read(self.db), before)
                self.assertEqual([n for n in os.listdir(self.home) if n.startswith("trustdb.ovx.")], [])

                os.unlink(self.fill)
                self.assertEqual(self.exported(), [line(f, 5).strip() for f in old])
                p = self.import_lines([(f, 6) for f in old + new])
                self.assertEqual(p.returncode, 0, p.stderr)
                out = self.exported()
                self.assertEqual(len(out), 1500)
                self.assertEqual(set(out), {line(f, 6).strip() for f in old + new})
                # A changed value changes the one record of its key.
                for f in (old[7], new[700]):
                    p = self.import_lines([(f, 4)])
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual([l for l in self.exported() if l.startswith(f.hex().upper())],
                                     [line(f, 4).strip()])


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        enter_namespace_or_skip()
    unittest.main()
