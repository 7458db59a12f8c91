#!/usr/bin/env python3
"""Keyrings shared by processes.

- While one process keeps replacing a keyring (insert and delete through the
  `keydb-tool` driver), a reader that opens the keyring again and again must
  always find a complete file under its name.
- Writers take the lock files of all keyrings in one order, by resolved
  path, whatever order they registered them in: a writer blocked on the
  lock of the later file already holds the earlier one, and two writers
  that registered two keyrings in opposite orders both finish.
- Two ovx processes at once on one home, for several rounds: two imports of
  the same keys store each key once and count it once as imported (public
  keys, and secret keys with their public halves); two
  imports of different changes to one key (a certification and the key's
  revocation) keep both; a key editor's save keeps what an import added
  while it was open, and refuses, writing nothing, when a part it read was
  taken away meanwhile (or the secret key it changed was changed too); at
  the prompt, where the editor stays open, every later save of that edit is
  refused again. ovx and sq read every keyring afterwards.
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import keyset  # noqa: E402
from ovxrun import Home, read, status_fields  # noqa: E402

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


ROUNDS = 5


def import_counts(stderr):
    """(imported, unchanged, new signatures, new revocations) of a run's
    IMPORT_RES line."""
    f = [int(x) for x in status_fields(stderr, "IMPORT_RES")]
    return f[2], f[4], f[7], f[8]


def sq_certificates(path):
    """sq's view of a keyring: the text of each certificate by fingerprint,
    in order (a fingerprint stored twice is listed twice)."""
    p = subprocess.run(["sq", "inspect", "--certifications", path], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    certs = []
    for part in p.stdout.split("OpenPGP Certificate.")[1:]:
        m = re.search(r"^ *Fingerprint: ([0-9A-F]{40})$", part, re.M)
        certs.append((m.group(1), part))
    return certs


class TwoAtOnce(unittest.TestCase):
    """Two real ovx processes at once on one home."""

    @classmethod
    def setUpClass(cls):
        cls.keys = keyset.keys(200)
        # sq judges revocations and certifications of keys it accepts.
        cls.strong = keyset.keys(ROUNDS + 2, seed=7, bits=2048)

    def setUp(self):
        self.home = Home()
        self.ring = os.path.join(self.home.path, "pubring.ovx")

    def tearDown(self):
        self.home.cleanup()

    def both(self, first, second, statuses=(0,)):
        """Runs ovx with the arguments first and second at the same time;
        their standard errors. Each must end with one of the statuses."""
        procs = [self.home.start("--status-fd", "2", *args, stdin=subprocess.DEVNULL) for args in (first, second)]
        results = []
        for p in procs:
            _, err = p.communicate(timeout=300)
            results.append((p.returncode, err))
        for rc, err in results:
            self.assertIn(rc, statuses, err[-3000:])
        return [err for _, err in results]

    def stored(self):
        """The fingerprints of the primary keys ovx lists, in keyring order."""
        p = self.home.ovx("--with-colons", "--fixed-list-mode", "--fingerprint", "--list-keys")
        self.assertEqual(p.returncode, 0, p.stderr)
        fprs, prev = [], None
        for f in (line.split(":") for line in p.stdout.decode().splitlines()):
            if f[0] == "fpr" and prev == "pub":
                fprs.append(f[9])
            prev = f[0]
        return fprs

    def test_two_imports_of_the_same_keys_store_each_once(self):
        certs = [keyset.certificate(k) for k in self.keys]
        everyone = sorted(k.fpr.hex().upper() for k in self.keys)
        dump = self.home.file("k200.pgp", b"".join(certs))
        for r in range(ROUNDS):
            # Ten of the keys are stored already, other ones each round; in
            # the odd rounds one process writes each new key on its own.
            verbose = ["--verbose"] if r % 2 else []
            with self.subTest(round=r, verbose=bool(verbose)):
                self.home.file("pubring.ovx", b"".join(certs[10 * r:10 * r + 10]))
                runs = self.both(verbose + ["--import", dump], ["--import", dump])
                counts = [import_counts(err) for err in runs]
                # Every key is imported by one of them and unchanged for the other.
                self.assertEqual(sum(c[0] for c in counts), 190, counts)
                for c in counts:
                    self.assertEqual(c[0] + c[1], 200, counts)
                self.assertEqual(sorted(self.stored()), everyone)
                self.assertEqual(sorted(f for f, _ in sq_certificates(self.ring)), everyone)
        # A deleted key leaves no twin behind.
        gone = everyone[0]
        p = self.home.ovx("--yes", "--delete-keys", gone)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(self.stored()), everyone[1:])
        self.assertEqual(sorted(f for f, _ in sq_certificates(self.ring)), everyone[1:])

    def test_two_imports_of_the_same_secret_keys_store_each_once(self):
        dump = self.home.file("sec.pgp", b"".join(keyset.secret_key(k) for k in self.keys[:20]))
        everyone = sorted(k.fpr.hex().upper() for k in self.keys[:20])
        for r in range(ROUNDS):
            with self.subTest(round=r):
                self.home.file("pubring.ovx", b"")
                self.home.file("secring.ovx", b"")
                # A secret key found stored already is reported as an error.
                runs = self.both(["--import", dump], ["--import", dump], statuses=(0, 2))
                fields = [[int(x) for x in status_fields(err, "IMPORT_RES")] for err in runs]
                self.assertEqual([sum(f[i] for f in fields) for i in (10, 11)], [20, 20], fields)
                p = self.home.ovx("--with-colons", "--fingerprint", "--list-secret-keys")
                secret = [f[9] for f in (line.split(":") for line in p.stdout.decode().splitlines()) if f[0] == "fpr"]
                self.assertEqual(sorted(secret), everyone)
                self.assertEqual(sorted(self.stored()), everyone)

    def test_a_certification_and_a_revocation_at_once_are_both_kept(self):
        signer, targets = self.strong[0], self.strong[1:ROUNDS + 1]
        self.home.file("pubring.ovx", b"".join(keyset.certificate(k) for k in self.strong))
        signer_id = signer.keyid.hex().upper()
        for r, key in enumerate(targets):
            with self.subTest(round=r):
                when = keyset.T0 + 100000 + r
                cert = self.home.file("cert.pgp", keyset.certification(signer, key, when))
                rev = self.home.file("rev.pgp", keyset.revocation(key, when))
                runs = self.both(["--import", cert], ["--import", rev])
                self.assertEqual(import_counts(runs[0])[2], 1, runs[0][-2000:])
                self.assertEqual(import_counts(runs[1])[3], 1, runs[1][-2000:])
                fpr = key.fpr.hex().upper()
                p = self.home.ovx("--with-colons", "--fixed-list-mode", "--list-sigs", fpr)
                self.assertEqual(p.returncode, 0, p.stderr)
                rows = [line.split(":") for line in p.stdout.decode().splitlines()]
                self.assertEqual([f[1] for f in rows if f[0] == "pub"], ["r"])
                self.assertEqual([f[10] for f in rows if f[0] == "sig" and f[4] == signer_id], ["10x"])
                self.assertEqual([f[10] for f in rows if f[0] == "rev"], ["20x"])
                seen = [text for f, text in sq_certificates(self.ring) if f == fpr]
                self.assertEqual(len(seen), 1)
                self.assertIn("Revoked:", seen[0])
                self.assertIn("Alleged certifier: %s" % signer_id, seen[0])
        self.assertEqual(len(sq_certificates(self.ring)), len(self.strong))

    def edit_while(self, key_fpr, other, command=b"lsign", then=b"save\n", at_prompt=False):
        """command (lsign, or passwd: a new passphrase is typed) in the key
        editor, with the run of ovx with the arguments other started and
        finished before the editor gets the lines of then. at_prompt: without
        --batch, where a failed save leaves the editor open. The editor's exit
        status and standard error, and the keyrings' bytes as the other run
        left them."""
        editor = self.home.start(*(["--no-batch"] if at_prompt else []), "--command-fd", "0", "--status-fd", "2",
                                 "--edit-key", key_fpr, stdout=subprocess.DEVNULL)
        err, pending, prompts = b"", b"", 0
        try:
            editor.stdin.write(command + b"\n")
            editor.stdin.flush()
            while prompts < 2:
                ready, _, _ = select.select([editor.stderr], [], [], 60)
                self.assertTrue(ready, err[-2000:])
                chunk = os.read(editor.stderr.fileno(), 65536)
                self.assertTrue(chunk, err[-2000:])
                err += chunk
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    if line.startswith(b"[ORVIX:] GET_BOOL"):
                        editor.stdin.write(b"y\n")
                        editor.stdin.flush()
                    elif line.startswith(b"[ORVIX:] GET_HIDDEN passphrase.enter"):
                        editor.stdin.write(b"edited\n")
                        editor.stdin.flush()
                    elif line.startswith(b"[ORVIX:] GET_LINE keyedit.prompt"):
                        prompts += 1
            # The editor has made its change and waits; meanwhile another
            # process changes the stored key.
            p = self.home.ovx(*other)
            self.assertEqual(p.returncode, 0, p.stderr)
            rings = read(self.ring), read(os.path.join(self.home.path, "secring.ovx"))
            _, rest = editor.communicate(then, timeout=60)
        finally:
            if editor.poll() is None:
                editor.kill()
                editor.communicate()
        return editor.returncode, err + rest, rings

    def sigs_on(self, key):
        """The key IDs and classes of the certifications ovx lists on key."""
        p = self.home.ovx("--with-colons", "--fixed-list-mode", "--list-sigs", key.fpr.hex().upper())
        self.assertEqual(p.returncode, 0, p.stderr)
        return sorted((f[4], f[10]) for f in (line.split(":") for line in p.stdout.decode().splitlines())
                      if f[0] == "sig" and f[4] != key.keyid.hex().upper())

    def test_a_save_in_the_key_editor_keeps_what_an_import_added(self):
        me, other, key, certified = self.strong[:4]
        self.home.file("secring.ovx", keyset.secret_key(me))
        self.home.file("pubring.ovx", b"".join(keyset.certificate(k) for k in (me, other, key))
                       + keyset.certification(other, certified, keyset.T0 + 100000))
        mine, theirs = me.keyid.hex().upper(), other.keyid.hex().upper()

        fpr = key.fpr.hex().upper()
        cert = self.home.file("cert.pgp", keyset.certification(other, key, keyset.T0 + 100000))
        rc, err, _ = self.edit_while(fpr, ["--import", cert])
        self.assertEqual(rc, 0, err[-3000:])
        self.assertEqual(self.sigs_on(key), [(theirs, "10x"), (mine, "10l")])
        self.assertIn(b"its 1 additions are kept", err)
        seen = [text for f, text in sq_certificates(self.ring) if f == fpr]
        self.assertEqual(len(seen), 1)
        self.assertIn("Alleged certifier: %s" % theirs, seen[0])

        # Another editor takes a certification away while this one signs:
        # the save writes nothing.
        fpr = certified.fpr.hex().upper()
        rc, err, _ = self.edit_while(fpr, ["--edit-key", fpr, "minimize", "save"])
        self.assertEqual(self.sigs_on(certified), [])
        self.assertNotEqual(rc, 0)
        self.assertIn(b"changed by another process while it was edited - nothing saved", err)
        self.assertEqual(self.sigs_on(key), [(theirs, "10x"), (mine, "10l")])
        self.assertEqual(sorted(f for f, _ in sq_certificates(self.ring)),
                         sorted(k.fpr.hex().upper() for k in (me, other, key, certified)))

    def test_a_refused_save_at_the_prompt_stays_refused(self):
        """At the prompt a refused save leaves the editor open with its
        changes: every later save (or quit answered yes) is refused the same
        way, and the keyrings keep what the other process wrote."""
        me, other, certified = self.strong[0], self.strong[1], self.strong[3]
        mine, certified_fpr = me.fpr.hex().upper(), certified.fpr.hex().upper()
        rows = [
            # Another editor takes away the certification the editor read.
            ("two saves", certified_fpr, b"lsign", ["--edit-key", certified_fpr, "minimize", "save"],
             b"save\nsave\n"),
            ("save, quit", certified_fpr, b"lsign", ["--edit-key", certified_fpr, "minimize", "save"],
             b"save\nquit\ny\n"),
            # A passwd meanwhile changes the secret key this editor changed.
            ("passwd", mine, b"passwd", ["--passphrase", "theirs", "--edit-key", mine, "passwd", "save"],
             b"save\nsave\n"),
        ]
        for what, fpr, command, change, then in rows:
            with self.subTest(what):
                self.home.file("secring.ovx", keyset.secret_key(me))
                self.home.file("pubring.ovx", keyset.certificate(me) + keyset.certificate(other)
                               + keyset.certification(other, certified, keyset.T0 + 100000))
                rc, err, rings = self.edit_while(fpr, change, command=command, then=then, at_prompt=True)
                self.assertEqual((read(self.ring), read(os.path.join(self.home.path, "secring.ovx"))), rings)
                self.assertEqual(err.count(b"changed by another process while it was edited - nothing saved"), 2,
                                 err[-3000:])
                self.assertNotEqual(rc, 0, err[-3000:])
                self.assertEqual(self.sigs_on(certified), [] if fpr == certified_fpr else
                                 [(other.keyid.hex().upper(), "10x")])

if __name__ == "__main__":
    unittest.main()
