#!/usr/bin/env python3
"""Photo IDs. Key listings with show-photos hand each valid image of a key
(tests/data/photo: a JPEG, the same bytes behind a version-2 header, and an
image without bytes) to the photo viewer, a recording script of ours: as a
temporary file named after the key ID, on standard input, with the files
kept, a failing viewer, and the default viewers found on --exec-path; the
key's user ID is full of shell syntax that must never run. New photo IDs
from JPEG files (photo-tool, as the key editor asks for them) on the
command descriptor and on a terminal: good, large, non-JFIF, short and
missing files."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import DRIVERS, Home, keywords, on_terminal  # noqa: E402

sys.path.insert(0, os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "keydb"))
from keymaker import packet  # noqa: E402

DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", ""), "photo")
PHOTO_TOOL = os.path.join(DRIVERS, "photo-tool")


def data(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


KEYID = dict(line.split() for line in data("keys.txt").decode().splitlines())["mal"]
JPEG = data("tiny.jpg")

# Writes its arguments (one per line) and what it was shown (the file its
# first argument names, or standard input for "-") to numbered files in
# its own folder; exits with $REC_STATUS.
RECORDER = """#!/bin/sh
dir=$(dirname "$0")/calls
mkdir -p "$dir"
n=$(ls "$dir" | grep -c args)
printf '%s\\n' "$@" > "$dir/$n.args"
if [ "$1" = - ]; then cat; else cat "$1"; fi > "$dir/$n.data"
exit ${REC_STATUS:-0}
"""


def attribute_body(image, header=bytes([0x10, 0, 1, 1]) + bytes(12)):
    """An image subpacket; its length is encoded as a packet's is."""
    return packet(0, bytes([1]) + header + image)[1:]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="photo-test-")
        self.tmp = os.path.join(self.dir, "tmp")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.tmp, 0o700)
        os.mkdir(self.bin, 0o700)
        self.rec = self.script("rec", RECORDER)

    def tearDown(self):
        # Nothing that the user ID or a path spells may have run.
        self.assertEqual([n for n in os.listdir(self.dir) if "PWNED" in n], [])
        shutil.rmtree(self.dir)

    def script(self, name, text, folder=None):
        path = os.path.join(folder or self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o700)
        return path

    def calls(self, folder=None):
        """[(arguments, data)] of the recorder's runs in order."""
        d = os.path.join(folder or self.dir, "calls")
        out = []
        for i in range(len(os.listdir(d)) // 2 if os.path.isdir(d) else 0):
            with open(os.path.join(d, "%d.args" % i)) as f:
                args = f.read().splitlines()
            with open(os.path.join(d, "%d.data" % i), "rb") as f:
                out.append((args, f.read()))
        return out


class ShowPhotosTest(Scratch):
    def setUp(self):
        super().setUp()
        self.home = Home()
        self.home.file("pubring.ovx", data("photo.pgp"))

    def tearDown(self):
        self.home.cleanup()
        super().tearDown()

    def list_keys(self, *args, env=None):
        return self.home.ovx("--trust-model", "always", "--temp-directory", self.tmp, "--list-options",
                             "show-photos", *args, "--list-keys", env=env, cwd=self.dir)

    def test_viewer_forms(self):
        ext = [("jpg", "image/jpeg"), ("bin", "image/x-unknown")]
        # (viewer command, arguments expected per image, temporary files kept)
        cases = [
            (self.rec + " %i %k %K %t %T",
             lambda path, e, t: [path, KEYID[8:], KEYID, e, t], False),
            (self.rec + " - 'KeyID 0x%k' %t", lambda path, e, t: ["-", "KeyID 0x" + KEYID[8:], e], False),
            (self.rec + " \"%I\"", lambda path, e, t: [path], True),
        ]
        for viewer, expect, kept in cases:
            with self.subTest(viewer=viewer):
                shutil.rmtree(os.path.join(self.dir, "calls"), ignore_errors=True)
                p = self.list_keys("--photo-viewer", viewer)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(b"uid                  [2 attributes of size 80]\n"
                              b"uid                  [invalid image]\n", p.stdout)
                calls = self.calls()
                # Both images, in order; the one without bytes is not shown.
                self.assertEqual(len(calls), 2, calls)
                for (args, shown), (e, t) in zip(calls, ext):
                    self.assertEqual(shown, JPEG)
                    if args[0] != "-":
                        folder, name = os.path.split(args[0])
                        self.assertEqual(name, "%s.%s" % (KEYID, e))
                        self.assertEqual(os.path.dirname(folder), self.tmp)
                        self.assertTrue(os.path.basename(folder).startswith("ovx-"))
                    self.assertEqual(args, expect(args[0], e, t))
                left = sorted(os.listdir(self.tmp))
                if kept:
                    self.assertEqual(len(left), 2)
                    self.assertEqual(sorted(n for d in left for n in os.listdir(os.path.join(self.tmp, d))),
                                     [KEYID + ".bin", KEYID + ".jpg"])
                    shutil.rmtree(self.tmp)
                    os.mkdir(self.tmp, 0o700)
                else:
                    self.assertEqual(left, [])

    def test_failing_viewer_stops_the_showing(self):
        p = self.list_keys("--photo-viewer", self.rec + " %i", env={"REC_STATUS": "3"})
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.count(b"ovx: unable to display photo ID!\n"), 1, p.stderr)
        self.assertEqual(len(self.calls()), 1)
        self.assertEqual(os.listdir(self.tmp), [])
        # The listing itself goes on.
        self.assertIn(b"uid                  [invalid image]\n", p.stdout)

        p = self.list_keys("--photo-viewer", "orvix-no-such-viewer %i")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"ovx: unable to execute external program\n", p.stderr)
        self.assertEqual(p.stderr.count(b"ovx: unable to display photo ID!\n"), 1)

    def test_default_viewer_from_the_search_path(self):
        # "eog" is the second choice; "xloadimage" (the first) is not there.
        self.script("eog", RECORDER.replace('$(dirname "$0")', '"%s"' % self.dir), self.bin)
        p = self.list_keys("--exec-path", self.bin + ":/usr/bin:/bin")
        self.assertEqual(p.returncode, 0, p.stderr)
        calls = self.calls()
        self.assertEqual([os.path.basename(a[0]) for a, _ in calls], [KEYID + ".jpg", KEYID + ".bin"])
        self.assertEqual([len(a) for a, _ in calls], [1, 1])

        # None of the three: nothing to run, one message.
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        p = self.list_keys("--exec-path", empty)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"ovx: no photo viewer set\novx: unable to display photo ID!\n", p.stderr)
        self.assertEqual(p.stderr.count(b"unable to display photo ID!"), 1)

    def test_no_photos_without_the_option(self):
        p = self.home.ovx("--trust-model", "always", "--photo-viewer", self.rec + " %i", "--list-keys",
                          cwd=self.dir)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.calls(), [])


