"""ovxsplit as a user runs it: peer-made keys and messages cut into one file
per packet and put back together, decompression of indeterminate-length
compressed packets made by Python's zlib and bz2, secret keys turned into
public keys, and the messages and exit codes of broken input.  The peer
fixtures in tests/data/splitter were made by make-fixtures.sh there."""

import bz2
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
import zlib

OVXSPLIT = os.path.join(os.environ["ORVIX_BUILD"], "ovxsplit")
FIXTURES = os.path.join(os.environ["ORVIX_TEST_DATA"], "splitter")
SQ = shutil.which("sq")

NAME_RE = re.compile(r"^(.*)(\d{6})-(\d{3})\.([a-z_]+)$")

# The packet names of sq packet dump, by tag.
SQ_TYPES = {
    "Public-Key Encrypted Session Key Packet": 1,
    "Signature Packet": 2,
    "One-Pass Signature Packet": 4,
    "Secret-Key Packet": 5,
    "Public-Key Packet": 6,
    "Secret-Subkey Packet": 7,
    "Compressed Data Packet": 8,
    "Literal Data Packet": 11,
    "User ID Packet": 13,
    "Public-Subkey Packet": 14,
    "Sym. Encrypted and Integrity Protected Data Packet": 18,
}

PEER_FIXTURES = ["sq-alice.cert", "sq-alice.key", "sq-signed.msg", "sq-detached.sig",
                 "sq-encrypted.msg", "rnp-bob.pub", "rnp-bob.sec", "rnp-signed.msg",
                 "rnp-encrypted.msg", "rnp-zip-signed.msg"]


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def new_header(tag, n):
    if n < 192:
        return bytes([0xC0 | tag, n])
    if n < 8384:
        n -= 192
        return bytes([0xC0 | tag, (n >> 8) + 192, n & 0xFF])
    return bytes([0xC0 | tag, 0xFF]) + n.to_bytes(4, "big")


def new_packet(tag, body):
    return new_header(tag, len(body)) + body


def old_packet(tag, body, lensize=None):
    if lensize is None:
        lensize = 0 if len(body) < 256 else 1 if len(body) < 65536 else 2
    return bytes([0x80 | tag << 2 | lensize]) + len(body).to_bytes(1 << lensize, "big") + body


def indeterminate_compressed(algo, data):
    return bytes([0x80 | 8 << 2 | 3, algo]) + data


def first_packet(data):
    """Splits a new-format definite-length packet off data: (tag, body, rest)."""
    tag, c = data[0] & 0x3F, data[1]
    if c < 192:
        n, off = c, 2
    elif c < 224:
        n, off = ((c - 192) << 8) + data[2] + 192, 3
    else:
        assert c == 255, "partial lengths are not expected here"
        n, off = int.from_bytes(data[2:6], "big"), 6
    return tag, data[off:off + n], data[off + n:]


