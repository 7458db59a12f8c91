"""Web-of-trust validation through ovx: the validities of the two webs in
tests/data/trustdb (one made here, one made by the peer sq) under the PGP
and classic models and the options that change the rules, the depth lines,
the ultimately trusted keys, the ownertrust menu of --update-trustdb through
the command descriptor and on a real terminal (asked without holding the
database lock), two validations at once, and validations killed half-way. The expected validities are those derived by
hand in tests/data/trustdb/README.md."""

import hashlib
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tdbfile as T  # noqa: E402
from ovxrun import OVX, DRIVERS  # noqa: E402

DATA = os.path.join(os.environ["ORVIX_TEST_DATA"], "trustdb")
CRASH = os.path.join(DRIVERS, "tdb-crash")
LETTER = {0: "-", 1: "e", 2: "q", 3: "n", 4: "m", 5: "f", 6: "u"}


def read_keys(name):
    keys = {}
    with open(os.path.join(DATA, name)) as f:
        for row in f:
            name, fpr, uid = row.rstrip("\n").split(" ", 2)
            keys[name] = (bytes.fromhex(fpr), uid)
    return keys


WOT = read_keys("wot-keys.txt")
with open(os.path.join(DATA, "wot-ownertrust.txt")) as f:
    WOT_OWNERTRUST = f.read()
PEER = {}
with open(os.path.join(DATA, "peer-keys.txt")) as f:
    for row in f:
        name, fpr = row.split()
        PEER[name] = bytes.fromhex(fpr)
PEER_UIDS = {"U": ["Peer Ultimate <u@example.org>"], "A": ["Peer Marginal A <a@example.org>"],
             "B": ["Peer Marginal B <b@example.org>"], "T": ["Peer Introducer <t@example.org>"],
             "D": ["Dee <d@example.com>", "Dee <d@example.net>"]}
PEER_OWNERTRUST = "".join("%s:%d:\n" % (PEER[n].hex().upper(), v) for n, v in (("U", 6), ("A", 4), ("B", 4)))


def expected(spec):
    """"U=u A=f ..." as a dictionary; names not given are "-"."""
    got = {n: "-" for n in WOT}
    for item in spec.split():
        names, letter = item.split("=")
        for n in names.split(","):
            got[n] = letter
    return got


WOT_PGP = expected("U=u A,M1,M2,M3,N,T=f B=f X2=m X3=f Y=q Q1=f")
WOT_CLASSIC = expected("U=u A,M1,M2,M3,N,T=f B=f X2=m X3=f Y=q Q1,Q2=q")
WOT_DEPTH1 = expected("U=u A,M1,M2,M3,N,T=f")
WOT_LEVEL1 = dict(WOT_PGP, L="f")
WOT_LINES = [
    "depth: 0  valid:   1  signed:   6  trust: 0-, 0q, 0n, 0m, 0f, 1u",
    "depth: 1  valid:   6  signed:   5  trust: 0-, 0q, 1n, 3m, 2f, 0u",
    "depth: 2  valid:   3  signed:   0  trust: 3-, 0q, 0n, 0m, 0f, 0u"]
WOT_CLASSIC_LINES = [
    "depth: 0  valid:   1  signed:   6  trust: 0-, 0q, 0n, 0m, 0f, 1u",
    "depth: 1  valid:   6  signed:   6  trust: 1-, 0q, 1n, 3m, 1f, 0u",
    "depth: 2  valid:   2  signed:   0  trust: 2-, 0q, 0n, 0m, 0f, 0u"]


def namehash(uid):
    """RIPEMD-160 of the user ID; from the mdsum driver where Python's
    hashlib lacks the algorithm."""
    try:
        return hashlib.new("ripemd160", uid.encode()).digest()
    except ValueError:
        out = subprocess.run([os.path.join(DRIVERS, "mdsum"), "RIPEMD160"], input=uid.encode(),
                             capture_output=True, check=True).stdout
        return bytes.fromhex(out.split()[0].decode())


