#!/usr/bin/env python3
"""Key import by `ovx` in a fresh home: new keys and their updates (user IDs,
signatures, subkeys, revocations, secret keys) with the IMPORT_OK reasons
and IMPORT_RES counters, one multi-key file with its summary, armored and
compressed input, the import options, several files, failed writes that
must lose nothing, and hostile key blocks."""
import os
import resource
import signal
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import keyset  # noqa: E402
from ovxrun import Home, read, status_fields  # noqa: E402
from keyblocks import packets as split_packets  # noqa: E402
from pgpmsg import packet  # noqa: E402
from pgppackets import armor, body, packets  # noqa: E402

DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "import")
KEYS = {}
for line in read(os.path.join(DATA, "keys.txt")).decode().splitlines():
    name, kid, fpr = line.split()
    KEYS[name] = (kid, fpr)

# The fourteen IMPORT_RES numbers, by name.
RES = ("count no_user_id imported imported_rsa unchanged n_uids n_subk n_sigs n_revoc secret_read "
       "secret_imported secret_dups skipped_new_keys not_imported").split()


def fixture(name):
    return read(os.path.join(DATA, name))


def fpr(name):
    return KEYS[name][1]


def res(**counts):
    return [counts.get(k, 0) for k in RES]


def compressed(algo, data):
    if algo == 1:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        data = c.compress(data) + c.flush()
    elif algo == 2:
        data = zlib.compress(data)
    return packet(8, bytes([algo]) + data)


def bodies(stream):
    """The (tag, body) of the packets of a stream, ring trust left out."""
    return [(tag, body(p)) for tag, p in packets(stream) if tag != 12]


def import_oks(stderr):
    return [tuple(line.split()[2:4]) for line in stderr.decode().splitlines()
            if line.startswith("[ORVIX:] IMPORT_OK ")]


def import_res(stderr):
    fields = status_fields(stderr, "IMPORT_RES")
    return [int(f) for f in fields] if fields else None


