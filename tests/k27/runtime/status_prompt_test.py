"""Prompts answered from the command descriptor and from a shared-memory
coprocess, with the status lines that announce each question. The questions
are asked by tests/drivers/prompt-tool through the front end's prompt layer;
the coprocess side is a small client of our own (System V shared memory
through ctypes)."""

import ctypes
import os
import re
import select
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import OVX, DRIVERS, Home  # noqa: E402

PROMPT_TOOL = os.path.join(DRIVERS, "prompt-tool")


def hexs(b):
    return b.hex() if b else "(empty)"


class CommandDescriptor(unittest.TestCase):
    def run_tool(self, answers, steps, status=True, extra=()):
        """Writes all answers to the command pipe, closes it, and runs the steps."""
        cr, cw = os.pipe()
        sr, sw = os.pipe()
        os.write(cw, answers)
        os.close(cw)
        argv = [PROMPT_TOOL, "--command-fd", str(cr), *extra, *steps]
        if status:
            argv[1:1] = ["--status-fd", str(sw)]
        p = subprocess.Popen(argv, pass_fds=(cr, sw), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(cr)
        os.close(sw)
        out, err = p.communicate(timeout=60)
        with os.fdopen(sr, "rb") as f:
            status_lines = f.read().decode().splitlines()
        return p.returncode, out.decode().splitlines(), err.decode(), status_lines

    def test_bool_line_and_hidden_answers(self):
        long_line = b"x" * 301
        answers = (b"Yes\n" b"no\n" b"\n" b" y\n" b"yes\n" b"okay\n"
                   b"line with blanks \n" + long_line + b"\n" b"s3cret pass\n"
                   b"abc\x04def\n")
        steps = ["bool:a.one", "bool:a.two", "bool:a.three", "bool:a.four", "yesnoquit:a.five",
                 "okcancel:a.six:0", "line:b.one", "line:b.long", "hidden:c.pass", "line:d.ctrl",
                 "line:d.after"]
        rc, out, err, status = self.run_tool(answers, steps)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, [
            "bool 1", "bool 0", "bool 0", "bool 0", "yesnoquit 1", "okcancel 1",
            "line " + hexs(b"line with blanks "),
            "line " + hexs(long_line),
            "hidden " + hexs(b"s3cret pass"),
            "line 04",  # a Ctrl-D anywhere answers end of input alone
            "line " + hexs(b"def"),  # the rest of that line starts the next answer
        ])
        expected = []
        for step in steps:
            kind, key = step.split(":")[:2]
            keyword = {"bool": "GET_BOOL", "yesnoquit": "GET_BOOL", "okcancel": "GET_LINE",
                       "line": "GET_LINE", "hidden": "GET_HIDDEN"}[kind]
            expected += ["[ORVIX:] %s %s" % (keyword, key), "[ORVIX:] GOT_IT"]
        self.assertEqual(status, expected)

    def test_end_of_input_three_times_then_hang_up(self):
        rc, out, err, status = self.run_tool(b"only\n", ["line:k.1", "line:k.2", "bool:k.3",
                                                        "hidden:k.4", "line:k.5"])
        self.assertEqual(out, ["line " + hexs(b"only"), "line 04", "bool 0", "hidden 04"])
        self.assertEqual(rc, -signal.SIGHUP)
        self.assertEqual(err, "\nprompt-tool: signal %d caught ... exiting\n" % signal.SIGHUP)
        self.assertEqual(status[-1], "[ORVIX:] GET_LINE k.5")

    def test_questions_without_status_stream(self):
        rc, out, err, status = self.run_tool(b"y\nname\n", ["bool:q.a", "line:q.b"], status=False)
        self.assertEqual((rc, out, status), (0, ["bool 1", "line " + hexs(b"name")], []))

    def test_output_file_questions(self):
        home = Home()
        try:
            existing = home.file("msg.txt.ovx", b"old")
            other = home.file("other", b"keep")
            fresh = os.path.join(home.path, "fresh")
            msg = os.path.join(home.path, "msg.txt")
            # "no" to the overwrite question, then a new name that exists too
            # (asked again, "no"), then a fresh name.
            rc, out, err, status = self.run_tool(
                b"n\n" + other.encode() + b"\nn\n" + fresh.encode() + b"\n",
                ["outfile:%s:0" % msg])
            self.assertEqual((rc, out), (0, ["outfile 0 %s" % fresh]), err)
            self.assertEqual(status, [
                "[ORVIX:] GET_BOOL openfile.overwrite.okay", "[ORVIX:] GOT_IT",
                "[ORVIX:] GET_LINE openfile.askoutname", "[ORVIX:] GOT_IT",
                "[ORVIX:] GET_BOOL openfile.overwrite.okay", "[ORVIX:] GOT_IT",
                "[ORVIX:] GET_LINE openfile.askoutname", "[ORVIX:] GOT_IT"])
            # An empty new name, or end of input, gives "file exists" (42).
            for answers in (b"n\n\n", b"n\n"):
                rc, out, err, _ = self.run_tool(answers, ["outfile:%s:0" % msg])
                self.assertEqual(out, ["outfile 42 (none)"])
            # --yes overwrites, --batch refuses without asking, --dry-run
            # writes to the null device; the suffix follows the mode.
            for extra, step, result in (
                    (["--yes"], "outfile:%s:0" % msg, "outfile 0 " + existing),
                    (["--batch"], "outfile:%s:0" % msg, "outfile 42 (none)"),
                    (["--dry-run"], "outfile:%s:0" % msg, "outfile 0 /dev/null"),
                    ([], "outfile:%s:1" % msg, "outfile 0 %s.asc" % msg),
                    ([], "outfile:%s:2" % msg, "outfile 0 %s.sig" % msg),
                    (["--dry-run"], "outfile::0", "outfile 0 [stdout]")):
                with self.subTest(extra=extra, step=step):
                    rc, out, err, status = self.run_tool(b"", [step], extra=extra)
                    self.assertEqual((rc, out, status), (0, [result], []), err)
            with open(other, "rb") as f:
                self.assertEqual(f.read(), b"keep")
        finally:
            home.cleanup()

    def test_session_marker_differs_between_runs(self):
        markers = set()
        for _ in range(2):
            p = subprocess.run([PROMPT_TOOL, "marker"], capture_output=True, timeout=60)
            word, value, state = p.stdout.decode().split()
            self.assertEqual((word, state, len(value)), ("marker", "stable", 16))
            markers.add(value)
        self.assertEqual(len(markers), 2)


