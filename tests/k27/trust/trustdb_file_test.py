"""The trust database file as ovx writes it, and the ownertrust text:
the bytes of a database made by an import, the hash-table slots and hash
lists, a hand-made version 2 file migrated, the import's line table, export
then import changing nothing, an import that reads a person's input without
holding the lock, what a full disk or a killed process leaves behind
(never a database that reads as valid but wrong), and a reader beside a
change that a live process has under way (it never waits for it)."""

import os
import platform
import re
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tdbfile as T  # noqa: E402
from tdbfile import CRASH, fpr, line, many_fprs  # noqa: E402
from ovxrun import Home  # noqa: E402


READ_SYSCALL = {"x86_64": "0", "aarch64": "63"}.get(platform.machine())


def wait_reading(pid, fd, timeout=30):
    """Returns once the process sits in a read of the descriptor (Linux's
    /proc/PID/syscall), or after a second where that cannot be seen."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open("/proc/%d/syscall" % pid) as f:
                fields = f.read().split()
        except OSError:
            fields = None
        if fields is None or READ_SYSCALL is None:
            time.sleep(1)
            return
        if fields[:2] == [READ_SYSCALL, hex(fd)]:
            return
        time.sleep(0.05)
    raise AssertionError("process %d never read descriptor %d" % (pid, fd))


class TrustdbFile(T.HomeCase):

    def test_database_bytes_after_an_import(self):
        a, b = fpr(0xAA, 1), fpr(0x01, 2)
        short = bytes(range(0x10, 0x20))  # 32 digits: padded with zeros
        text = line(a, 6) + line(b, 5) + short.hex() + ":4:\n"
        p = self.ovx("--import-ownertrust", input=text.encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode().splitlines(), [
            "ovx: %s: trustdb created" % self.db, "ovx: inserting ownertrust of 6",
            "ovx: inserting ownertrust of 5", "ovx: inserting ownertrust of 4"])
        data = self.data()
        created = T.parse(data[:40])["created"]
        # The table is records 1-29, the trust records follow in order; the
        # import leaves a validation due (next check 1).
        table = [T.htbl() for _ in range(29)]
        for rec, f in ((30, a), (31, b), (32, short)):
            r, s = T.slot_of(0, f[0])
            items = T.parse(table[r])["items"]
            items[s] = rec
            table[r] = T.htbl(items)
        expected = (T.version(htbl=1, nextcheck=1, created=created) + b"".join(table) +
                    T.trust(a, 6) + T.trust(b, 5) + T.trust(short, 4))
        self.assertEqual(data, expected)
        # 0xAA = 170 = 18 * 9 + 8: record 19, slot 8.
        self.assertEqual(T.parse(T.records(data)[19])["items"][8], 30)

    def test_slots_and_hash_lists(self):
        same = [fpr(0xFF, n) for n in range(1, 8)]  # seven keys in one slot
        text = "".join(line(f, 5) for f in same) + line(fpr(0x00, 9), 3)
        p = self.ovx("--import-ownertrust", input=text.encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        recs = [T.parse(r) for r in T.records(self.data())]
        # 255 = 28 * 9 + 3: record 29 (the last of the table), slot 3; its
        # slots 4-8 are never used.
        self.assertEqual(recs[29]["items"], [0, 0, 0, 30 + 2, 0, 0, 0, 0, 0])
        # Trust records 30, 31 (then the list 32 holding both), 33-36 fill
        # the list; the seventh key (37) gets a second list record (38).
        self.assertEqual(recs[32], dict(type=T.HLST, next=38, items=[30, 31, 33, 34, 35, 36]))
        self.assertEqual(recs[38], dict(type=T.HLST, next=0, items=[37, 0, 0, 0, 0, 0]))
        self.assertEqual(recs[1]["items"][0], 39)
        for f in same:
            self.assertIsNotNone(T.find_trust(self.data(), f))
        listing = self.ovx("--list-trustdb").stdout.decode().splitlines()
        self.assertEqual(listing[0], "TrustDB: " + self.db)
        self.assertEqual(listing[1], "-" * (9 + len(self.db)))
        self.assertEqual(listing[2][:27], "rec     0, version, td=1, f")
        self.assertRegex(listing[2], r" m/c/d=3/1/5 tm=1 nc=1 \(1970-01-01\)$")
        self.assertEqual(listing[2 + 29], "rec    29, htbl, 0 0 0 32 0 0 0 0 0")
        self.assertEqual(listing[2 + 30], "rec    30, trust FF" + "01" * 19 + ", ot=5, d=0, vl=0")
        self.assertEqual(listing[2 + 32], "rec    32, hlst, next=38, 30 31 33 34 35 36")
        self.assertEqual(len(listing), 2 + 40)

    def test_version2_file_is_migrated(self):
        def v2(t, body):  # a version 2 record: type, then bytes from offset 2
            return (bytes([t, 0]) + body + bytes(38))[:40]

        dirrec = lambda keyrec, ot: v2(2, bytes(4) + keyrec.to_bytes(4, "big") + bytes(8) + bytes([ot]))
        keyrec = lambda f: v2(3, bytes(18) + f)
        k1, k2, k3 = fpr(0x11, 1), fpr(0x22, 2), fpr(0x33, 3)
        data = (b"\x01ovx\x02" + bytes(35) +
                dirrec(5, 6) +       # record 1 -> key record 5
                dirrec(6, 0) +       # no ownertrust: not collected
                dirrec(9, 4) +       # names no key record: dropped
                dirrec(7, 5) +       # record 4 -> key record 7
                keyrec(k1) + keyrec(k2) + keyrec(k3) +  # records 5, 6, 7
                dirrec(7, 3))        # a second entry for record 7: the first wins
        self.home.file("trustdb.ovx", data)
        p = self.ovx("--export-ownertrust")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode().splitlines(), [
            "ovx: found 4 ownertrust records", "ovx: migrated 2 version 2 ownertrusts"])
        self.assertEqual(p.stdout.decode().splitlines()[2:], [line(k1, 6).strip(), line(k3, 5).strip()])
        recs = [T.parse(r) for r in T.records(self.data())]
        self.assertEqual((recs[0]["version"], recs[0]["htbl"], recs[0]["nextcheck"]), (3, 1, 1))
        self.assertEqual([r["type"] for r in recs[1:30]], [T.HTBL] * 29)
        self.assertEqual([(r["fpr"], r["ownertrust"]) for r in recs[30:]], [(k1, 6), (k3, 5)])
        self.assertEqual([n for n in os.listdir(self.home.path) if n.startswith("trustdb")],
                         ["trustdb.ovx"])

    def test_import_lines(self):
        good = fpr(0x42, 4)
        text = ("# a comment\n" +
                line(good, 4).lower() +              # lower case: same bytes
                "\n" +                               # empty: colon missing
                "A" * 39 + ":5:\n" +                 # invalid fingerprint
                "ABCDEFG" + "0" * 33 + ":5:\n" +     # runs into a non-digit
                "B" * 40 + ":\n" +                   # value missing
                "C" * 40 + ":0:\n" +                 # 0: skipped silently
                "D" * 40 + ":261:\n" +               # kept modulo 256: 5
                "E" * 32 + ":6:\n" +                 # 16-byte fingerprint
                "F" * 40 + ":133\n" +                # the second colon may be missing
                line(good, 5) +                      # a change
                "1" * 40 + ":5:" + "x" * 250 + "\n" +  # too long: reading stops
                line(fpr(0x77, 7), 5))
        p = self.ovx("--import-ownertrust", input=text.encode())
        self.assertEqual(p.returncode, 2)
        err = lambda reason: "ovx: error in `[stdin]': %s" % reason
        self.assertEqual(p.stderr.decode().splitlines()[1:], [
            "ovx: inserting ownertrust of 4",
            err("colon missing"), err("invalid fingerprint"), err("colon missing"),
            err("ownertrust value missing"),
            "ovx: inserting ownertrust of 5", "ovx: inserting ownertrust of 6",
            "ovx: inserting ownertrust of 133",
            "ovx: changing ownertrust from 4 to 5",
            err("line too long")])
        out = self.ovx("--export-ownertrust").stdout.decode().splitlines()
        self.assertRegex(out[0], r"^# List of assigned trustvalues, created ")
        self.assertEqual(out[1], '# (Use "ovx --import-ownertrust" to restore them)')
        self.assertEqual(out[2:], [line(good, 5).strip(), "D" * 40 + ":5:", "E" * 32 + "0" * 8 + ":6:",
                                   "F" * 40 + ":133:"])
        # A last line without a line end stops the reading too; what came
        # before is kept.
        # (The ultimately trusted key with a 16-byte fingerprint is not in
        # any keyring: its key ID cannot be found, which start-up reports.)
        p = self.ovx("--import-ownertrust", input=(line(fpr(0x55, 5), 3) + "A" * 40 + ":4:").encode())
        self.assertEqual(p.stderr.decode().splitlines()[-2:], [
            "ovx: inserting ownertrust of 3", err("line too long")])
        self.assertIn(fpr(0x55, 5).hex().upper() + ":3:", self.ovx("--export-ownertrust").stdout.decode())

    def test_export_then_import_changes_nothing(self):
        p = self.ovx("--import-ownertrust", input=(line(fpr(1, 1), 6) + line(fpr(2, 2), 133)).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        # A validation is no longer due once one ran; clear the mark here.
        with open(self.db, "r+b") as f:
            f.seek(16)
            f.write(bytes(4))
        before = self.data()
        text = self.ovx("--export-ownertrust").stdout
        p = self.ovx("--import-ownertrust", input=text)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        self.assertEqual(self.data(), before)
        # An empty database exports the header alone.
        empty = Home()
        try:
            empty.ovx("--import-ownertrust", input=b"")
            out = empty.ovx("--export-ownertrust").stdout.decode().splitlines()
            self.assertEqual(len(out), 2)
        finally:
            empty.cleanup()

    def test_import_from_standard_input_holds_no_lock_while_reading(self):
        # A person types one line and thinks: meanwhile other imports and
        # validations go on, and what was typed is applied at the end.
        self.ovx("--import-ownertrust", input=b"")
        first = self.home.start("--import-ownertrust")
        try:
            first.stdin.write(line(fpr(1, 1), 5).encode())
            first.stdin.flush()
            wait_reading(first.pid, 0)
            holder = "an import reading its input"
            self.ovx_unlocked("--import-ownertrust", input=line(fpr(2, 2), 4).encode(), holder=holder)
            self.ovx_unlocked("--yes", "--check-trustdb", holder=holder)
            first.stdin.write(line(fpr(3, 3), 3).encode())
            out, err = first.communicate(timeout=30)
            self.assertEqual(first.returncode, 0, err)
        finally:
            if first.poll() is None:
                first.kill()
                first.communicate()
        self.assertEqual(err.decode().splitlines(), ["ovx: inserting ownertrust of 5", "ovx: inserting ownertrust of 3"])
        got = {(r["fpr"], r["ownertrust"]) for r in map(T.parse, T.records(self.data())) if r["type"] == T.TRUST}
        self.assertEqual(got, {(fpr(1, 1), 5), (fpr(2, 2), 4), (fpr(3, 3), 3)})
        self.assertEqual(T.parse(self.data()[:40])["nextcheck"], 1)

    def test_repair_hint_and_database_names(self):
        # The hint names the default home (not --homedir) and the database
        # name as configured; --fix-trustdb opens nothing.
        hint = lambda name: ["ovx: You may try to re-create the trustdb using the commands:",
                             "ovx:   cd ~/.orvix", "ovx:   ovx --export-ownertrust > otrust.tmp",
                             "ovx:   rm %s" % name, "ovx:   ovx --import-ownertrust < otrust.tmp",
                             "ovx: If that does not work, please consult the manual"]
        p = self.ovx("--fix-trustdb")
        self.assertEqual((p.returncode, p.stderr.decode().splitlines()), (0, hint("trustdb.ovx")))
        p = self.ovx("--trustdb-name", "my.db", "--fix-trustdb")
        self.assertEqual(p.stderr.decode().splitlines(), hint("my.db"))
        self.assertFalse(os.path.exists(self.db))
        # A bare name lies in the home directory, an absolute one where it says.
        elsewhere = os.path.join(self.home.path, "sub", "abs.db")
        os.mkdir(os.path.dirname(elsewhere))
        for name, path in (("my.db", os.path.join(self.home.path, "my.db")), (elsewhere, elsewhere)):
            p = self.ovx("--trustdb-name", name, "--import-ownertrust", input=line(fpr(1, 1), 5).encode())
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(os.path.exists(path), name)
        # A database in a directory that does not exist is never made.
        p = self.ovx("--trustdb-name", os.path.join(self.home.path, "none", "x.db"), "--import-ownertrust",
                     input=b"")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"none: directory does not exist!", p.stderr)

    def check_survivor(self, text, pairs):
        """The database left behind reads without complaint, holds only
        values from the text, is due for validation whenever it holds any,
        and still takes the whole import. A process killed while creating
        the database may leave its temporary and lock files, never a
        database file of its own."""
        if not os.path.exists(self.db):
            left = [n for n in os.listdir(self.home.path) if not re.match(
                r"^(trustdb\.ovx\.(tmp-.*|lock)|\.#lk.*|pubring\.ovx|secring\.ovx)$", n)]
            self.assertEqual(left, [])
        else:
            self.check_readable(pairs)
        p = self.ovx("--import-ownertrust", input=text.encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        out = set(self.ovx("--export-ownertrust").stdout.decode().splitlines()[2:])
        self.assertEqual(out, {line(f, v).strip() for f, v in pairs})

    def check_readable(self, pairs):
        p = self.ovx("--list-trustdb")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn(b"corrupted", p.stderr)
        data = self.data()
        got = set()
        for r in T.records(data)[1:]:
            r = T.parse(r) if len(r) == 40 else {}
            if r.get("type") == T.TRUST:
                got.add((r["fpr"], r["ownertrust"]))
        self.assertLessEqual(got, pairs)
        if got:
            self.assertEqual(T.parse(data[:40])["nextcheck"], 1)

    def test_journal_name_taken_by_no_regular_file(self):
        # A FIFO or a directory where the journal would be is no journal:
        # a reader reads on at once, and a change is refused before it
        # touches the database.
        p = self.ovx("--import-ownertrust", input=line(fpr(1, 1), 5).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        before = self.data()
        journal = self.db + ".journal"
        for kind, make, remove in (("FIFO", os.mkfifo, os.unlink), ("directory", os.mkdir, os.rmdir)):
            with self.subTest(kind=kind):
                make(journal)
                try:
                    read = self.ovx("--export-ownertrust", timeout=20)
                    write = self.ovx("--import-ownertrust", input=line(fpr(1, 1), 6).encode(), timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("ovx waited on a %s at the journal's name" % kind)
                finally:
                    remove(journal)
                self.assertEqual((read.returncode, read.stderr), (0, b""))
                self.assertIn(line(fpr(1, 1), 5).encode(), read.stdout)
                self.assertEqual(write.returncode, 2)
                self.assertIn(b"trustdb.ovx: can't write journal: ", write.stderr)
                self.assertEqual(self.data(), before)

    def check_undone_by_a_reader(self, before, lines):
        """The next export undoes the change a process that ended left: it
        says so, lists the lines as they were, and leaves the database as it
        was before the change, without its journal."""
        p = self.ovx("--export-ownertrust", timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"an unfinished change of a process that ended was undone", p.stderr)
        self.assertEqual([l for l in p.stdout.decode().splitlines() if not l.startswith("#")], lines)
        self.assertEqual(self.data(), before)
        self.assertFalse(os.path.exists(self.db + ".journal"))

    def test_full_disk_never_leaves_a_wrong_database(self):
        pairs = {(fpr(b, b), 5) for b in (3, 3 + 9, 3 + 18, 0x80, 0x80 + 1)}
        text = "".join(line(f, v) for f, v in sorted(pairs))

        def limit(size):
            def set_limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
            return set_limit

        for size in list(range(40, 35 * 40, 40)) + [1210, 1250, 1270]:
            with self.subTest(size=size):
                self.tearDown()
                self.setUp()
                p = self.ovx("--import-ownertrust", input=text.encode(), preexec_fn=limit(size))
                if p.returncode == 0:
                    continue
                self.assertEqual(p.returncode, 2, p.stderr)
                self.check_survivor(text, pairs)

    def test_killed_import_never_leaves_a_wrong_database(self):
        pairs = {(fpr(b, b), 4) for b in (7, 7 + 9, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96)}
        text = "".join(line(f, v) for f, v in sorted(pairs))
        run = lambda n: subprocess.run([CRASH, str(n), self.db, "import"], input=text.encode(),
                                       capture_output=True)
        p = run(0)
        self.assertEqual(p.returncode, 0, p.stderr)
        total = int(re.search(rb"writes (\d+)", p.stdout).group(1))
        self.assertGreater(total, 10)
        for n in range(1, total + 1):
            with self.subTest(killed_before_write=n):
                self.tearDown()
                self.setUp()
                self.assertEqual(run(n).returncode, 9)
                self.check_survivor(text, pairs)

    def test_killed_large_import_is_undone_by_the_next_process(self):
        # Large enough that a full cache writes records back on the way:
        # a kill then leaves records that no table reaches, unless they are
        # undone.
        old, new = many_fprs(300), many_fprs(1200, start=300)
        p = self.ovx("--import-ownertrust", input="".join(line(f, 5) for f in old).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        before = self.data()
        text = "".join(line(f, 6) for f in old + new).encode()
        run = lambda n: subprocess.run([CRASH, str(n), self.db, "import"], input=text, capture_output=True)
        p = run(0)
        self.assertEqual(p.returncode, 0, p.stderr)
        total = int(re.search(rb"writes (\d+)", p.stdout).group(1))
        for n in (1, total // 3, 2 * total // 3, total):
            with self.subTest(killed_before_write=n):
                with open(self.db, "wb") as f:
                    f.write(before)
                self.assertEqual(run(n).returncode, 9)
                self.assertTrue(os.path.exists(self.db + ".journal"))
                self.check_undone_by_a_reader(before, [line(f, 5).strip() for f in old])
        p = self.ovx("--import-ownertrust", input=text)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = [l for l in self.ovx("--export-ownertrust").stdout.decode().splitlines() if not l.startswith("#")]
        self.assertEqual(sorted(out), sorted(line(f, 6).strip() for f in old + new))

    def test_reader_reads_on_beside_a_change_under_way(self):
        # While the process that holds the lock lives, the journal beside
        # the database is its change under way: a reader neither waits for
        # it nor touches it. Once that process is gone, the next process
        # takes its stale lock and undoes the change.
        old = many_fprs(20)
        p = self.ovx("--import-ownertrust", input="".join(line(f, 5) for f in old).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        before = self.unfinished_change("".join(line(f, 6) for f in old).encode())
        holder = subprocess.Popen(["sleep", "120"])
        try:
            os.unlink(self.db + ".lock")
            with open(self.db + ".lock", "w") as f:
                f.write("%10d\n%s\n" % (holder.pid, os.uname().nodename))
            try:
                p = self.ovx("--export-ownertrust", timeout=10)
            except subprocess.TimeoutExpired:
                self.fail("--export-ownertrust waited for a live process's lock")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertNotIn(b"undone", p.stderr)
            either = {line(f, v).strip() for f in old for v in (5, 6)}
            out = [l for l in p.stdout.decode().splitlines() if not l.startswith("#")]
            self.assertEqual(len(out), len(old))
            self.assertLessEqual(set(out), either)
            self.assertTrue(os.path.exists(self.db + ".journal"))
        finally:
            holder.kill()
            holder.wait()
        self.check_undone_by_a_reader(before, [line(f, 5).strip() for f in old])


if __name__ == "__main__":
    unittest.main()