class Splitter(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_split(self, *args, stdin=b"", prefix=None):
        argv = [OVXSPLIT]
        if prefix is not False:
            argv += ["-p", prefix if prefix is not None else self.out + "/"]
        p = subprocess.run(argv + list(args), input=stdin, capture_output=True, cwd=self.dir,
                           timeout=60)
        return p

    def parts(self, directory=None):
        """The output files in name order: [(number, type, name, bytes)]."""
        directory = directory or self.out
        result = []
        for name in sorted(os.listdir(directory)):
            m = NAME_RE.match(name)
            self.assertIsNotNone(m, name)
            with open(os.path.join(directory, name), "rb") as f:
                result.append((int(m.group(2)), int(m.group(3)), m.group(4), f.read()))
        return result

    def split_ok(self, *args, stdin=b""):
        p = self.run_split(*args, stdin=stdin)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        return self.parts()

    def sq_packets(self, data):
        """The top-level packet types sq packet dump sees in data."""
        p = subprocess.run([SQ, "packet", "dump"], input=data, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        names = re.findall(r"^(\w[^,\n]*Packet), (?:new|old) CTB", p.stdout.decode(), re.M)
        return [SQ_TYPES.get(n, n) for n in names]

    # ---- peer material -------------------------------------------------

    def test_peer_material_splits_and_reassembles(self):
        for name in PEER_FIXTURES:
            with self.subTest(fixture=name):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                data = fixture(name)
                parts = self.split_ok(os.path.join(FIXTURES, name))
                self.assertEqual([p[0] for p in parts], list(range(1, len(parts) + 1)))
                self.assertEqual(b"".join(p[3] for p in parts), data)
                if SQ:
                    for number, ptype, _, body in parts:
                        self.assertEqual(self.sq_packets(body), [ptype], number)
                p = self.run_split("--no-split", os.path.join(FIXTURES, name), prefix=False)
                self.assertEqual((p.returncode, p.stderr, p.stdout), (0, b"", data))
                self.assertEqual(os.listdir(self.dir), ["out"])

    def test_key_block_names_in_stream_order(self):
        parts = self.split_ok(os.path.join(FIXTURES, "rnp-bob.pub"))
        self.assertEqual([(p[1], p[2]) for p in parts],
                         [(6, "public_key"), (13, "user_id"), (2, "sig"), (14, "public_subkey"),
                          (2, "sig")])

    def test_length_bytes_are_kept(self):
        # rnp streams its literal data with partial lengths, sq writes a
        # five-byte length; both forms stay in the part as they came.
        literal = self.split_ok(os.path.join(FIXTURES, "rnp-signed.msg"))[1]
        self.assertEqual(literal[1], 11)
        self.assertTrue(0xE0 <= literal[3][1] < 0xFF, literal[3][:4].hex())
        shutil.rmtree(self.out)
        os.mkdir(self.out)
        literal = self.split_ok(os.path.join(FIXTURES, "sq-signed.msg"))[1]
        self.assertEqual(literal[3][:6], new_header(11, 9006))

    def test_partial_chain_of_every_chunk_size_form(self):
        # A chain with chunks of 1, 2 and 512 bytes, ending in a two-byte
        # length, then a packet with a zero-length final part.
        body1 = bytes([0xE0]) + b"a" + bytes([0xE1]) + b"bc" + bytes([0xE9]) + b"d" * 512
        body1 += bytes([0xC0, 0x10]) + b"e" * 208
        pkt1 = bytes([0xCB]) + body1
        pkt2 = bytes([0xD2, 0xE0]) + b"x" + bytes([0x00])
        pkt3 = new_packet(2, b"sig")
        parts = self.split_ok(stdin=pkt1 + pkt2 + pkt3)
        self.assertEqual([(p[1], p[3]) for p in parts], [(11, pkt1), (18, pkt2), (2, pkt3)])

    # ---- naming and inputs --------------------------------------------

    def test_numbers_count_on_across_files(self):
        a = self.write("a.pgp", new_packet(13, b"Alice") + old_packet(2, b"s" * 300))
        b = self.write("b.pgp", old_packet(6, b"k" * 70000))
        empty = self.write("empty.pgp", b"")
        sub = os.path.join(self.dir, "sub")
        os.mkdir(sub)
        p = self.run_split(a, empty, b, prefix=os.path.join(sub, "pre-"))
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(sub)),
                         ["pre-000001-013.user_id", "pre-000002-002.sig", "pre-000003-006.public_key"])
        self.assertEqual(os.listdir(self.out), [])

    def test_type_names(self):
        names = {1: "pk_enc", 2: "sig", 3: "sym_enc", 4: "onepass_sig", 5: "secret_key",
                 6: "public_key", 7: "secret_subkey", 8: "compressed", 9: "encrypted",
                 10: "marker", 11: "plaintext", 12: "ring_trust", 13: "user_id",
                 14: "public_subkey", 16: "old_comment", 17: "attribute", 18: "encrypted_mdc",
                 19: "mdc", 61: "comment", 63: "ovx_control"}
        parts = self.split_ok(stdin=b"".join(new_packet(t, b"") for t in range(64)))
        self.assertEqual([(p[0], p[1], p[2]) for p in parts],
                         [(t + 1, t, names.get(t, "unknown")) for t in range(64)])

    def test_standard_input_and_verbose(self):
        data = new_packet(13, b"Bob") + new_packet(63, b"ctl") + new_packet(40, b"?")
        p = self.run_split("-v", "-", stdin=data)
        self.assertEqual(p.returncode, 0)
        names = ["000001-013.user_id", "000002-063.ovx_control", "000003-040.unknown"]
        self.assertEqual(p.stderr.decode(),
                         "".join("ovxsplit: writing `%s/%s'\n" % (self.out, n) for n in names))
        self.assertEqual(sorted(os.listdir(self.out)), names)

    def test_no_split_concatenates_all_inputs(self):
        a = self.write("a.pgp", fixture("rnp-bob.pub"))
        b = self.write("b.pgp", fixture("sq-detached.sig"))
        p = self.run_split("--no-split", "-v", a, b, prefix=False)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(p.stdout, fixture("rnp-bob.pub") + fixture("sq-detached.sig"))

    def test_old_format_indeterminate_chain(self):
        # Parts behind two-byte lengths up to a part of length 0; what follows
        # is the next packet.
        pkt = bytes([0x80 | 11 << 2 | 3]) + b"\x00\x03abc\x00\x02de\x00\x00"
        nxt = old_packet(2, b"sig")
        for args in ([], ["--uncompress"]):
            with self.subTest(args=args):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                parts = self.split_ok(*args, stdin=pkt + nxt)
                self.assertEqual([(p[1], p[3]) for p in parts], [(11, pkt), (2, nxt)])

    # ---- secret keys to public keys -----------------------------------

    def test_secret_key_parts_are_private(self):
        """Parts that hold secret keys are readable by their owner only, also
        when the umask allows more and when the file was there before; the
        other parts and the converted public parts follow the umask."""
        first = "000001-005.secret_key"
        self.write("out/" + first, b"old")
        os.chmod(os.path.join(self.out, first), 0o644)
        old_mask = os.umask(0o022)
        try:
            self.split_ok(os.path.join(FIXTURES, "rnp-bob.sec"))
            modes = {name: os.stat(os.path.join(self.out, name)).st_mode & 0o777 for name in os.listdir(self.out)}
            self.assertEqual(modes[first], 0o600)
            for name, mode in modes.items():
                self.assertEqual(mode, 0o600 if "secret" in name else 0o644, name)
            self.assertIn(0o644, modes.values())
            shutil.rmtree(self.out)
            os.mkdir(self.out)
            self.split_ok("--secret-to-public", os.path.join(FIXTURES, "rnp-bob.sec"))
            modes = {os.stat(os.path.join(self.out, name)).st_mode & 0o777 for name in os.listdir(self.out)}
            self.assertEqual(modes, {0o644})
        finally:
            os.umask(old_mask)

    def test_secret_to_public_on_peer_keys(self):
        for secret, public in (("rnp-bob.sec", "rnp-bob.pub"), ("sq-alice.key", "sq-alice.cert")):
            with self.subTest(secret=secret):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                parts = self.split_ok("--secret-to-public", os.path.join(FIXTURES, secret))
                self.assertEqual(b"".join(p[3] for p in parts), fixture(public))
                names = [p[2] for p in parts]
                self.assertIn("secret_key", names)
                self.assertIn("secret_subkey", names)
                if SQ:
                    for number, ptype, _, body in parts:
                        expect = {5: 6, 7: 14}.get(ptype, ptype)
                        self.assertEqual(self.sq_packets(body), [expect], number)

    def test_secret_to_public_header_forms(self):
        tag, secret_body, _ = first_packet(fixture("rnp-bob.sec"))
        _, public_body, _ = first_packet(fixture("rnp-bob.pub"))
        self.assertEqual(tag, 5)
        self.assertLess(len(public_body), len(secret_body))
        # An old-format header stays old, with the shorter length; a secret
        # part beyond what is kept in memory is read and dropped.
        long_body = secret_body + b"\x55" * 70000
        cases = [
            ("old format", old_packet(5, secret_body), old_packet(6, public_body)),
            ("old format subkey", old_packet(7, secret_body, 2), old_packet(14, public_body)),
            ("long body", new_packet(7, long_body), new_packet(14, public_body)),
        ]
        for what, data, expect in cases:
            with self.subTest(what):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                parts = self.split_ok("--secret-to-public", stdin=data + new_packet(13, b"uid"))
                self.assertEqual([p[3] for p in parts], [expect, new_packet(13, b"uid")])

    def test_secret_to_public_refuses_what_it_cannot_measure(self):
        _, body, _ = first_packet(fixture("rnp-bob.sec"))
        no_length = b"ovxsplit: error calcualting public key length\n"
        cases = [
            ("version 5", new_packet(5, bytes([5]) + body[1:]), 1, no_length),
            ("EdDSA", new_packet(5, body[:5] + bytes([22]) + body[6:]), 1, no_length),
            ("short value", new_packet(7, body[:9]), 1, no_length),
            ("partial length", bytes([0xC5, 0xE0]) + body[:1] + new_header(5, len(body) - 1)[1:]
             + body[1:], 1, no_length),
            ("indeterminate length", bytes([0x80 | 5 << 2 | 3]) + body, 1, no_length),
            ("cut short", new_packet(5, body)[:100], 2,
             b"ovxsplit: premature EOF while reading `[stdin]'\n"),
        ]
        for what, data, rc, err in cases:
            with self.subTest(what):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                after = self.write("after.pgp", new_packet(13, b"next"))
                p = self.run_split("--secret-to-public", "-", after, stdin=data)
                self.assertEqual((p.returncode, p.stderr), (rc, err))
                parts = self.parts()
                if rc == 1:
                    # The run stopped at once: nothing after the key was split.
                    self.assertEqual([q[3] for q in parts], [b""])
                else:
                    self.assertEqual([q[2] for q in parts][1:], ["user_id"])
                # No secret byte reached the output.
                self.assertFalse(any(body[-20:] in q[3] for q in parts))

    # ---- decompression -------------------------------------------------

    @staticmethod
    def inner_packets():
        # A literal packet of 30000 bytes that repeat at a distance of 12000,
        # beyond an 8 KiB window, and a signature packet after it.
        rng = random.Random(28)
        block = rng.randbytes(12000)
        return new_packet(11, b"b\x00\x00\x00\x00\x00" + block + block + block[:6000]) + \
            new_packet(2, b"s" * 40)

    @staticmethod
    def deflate(data, wbits):
        c = zlib.compressobj(9, zlib.DEFLATED, wbits)
        return c.compress(data) + c.flush()

    def compressed_cases(self):
        inner = self.inner_packets()
        return inner, {
            "ZIP": indeterminate_compressed(1, self.deflate(inner, -15)),
            "ZIP 13-bit window": indeterminate_compressed(1, self.deflate(inner, -13)),
            "ZLIB": indeterminate_compressed(2, zlib.compress(inner, 9)),
            "BZIP2": indeterminate_compressed(3, bz2.compress(inner)),
        }

    def test_uncompress_indeterminate_packets(self):
        inner, cases = self.compressed_cases()
        for what, pkt in cases.items():
            with self.subTest(what):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                parts = self.split_ok("--uncompress", stdin=pkt)
                self.assertEqual([(p[1], p[2]) for p in parts], [(8, "uncompressed")])
                self.assertEqual(parts[0][3], inner)
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                parts = self.split_ok(stdin=pkt)
                self.assertEqual([(p[1], p[2], p[3]) for p in parts], [(8, "compressed", pkt)])

    def test_uncompress_leaves_definite_lengths_compressed(self):
        data = fixture("rnp-zip-signed.msg")
        parts = self.split_ok("--uncompress", os.path.join(FIXTURES, "rnp-zip-signed.msg"))
        self.assertEqual([(p[1], p[2], p[3]) for p in parts], [(8, "uncompressed", data)])

    def test_broken_compressed_data(self):
        inner, cases = self.compressed_cases()
        zip_pkt, zlib_pkt, bz2_pkt = cases["ZIP"], cases["ZLIB"], cases["BZIP2"]
        premature = b"ovxsplit: premature EOF while reading `[stdin]'\n"
        table = [
            ("ZIP cut short", zip_pkt[:len(zip_pkt) // 2], 2, premature),
            ("ZLIB cut short", zlib_pkt[:-10], 2, premature),
            ("BZIP2 cut short", bz2_pkt[:len(bz2_pkt) // 2], 2, premature),
            ("ZLIB with bytes after it", zlib_pkt + b"\xC2\x00", 2, premature),
            ("BZIP2 with bytes after it", bz2_pkt + b"x" * 5000, 2, premature),
            ("no algorithm byte", bytes([0xA3]), 2, premature),
            ("algorithm 9", bytes([0xA3, 9]) + b"abc", 2,
             b"ovxsplit: invalid compression algorithm (9)\n" + premature),
            ("ZIP garbage", bytes([0xA3, 1, 0xFF, 0xFF, 0xFF]), 2,
             b"ovxsplit: fatal: zlib inflate problem: invalid block type\n"),
            ("ZLIB bad header", bytes([0xA3, 2, 0x78, 0x00, 0x11]), 2,
             b"ovxsplit: fatal: zlib inflate problem: incorrect header check\n"),
            ("BZIP2 bad magic", bytes([0xA3, 3]) + b"BZx9" + b"\x00" * 40, 2,
             b"ovxsplit: fatal: bz2lib inflate problem: -5\n"),
            ("BZIP2 bad block", bz2_pkt[:20] + b"\x00" * 60 + bz2_pkt[80:], 2,
             b"ovxsplit: fatal: bz2lib inflate problem: -4\n"),
        ]
        for what, data, rc, err in table:
            with self.subTest(what):
                p = self.run_split("--uncompress", stdin=data)
                # The fatal level says what went wrong and nothing more.
                self.assertEqual((p.returncode, p.stderr), (rc, err))

    # ---- broken input and failing output ------------------------------

    def test_broken_framing(self):
        premature = b"ovxsplit: premature EOF while reading `[stdin]'\n"
        good = new_packet(13, b"uid")
        table = [
            # (what, input, stderr, parts left behind)
            ("bad CTB", b"\x3F\xC2\x01x", b"ovxsplit: invalid CTB 3f\n", []),
            ("bad CTB after a packet", good + b"\x00", b"ovxsplit: invalid CTB 00\n", [good]),
            ("tag alone", b"\xC2", premature, []),
            ("two-byte length cut", b"\xC2\xC5", premature, []),
            ("four-byte length cut", b"\xC2\xFF\x00\x00", premature, []),
            ("old length cut", b"\x89\x01", premature, []),
            ("body cut", b"\xC2\x05abc", premature, [b"\xC2\x05abc"]),
            ("old body cut", good + b"\x88\x10xy", premature, [good, b"\x88\x10xy"]),
            ("partial chunk cut", b"\xCB\xE2ab", premature, [b"\xCB\xE2ab"]),
            ("partial chain cut", b"\xCB\xE0a", premature, [b"\xCB\xE0a"]),
            ("final length cut", b"\xCB\xE0a\xC1", premature, [b"\xCB\xE0a"]),
            ("old chain cut", b"\xAF\x00\x03abc\x00", premature, [b"\xAF\x00\x03abc"]),
            ("old chain without end", b"\xAF\x00\x01a", premature, [b"\xAF\x00\x01a"]),
            # ASCII armor is named as such, with the way to the binary form.
            ("armored", b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxsBN\n",
             b"ovxsplit: `[stdin]' is ASCII armored, but ovxsplit reads binary packets: `ovx --dearmor FILE' "
             b"writes them to FILE.ovx\n", []),
            ("dash alone", b"-x", b"ovxsplit: invalid CTB 2d\n", []),
        ]
        for what, data, err, left in table:
            with self.subTest(what):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                p = self.run_split(stdin=data)
                self.assertEqual((p.returncode, p.stderr), (2, err))
                self.assertEqual([q[3] for q in self.parts()], left)

    def test_bad_input_file_does_not_stop_the_run(self):
        bad = self.write("bad.pgp", b"\x01\x02")
        good = self.write("good.pgp", new_packet(13, b"uid"))
        p = self.run_split("missing.pgp", bad, self.dir, good)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.decode(),
                         "ovxsplit: can't open `missing.pgp': No such file or directory\n"
                         "ovxsplit: invalid CTB 01\n"
                         "ovxsplit: error reading `%s': Is a directory\n" % self.dir)
        self.assertEqual([(p[0], p[2]) for p in self.parts()], [(1, "user_id")])

    def test_links_at_part_names_are_not_followed(self):
        """A symbolic or hard link planted at a part's name is replaced by
        the part, never written through: the file it leads to keeps its
        bytes, and a dangling link makes no file. A name that cannot be
        replaced stops the run, naming it."""
        data = new_packet(5, b"\x04secret key") + new_packet(13, b"uid") + new_packet(7, b"\x04secret subkey")
        victim = self.write("victim", b"precious")
        made = os.path.join(self.dir, "made")
        os.symlink(victim, os.path.join(self.out, "000001-005.secret_key"))
        os.link(victim, os.path.join(self.out, "000002-013.user_id"))
        os.symlink(made, os.path.join(self.out, "000003-007.secret_subkey"))
        parts = self.split_ok(stdin=data)
        self.assertEqual(b"".join(p[3] for p in parts), data)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")
        self.assertFalse(os.path.lexists(made))
        for name in os.listdir(self.out):
            st = os.lstat(os.path.join(self.out, name))
            self.assertEqual((stat.S_ISREG(st.st_mode), st.st_nlink), (True, 1), name)
            if "secret" in name:
                self.assertEqual(st.st_mode & 0o777, 0o600, name)

        shutil.rmtree(self.out)
        os.makedirs(os.path.join(self.out, "000001-005.secret_key", "inside"))
        p = self.run_split(stdin=data)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "ovxsplit: error creating `%s/000001-005.secret_key': Is a directory\n"
                         % self.out)

    def test_output_that_cannot_be_created_stops_at_once(self):
        a = self.write("a.pgp", new_packet(13, b"uid"))
        p = self.run_split(a, a, prefix=os.path.join(self.dir, "nodir", ""))
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(),
                         "ovxsplit: error creating `%s/nodir/000001-013.user_id': "
                         "No such file or directory\n" % self.dir)

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_failing_writes_are_reported(self):
        data = new_packet(13, b"uid") + new_packet(2, b"s" * 100)
        with open("/dev/full", "wb") as full:
            p = subprocess.run([OVXSPLIT, "--no-split"], input=data, stdout=full,
                               stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr,
                         b"ovxsplit: error writing `000001-013.user_id': No space left on device\n")
        # A part whose bytes only fail to go out when it is closed (here: too
        # large for the file size limit) is reported, and the next one
        # is written.
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        data = new_packet(2, b"s" * 100) + new_packet(13, b"uid")
        p = subprocess.run([OVXSPLIT, "-p", self.out + "/"], input=data, capture_output=True, timeout=60,
                           preexec_fn=small_files, restore_signals=False)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.decode(), "ovxsplit: error closing `%s/000001-002.sig': File too large\n"
                         % self.out)
        with open(os.path.join(self.out, "000002-013.user_id"), "rb") as f:
            self.assertEqual(f.read(), new_packet(13, b"uid"))

    def test_command_line(self):
        p = subprocess.run([OVXSPLIT, "--version"], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith(b"ovxsplit (Orvix) 1.4.10\n"), p.stdout)
        p = subprocess.run([OVXSPLIT, "--help"], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"Syntax: ovxsplit [options] [files]\nSplit an OpenPGP message into packets\n",
                      p.stdout)
        self.assertIn(b" -p, --prefix STRING      Prepend filenames with STRING\n", p.stdout)
        # A bad option ends the run before anything is read.
        p = self.run_split("--bogus", "-", stdin=new_packet(13, b"uid"))
        self.assertEqual((p.returncode, p.stderr), (2, b'ovxsplit: Invalid option "--bogus"\n'))
        self.assertEqual(os.listdir(self.out), [])


if __name__ == "__main__":
    unittest.main()
