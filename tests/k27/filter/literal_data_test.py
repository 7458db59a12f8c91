"""The data path of messages, through the pktdata driver (the packet driver
does not exist yet): compression both ways for every algorithm and level,
with the peers' compressed messages and the peers reading ours; truncated
and garbled compressed data; a table of literal packets written out
(names, text mode, --max-output, embedded names that try to leave the
current directory); and clear-signed messages of sq and rnp, whose
canonical text we produce is hashed here with the signature's trailer and
must give the digest start the signature records."""

import hashlib
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

DRIVERS = os.environ["ORVIX_TEST_DRIVERS"]
DATA = os.path.join(os.environ["ORVIX_TEST_DATA"], "armor")
PKTDATA = os.path.abspath(os.path.join(DRIVERS, "pktdata"))
PAYLOAD = open(os.path.join(DATA, "compressed-payload.txt"), "rb").read()
HASHES = {1: "md5", 2: "sha1", 3: "ripemd160", 8: "sha256", 9: "sha384", 10: "sha512", 11: "sha224"}


def literal(data, mode=b"b", name=b"", stamp=0, declared=None):
    """A literal packet with a new-format header (RFC 4880, 5.9)."""
    body = mode + bytes([len(name)]) + name + stamp.to_bytes(4, "big") + data
    n = len(body) if declared is None else declared + len(body) - len(data)
    if n < 192:
        head = bytes([n])
    elif n < 8384:
        head = bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    else:
        head = b"\xff" + n.to_bytes(4, "big")
    return b"\xcb" + head + body


