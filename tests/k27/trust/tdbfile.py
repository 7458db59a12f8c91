"""Reading and writing trust database files in the tests, from the record
layouts alone (40-byte records, big-endian numbers), independent of the
program's own codec; and the test case over a fresh home that the trust
tests share."""

import os
import re
import struct
import subprocess
import unittest

from ovxrun import DRIVERS, Home

# The test driver that runs a trust database command and dies before its
# Nth write (0: never).
CRASH = os.path.join(DRIVERS, "tdb-crash")
REC = 40
BLANK, VERSION, HTBL, HLST, TRUST, VALID, FREE = 0, 1, 10, 11, 12, 13, 254


def fpr(first, rest):
    """A fingerprint of the first byte followed by 19 of the rest."""
    return bytes([first]) + bytes([rest]) * 19


def many_fprs(n, start=0):
    """n distinct fingerprints, spread over every slot of the hash table
    (none of them ends in four zero bytes, as a version 3 one would)."""
    return [bytes([k % 256]) + b"\x5a" * 15 + (k + 1).to_bytes(4, "big") for k in range(start, start + n)]


def line(f, value):
    """An ownertrust line."""
    return "%s:%d:\n" % (f.hex().upper(), value)


def version(htbl=0, nextcheck=0, created=0, firstfree=0, marginals=3, completes=1, depth=5, model=1,
            vers=3):
    return (b"\x01ovx" + bytes([vers, marginals, completes, depth, model]) + bytes(3) +
            struct.pack(">IIIIIII", created, nextcheck, 0, 0, firstfree, 0, htbl))


def htbl(items=()):
    items = list(items) + [0] * (9 - len(items))
    return bytes([HTBL, 0]) + struct.pack(">9I", *items) + bytes(2)


def hlst(next_=0, items=()):
    items = list(items) + [0] * (6 - len(items))
    return bytes([HLST, 0]) + struct.pack(">I6I", next_, *items) + bytes(10)


def trust(fpr, ownertrust=0, depth=0, min_ownertrust=0, validlist=0):
    fpr = fpr + bytes(20 - len(fpr))
    return bytes([TRUST, 0]) + fpr + bytes([ownertrust, depth, min_ownertrust, 0]) + \
        struct.pack(">I", validlist) + bytes(10)


def valid(namehash, validity=0, next_=0, full=0, marginal=0):
    return bytes([VALID, 0]) + namehash + bytes([validity]) + struct.pack(">I", next_) + \
        bytes([full, marginal]) + bytes(11)


def records(data):
    return [data[i:i + REC] for i in range(0, len(data), REC)]


def parse(rec):
    """A dictionary of the fields of one record."""
    t = rec[0]
    if t == VERSION:
        created, nextcheck, _, _, firstfree, _, table = struct.unpack(">7I", rec[12:40])
        return dict(type=t, magic=rec[1:4], version=rec[4], marginals=rec[5], completes=rec[6],
                    depth=rec[7], model=rec[8], created=created, nextcheck=nextcheck,
                    firstfree=firstfree, htbl=table)
    if t == HTBL:
        return dict(type=t, items=list(struct.unpack(">9I", rec[2:38])))
    if t == HLST:
        nxt, *items = struct.unpack(">7I", rec[2:30])
        return dict(type=t, next=nxt, items=items)
    if t == TRUST:
        return dict(type=t, fpr=rec[2:22], ownertrust=rec[22], depth=rec[23], min_ownertrust=rec[24],
                    validlist=struct.unpack(">I", rec[26:30])[0])
    if t == VALID:
        return dict(type=t, namehash=rec[2:22], validity=rec[22],
                    next=struct.unpack(">I", rec[23:27])[0], full=rec[27], marginal=rec[28])
    return dict(type=t)


def slot_of(table, byte):
    """(record number, slot) of a fingerprint byte in the table at table."""
    return table + byte // 9, byte % 9


def find_trust(data, fpr):
    """The trust record of a fingerprint, walking the hash table as a reader
    of the file format would; None when it is not there."""
    recs = records(data)
    fpr = fpr + bytes(20 - len(fpr))
    table = parse(recs[0])["htbl"]
    if not table:
        return None
    level = 0
    while True:
        r, s = slot_of(table, fpr[level])
        item = parse(recs[r])["items"][s]
        if not item:
            return None
        p = parse(recs[item])
        if p["type"] == HTBL:
            table, level = item, level + 1
            continue
        if p["type"] == TRUST:
            return p if p["fpr"] == fpr else None
        while True:
            for e in p["items"]:
                if e and parse(recs[e]).get("fpr") == fpr:
                    return parse(recs[e])
            if not p["next"]:
                return None
            p = parse(recs[p["next"]])


class HomeCase(unittest.TestCase):
    """Each test in a fresh home; self.db is its trust database."""

    def setUp(self):
        self.home = Home()
        self.db = os.path.join(self.home.path, "trustdb.ovx")

    def tearDown(self):
        self.home.cleanup()

    def ovx(self, *args, **kw):
        return self.home.ovx(*args, **kw)

    def ovx_unlocked(self, *args, input=b"", holder=""):
        """ovx ARGS while another process (the holder) is busy: it must
        succeed without waiting for the database lock."""
        try:
            p = self.ovx(*args, input=input, timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("%s waited for the lock of %s" % (args[-1], holder))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn(b"waiting for lock", p.stderr)

    def data(self):
        with open(self.db, "rb") as f:
            return f.read()

    def unfinished_change(self, text):
        """Leaves an import of text unfinished as a process killed before
        its last write does: the database part-changed, the change's journal
        and the dead process's lock file beside it. Returns the database as
        it was before."""
        before = self.data()
        run = lambda n: subprocess.run([CRASH, str(n), self.db, "import"], input=text, capture_output=True)
        p = run(0)
        self.assertEqual(p.returncode, 0, p.stderr)
        total = int(re.search(rb"writes (\d+)", p.stdout).group(1))
        with open(self.db, "wb") as f:
            f.write(before)
        self.assertEqual(run(total).returncode, 9)
        self.assertTrue(os.path.exists(self.db + ".journal"))
        return before