class ImportCase(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def put(self, name, data):
        return self.home.file(name, data)

    def imp(self, *names, opts=(), data=None, **kw):
        """Imports fixtures (or the bytes of data through a file of their own)."""
        paths = [os.path.join(DATA, n) for n in names]
        if data is not None:
            paths.append(self.put("input.pgp", data))
        return self.home.ovx("--status-fd", "2", *opts, "--import", *paths, **kw)

    def colons(self, *args):
        p = self.home.ovx("--with-colons", "--fixed-list-mode", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        return [line.split(":") for line in p.stdout.decode().splitlines() if not line.startswith("tru:")]

    def pubring(self):
        return read(os.path.join(self.home.path, "pubring.ovx"))

    def secring(self):
        return read(os.path.join(self.home.path, "secring.ovx"))


class Updates(ImportCase):
    def test_a_key_and_its_updates(self):
        base = fpr("base")
        steps = [
            # (file, IMPORT_OK lines, IMPORT_RES, exit status)
            ("base.pgp", [("1", base)], res(count=1, imported=1, imported_rsa=1), 0),
            ("base.pgp", [("0", base)], res(count=1, unchanged=1), 0),
            ("base-uid.pgp", [("6", base)], res(count=1, n_uids=1, n_sigs=1), 0),
            ("base-sig.pgp", [("4", base)], res(count=1, n_sigs=1), 0),
            ("base-subkey.pgp", [("12", base)], res(count=1, n_subk=1, n_sigs=1), 0),
            ("base-subkey.pgp", [("0", base)], res(count=1, unchanged=1), 0),
            ("base-sec.pgp", [("0", base), ("17", base)],
             res(count=1, unchanged=1, secret_read=1, secret_imported=1), 0),
            ("base-sec.pgp", [("16", base)], res(count=1, secret_read=1, secret_dups=1), 2),
            ("base-rev.pgp", [], res(count=1, n_revoc=1), 0),
            ("base-rev.pgp", [], res(count=1), 0),
            ("sha1.pgp", [("1", fpr("sha1"))], res(count=1, imported=1, imported_rsa=1), 0),
            ("broken.pgp", [], res(count=1, no_user_id=1), 2),
        ]
        for name, oks, counts, status in steps:
            with self.subTest(name=name):
                p = self.imp(name)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(import_oks(p.stderr), oks)
                self.assertEqual(import_res(p.stderr), counts)
        # A revocation already present changes nothing and says nothing.
        self.assertNotIn(b"revocation", self.imp("base-rev.pgp").stderr)

        rows = self.colons("--list-sigs")
        keys = [r for r in rows if r[0] == "pub"]
        self.assertEqual([r[4] for r in keys], [KEYS["base"][0], KEYS["sha1"][0]])
        self.assertEqual(keys[0][1], "r")
        base_rows = rows[:next(i for i, r in enumerate(rows) if r[0] == "pub" and r[4] == KEYS["sha1"][0])]
        self.assertEqual([r[9] for r in base_rows if r[0] == "uid"],
                         ["Base <base@example.org>", "Base Two <two@example.org>"])
        self.assertEqual([r[4] for r in base_rows if r[0] == "sub"], [KEYS["base-sub"][0], KEYS["base-sub2"][0]])
        self.assertEqual(sum(1 for r in base_rows if r[0] == "rev"), 1)
        # The secret key went in as it was read.
        self.assertEqual(bodies(self.secring()), bodies(fixture("base-sec.pgp")))

    def test_messages_of_a_merge(self):
        self.imp("base.pgp")
        p = self.imp("base-uid.pgp", "base-subkey.pgp")
        kid = KEYS["base"][0][8:]
        err = p.stderr.decode()
        # The newest self-signature makes the new user ID the primary one.
        self.assertIn('key %s: "Base Two <two@example.org>" 1 new user ID\n' % kid, err)
        self.assertIn('key %s: "Base Two <two@example.org>" 1 new subkey\n' % kid, err)
        self.assertIn("          new user IDs: 1\n", err)
        self.assertIn("           new subkeys: 1\n", err)
        self.assertIn("        new signatures: 2\n", err)

    def test_new_signature_and_new_user_id_in_one_update(self):
        """A renewed self-signature on the last user ID and a new user ID in
        one update: each signature stays with the user ID it certifies, with
        subkeys after the user IDs and without."""
        pub, uid1, sig10, sig40, sub = [p for _, p in packets(fixture("base-sig.pgp"))][:5]
        uid2, sig30 = [p for _, p in packets(fixture("base-uid.pgp"))][3:5]
        binding = packets(fixture("base.pgp"))[-1][1]
        for subkey in ([sub, binding], []):
            with self.subTest(subkeys=len(subkey)):
                self.tearDown()
                self.setUp()
                p = self.imp(data=b"".join([pub, uid1, sig10] + subkey))
                self.assertEqual(p.returncode, 0, p.stderr)
                p = self.imp(data=b"".join([pub, uid1, sig10, sig40, uid2, sig30] + subkey))
                self.assertEqual(import_res(p.stderr), res(count=1, n_uids=1, n_sigs=2))
                self.assertEqual(bodies(self.pubring()),
                                 [(tag, body(p)) for tag, p in packets(b"".join(
                                     [pub, uid1, sig10, sig40, uid2, sig30] + subkey))])
                rows = self.colons("--no-sig-cache", "--check-sigs")
                self.assertEqual([r[1] for r in rows if r[0] == "sig"], ["!"] * (3 + len(subkey) // 2))

    def test_collapse_and_removal_of_invalid_parts(self):
        p = self.imp("dup.pgp", opts=["-v"])
        self.assertEqual(p.returncode, 0, p.stderr)
        kid = KEYS["dup"][0][8:]
        err = p.stderr.decode()
        for message in ("duplicated user ID detected - merged", "removed multiple subkey binding",
                        "revocation certificate at wrong place - skipped",
                        "non exportable signature (class 0x10) - skipped"):
            self.assertIn("key %s: %s\n" % (kid, message), err)
        rows = self.colons("--list-sigs")
        self.assertEqual([r[0] for r in rows], ["pub", "uid", "sig", "sig", "sub", "sig"])
        self.assertEqual(rows[-1][5], "1700000040")  # the newer binding stays

        # With import-local-sigs the local certification is kept.
        other = Home()
        try:
            other.ovx("--import", os.path.join(DATA, "other.pgp"))
            p = other.ovx("--import-options", "import-local-sigs", "--import", os.path.join(DATA, "dup.pgp"))
            self.assertEqual(p.returncode, 0, p.stderr)
            p = other.ovx("--with-colons", "--list-sigs", KEYS["dup"][0])
            self.assertEqual([line.split(":")[4] for line in p.stdout.decode().splitlines()
                              if line.startswith("sig:")].count(KEYS["other"][0]), 1)
        finally:
            other.cleanup()

    def test_revoking_an_ultimately_trusted_key_clears_its_trust(self):
        for trust, left in (("6", ""), ("5", "%s:5:\n" % fpr("base"))):
            with self.subTest(trust=trust):
                home = Home()
                try:
                    home.ovx("--import", os.path.join(DATA, "base.pgp"))
                    p = home.ovx("--import-ownertrust", input=("%s:%s:\n" % (fpr("base"), trust)).encode())
                    self.assertEqual(p.returncode, 0, p.stderr)
                    p = home.ovx("--import", os.path.join(DATA, "base-rev.pgp"))
                    self.assertEqual(p.returncode, 0, p.stderr)
                    p = home.ovx("--export-ownertrust")
                    owner = "".join(line + "\n" for line in p.stdout.decode().splitlines()
                                    if not line.startswith("#"))
                    self.assertEqual(owner, left)
                finally:
                    home.cleanup()


class Inputs(ImportCase):
    def test_one_file_of_several_keys_and_its_summary(self):
        data = b"".join(fixture(n) for n in ("base.pgp", "sha1.pgp", "broken.pgp", "other.pgp", "base-sec.pgp"))
        # A message block in front is not key material and is skipped.
        p = self.imp(data=armor(b"\xa3\x01hello", "MESSAGE") + armor(data))
        self.assertEqual(import_res(p.stderr),
                         res(count=5, no_user_id=1, imported=3, imported_rsa=3, unchanged=1, secret_read=1,
                             secret_imported=1))
        summary = [line for line in p.stderr.decode().splitlines() if line.startswith("ovx: ") and ":" in line[5:]
                   and line[5:].split(":")[0].strip() in (
                       "Total number processed", "w/o user IDs", "imported", "unchanged", "secret keys read",
                       "secret keys imported")]
        self.assertEqual(summary, [
            "ovx: Total number processed: 5",
            "ovx:           w/o user IDs: 1",
            "ovx:               imported: 3  (RSA: 3)",
            "ovx:              unchanged: 1",
            "ovx:       secret keys read: 1",
            "ovx:   secret keys imported: 1",
        ])

    def test_a_key_and_its_update_in_one_file(self):
        data = fixture("sha1.pgp") + fixture("base.pgp") + fixture("base-uid.pgp") + fixture("base.pgp")
        p = self.imp(data=data)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(import_oks(p.stderr), [("1", fpr("sha1")), ("1", fpr("base")), ("6", fpr("base")),
                                                ("0", fpr("base"))])
        self.assertEqual(import_res(p.stderr), res(count=4, imported=2, imported_rsa=2, unchanged=1, n_uids=1,
                                                   n_sigs=1))

    def test_progress_lines(self):
        p = self.imp(data=fixture("base.pgp") * 250)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([line for line in p.stderr.decode().splitlines() if "processed so far" in line],
                         ["ovx: 100 keys processed so far", "ovx: 200 keys processed so far"])
        self.assertEqual(import_res(p.stderr), res(count=250, imported=1, imported_rsa=1, unchanged=249))

    def test_a_dump_of_stored_keys_imported_again(self):
        # Stored keys are found through the keyring's index: each once,
        # wherever it stands, with the keys the import itself adds.
        keys = keyset.keys(120)
        certs = [keyset.certificate(k) for k in keys]
        p = self.imp(data=b"".join(certs[:100]) + keyset.secret_key(keys[0]))
        # The secret key's public half is stored already.
        self.assertEqual(import_res(p.stderr), res(count=101, imported=100, imported_rsa=100, unchanged=1,
                                                   secret_read=1, secret_imported=1))
        # The stored keys in another order, new keys among them, one update.
        dump = list(reversed(certs[:100]))
        dump[10:10] = certs[100:]
        dump.append(keyset.certification(keys[1], keys[2], keyset.T0 + 100000))
        dump.append(keyset.secret_key(keys[0]))
        p = self.imp(data=b"".join(dump))
        # A secret key already stored is reported as an error.
        self.assertEqual(p.returncode, 2, p.stderr[-2000:])
        self.assertEqual(import_res(p.stderr), res(count=122, imported=20, imported_rsa=20, unchanged=100, n_sigs=1,
                                                   secret_read=1, secret_dups=1))
        stored = [f[9] for f in self.colons("--fingerprint", "--list-keys") if f[0] == "fpr"]
        self.assertEqual(sorted(stored), sorted(k.fpr.hex().upper() for k in keys))
        # Once more: nothing changes, and nothing is written.
        ring = self.pubring()
        p = self.imp(data=b"".join(dump))
        self.assertEqual(import_res(p.stderr), res(count=122, unchanged=121, secret_read=1, secret_dups=1))
        self.assertEqual(self.pubring(), ring)

    def test_keys_written_one_at_a_time_build_the_index_once(self):
        # Under --verbose each new key is written on its own, under the
        # keyring locks. The keyring is indexed once: whether a key is new
        # is answered by the key-ID table as long as the keyring is the
        # file this process indexed or wrote itself.
        keys = keyset.keys(40)
        p = self.imp(opts=["--verbose", "--debug", "64"], data=b"".join(keyset.certificate(k) for k in keys))
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        self.assertEqual(import_res(p.stderr), res(count=40, imported=40, imported_rsa=40))
        built = "keyring index of `%s' built" % os.path.join(self.home.path, "pubring.ovx")
        self.assertEqual(p.stderr.decode().count(built), 1, p.stderr[-2000:])
        stored = [f[9] for f in self.colons("--fingerprint", "--list-keys") if f[0] == "fpr"]
        self.assertEqual(stored, [k.fpr.hex().upper() for k in keys])

    def test_compressed_input(self):
        base = fixture("base.pgp")
        for algo in (0, 1, 2):
            with self.subTest(algo=algo):
                home = Home()
                try:
                    path = home.file("in.pgp", compressed(algo, base))
                    p = home.ovx("--status-fd", "2", "--import", path)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(import_oks(p.stderr), [("1", fpr("base"))])
                finally:
                    home.cleanup()
        # An unknown compression algorithm ends the file; so does nesting
        # without end.
        nested = base
        for _ in range(40):
            nested = compressed(1, nested)
        for data, message in ((packet(8, b"\x09" + base), "error reading `%s': unknown compress algorithm"),
                              (nested, "compressed packets nested too deeply")):
            with self.subTest(message=message):
                path = self.put("in.pgp", data)
                p = self.home.ovx("--status-fd", "2", "--import", path)
                self.assertEqual(p.returncode, 2)
                self.assertIn(message.replace("%s", path), p.stderr.decode())
                self.assertEqual(import_res(p.stderr), res())

    def test_several_files_where_one_is_missing(self):
        missing = os.path.join(self.home.path, "missing.pgp")
        p = self.home.ovx("--status-fd", "2", "--import", missing, os.path.join(DATA, "base.pgp"),
                          os.path.join(DATA, "sha1.pgp"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("can't open `%s': No such file or directory" % missing, p.stderr.decode())
        self.assertEqual(import_res(p.stderr), res(count=2, imported=2, imported_rsa=2))

    def test_standard_input_and_fast_import(self):
        p = self.home.ovx("--status-fd", "2", "--fast-import", input=fixture("base.pgp"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(import_oks(p.stderr), [("1", fpr("base"))])

    def test_no_armor_reads_armored_input_as_packets(self):
        p = self.imp("base.pgp", opts=["--no-armor"], data=armor(fixture("sha1.pgp")))
        self.assertEqual(p.returncode, 2)
        self.assertIn("read_block: read error: ", p.stderr.decode())
        self.assertEqual(import_res(p.stderr), res(count=1, imported=1, imported_rsa=1))


class Options(ImportCase):
    def test_merge_only(self):
        p = self.imp("base.pgp", opts=["--import-options", "merge-only"])
        self.assertEqual(import_res(p.stderr), res(count=1, skipped_new_keys=1))
        self.assertEqual(self.pubring(), b"")
        self.imp("base.pgp")
        p = self.imp("base-uid.pgp", opts=["--import-options", "merge-only"])
        self.assertEqual(import_res(p.stderr), res(count=1, n_uids=1, n_sigs=1))
        # A new secret key is skipped too, counted as not imported, and the
        # updates after it in the same input still come in.
        p = self.imp(data=fixture("base-sec.pgp") + fixture("base-subkey.pgp"), opts=["--import-options", "merge-only"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("ovx: key %s: new secret key - skipped\n" % KEYS["base"][0][8:], p.stderr.decode())
        self.assertEqual(import_res(p.stderr), res(count=2, secret_read=1, not_imported=1, n_subk=1, n_sigs=1))
        self.assertEqual(import_oks(p.stderr), [("12", fpr("base"))])
        self.assertEqual(self.secring(), b"")

    def test_import_minimal_cleans_a_merged_key(self):
        self.imp("base.pgp")
        p = self.imp("base-sig.pgp", opts=["--import-options", "import-minimal"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("    signatures cleaned: 1\n", p.stderr.decode())
        sigs = [r for r in self.colons("--list-sigs") if r[0] == "sig"]
        self.assertEqual([r[5] for r in sigs], ["1700000040", "1700000020"])

    def test_repair_pks_subkey_bug(self):
        rows = [
            # (file, options, the subkeys stored)
            ("pks.pgp", [], []),
            ("pks.pgp", ["--import-options", "repair-pks-subkey-bug"], [KEYS["pks-sub1"][0]]),
            # A sound block keeps its binding where it is.
            ("pks-sound.pgp", ["--import-options", "repair-pks-subkey-bug"], [KEYS["pks-sub2"][0]]),
        ]
        for name, opts, subkeys in rows:
            with self.subTest(name=name, opts=opts):
                home = Home()
                try:
                    p = home.ovx("-v", *opts, "--import", os.path.join(DATA, name))
                    self.assertEqual(p.returncode, 0, p.stderr)
                    repaired = "PKS subkey corruption repaired" in p.stderr.decode()
                    self.assertEqual(repaired, subkeys == [KEYS["pks-sub1"][0]])
                    p = home.ovx("--with-colons", "--list-keys")
                    self.assertEqual([line.split(":")[4] for line in p.stdout.decode().splitlines()
                                      if line.startswith("sub:")], subkeys)
                finally:
                    home.cleanup()

    def test_a_secret_key_whose_public_half_is_refused_is_not_stored(self):
        # The user ID's self-signature does not verify: the public key is
        # refused, so the secret key must not go in either; the next block
        # of the file still does.
        blocks = packets(fixture("base-sec.pgp"))
        self.assertEqual([t for t, _ in blocks], [5, 13, 2, 7, 2])
        sig = bytearray(blocks[2][1])
        sig[-3] ^= 0x55
        bad = blocks[0][1] + blocks[1][1] + bytes(sig) + blocks[3][1] + blocks[4][1]
        p = self.imp(data=bad + fixture("sha1.pgp"))
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(self.secring(), b"")
        self.assertIn("key %s: secret key without public key - skipped\n" % KEYS["base"][0][8:], p.stderr.decode())
        self.assertNotIn("secret key imported", p.stderr.decode())
        self.assertEqual(import_oks(p.stderr), [("1", fpr("sha1"))])
        self.assertEqual(import_res(p.stderr),
                         res(count=2, no_user_id=1, imported=1, imported_rsa=1, secret_read=1))
        self.assertEqual([r[4] for r in self.colons("--list-keys") if r[0] == "pub"], [KEYS["sha1"][0]])

    def test_convert_sk_to_pk_can_be_turned_off(self):
        p = self.imp("base-sec.pgp", opts=["--import-options", "no-convert-sk-to-pk"])
        self.assertEqual(import_oks(p.stderr), [("17", fpr("base"))])
        self.assertEqual(self.pubring(), b"")

    def test_interactive_import_asks_first(self):
        for answer, oks in ((b"n\n", []), (b"y\n", [("1", fpr("base"))])):
            with self.subTest(answer=answer):
                p = self.imp("base.pgp", opts=["--interactive", "--command-fd", "0"], input=answer)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(status_fields(p.stderr, "IMPORT_CHECK"),
                                 [KEYS["base"][0], fpr("base"), "Base", "<base@example.org>"])
                self.assertEqual(import_oks(p.stderr), oks)

    def test_option_names(self):
        p = self.home.ovx("--import-options", "help")
        self.assertEqual(p.returncode, 0)
        names = [line.split()[0] for line in p.stdout.decode().splitlines()]
        self.assertEqual(names, ["import-local-sigs", "repair-pks-subkey-bug", "fast-import", "convert-sk-to-pk",
                                 "merge-only", "import-clean", "import-minimal"])
        for good in ("allow-local-sigs", "repair-hkp-subkey-bug", "import-clean-uids", "no-import-minimal"):
            with self.subTest(good=good):
                p = self.home.ovx("--import-options", good, "--import", os.path.join(DATA, "base.pgp"))
                self.assertEqual(p.returncode, 0, p.stderr)
        p = self.home.ovx("--import-options", "no-such-option", "--import", os.path.join(DATA, "base.pgp"))
        self.assertEqual(p.returncode, 2)


def size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class FailedWrites(ImportCase):
    """A keyring that cannot be written (a file-size limit, as a full disk
    would do): the import fails, reports no success and loses nothing."""

    def test_nothing_is_reported_or_lost(self):
        self.imp("sha1.pgp")
        self.imp("base.pgp")
        ring = self.pubring()
        # (The public half of the secret key is the stored one: unchanged.)
        for name, counted, counts, oks in (
                ("other.pgp", "imported", res(), []), ("base-uid.pgp", "new user IDs", res(), []),
                ("base-rev.pgp", "revocation", res(), []),
                ("base-sec.pgp", "secret key imported", res(unchanged=1, secret_read=1), [("0", fpr("base"))])):
            with self.subTest(name=name):
                p = self.imp(name, preexec_fn=size_limit(len(ring) + 64))
                self.assertEqual(p.returncode, 2, p.stderr)
                err = p.stderr.decode()
                self.assertIn("error writing keyring", err)
                self.assertNotIn(counted, err)
                self.assertEqual(import_oks(p.stderr), oks)
                self.assertNotIn("IMPORTED", err)
                self.assertEqual(import_res(p.stderr), counts)
                self.assertEqual(self.pubring(), ring)
                self.assertEqual(self.secring(), b"")
        # Several new keys of one file are lost together, none reported.
        p = self.imp(data=fixture("other.pgp") + fixture("dup.pgp"), preexec_fn=size_limit(len(ring) + 64))
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(import_oks(p.stderr), [])
        self.assertEqual(import_res(p.stderr), res())
        self.assertEqual(self.pubring(), ring)
        # Without the limit the same files go in.
        p = self.imp("other.pgp", "base-uid.pgp")
        self.assertEqual(import_res(p.stderr), res(count=2, imported=1, imported_rsa=1, n_uids=1, n_sigs=1))


class Hostile(ImportCase):
    """Key blocks built to cost: many copies of a user ID, many user IDs
    without signatures, many bad self-signatures, too many packets."""

    def parts(self, name):
        return [whole for _tag, whole in split_packets(fixture(name), whole=True)]

    def test_costly_blocks_end_cleanly(self):
        key, uid, sig, sub, binding = self.parts("base.pgp")
        bkey, buid, bsig = self.parts("broken.pgp")
        cases = [
            # (data, IMPORT_RES, exit status, message)
            (key + (uid + sig) * 20000 + sub + binding, res(count=1, imported=1, imported_rsa=1), 0,
             "duplicated user ID detected - merged"),
            (key + b"".join(packet(13, b"nobody %d" % i) for i in range(5000)) + uid + sig,
             res(count=1, imported=1, imported_rsa=1), 0, "imported"),
            (bkey + buid + bsig * 3000, res(count=1, no_user_id=1), 2, "no valid user IDs"),
            (key + uid + sig * 100001, res(), 2, "key block with more than 100000 packets"),
            (key + packet(13, b"x" * (1 << 24)) + uid + sig, None, 2, ""),
        ]
        for data, counts, status, message in cases:
            with self.subTest(message=message, size=len(data)):
                home = Home()
                try:
                    path = home.file("in.pgp", data)
                    p = home.ovx("--status-fd", "2", "--import", path, timeout=120)
                    self.assertEqual(p.returncode, status, p.stderr[-2000:])
                    self.assertIn(message, p.stderr.decode())
                    if counts is not None:
                        self.assertEqual(import_res(p.stderr), counts)
                finally:
                    home.cleanup()
        # The collapsed key is stored once, with one signature.
        home = Home()
        try:
            home.ovx("--import", home.file("in.pgp", key + (uid + sig) * 20000 + sub + binding))
            self.assertEqual(len(packets(read(os.path.join(home.path, "pubring.ovx")))), 5 + 2)
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
