#!/usr/bin/env python3
"""The symmetric message road as a user scripts it: ovx -c, --store and the
decrypt flows with their status lines, exit statuses and output bytes; the
passphrase sources (--passphrase, -fd, -file, --command-fd, the terminal);
output files taken back after a bad decryption; and messages made by hand
from RFC 4880 (pgpmsg.py) for the type 9 path and every S2K form."""

import os
import select
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import pgpmsg  # noqa: E402
from ovxrun import OVX, Home  # noqa: E402

PW = b"correct horse"
DATA = bytes(range(256)) * 40 + b"tail"


def keywords(status):
    return [line.split()[1] for line in status.decode(errors="replace").splitlines() if line.startswith("[ORVIX:] ")]


def status_args(status, name):
    for line in status.decode(errors="replace").splitlines():
        parts = line.split(" ", 2)
        if len(parts) > 1 and parts[1] == name:
            return parts[2] if len(parts) > 2 else ""
    return None


def packets(data):
    """(tag, body) of each packet of a binary stream, partial bodies joined."""
    out = []
    i = 0
    while i < len(data):
        ctb = data[i]
        i += 1
        if ctb & 0x40:
            tag = ctb & 0x3f
            body = b""
            while True:
                c = data[i]
                i += 1
                if c < 192:
                    n = c
                elif c < 224:
                    n = ((c - 192) << 8) + data[i] + 192
                    i += 1
                elif c == 255:
                    n = int.from_bytes(data[i:i + 4], "big")
                    i += 4
                else:
                    body += data[i:i + (1 << (c & 0x1f))]
                    i += 1 << (c & 0x1f)
                    continue
                body += data[i:i + n]
                i += n
                break
        else:
            tag = (ctb >> 2) & 15
            lt = ctb & 3
            if lt == 3:
                body = data[i:]
                i = len(data)
            else:
                nb = 1 << lt
                n = int.from_bytes(data[i:i + nb], "big")
                body = data[i + nb:i + nb + n]
                i += nb + n
        out.append((tag, body))
    return out