class _ShmBlock:
    """The coprocess's view of the segment ovx announced."""

    def __init__(self, shmid, size):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.shmat.restype = ctypes.c_void_p
        self.libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.libc.shmdt.argtypes = [ctypes.c_void_p]
        addr = self.libc.shmat(shmid, None, 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "shmat")
        self.addr = addr
        self.mem = (ctypes.c_ubyte * size).from_address(addr)

    def detach(self):
        self.libc.shmdt(self.addr)

    def answer(self, data, length=None):
        n = len(data) if length is None else length
        self.mem[32] = n >> 8
        self.mem[33] = n & 0xFF
        for i, b in enumerate(data):
            self.mem[34 + i] = b
        self.mem[3] = 1


class SharedMemory(unittest.TestCase):
    INFO = re.compile(r"^\[ORVIX:\] SHM_INFO pv=1 pid=(\d+) shmid=(\d+) sz=(\d+) lz=(\d+)$")

    def start(self, steps, size=0):
        sr, sw = os.pipe()
        p = subprocess.Popen([PROMPT_TOOL, "--status-fd", str(sw), "--shm", str(size), *steps],
                             pass_fds=(sw,), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(sw)
        status = os.fdopen(sr, "rb")
        m = self.INFO.match(status.readline().decode().rstrip("\n"))
        self.assertIsNotNone(m)
        pid, shmid, sz, lz = map(int, m.groups())
        self.assertEqual(pid, p.pid)
        return p, status, shmid, sz, lz

    def test_questions_over_shared_memory(self):
        p, status, shmid, sz, lz = self.start(["bool:s.yes", "bool:s.no", "line:s.line",
                                               "hidden:s.pass", "line:s.max"])
        self.assertEqual(sz, 4096)
        block = _ShmBlock(shmid, sz)
        try:
            replies = [b"\x01", b"\x00", b"a line", b"hidden words", b"m" * 4060]
            seen = []
            hidden = None
            for i, reply in enumerate(replies):
                seen.append(status.readline().decode().rstrip("\n"))
                if hidden:
                    # ovx copied the hidden reply and cleared it in the block.
                    self.assertEqual(bytes(block.mem[34:34 + len(hidden)]), bytes(len(hidden)))
                # ovx waits with the control bytes 0, 32, 1, 0.
                self.assertEqual(list(block.mem[0:4]), [0, 32, 1, 0])
                block.answer(reply)
                os.kill(p.pid, signal.SIGUSR1)
                hidden = reply if i == 3 else None
            out, err = p.communicate(timeout=60)
        finally:
            block.detach()
            status.close()
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(seen, ["[ORVIX:] SHM_GET_BOOL s.yes", "[ORVIX:] SHM_GET_BOOL s.no",
                                "[ORVIX:] SHM_GET s.line", "[ORVIX:] SHM_GET_HIDDEN s.pass",
                                "[ORVIX:] SHM_GET s.max"])
        self.assertEqual(out.decode().splitlines(), [
            "bool 1", "bool 0", "line " + hexs(b"a line"), "hidden " + hexs(b"hidden words"),
            "line " + hexs(b"m" * 4060)])
        # The segment is removed when the program ends.
        with open("/proc/sysvipc/shm") as f:
            self.assertNotIn(" %d " % shmid, f.read())

    def test_misbehaving_client_is_fatal(self):
        for name, act, message in (
                ("too large", lambda b: b.answer(b"", length=4061),
                 "prompt-tool: fatal: client returns too large data (4061 bytes)"),
                ("modified", lambda b: (b.mem.__setitem__(2, 0), b.answer(b"y")),
                 "prompt-tool: fatal: client modified shm control block - abort")):
            with self.subTest(name):
                p, status, shmid, sz, lz = self.start(["line:s.x"])
                block = _ShmBlock(shmid, sz)
                try:
                    status.readline()
                    act(block)
                    os.kill(p.pid, signal.SIGUSR1)
                    out, err = p.communicate(timeout=60)
                finally:
                    block.detach()
                    status.close()
                self.assertEqual(p.returncode, 2)
                self.assertIn(message, err.decode())

    def test_segment_sizes(self):
        home = Home()
        try:
            p = home.ovx("--run-as-shm-coprocess", "8192", "--status-fd", "1", "--print-md", "md5")
            self.assertEqual(p.returncode, 0, p.stderr)
            m = self.INFO.match(p.stdout.decode().splitlines()[0])
            self.assertEqual(int(m.group(3)), 12288)
            p = home.ovx("--run-as-shm-coprocess", "9000", "--print-md", "md5")
            self.assertEqual(p.returncode, 2)
            self.assertIn(b"fatal: too much shared memory requested; only 8k are allowed", p.stderr)
        finally:
            home.cleanup()


class Terminal(unittest.TestCase):
    """Without a command descriptor the questions go to the terminal, where a
    lone "?" shows the prompt key's help and asks again."""

    def test_help_and_answers(self):
        master, slave = os.openpty()
        name = os.ttyname(slave)
        p = subprocess.Popen([PROMPT_TOOL, "--tty", "bool:openfile.overwrite.okay", "line:no.such.key",
                              "hidden:passphrase.enter", "line:"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True,
                             preexec_fn=lambda: os.close(os.open(name, os.O_RDWR)))
        screen = b""

        def expect(text):
            nonlocal screen
            while text not in screen:
                ready, _, _ = select.select([master], [], [], 20)
                self.assertTrue(ready, "%r never appeared: %r" % (text, screen))
                screen += os.read(master, 4096)

        try:
            for prompt, typed, shown in (
                    (b"yes? ", b"?\n", b'Answer "yes" if it is okay to overwrite the file'),
                    (b"yes? ", b"  yes \n", None),
                    (b"line? ", b"?\n", b"No help available for `no.such.key'"),
                    (b"line? ", b"some text\n", None),
                    (b"secret? ", b"?\n", b"Please enter the passhrase; this is a secret sentence"),
                    (b"secret? ", b"hush\n", None),
                    (b"line? ", b"?\n", None)):
                expect(prompt)
                screen = screen[screen.index(prompt) + len(prompt):]
                os.write(master, typed)
                if shown:
                    expect(shown)
            out, err = p.communicate(timeout=20)
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(p.returncode, 0, err)
        # With an empty prompt key a lone "?" is the answer itself.
        self.assertEqual(out.decode().splitlines(), [
            "bool 1", "line " + hexs(b"some text"), "hidden " + hexs(b"hush"), "line 3f"])


if __name__ == "__main__":
    unittest.main()