def validity_of(data, fpr, uid):
    rec = T.find_trust(data, fpr)
    if rec is None:
        return "-"
    want = namehash(uid)
    recs = T.records(data)
    nxt = rec["validlist"]
    while nxt:
        v = T.parse(recs[nxt])
        if v["namehash"] == want:
            return LETTER[v["validity"] & 15]
        nxt = v["next"]
    return "-"


def depth_lines(stderr):
    return [m for m in re.findall(r"depth: .*", stderr.decode())]


class Validation(T.HomeCase):

    def web(self, ring, ownertrust, *opts):
        """A fresh home with the keyring and the ownertrust, validated."""
        self.tearDown()
        self.setUp()
        shutil.copy(os.path.join(DATA, ring), os.path.join(self.home.path, "pubring.ovx"))
        p = self.ovx(*opts, "--import-ownertrust", input=ownertrust.encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        return self.ovx(*opts, "--check-trustdb")

    def wot_validities(self):
        data = self.data()
        return {n: validity_of(data, fpr, uid) for n, (fpr, uid) in WOT.items()}

    def test_wot_under_each_rule(self):
        cases = [((), WOT_PGP, WOT_LINES),
                 (("--trust-model", "classic"), WOT_CLASSIC, WOT_CLASSIC_LINES),
                 (("--max-cert-depth", "1"), WOT_DEPTH1, WOT_LINES[:1]),
                 (("--min-cert-level", "1"), WOT_LEVEL1, None)]
        for opts, want, lines in cases:
            with self.subTest(opts=opts):
                p = self.web("wot.pgp", WOT_OWNERTRUST, *opts)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(self.wot_validities(), want)
                if lines:
                    self.assertEqual(depth_lines(p.stderr), lines)
                # The run stored its settings and needs no check before a
                # key expires (none does here).
                v = T.parse(self.data()[:40])
                model = 0 if "classic" in opts else 1
                self.assertEqual((v["nextcheck"], v["model"], v["depth"]),
                                 (0, model, 1 if "--max-cert-depth" in opts else 5))

    def test_peer_web(self):
        cases = [((), {"Dee <d@example.com>": "f", "Dee <d@example.net>": "m"}),
                 (("--trust-model", "classic"), {"Dee <d@example.com>": "q", "Dee <d@example.net>": "m"}),
                 (("--marginals-needed", "2"), {"Dee <d@example.com>": "f", "Dee <d@example.net>": "f"})]
        for opts, dee in cases:
            with self.subTest(opts=opts):
                p = self.web("peer-wot.pgp", PEER_OWNERTRUST, *opts)
                self.assertEqual(p.returncode, 0, p.stderr)
                data = self.data()
                got = {uid: validity_of(data, PEER[n], uid) for n, uids in PEER_UIDS.items() for uid in uids}
                want = {uid: "f" for n in "ABT" for uid in PEER_UIDS[n]}
                want.update({PEER_UIDS["U"][0]: "u"}, **dee)
                self.assertEqual(got, want)
                if not opts:
                    self.assertEqual(depth_lines(p.stderr), [
                        "depth: 0  valid:   1  signed:   3  trust: 0-, 0q, 0n, 0m, 0f, 1u",
                        "depth: 1  valid:   3  signed:   1  trust: 0-, 0q, 0n, 2m, 1f, 0u",
                        "depth: 2  valid:   1  signed:   0  trust: 1-, 0q, 0n, 0m, 0f, 0u"])

    def test_when_a_check_runs(self):
        self.web("wot.pgp", WOT_OWNERTRUST)
        # Batch mode without --yes: nothing due, or due later.
        p = self.ovx("--check-trustdb")
        self.assertEqual(p.stderr.decode().splitlines(), ["ovx: no need for a trustdb check"])
        with open(self.db, "r+b") as f:
            f.seek(16)
            f.write((2 ** 31 - 1).to_bytes(4, "big"))
        p = self.ovx("--check-trustdb")
        self.assertEqual(p.stderr.decode().splitlines(), ["ovx: next trustdb check due at 2038-01-19"])
        # --yes validates at once; other models need no validation at all.
        p = self.ovx("--yes", "--check-trustdb")
        self.assertEqual(depth_lines(p.stderr), WOT_LINES)
        p = self.ovx("--trust-model", "always", "--check-trustdb")
        self.assertEqual(p.stderr.decode().splitlines(),
                         ["ovx: no need for a trustdb check with `always' trust model"])
        p = self.ovx("--trust-model", "direct", "--update-trustdb")
        self.assertEqual(p.stderr.decode().splitlines(),
                         ["ovx: no need for a trustdb update with `direct' trust model"])

    def test_ultimately_trusted_keys(self):
        shutil.copy(os.path.join(DATA, "wot.pgp"), os.path.join(self.home.path, "pubring.ovx"))
        # None at all: nothing is valid, and nothing is due afterwards.
        p = self.ovx("--yes", "--check-trustdb")
        self.assertEqual(p.stderr.decode().splitlines()[-1], "ovx: no ultimately trusted keys found")
        self.assertEqual(set(self.wot_validities().values()), {"-"})
        self.assertEqual(T.parse(self.data()[:40])["nextcheck"], 0)
        # A value that is no long key ID is an option error.
        p = self.ovx("--trusted-key", "bogus", "--yes", "--check-trustdb")
        self.assertEqual((p.returncode, p.stderr), (2, b"ovx: `bogus' is not a valid long keyID\n"))
        # U's key ID, and one without a key: both count, only U gets a record.
        u = WOT["U"][0][12:].hex().upper()
        # (The missing key block is no failure of the validation.)
        p = self.ovx("--trusted-key", u, "--trusted-key", "0123456789ABCDEF", "--yes", "--check-trustdb")
        self.assertEqual(p.returncode, 0, p.stderr)
        err = p.stderr.decode()
        self.assertIn("ovx: key 89ABCDEF: no public key for trusted key - skipped\n"
                      "ovx: key 89ABCDEF marked as ultimately trusted\n", err)
        self.assertEqual(err.count("marked as ultimately trusted"), 2)
        self.assertIn("ovx: public key of ultimately trusted key 89ABCDEF not found\n", err)
        self.assertEqual(T.find_trust(self.data(), WOT["U"][0])["ownertrust"], 6)
        self.assertEqual([r["fpr"] for r in map(T.parse, T.records(self.data()))
                          if r["type"] == T.TRUST and r["ownertrust"]], [WOT["U"][0]])
        v = self.wot_validities()
        # A has no ownertrust in this home: what it signs is only undefined.
        self.assertEqual((v["U"], v["A"], v["B"]), ("u", "f", "q"))

    def test_ultimate_trust_for_a_key_not_yet_imported(self):
        # Ownertrust restored before the keys: the missing key is named but
        # fails no check, and it is ultimately trusted once it comes.
        sign = os.path.join(os.environ["ORVIX_TEST_DATA"], "sign")
        bob = "FC42EA7DC6AD4027E4105B9AEBEDA540191A5347"
        p = self.web("wot.pgp", WOT_OWNERTRUST + bob + ":6:\n", "--yes")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"ovx: public key of ultimately trusted key 191A5347 not found\n", p.stderr)
        self.assertEqual(self.wot_validities(), WOT_PGP)
        p = self.ovx("--import", os.path.join(sign, "bob.pub"))
        self.assertEqual(p.returncode, 0, p.stderr)
        p = self.ovx("--with-colons", "--list-keys", "bob@example.org")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"\npub:u:", p.stdout)
        self.assertEqual(self.ovx("--yes", "--check-trustdb").returncode, 0)

    def start_update(self):
        """--update-trustdb of the web started with its command descriptor
        and status lines on pipes: (process, command writer, status reader)."""
        shutil.copy(os.path.join(DATA, "wot.pgp"), os.path.join(self.home.path, "pubring.ovx"))
        self.ovx("--import-ownertrust", input=WOT_OWNERTRUST.encode())
        cr, cw = os.pipe()
        sr, sw = os.pipe()
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--batch", "--command-fd", str(cr),
                "--status-fd", str(sw), "--update-trustdb"]
        env = dict(os.environ, LC_ALL="C", LANGUAGE="")
        p = subprocess.Popen(argv, pass_fds=(cr, sw), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        os.close(cr)
        os.close(sw)
        return p, cw, os.fdopen(sr, "rb")

    def update_through_fd(self, answers):
        p, cw, status = self.start_update()
        os.write(cw, answers)
        os.close(cw)
        out, err = p.communicate(timeout=60)
        with status:
            lines = status.read().decode().splitlines()
        return p.returncode, err.decode(), lines

    def test_ownertrust_menu_through_the_command_descriptor(self):
        # Depth 1 asks for T, whose trust signature sets its minimum to full:
        # only choice 4 is offered; 2 and a long answer ask again without
        # the menu, an empty one shows it again. Depth 2 asks for Q1, X3 and B
        # (the newest key first): skip, marginal, quit.
        rc, err, status = self.update_through_fd(b"2\n44\n\n4\ns\n3\nq\n")
        self.assertEqual(rc, 0, err)
        asked = re.findall(r'^      "(.*)"$', err, re.M)
        self.assertEqual(asked, ["Introducer <t@example.org>", "Introducer <t@example.org>",
                                 "Inside <q1@example.com>", "Three Marginals <x3@example.org>",
                                 "Bob <bob@example.org>"])
        menu = err[err.index("No trust value"):err.index("depth: 1")]
        self.assertIn("  4 = I trust fully\n", menu)
        self.assertNotIn("  3 = I trust marginally\n", menu)
        self.assertIn("The minimum trust level for this key is: full\n", menu)
        self.assertEqual(status, ["[ORVIX:] GET_LINE edit_ownertrust.value", "[ORVIX:] GOT_IT"] * 7)
        data = self.data()
        self.assertEqual(T.find_trust(data, WOT["T"][0])["ownertrust"], 5)
        self.assertEqual(T.find_trust(data, WOT["X3"][0])["ownertrust"], 4)
        self.assertEqual(T.find_trust(data, WOT["Q1"][0])["ownertrust"], 0)
        self.assertEqual(depth_lines(err.encode()), WOT_LINES[:2])
        # Quitting leaves the validation due.
        self.assertEqual(T.parse(data[:40])["nextcheck"], 1)

    def test_questions_leave_the_database_unlocked(self):
        # While --update-trustdb waits for the answer about T, another
        # process changes N's ownertrust (never to full) and validates. The
        # validation that asked starts over, T's answer kept, so its stored
        # result takes that change in: Y, certified by N alone, is valid,
        # and asked about at depth 2.
        asking, cw, status = self.start_update()
        try:
            self.assertEqual(status.readline(), b"[ORVIX:] GET_LINE edit_ownertrust.value\n")
            holder = "a validation asking a question"
            self.ovx_unlocked("--import-ownertrust", input=("%s:5:\n" % WOT["N"][0].hex().upper()).encode(),
                              holder=holder)
            self.ovx_unlocked("--yes", "--check-trustdb", holder=holder)
            os.write(cw, b"4\ns\ns\ns\ns\n")  # T full; Q1, Y, X3 and B skipped
            os.close(cw)
            cw = None
            out, err = asking.communicate(timeout=60)
        finally:
            if cw is not None:
                os.close(cw)
            if asking.poll() is None:
                asking.kill()
                asking.communicate()
            status.close()
        self.assertEqual(asking.returncode, 0, err)
        err = err.decode()
        self.assertEqual(err.count("ovx: trustdb changed by another process - validating again\n"), 1, err)
        self.assertEqual(re.findall(r'^      "(.*)"$', err, re.M),
                         ["Introducer <t@example.org>", "Inside <q1@example.com>", "Only Never <y@example.org>",
                          "Three Marginals <x3@example.org>", "Bob <bob@example.org>"])
        got = self.wot_validities()
        self.assertEqual(got, dict(WOT_PGP, Y="f"))
        self.assertEqual(T.parse(self.data()[:40])["nextcheck"], 0)
        self.assertEqual(T.find_trust(self.data(), WOT["T"][0])["ownertrust"], 5)
        # A check from scratch finds nothing to change.
        self.assertEqual(self.ovx("--yes", "--check-trustdb").returncode, 0)
        self.assertEqual(self.wot_validities(), got)

    def test_ownertrust_menu_on_a_terminal(self):
        shutil.copy(os.path.join(DATA, "wot.pgp"), os.path.join(self.home.path, "pubring.ovx"))
        self.ovx("--import-ownertrust", input=WOT_OWNERTRUST.encode())
        pid, fd = pty.fork()
        if pid == 0:
            os.environ.update(LC_ALL="C", LANGUAGE="")
            os.execv(OVX, [OVX, "--homedir", self.home.path, "--no-options", "--update-trustdb"])
        seen = b""

        def wait_for(text):
            nonlocal seen
            deadline = time.time() + 30
            while text not in seen:
                r, _, _ = select.select([fd], [], [], max(0.0, deadline - time.time()))
                if not r:
                    self.fail("no %r in %r" % (text, seen))
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    self.fail("terminal closed before %r: %r" % (text, seen))

        wait_for(b"Your decision? ")
        self.assertIn(b"Introducer <t@example.org>", seen)
        os.write(fd, b"4\n")
        seen = b""
        wait_for(b"Your decision? ")
        os.write(fd, b"q\n")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(T.find_trust(self.data(), WOT["T"][0])["ownertrust"], 5)

    def test_two_validations_at_once(self):
        shutil.copy(os.path.join(DATA, "wot.pgp"), os.path.join(self.home.path, "pubring.ovx"))
        self.ovx("--import-ownertrust", input=WOT_OWNERTRUST.encode())
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--batch", "--no-tty", "--yes",
                "--check-trustdb"]
        env = dict(os.environ, LC_ALL="C", LANGUAGE="")
        procs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                 for _ in range(2)]
        for p in procs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(depth_lines(err), WOT_LINES)
        self.assertEqual(self.wot_validities(), WOT_PGP)
        fprs = [r["fpr"] for r in map(T.parse, T.records(self.data())) if r["type"] == T.TRUST]
        self.assertEqual(len(fprs), len(set(fprs)))
        self.assertEqual(self.ovx("--list-trustdb").returncode, 0)

    def test_killed_validation_is_done_again(self):
        # From a database due for validation (after the import), and from
        # one whose last validation completed and that is checked again.
        ring = os.path.join(self.home.path, "pubring.ovx")
        shutil.copy(os.path.join(DATA, "wot.pgp"), ring)
        self.ovx("--import-ownertrust", input=WOT_OWNERTRUST.encode())
        with open(self.db, "rb") as f:
            imported = f.read()
        self.ovx("--check-trustdb")
        with open(self.db, "rb") as f:
            validated = f.read()
        run = lambda n: subprocess.run([CRASH, str(n), self.db, "check", ring], capture_output=True)
        for start in (imported, validated):
            with open(self.db, "wb") as f:
                f.write(start)
            p = run(0)
            self.assertEqual(p.returncode, 0, p.stderr)
            total = int(re.search(rb"writes (\d+)", p.stdout).group(1))
            for n in range(1, total + 1):
                with self.subTest(validated=start is validated, killed_before_write=n):
                    with open(self.db, "wb") as f:
                        f.write(start)
                    self.assertEqual(run(n).returncode, 9)
                    # Left behind: either a database due for validation, or
                    # one holding every result.
                    if T.parse(self.data()[:40])["nextcheck"] == 0:
                        self.assertEqual(self.wot_validities(), WOT_PGP)
                    p = self.ovx("--check-trustdb")
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(self.wot_validities(), WOT_PGP)


if __name__ == "__main__":
    unittest.main()