class Road(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.plain = self.home.file("msg", DATA)

    def tearDown(self):
        self.home.cleanup()

    def path(self, name):
        return os.path.join(self.home.path, name)

    def run_ovx(self, *args, input=b"", env=None, extra_fds=()):
        """ovx with its status lines on a descriptor of their own."""
        r, w = os.pipe()
        try:
            p = self.home.ovx("--status-fd", str(w), *args, input=input, env=env, pass_fds=(w,) + tuple(extra_fds))
        finally:
            os.close(w)
        with os.fdopen(r, "rb") as f:
            p.status = f.read()
        return p

    def encrypt(self, *args, name="msg.ovx", pw=PW):
        p = self.run_ovx("--passphrase", pw.decode(), "-o", self.path(name), *args, "-c", self.plain)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(self.path(name), "rb") as f:
            return f.read()

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class Encrypt(Road):
    def test_defaults_and_options(self):
        cases = [
            # (options, cipher, MDC)
            ((), 3, True),  # CAST5 with the MDC: every cipher gets it
            (("--disable-mdc",), 3, False),  # the old form, for readers without the MDC
            (("--cipher-algo", "AES"), 7, True),
            (("--cipher-algo", "TWOFISH"), 10, True),
            (("--force-mdc",), 3, True),
            (("--cipher-algo", "AES256", "--disable-mdc"), 9, False),
            (("--cipher-algo", "AES", "--rfc2440"), 7, False),
        ]
        for opts, algo, mdc in cases:
            with self.subTest(opts=opts):
                p = self.run_ovx("--passphrase", PW.decode(), "-o", self.path("x.ovx"), "--yes", *opts, "-c",
                                 self.plain)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(keywords(p.status), ["NEED_PASSPHRASE_SYM", "BEGIN_ENCRYPTION", "END_ENCRYPTION"])
                self.assertEqual(status_args(p.status, "BEGIN_ENCRYPTION"), "%d %d" % (2 if mdc else 0, algo))
                pk = packets(self.read("x.ovx"))
                self.assertEqual([t for t, _ in pk], [3, 18 if mdc else 9])
                self.assertEqual(pk[0][1][:2], bytes([4, algo]))
                d = self.run_ovx("--passphrase", PW.decode(), "-d", self.path("x.ovx"))
                self.assertEqual(d.returncode, 0, d.stderr)
                self.assertEqual(d.stdout, DATA)

    def test_s2k_specifiers(self):
        for opts, spec in [(("--s2k-mode", "0"), b"\x00\x02"),
                           (("--s2k-mode", "1", "--s2k-digest-algo", "SHA256"), b"\x01\x08"),
                           (("--s2k-count", "65011712"), b"\x03\x02"),
                           (("--s2k-count", "1000"), b"\x03\x02")]:
            with self.subTest(opts=opts):
                msg = self.encrypt("--yes", *opts)
                body = packets(msg)[0][1]
                self.assertEqual(body[2:4], spec)
                if spec[0] == 0:
                    self.assertEqual(len(body), 4)  # no salt, no session key
                elif spec[0] == 3:
                    want = 255 if "65011712" in opts else 0
                    self.assertEqual(body[12], want)
                d = self.run_ovx("--passphrase", PW.decode(), "-d", self.path("msg.ovx"))
                self.assertEqual(d.stdout, DATA)

    def test_lengths_armor_and_compression(self):
        # A regular file without compression: definite lengths throughout.
        msg = self.encrypt("-z", "0", "--cipher-algo", "AES")
        off = 2 + len(packets(msg)[0][1])
        self.assertEqual(msg[off:off + 2], b"\xd2\xff")  # one four-byte length
        self.assertEqual(int.from_bytes(msg[off + 2:off + 6], "big"), len(msg) - off - 6)
        # The same data from standard input: partial lengths.
        p = self.run_ovx("--passphrase", PW.decode(), "-z", "0", "-c", input=DATA)
        self.assertEqual(p.returncode, 0, p.stderr)
        first = p.stdout[len(packets(p.stdout)[0][1]) + 2:]
        self.assertEqual(first[0], 0xd2)
        self.assertTrue(224 <= first[1] < 255)
        for opts in (("-a",), ("--compress-algo", "zlib"), ("--compress-algo", "bzip2"), ("-z", "9")):
            with self.subTest(opts=opts):
                self.encrypt("--yes", *opts)
                if opts == ("-a",):
                    self.assertTrue(self.read("msg.ovx").startswith(b"-----BEGIN PGP MESSAGE-----"))
                d = self.run_ovx("--passphrase", PW.decode(), "-d", self.path("msg.ovx"))
                self.assertEqual((d.returncode, d.stdout), (0, DATA), d.stderr)

    def test_store_and_mismatched_new_passphrase(self):
        p = self.run_ovx("-o", self.path("s.ovx"), "--store", self.plain)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(keywords(p.status), [])
        self.assertNotIn(3, [t for t, _ in packets(self.read("s.ovx"))])
        d = self.run_ovx("-d", self.path("s.ovx"))
        self.assertEqual((d.returncode, d.stdout), (0, DATA))
        # In batch mode without a passphrase there is none to create.
        p = self.run_ovx("-o", self.path("none.ovx"), "-c", self.plain)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"error creating passphrase: invalid passphrase", p.stderr)
        self.assertIn("MISSING_PASSPHRASE", keywords(p.status))
        self.assertFalse(os.path.exists(self.path("none.ovx")))


