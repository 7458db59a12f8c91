"""ovx --dearmor and --enarmor as a user runs them: the worked example of
RFC 4880, section 6.6, a table of damaged and unusual inputs (exit status,
status lines, output kept or removed), and the armor of the peers sq and rnp
read by us and ours read by sq, byte for byte."""

import os
import random
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home  # noqa: E402

DATA = os.environ["ORVIX_TEST_DATA"]
RFC_BIN = open(os.path.join(DATA, "packets", "rfc4880-6.6.bin"), "rb").read()
RFC_ARMOR = (b"-----BEGIN PGP MESSAGE-----\nVersion: OpenPrivacy 0.99\n\n"
             b"yDgBO22WxBHv7O8X7O/jygAEzol56iUKiXmV+XmpCtmpqQUKiQrFqclFqUDBovzS\n"
             b"vBSFjNSiVHsuAA==\n=njUN\n-----END PGP MESSAGE-----\n")
CLEARSIGNED = (b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext\n"
               b"-----BEGIN PGP SIGNATURE-----\n\nwgEC\n=xxxx\n-----END PGP SIGNATURE-----\n")

SIZES = [0, 1, 2, 3, 48, 49, 50, 5000, 200000]


def data(n, seed=1):
    return random.Random(seed * 7919 + n).randbytes(n)