class GeneratePhotoTest(Scratch):
    def setUp(self):
        super().setUp()
        self.home = Home()
        self.files = {}
        big = JPEG[:-2] + bytes(6144 - len(JPEG)) + JPEG[-2:]
        for name, content in [("tiny.jpg", JPEG), ("exact.jpg", big), ("large.jpg", big[:-2] + b"\0" + big[-2:]),
                              ("exif.jpg", data("exif.jpg")), ("short.jpg", JPEG[:9]), ("empty.jpg", b"")]:
            self.files[name] = content
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(content)

    def tearDown(self):
        self.home.cleanup()
        super().tearDown()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, answers, *args, env=None):
        r, w = os.pipe()
        os.write(w, "".join(a + "\n" for a in answers).encode())
        os.close(w)
        try:
            p = subprocess.run([PHOTO_TOOL, "--homedir", self.home.path, "--command-fd", str(r), "--status-fd", "2",
                                "--photo-viewer", self.rec + " %i", os.path.join(DATA, "photo.pgp"), *args],
                               capture_output=True, pass_fds=(r,), env=dict(os.environ, LC_ALL="C", **(env or {})),
                               timeout=30)
        finally:
            os.close(r)
        return p

    def test_files_on_the_command_descriptor(self):
        # The attribute packet's body: a 5-byte subpacket length, the type,
        # the 16-byte header and the image, at most 16 MiB.
        with open(self.path("huge.jpg"), "wb") as f:
            f.write(JPEG[:-2] + bytes(16 * 1024 * 1024 - 22 + 1 - len(JPEG)) + JPEG[-2:])
        msg_not_jpeg = "photo-tool: `%s' is not a JPEG file\n"
        cases = [
            # file given, answers, accepted file or None, questions asked, message
            ("tiny.jpg", [], "tiny.jpg", [], None),
            ("exact.jpg", [], "exact.jpg", [], None),
            ("large.jpg", ["y"], "large.jpg", ["GET_BOOL"], None),
            ("large.jpg", ["n", ""], None, ["GET_BOOL", "GET_LINE"], None),
            ("exif.jpg", ["TINY"], "tiny.jpg", ["GET_LINE"], msg_not_jpeg % "EXIF"),
            ("short.jpg", [""], None, ["GET_LINE"], msg_not_jpeg % "SHORT"),
            ("empty.jpg", [""], None, ["GET_LINE"], msg_not_jpeg % "EMPTY"),
            # An image larger than a key's attribute packet may hold.
            ("huge.jpg", ["y", ""], None, ["GET_BOOL", "GET_LINE"], "photo-tool: `HUGE' is too large to be stored"
             " in a key\n"),
            ("missing.jpg", [""], None, ["GET_LINE"],
             "photo-tool: unable to open JPEG file `MISSING': No such file or directory\n"),
            (None, ["TINY"], "tiny.jpg", ["GET_LINE"], None),
            (None, ["~/tiny.jpg"], "tiny.jpg", ["GET_LINE"], None),
            (None, [], None, ["GET_LINE"], None),
        ]
        for given, answers, accepted, asked, message in cases:
            with self.subTest(given=given, answers=answers):
                answers = [self.path("tiny.jpg") if a == "TINY" else a for a in answers]
                p = self.run_tool(answers, *([self.path(given)] if given else []), env={"HOME": self.dir})
                out = p.stdout.decode()
                err = p.stderr.decode()
                if accepted:
                    image = self.files[accepted]
                    self.assertEqual(out, "uid [jpeg image of size %d]\nattr %s\n"
                                     % (len(image), attribute_body(image).hex().upper()), err)
                else:
                    self.assertEqual(out, "none\n", err)
                self.assertEqual([k for k in keywords(p.stderr) if k.startswith("GET_")], asked)
                if message:
                    for name in ("exif", "short", "empty", "missing", "huge"):
                        message = message.replace(name.upper(), self.path(name + ".jpg"))
                    self.assertIn(message, err)
                # A photo taken from the command descriptor is not shown.
                self.assertEqual(self.calls(), [])

    def test_confirmed_on_the_terminal(self):
        # (answers to the questions in turn, accepted, photos shown)
        cases = [
            (["y"], True, 1),
            (["n", self.path("tiny.jpg"), "y"], True, 2),
            (["q"], False, 1),
            (["n", ""], False, 1),
        ]
        for answers, accepted, shown in cases:
            with self.subTest(answers=answers):
                shutil.rmtree(os.path.join(self.dir, "calls"), ignore_errors=True)
                text = self.on_terminal(answers)
                self.assertIn("Is this photo correct (y/N/q)? ", text)
                self.assertNotIn("error", text)
                self.assertTrue(text.endswith("none\n") != accepted, text)
                if accepted:
                    self.assertIn("uid [jpeg image of size %d]\n" % len(JPEG), text)
                calls = self.calls()
                self.assertEqual(len(calls), shown)
                for args, image in calls:
                    self.assertEqual(image, JPEG)
                    self.assertEqual(os.path.basename(args[0]), KEYID + ".jpg")
                self.assertEqual(os.listdir(self.tmp), [])

    def on_terminal(self, answers):
        """Runs photo-tool on a pseudo-terminal with tiny.jpg, typing each
        answer once its question shows; returns what the terminal showed."""
        _, text = on_terminal([PHOTO_TOOL, "--homedir", self.home.path, "--tty", "--temp-directory", self.tmp,
                               "--photo-viewer", self.rec + " %i", os.path.join(DATA, "photo.pgp"),
                               self.path("tiny.jpg")], answers, (b"(y/N/q)? ", b"photo ID: "))
        return text

if __name__ == "__main__":
    unittest.main()