class Decrypt(Road):
    def test_status_lines_per_flow(self):
        aes = self.encrypt("--cipher-algo", "AES", name="aes.ovx")
        self.encrypt("--disable-mdc", name="cast.ovx")
        ok = ["NEED_PASSPHRASE_SYM", "BEGIN_DECRYPTION", "PLAINTEXT", "PLAINTEXT_LENGTH", "DECRYPTION_OKAY"]
        cases = [
            (("--passphrase", PW.decode(), "-d", "aes.ovx"), 0, ok + ["GOODMDC", "END_DECRYPTION"], DATA),
            (("--passphrase", PW.decode(), "-d", "cast.ovx"), 0, ok + ["END_DECRYPTION"], DATA),
            (("--passphrase", "wrong", "-d", "aes.ovx"), 2,
             ["NEED_PASSPHRASE_SYM", "BEGIN_DECRYPTION", "DECRYPTION_FAILED", "END_DECRYPTION"], b""),
            (("-d", "aes.ovx"), 2,
             ["NEED_PASSPHRASE_SYM", "MISSING_PASSPHRASE", "BEGIN_DECRYPTION", "DECRYPTION_FAILED",
              "END_DECRYPTION"], b""),
            (("--list-only", "-d", "aes.ovx"), 0, ["BEGIN_DECRYPTION", "END_DECRYPTION"], b""),
        ]
        for args, rc, kws, out in cases:
            with self.subTest(args=args):
                args = [self.path(a) if a.endswith(".ovx") else a for a in args]
                p = self.run_ovx(*args)
                self.assertEqual(p.returncode, rc, p.stderr)
                self.assertEqual(keywords(p.status)[-len(kws):], kws)
                self.assertEqual(keywords(p.status).count("NEED_PASSPHRASE_SYM"), kws.count("NEED_PASSPHRASE_SYM"))
                self.assertEqual(p.stdout, out)
        p = self.run_ovx("--passphrase", PW.decode(), "-d", self.path("cast.ovx"))
        self.assertIn(b"WARNING: message was not integrity protected", p.stderr)
        p = self.run_ovx("--passphrase", "wrong", "-d", self.path("aes.ovx"))
        self.assertIn(b"decryption failed: bad key", p.stderr)
        # The passphrase was asked for before anything was decrypted.
        self.assertTrue(aes)

    def test_bad_mdc_takes_the_output_back(self):
        msg = bytearray(self.encrypt("-z", "0", "--cipher-algo", "AES", name="good.ovx"))
        msg[len(msg) // 2] ^= 0x20
        with open(self.path("bad.ovx"), "wb") as f:
            f.write(msg)
        want = ["BEGIN_DECRYPTION", "PLAINTEXT", "PLAINTEXT_LENGTH", "BADMDC", "DECRYPTION_FAILED", "END_DECRYPTION"]
        # --output, and the name the default operation derives from the input.
        for args, out in ((("-o", self.path("out"), "-d", self.path("bad.ovx")), "out"),
                          ((self.path("bad.ovx"),), "bad")):
            with self.subTest(args=args):
                p = self.run_ovx("--passphrase", PW.decode(), *args)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(keywords(p.status)[-len(want):], want)
                self.assertIn(b"WARNING: encrypted message has been manipulated!", p.stderr)
                self.assertFalse(os.path.exists(self.path(out)))
        # Nothing but a regular file is ever removed: not a device node (of
        # our own, where we may make one) nor a named pipe.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        keep = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # a reader, so the writer does not wait
        outputs = [fifo]
        try:
            os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            outputs.append(self.path("null"))
        except PermissionError:
            pass
        for out in outputs:
            with self.subTest(output=out):
                p = self.run_ovx("--passphrase", PW.decode(), "--yes", "-o", out, "-d", self.path("bad.ovx"))
                self.assertIn("BADMDC", keywords(p.status))
                self.assertTrue(os.path.lexists(out))
                if out == fifo:
                    while True:
                        try:
                            if not os.read(keep, 65536):
                                break
                        except BlockingIOError:
                            break
        os.close(keep)
        # Standard output cannot be taken back: the status says it is bad.
        p = self.run_ovx("--passphrase", PW.decode(), "-d", self.path("bad.ovx"))
        self.assertEqual(p.returncode, 2)
        self.assertEqual(len(p.stdout), len(DATA))
        self.assertIn("BADMDC", keywords(p.status))
        # With --ignore-mdc-error the data count as decrypted, never as good.
        p = self.run_ovx("--passphrase", PW.decode(), "--ignore-mdc-error", "-o", self.path("kept"), "-d",
                         self.path("bad.ovx"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("DECRYPTION_OKAY", keywords(p.status))
        self.assertNotIn("GOODMDC", keywords(p.status))
        self.assertIn(b"WARNING: message was not integrity protected", p.stderr)
        self.assertTrue(os.path.exists(self.path("kept")))
        # A good message decrypted by the default operation keeps its file.
        p = self.run_ovx("--passphrase", PW.decode(), self.path("good.ovx"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.read("good"), DATA)

    def test_damaged_data_without_mdc_take_the_output_back(self):
        # Without an MDC only the data inside can tell: a compressed stream
        # that fails its check or ends early fails the decryption and takes
        # its output back, as a bad MDC does, also when the damage comes
        # before the first packet inside (damage in the first ZLIB or BZIP2
        # block). (ZLIB's check finds any flipped byte; raw ZIP data cut
        # short cannot be inflated to the end.)
        text = b"".join(b"line %06d of a long text to compress\n" % i for i in range(10000))
        self.home.file("big", text)

        def damaged(algo, offset=None, cut=False):
            p = self.run_ovx("--passphrase", PW.decode(), "--cipher-algo", "CAST5", "--disable-mdc",
                             "--compress-algo", algo, "-o", self.path("big.ovx"), "--yes", "-c", self.path("big"))
            self.assertEqual(p.returncode, 0, p.stderr)
            msg = bytearray(self.read("big.ovx"))
            if cut:
                return msg[:len(msg) // 2]
            msg[len(msg) // 2 if offset is None else offset] ^= 0x01
            return msg
        cases = (("flipped byte", damaged("zlib")), ("cut short", damaged("zip", cut=True)),
                 ("flipped in the first block", damaged("zlib", 40)), ("bzip2 block", damaged("bzip2", 40)))
        for name, msg in cases:
            self.home.file("bad.ovx", bytes(msg))
            for args, out in ((("-o", self.path("out"), "-d", self.path("bad.ovx")), "out"),
                              ((self.path("bad.ovx"),), "bad"), (("-d", self.path("bad.ovx")), None)):
                with self.subTest(name, args=args):
                    p = self.run_ovx("--passphrase", PW.decode(), *args)
                    self.assertEqual(p.returncode, 2)
                    seen = keywords(p.status)
                    self.assertNotIn("DECRYPTION_OKAY", seen)
                    self.assertEqual(seen[-2:], ["DECRYPTION_FAILED", "END_DECRYPTION"], p.stderr)
                    self.assertIn(b"decryption failed: ", p.stderr)
                    if out:
                        self.assertFalse(os.path.exists(self.path(out)))

    def test_refused_overwrite_is_no_success(self):
        # An output file that may not be overwritten (--batch, --no) stays as
        # it was, and the decryption does not end in success.
        self.encrypt("--cipher-algo", "AES", name="msg.ovx")
        for opts, args, out in (((), ("-o", "out.txt", "-d", "msg.ovx"), "out.txt"),
                                (("--no",), ("-o", "out.txt", "-d", "msg.ovx"), "out.txt"),
                                ((), ("msg.ovx",), "msg")):
            with self.subTest(opts=opts, args=args):
                self.home.file(out, b"old contents\n")
                p = self.run_ovx("--passphrase", PW.decode(), *opts, *[self.path(a) if "." in a else a for a in args])
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(("`%s' exists and was not overwritten" % self.path(out)).encode(), p.stderr)
                seen = keywords(p.status)
                self.assertNotIn("DECRYPTION_OKAY", seen)
                self.assertEqual(seen[-2:], ["DECRYPTION_FAILED", "END_DECRYPTION"])
                self.assertEqual(self.read(out), b"old contents\n")

    def test_session_keys(self):
        self.encrypt("--cipher-algo", "AES256", name="m.ovx")
        p = self.run_ovx("--passphrase", PW.decode(), "--show-session-key", "-d", self.path("m.ovx"))
        sk = status_args(p.status, "SESSION_KEY")
        self.assertRegex(sk, r"^9:[0-9A-F]{64}$")
        self.assertIn(("session key: `%s'" % sk).encode(), p.stderr)
        p = self.run_ovx("--override-session-key", sk, "-d", self.path("m.ovx"))
        self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
        self.assertNotIn("NEED_PASSPHRASE_SYM", keywords(p.status))
        p = self.run_ovx("--override-session-key", "9:" + "00" * 32, "-d", self.path("m.ovx"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("DECRYPTION_FAILED", keywords(p.status))

    def test_listing_empty_and_garbage_input(self):
        self.encrypt("--cipher-algo", "AES", name="m.ovx")
        p = self.run_ovx("--passphrase", PW.decode(), "--list-packets", self.path("m.ovx"))
        listing = p.stdout + p.stderr
        for part in (b":symkey enc packet: version 4, cipher 7, s2k 3, hash 2", b":encrypted data packet:",
                     b"mdc_method: 2", b":compressed packet: algo=1", b":literal data packet:"):
            self.assertIn(part, listing)
        p = self.run_ovx("-d", input=b"")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(status_args(p.status, "NODATA"), "2")
        p = self.run_ovx("-d", input=b"\x81\x05hello world")
        self.assertEqual(p.returncode, 2)
        # A key packet is not what --decrypt expects.
        with open(os.path.join(os.environ["ORVIX_TEST_DATA"], "packets", "rnp-dsa.pub"), "rb") as f:
            p = self.run_ovx("-d", input=f.read())
        self.assertEqual(p.returncode, 2)
        self.assertEqual(status_args(p.status, "UNEXPECTED"), "0")

    def test_decrypt_files(self):
        self.encrypt(name="a.ovx")
        self.encrypt(name="b.pgp")
        with open(self.path("c.txt"), "wb") as f:
            f.write(b"x")
        # The passphrase typed for the first file serves the second.
        r, w = os.pipe()
        os.write(w, PW + b"\n")
        os.close(w)
        p = self.run_ovx("--no-batch", "--command-fd", str(r), "--decrypt-files", self.path("a.ovx"), self.path("c.txt"),
                         self.path("b.pgp"), extra_fds=(r,))
        os.close(r)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(keywords(p.status).count("GET_HIDDEN"), 1)
        starts = [line for line in p.status.decode(errors="replace").splitlines() if "FILE_START" in line]
        self.assertEqual(starts, ["[ORVIX:] FILE_START 3 " + self.path(n) for n in ("a.ovx", "c.txt", "b.pgp")])
        self.assertEqual(keywords(p.status).count("FILE_DONE"), 3)
        self.assertIn(b"c.txt: unknown suffix", p.stderr)
        self.assertEqual(self.read("a"), DATA)
        self.assertEqual(self.read("b"), DATA)
        # Names from standard input, one per line.
        os.remove(self.path("a"))
        p = self.run_ovx("--passphrase", PW.decode(), "--decrypt-files", input=self.path("a.ovx").encode() + b"\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.read("a"), DATA)
        p = self.run_ovx("-o", "x", "--decrypt-files", self.path("a.ovx"))
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"--output doesn't work for this command", p.stderr)


class Sources(Road):
    def test_descriptor_file_and_command_fd(self):
        self.encrypt(name="m.ovx")
        r, w = os.pipe()
        os.write(w, PW + b"\nignored")
        os.close(w)
        p = self.run_ovx("--passphrase-fd", str(r), "-d", self.path("m.ovx"), extra_fds=(r,))
        os.close(r)
        self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
        pwfile = self.home.file("pw", PW + b"\n")
        p = self.run_ovx("--passphrase-file", pwfile, "-d", self.path("m.ovx"))
        self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
        # From standard input while the message comes from a file.
        p = self.run_ovx("--passphrase-fd", "0", "-d", self.path("m.ovx"), input=PW + b"\n")
        self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
        # --command-fd answers the hidden question (not in batch mode); a new
        # passphrase is not repeated there.
        r, w = os.pipe()
        os.write(w, b"typed\n")
        os.close(w)
        p = self.run_ovx("--no-batch", "--command-fd", str(r), "-o", self.path("t.ovx"), "-c", self.plain,
                         extra_fds=(r,))
        os.close(r)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(keywords(p.status).count("GET_HIDDEN"), 1)
        p = self.run_ovx("--passphrase", "typed", "-d", self.path("t.ovx"))
        self.assertEqual(p.stdout, DATA)

    def terminal(self, args, typed):
        """Runs ovx on a pseudo-terminal, typing each answer at its prompt."""
        master, slave = os.openpty()
        name = os.ttyname(slave)
        argv = [OVX, "--homedir", self.home.path, "--no-options", *args]
        env = dict(os.environ, LC_ALL="C", LANGUAGE="")
        env.pop("ORVIXHOME", None)
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, start_new_session=True,
                             preexec_fn=lambda: os.close(os.open(name, os.O_RDWR)))
        screen = b""
        try:
            for prompt, answer in typed:
                while prompt not in screen:
                    ready, _, _ = select.select([master], [], [], 20)
                    self.assertTrue(ready, "%r never appeared: %r" % (prompt, screen))
                    screen += os.read(master, 4096)
                screen = screen[screen.index(prompt) + len(prompt):]
                os.write(master, answer + b"\n")
            out, err = p.communicate(timeout=30)
        finally:
            os.close(master)
            os.close(slave)
        return p.returncode, out, err

    def test_terminal(self):
        rc, _, err = self.terminal(["-o", self.path("t.ovx"), "-c", self.plain],
                                   [(b"Enter passphrase: ", b"tty pass"), (b"Repeat passphrase: ", b"tty pass")])
        self.assertEqual(rc, 0, err)
        rc, out, err = self.terminal(["-d", self.path("t.ovx")], [(b"Enter passphrase: ", b"tty pass")])
        self.assertEqual((rc, out), (0, DATA), err)
        rc, _, err = self.terminal(["-o", self.path("u.ovx"), "-c", self.plain],
                                   [(b"Enter passphrase: ", b"one"), (b"Repeat passphrase: ", b"two")])
        self.assertEqual(rc, 2)
        self.assertIn(b"error creating passphrase: invalid passphrase", err)
        self.assertFalse(os.path.exists(self.path("u.ovx")))


@unittest.skipUnless(pgpmsg.HAVE_CRYPTOGRAPHY, "python3 cryptography is not installed")
class HandMade(Road):
    """Messages written here from the RFC, decrypted by ovx."""

    def decrypt(self, msg, pw=PW, *args):
        with open(self.path("hand.pgp"), "wb") as f:
            f.write(msg)
        return self.run_ovx("--passphrase", pw.decode(), *args, "-d", self.path("hand.pgp"))

    def test_type9_and_every_s2k(self):
        cases = [(algo, mode, hash_algo, count)
                 for algo in (2, 3, 7, 9)
                 for mode, hash_algo, count in ((0, 1, 0), (1, 2, 0), (3, 2, 0), (3, 8, 96), (3, 2, 255))]
        for algo, mode, hash_algo, count in cases:
            with self.subTest(algo=algo, mode=mode, hash=hash_algo, count=count):
                p = self.decrypt(pgpmsg.symmetric_message(PW, DATA, algo, mode, hash_algo, count))
                self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
                self.assertEqual(status_args(p.status, "NEED_PASSPHRASE_SYM"), "%d %d %d" % (algo, mode, hash_algo))
                self.assertNotIn("GOODMDC", keywords(p.status))
                self.assertIn(b"WARNING: message was not integrity protected", p.stderr)

    def test_session_key_packets_and_framings(self):
        seskey = os.urandom(32)
        p = self.decrypt(pgpmsg.symmetric_message(PW, DATA, 9, mdc=True, seskey=seskey))
        self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
        self.assertIn(b"AES256 encrypted session key", p.stderr)
        # The session key packet and an old-format data packet that runs to
        # the end of the input; then a partial-length one with MDC.
        key = pgpmsg.s2k(0, 2, PW, 16)
        spec = pgpmsg.s2k_specifier(0, 2)
        for body in (pgpmsg.sed(3, key, pgpmsg.literal(DATA), old_format=True),
                     pgpmsg.seipd(3, key, pgpmsg.literal(DATA), partial=True)):
            p = self.decrypt(pgpmsg.skesk(3, spec) + body)
            self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
        two = pgpmsg.skesk(3, spec) + pgpmsg.skesk(3, spec) + pgpmsg.sed(3, key, pgpmsg.literal(DATA))
        p = self.decrypt(two)
        self.assertEqual(p.stdout, DATA)
        self.assertIn(b"encrypted with 2 passphrases", p.stderr)

    def test_refused_session_key_packets(self):
        key = pgpmsg.s2k(0, 2, PW, 16)
        data = pgpmsg.sed(3, key, pgpmsg.literal(DATA))
        cases = [
            (pgpmsg.skesk(3, b"\x00\x02", b"\x01\x02\x03\x04\x05"), b"weird size for an encrypted session key (5)"),
            (pgpmsg.skesk(3, b"\x00\x63"), b"passphrase generated with unknown digest algorithm 99"),
            (pgpmsg.skesk(77, b"\x00\x02"), b"encrypted with unknown algorithm 77"),
        ]
        for skesk, text in cases:
            with self.subTest(text=text):
                p = self.decrypt(skesk + data)
                self.assertEqual(p.returncode, 2)
                self.assertIn(text, p.stderr)
                self.assertIn("DECRYPTION_FAILED", keywords(p.status))
                self.assertEqual(p.stdout, b"")

    def test_compressed_packet_ends_with_its_length(self):
        # What a compressed packet holds after the end of its compressed
        # stream (sq pads there) is no part of the message, wherever the
        # reader's buffer ends: a literal hidden at the start of the second
        # 2 KiB read, or zeros past it. Partial lengths end the body too,
        # and an old-format packet that runs to the end of the stream is
        # read as before.
        key = pgpmsg.s2k(0, 2, PW, 16)
        spec = pgpmsg.s2k_specifier(0, 2)
        inner = pgpmsg.literal(b"AAAA")
        deflated = len(pgpmsg.compressed(inner)) - 3  # header and algorithm byte
        hidden = bytes(2048 - deflated) + pgpmsg.literal(b"BBBB")
        rows = [
            ("literal at the second read", pgpmsg.compressed(inner, tail=hidden)),
            ("zeros past the second read", pgpmsg.compressed(inner, tail=bytes(5000))),
            ("partial lengths", pgpmsg.compressed(inner, tail=hidden + bytes(1000), partial=True)),
            ("zlib", pgpmsg.compressed(inner, 2, tail=hidden)),
            ("bzip2", pgpmsg.compressed(inner, 3, tail=hidden)),
            ("old format", pgpmsg.compressed(inner, old_format=True)),
        ]
        for what, packet in rows:
            with self.subTest(what):
                p = self.decrypt(pgpmsg.skesk(7, spec) + pgpmsg.seipd(7, key, packet))
                self.assertEqual((p.returncode, p.stdout), (0, b"AAAA"), p.stderr)
                self.assertEqual(keywords(p.status)[-3:], ["DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"])
                self.assertNotIn(b"multiple plaintexts", p.stderr)
        # Outside encrypted data the next packet is read right after the
        # compressed one.
        for partial in (False, True):
            with self.subTest("followed by a literal", partial=partial):
                msg = pgpmsg.compressed(inner, tail=hidden, partial=partial) + pgpmsg.literal(b"CCCC")
                p = self.run_ovx("--allow-multiple-messages", "-d", input=msg)
                self.assertEqual((p.returncode, p.stdout), (0, b"AAAACCCC"), p.stderr)

    def test_messages_missing_their_packets(self):
        # A session key without the data it is for, encrypted data with no
        # packet inside (a good MDC over nothing) or a compressed packet with
        # none, encrypted data holding two messages, and a compressed packet
        # whose length claims more than the compressed packet holding it:
        # each a failed decryption, and never DECRYPTION_OKAY. The last is
        # read up to its container's end and no further, so the literal
        # after it, in the container or after the container, can never be
        # passed over unseen. Its deflate stream is one 2048-byte read of the
        # reader and one byte more: that byte in the packet, or left out for
        # the reader to supply after the end of the input (the closing 0xFF).
        key = pgpmsg.s2k(0, 2, PW, 16)
        esk = pgpmsg.skesk(7, pgpmsg.s2k_specifier(0, 2))
        two = pgpmsg.literal(b"AAAA") + pgpmsg.literal(b"BBBB")
        a = pgpmsg.literal(b"A" * 2030)
        self.assertEqual(len(pgpmsg.stored_deflate(a)), 2048 + 1)
        b = pgpmsg.literal(b"B")
        long_inside = pgpmsg.compressed(pgpmsg.compressed_claiming_more(a, 5000) + b)
        long_before = pgpmsg.compressed(pgpmsg.compressed_claiming_more(a, 5000, closed_by_reader=True)) + b
        cut = b"compressed packet cut short: "
        rows = [
            ("cut after the session key", esk, "NODATA"),
            ("cut after two session keys", esk + esk, "NODATA"),
            ("nothing inside, MDC", esk + pgpmsg.seipd(7, key, b""), "NODATA"),
            ("nothing inside, no MDC", esk + pgpmsg.sed(7, key, b""), "NODATA"),
            ("empty compressed packet", esk + pgpmsg.seipd(7, key, pgpmsg.compressed(b"")), "NODATA"),
            ("two literals", esk + pgpmsg.seipd(7, key, two), "ERROR"),
            ("compressed longer than its container", esk + pgpmsg.seipd(7, key, long_inside), cut),
            ("compressed longer, literal after the container", esk + pgpmsg.seipd(7, key, long_before), cut),
        ]
        out = self.path("out")
        for what, msg, why in rows:
            with self.subTest(what):
                if os.path.exists(out):
                    os.remove(out)  # left by a failed row: each row stands alone
                p = self.decrypt(msg, PW, "-o", out)
                self.assertEqual(p.returncode, 2, p.stderr)
                seen = keywords(p.status)
                self.assertIn(why, p.stderr if isinstance(why, bytes) else seen)
                self.assertIn("DECRYPTION_FAILED", seen)
                self.assertNotIn("DECRYPTION_OKAY", seen)
                self.assertNotIn("GOODMDC", seen)
                self.assertIn(b"decryption failed: ", p.stderr)
                self.assertFalse(os.path.exists(out))
        # Without encryption the same packets fail the same way.
        for what, msg in (("inside", long_inside), ("after the container", long_before)):
            with self.subTest("unencrypted compressed longer than its container", literal=what):
                if os.path.exists(out):
                    os.remove(out)
                p = self.decrypt(msg, PW, "-o", out)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(cut, p.stderr)
                self.assertFalse(os.path.exists(out))

    def test_data_without_session_key_packet(self):
        # Old-style conventional encryption: the cipher comes from the
        # options, the key from the passphrase (simple S2K).
        key = pgpmsg.s2k(0, 2, PW, 16)
        p = self.decrypt(pgpmsg.sed(3, key, pgpmsg.literal(DATA)), PW, "--cipher-algo", "CAST5")
        self.assertEqual((p.returncode, p.stdout), (0, DATA), p.stderr)
        self.assertIn(b"assuming CAST5 encrypted data", p.stderr)


if __name__ == "__main__":
    unittest.main()