class Commands(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def run_ovx(self, *args, input=b""):
        status = os.path.join(self.home.path, "status")
        if os.path.exists(status):
            os.unlink(status)
        r = self.home.ovx("--status-file", status, *args, input=input)
        with open(status, "rb") as f:
            keywords = [line.split()[1].decode() for line in f.read().splitlines()]
        return r, keywords

    def test_rfc_example(self):
        r, _ = self.run_ovx("--dearmor", input=RFC_ARMOR)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, RFC_BIN)
        # From a file to the named output.
        src = self.home.file("msg.asc", RFC_ARMOR)
        out = os.path.join(self.home.path, "msg.bin")
        r, _ = self.run_ovx("--output", out, "--dearmor", src)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), RFC_BIN)

    def test_reader_flows(self):
        bad_crc = RFC_ARMOR.replace(b"=njUN", b"=njUM")
        rfc2440_header = RFC_ARMOR.replace(b"Version: OpenPrivacy", b"Version:OpenPrivacy")
        # (name, input, arguments, exit status, output, stderr text, status keywords)
        flows = [
            ("empty input", b"", [], 2, b"", b"no valid OpenPGP data found.", ["NODATA"]),
            ("plain text", b"hello\n", [], 2, b"", b"no valid OpenPGP data found.", ["NODATA"]),
            ("binary input", b"\x85\x00\x03abc", [], 0, b"\x85\x00\x03abc", b"", []),
            ("wrong CRC", bad_crc, [], 2, None, b"CRC error; ", []),
            ("wrong CRC ignored", bad_crc, ["--ignore-crc-error"], 0, RFC_BIN, b"CRC error; ", []),
            ("header without blank, RFC 2440", rfc2440_header, ["--rfc2440"], 2, b"", b"invalid armor header",
             ["BADARMOR"]),
            ("blanks after BEGIN, RFC 2440", RFC_ARMOR.replace(b"MESSAGE-----\n", b"MESSAGE----- \n", 1),
             ["--rfc2440"], 2, b"", b"no valid OpenPGP data found.", ["NODATA"]),
            ("invalid clearsig header, RFC 2440", CLEARSIGNED.replace(b"Hash: SHA256", b"Charset: x"),
             ["--rfc2440"], 2, b"", b"invalid clearsig header", ["BADARMOR"]),
            ("invalid header after the text", CLEARSIGNED.replace(b"SIGNATURE-----\n\n", b"SIGNATURE-----\nbad\n"),
             [], 2, None, b"invalid armor header", ["BADARMOR"]),
        ]
        for name, inp, args, code, out, err, keywords in flows:
            with self.subTest(name):
                r, seen = self.run_ovx(*args, "--dearmor", input=inp)
                self.assertEqual(r.returncode, code, r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
                self.assertIn(err, r.stderr)
                self.assertEqual(seen, keywords)

    def test_invalid_armor_is_no_bad_signature(self):
        # Status 1 tells scripts "bad signature"; broken armor met while
        # verifying is an error (2) with its BADARMOR line.
        bad = CLEARSIGNED.replace(b"SIGNATURE-----\n\n", b"SIGNATURE-----\nbad\n")
        r, seen = self.run_ovx("--verify", input=bad)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(seen[-1], "BADARMOR")

    def test_failed_dearmor_leaves_no_output(self):
        src = self.home.file("bad.asc", RFC_ARMOR.replace(b"=njUN", b"=njUM"))
        out = os.path.join(self.home.path, "bad.bin")
        r, _ = self.run_ovx("--output", out, "--dearmor", src)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"dearmoring failed: invalid armor", r.stderr)
        self.assertFalse(os.path.exists(out))

    def test_failed_run_keeps_a_named_pipe(self):
        # Only regular files are removed after a failure: a FIFO (or a
        # device such as /dev/null) given as the output stays.
        fifo = os.path.join(self.home.path, "fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            r, _ = self.run_ovx("--yes", "--output", fifo, "--dearmor", input=RFC_ARMOR.replace(b"=njUN", b"=njUM"))
            self.assertEqual(r.returncode, 2)
            self.assertTrue(os.path.exists(fifo))
        finally:
            os.close(reader)

    def test_enarmor_layout_and_round_trip(self):
        r, _ = self.run_ovx("--enarmor", input=b"abc")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split(b"\n")
        self.assertEqual(lines[0], b"-----BEGIN PGP ARMORED FILE-----")
        self.assertTrue(lines[1].startswith(b"Version: Orvix v"), lines[1])
        self.assertEqual(lines[2], b'Comment: Use "ovx --dearmor" for unpacking')
        self.assertEqual(lines[3:], [b"", b"YWJj", lines[5], b"-----END PGP ARMORED FILE-----", b""])
        r, _ = self.run_ovx("--no-version", "--comment", "two\nlines", "--enarmor", input=b"abc")
        self.assertEqual(r.stdout.split(b"\n")[1:3],
                         [b"Comment: two\\nlines", b'Comment: Use "ovx --dearmor" for unpacking'])
        for n in SIZES[1:]:
            with self.subTest(n=n):
                armored, _ = self.run_ovx("--enarmor", input=data(n))
                back, _ = self.run_ovx("--dearmor", input=armored.stdout)
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(back.stdout, data(n))
        # Nothing to armor is reported as no data.
        r, seen = self.run_ovx("--enarmor", input=b"")
        self.assertEqual((r.returncode, r.stdout, seen), (2, b"", ["NODATA"]))


@unittest.skipUnless(shutil.which("sq") and shutil.which("rnp"), "the peers sq and rnp are not installed")
class Peers(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def peer(self, *args, input=b""):
        env = dict(os.environ, HOME=self.home.path)
        r = subprocess.run(args, input=input, capture_output=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_we_read_peer_armor(self):
        for n in SIZES[1:]:
            with self.subTest(n=n):
                src = self.home.file("in.bin", data(n, 2))
                for armored in (self.peer("sq", "armor", src),
                                self.peer("sq", "armor", "--label", "sig", src),
                                self.peer("rnp", "--homedir", self.home.path, "--enarmor=msg", src, "--output", "-")):
                    r = self.home.ovx("--dearmor", input=armored)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, data(n, 2))

    def test_armor_without_its_checksum_line(self):
        # RFC 4880 lets the "=" line be left out; the peers read such armor,
        # and so do we, also when no padding ends the data.
        def strip_crc(armored):
            lines = armored.split(b"\n")
            return b"\n".join(line for line in lines if not line.startswith(b"="))
        for n in (48, 49, 96):
            with self.subTest(n=n):
                src = self.home.file("in.bin", data(n, 4))
                armored = strip_crc(self.peer("sq", "armor", src))
                self.assertEqual(self.peer("sq", "dearmor", input=armored), data(n, 4))
                r = self.home.ovx("--dearmor", input=armored)
                self.assertEqual((r.returncode, r.stdout), (0, data(n, 4)), r.stderr)
        # A key that rnp exported (a multiple of three bytes long), its
        # checksum line taken out.
        rnp_home = os.path.join(self.home.path, "rnp")
        os.mkdir(rnp_home, 0o700)
        self.peer("rnpkeys", "--homedir", rnp_home, "--import", os.path.join(DATA, "sign", "erin.pub"))
        key = strip_crc(self.peer("rnpkeys", "--homedir", rnp_home, "--export-key", "erin@example.org"))
        r = self.home.ovx("--status-fd", "2", "--import", input=key)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"[ORVIX:] IMPORT_OK 1 3719425DD7501763627A368861212AA5CE51C425", r.stderr)

    def test_sq_reads_our_armor(self):
        # rnp 0.16 knows no ARMORED FILE blocks ("unknown armor header").
        for n in SIZES[1:]:
            with self.subTest(n=n):
                r = self.home.ovx("--enarmor", input=data(n, 3))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.peer("sq", "dearmor", input=r.stdout), data(n, 3))


if __name__ == "__main__":
    unittest.main()