class Driver(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def pktdata(self, *args, input=b"", cwd=None):
        """Runs the driver in the test folder; returns the result and the
        lines of its --info file."""
        info = self.path("info")
        r = subprocess.run([PKTDATA, "--batch", "--info", info, *args], input=input, capture_output=True,
                           cwd=cwd or self.dir, timeout=120)
        with open(info) as f:
            return r, f.read().splitlines()


class Compression(Driver):
    def compress(self, algo, data, *args):
        src = self.write("data", data)
        r = subprocess.run([PKTDATA, *args, "compress", str(algo), src], capture_output=True, timeout=120)
        return r

    def test_round_trips(self):
        rng = random.Random(15)
        inputs = [b"", b"x", rng.randbytes(70000), b"line of text\n" * 20000]
        for algo in (1, 2, 3):
            for level in ("-1", "1", "9"):
                for data in inputs:
                    with self.subTest(algo=algo, level=level, n=len(data)):
                        r = self.compress(algo, data, "--level", level)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(r.stdout[:2], bytes([0xA3, algo]))
                        if os.path.exists(self.path("out")):
                            os.unlink(self.path("out"))
                        self.write("msg", r.stdout)
                        u, info = self.pktdata("--output", self.path("out"), "unpack", self.path("msg"))
                        self.assertEqual(u.returncode, 0, u.stderr)
                        self.assertEqual(info, ["plaintext b 0", "compressed %d 0" % algo])
                        self.assertEqual(self.read("out"), data)

    def test_invalid_levels(self):
        # zlib: anything but -1 and 1 to 9 is the default after an error;
        # BZIP2: -1 silently becomes 6.
        for algo, level, complaint in ((1, "0", True), (2, "12", True), (3, "-1", False), (3, "10", True)):
            with self.subTest(algo=algo, level=level):
                r = self.compress(algo, b"data\n" * 100, "--level", level)
                self.assertEqual(r.returncode, 2 if complaint else 0)
                self.assertEqual(b"invalid compression level; using default level" in r.stderr, complaint)
                self.write("msg", r.stdout)
                u, _ = self.pktdata("--output", self.path("out%s%s" % (algo, level)), "unpack", self.path("msg"))
                self.assertEqual(u.returncode, 0, u.stderr)

    def test_peer_messages(self):
        # sq: compressed data unwrapped from encryption; rnp: signed messages.
        for name, algo in (("sq-zip", 1), ("sq-zlib", 2), ("sq-bzip2", 3), ("rnp-zip", 1), ("rnp-zlib", 2),
                           ("rnp-bzip", 3)):
            with self.subTest(name):
                out = self.path(name + ".out")
                r, info = self.pktdata("--output", out, "unpack", os.path.join(DATA, name + ".bin"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("compressed %d 0" % algo, info)
                self.assertIn("plaintext b 0", info)
                self.assertEqual(self.read(name + ".out"), PAYLOAD)

    @unittest.skipUnless(shutil.which("sq") and shutil.which("rnp"), "the peers sq and rnp are not installed")
    def test_peers_read_ours(self):
        env = dict(os.environ, HOME=self.dir)
        for algo, sqname in ((1, "ZIP"), (2, "ZLIB"), (3, "BZip2")):
            with self.subTest(algo=algo):
                r = self.compress(algo, PAYLOAD)
                msg = self.write("ours.%d" % algo, r.stdout)
                dump = subprocess.run(["sq", "packet", "dump", msg], capture_output=True, env=env, timeout=60)
                self.assertEqual(dump.returncode, 0, dump.stderr)
                self.assertIn(b"Compressed Data Packet", dump.stdout)
                self.assertIn(b"Algorithm: " + sqname.encode(), dump.stdout)
                self.assertIn(b"Literal Data Packet", dump.stdout)
                self.assertIn(PAYLOAD[:40], dump.stdout)
                out = self.path("rnp.%d" % algo)
                rnp = subprocess.run(["rnp", "--homedir", self.dir, "--decrypt", msg, "--output", out],
                                     capture_output=True, env=env, timeout=60)
                self.assertEqual(rnp.returncode, 0, rnp.stderr)
                self.assertEqual(self.read("rnp.%d" % algo), PAYLOAD)

    def test_damaged_streams_fail_without_ending_the_run(self):
        for algo in (1, 2, 3):
            # Data that compress: ZIP stores incompressible blocks, and raw
            # deflate has no checksum that would notice their bytes changed.
            rng = random.Random(algo)
            data = b" ".join(rng.choice([b"alpha", b"beta", b"gamma", b"delta\n"]) for _ in range(10000))
            whole = self.compress(algo, data).stdout
            cases = {"truncated": whole[: len(whole) // 2],
                     "garbled": whole[:40] + bytes(b ^ 0x5A for b in whole[40:200]) + whole[200:]}
            for kind, msg in cases.items():
                with self.subTest(algo=algo, kind=kind):
                    self.write("bad", msg)
                    r, info = self.pktdata("--output", self.path("bad.%d.%s" % (algo, kind)), "unpack",
                                           self.path("bad"))
                    self.assertEqual(r.returncode, 2)
                    # An error comes back as a code (the driver goes on): the
                    # read error, or what the parser made of the garbage.
                    self.assertRegex(info[-1], r"^compressed %d [1-9][0-9]*$" % algo, r.stderr)
                    if kind == "truncated":
                        expected = b"unexpected EOF in bz2lib" if algo == 3 else b"unexpected EOF in zlib"
                        self.assertIn(expected, r.stderr)

    def test_bomb_costs_time_not_memory(self):
        # 256 MiB of zeros in a few hundred KiB: decompressed as it streams.
        src = self.path("zeros")
        with open(src, "wb") as f:
            f.truncate(256 << 20)
        packed = subprocess.run([PKTDATA, "compress", "2", src], capture_output=True, timeout=120)
        os.unlink(src)
        self.assertEqual(packed.returncode, 0)
        self.write("bomb", packed.stdout)
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        r, info = self.pktdata("--output", "/dev/null", "unpack", self.path("bomb"))
        self.assertEqual(r.returncode, 0, r.stderr)
        used_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(max(used_kib, before), 64 * 1024, "kilobytes of peak memory")


class Literal(Driver):
    def test_output_table(self):
        tmpname = os.path.basename(self.dir)
        # (name, packets, arguments, exit, {file: content}, stderr text, plaintext results)
        flows = [
            ("console name", literal(b"secret\n", b"t", b"_CONSOLE"), [], 0, {},
             b"data not saved; use option \"--output\" to save it", ["t 0"]),
            ("text mode CR LF", literal(b"one\r\ntwo\r\n", b"t"), ["--output", "out"], 0,
             {"out": b"one\ntwo\n"}, b"", ["t 0"]),
            ("text mode limit", literal(b"0123456789X", b"t"), ["--output", "out", "--max-output", "10"], 2,
             {"out": b"0123456789"}, b"exceeded --max-output limit", ["t 22"]),
            ("binary limit", literal(b"0123456789X"), ["--output", "out", "--max-output", "10"], 2,
             {"out": b""}, b"exceeded --max-output limit", ["b 22"]),
            ("limit across packets", literal(b"123456", name=b"a") + literal(b"abcdef", name=b"b"),
             ["--use-embedded-filename", "--max-output", "10"], 2, {"a": b"123456", "b": b""},
             b"exceeded --max-output limit", ["b 0", "b 22"]),
            ("parent directory", literal(b"x", name=b"../escaped"), ["--use-embedded-filename"], 0,
             {"escaped": b"x"}, b"reduced to `escaped'", ["b 0"]),
            ("absolute path", literal(b"y", name=b"/tmp/" + tmpname.encode() + b"-abs"),
             ["--use-embedded-filename"], 0, {tmpname + "-abs": b"y"}, b"reduced to", ["b 0"]),
            ("dot dot", literal(b"z", name=b".."), ["--use-embedded-filename"], 2, {},
             b"embedded file name `..' is not safe to use", ["b 25"]),
            ("empty name", literal(b"z"), ["--use-embedded-filename"], 2, {}, b"is not safe to use", ["b 25"]),
            ("trailing slash", literal(b"z", name=b"dir/"), ["--use-embedded-filename"], 2, {},
             b"is not safe to use", ["b 25"]),
            ("control character", literal(b"z", name=b"a\nb"), ["--use-embedded-filename"], 2, {},
             b"`a\\nb' is not safe to use", ["b 25"]),
            ("short data", literal(b"12345", declared=20), ["--output", "out"], 2, {"out": b"12345"},
             b"Problem reading source (15 bytes remaining)", ["b 21"]),
            ("refused overwrite", literal(b"new"), ["--output", "exists"], 2, {"exists": b"old"},
             b"`exists' exists and was not overwritten", ["b 42"]),
        ]
        for name, packets, args, code, files, err, results in flows:
            with self.subTest(name):
                work = tempfile.mkdtemp(dir=self.dir)
                with open(os.path.join(work, "exists"), "wb") as f:
                    f.write(b"old")
                msg = os.path.join(work, "msg")
                with open(msg, "wb") as f:
                    f.write(packets)
                r, info = self.pktdata(*args, "unpack", msg, cwd=work)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(err, r.stderr)
                self.assertEqual([line[len("plaintext "):] for line in info if line.startswith("plaintext")],
                                 results)
                for fname, content in files.items():
                    with open(os.path.join(work, fname), "rb") as f:
                        self.assertEqual(f.read(), content, fname)
                made = set(os.listdir(work)) - {"msg", "exists"}
                self.assertEqual(made, set(files) - {"exists"})
                self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dir), "escaped")))
        self.assertFalse(os.path.exists("/tmp/" + tmpname + "-abs"))

    def test_names_and_status_lines(self):
        # Without --output the name comes from the input file's name.
        self.write("note.ovx", literal(b"data", b"b", b"emb\x01name", stamp=0x12345678))
        r, _ = self.pktdata("--status-fd", "1", "unpack", self.path("note.ovx"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("note"), b"data")
        self.assertEqual(r.stdout.decode().splitlines(),
                         ["[ORVIX:] PLAINTEXT 62 305419896 emb%01name", "[ORVIX:] PLAINTEXT_LENGTH 4"])
        # The text mode hash sees CR LF, the output LF.
        self.write("t.ovx", literal(b"a\r\nb\r\n", b"t"))
        r, _ = self.pktdata("--hashed", self.path("hashed"), "--output", self.path("t.out"), "unpack",
                            self.path("t.ovx"))
        self.assertEqual((r.returncode, self.read("t.out"), self.read("hashed")), (0, b"a\nb\n", b"a\r\nb\r\n"))


class Clearsigned(Driver):
    def check_signature(self, hashed, info):
        sig = [line for line in info if line.startswith("signature")][0].split()
        version, sigclass, pkalgo, hashalgo = map(int, sig[1:5])
        area = bytes.fromhex(sig[5]) if sig[5] != "-" else b""
        self.assertEqual(version, 4)
        trailer = bytes([4, sigclass, pkalgo, hashalgo]) + len(area).to_bytes(2, "big") + area
        trailer += b"\x04\xff" + len(trailer).to_bytes(4, "big")
        digest = hashlib.new(HASHES[hashalgo], hashed + trailer).hexdigest()
        self.assertEqual(digest[:4], sig[6])
        return hashalgo

    def test_peer_clearsigned_texts(self):
        texts = {}
        for name in ("dashes", "long-lines"):
            with open(os.path.join(DATA, name + ".txt"), "rb") as f:
                texts[name] = f.read()
        for peer in ("sq", "rnp"):
            for text in ("dashes", "crlf", "long-lines"):
                with self.subTest(peer=peer, text=text):
                    for f in ("out", "hashed"):
                        if os.path.exists(self.path(f)):
                            os.unlink(self.path(f))
                    r, info = self.pktdata("--output", self.path("out"), "--hashed", self.path("hashed"), "unpack",
                                           os.path.join(DATA, "%s-%s.asc" % (peer, text)))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(info[1], "plaintext t 0")
                    hashalgo = self.check_signature(self.read("hashed"), info)
                    self.assertEqual(info[0], "control 1 %d" % hashalgo)
                    if text in texts:
                        # Written unescaped and whole, lines of any length
                        # included, trailing white space gone (rnp puts an
                        # empty line before the signature).
                        want = b"\n".join(line.rstrip(b" \t") for line in texts[text].split(b"\n"))
                        self.assertEqual(self.read("out").rstrip(b"\r\n"), want.rstrip(b"\n"))
                        self.assertNotIn(b"line longer than", r.stderr)


if __name__ == "__main__":
    unittest.main()
