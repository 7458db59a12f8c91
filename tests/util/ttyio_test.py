"""The terminal module under a pseudo-terminal: tests/drivers/ttytool runs in a
session of its own whose controlling terminal is the pty's slave, with
standard input on /dev/null and standard output on a pipe, and this script
plays the user on the master side."""

import os
import select
import signal
import subprocess
import termios
import time
import unittest

DRIVERS = os.environ["ORVIX_TEST_DRIVERS"]
TTYTOOL = os.path.join(DRIVERS, "ttytool")
TIMEOUT = 20


class Session:
    """One run of the driver on a fresh pseudo-terminal."""

    def __init__(self, *steps, tty=True):
        self.master = None
        self.screen = b""
        preexec = None
        if tty:
            self.master, self.slave = os.openpty()
            slave_name = os.ttyname(self.slave)

            def preexec():
                # Opening the slave in a new session makes it the controlling terminal.
                os.close(os.open(slave_name, os.O_RDWR))

        self.proc = subprocess.Popen([TTYTOOL, *steps], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True, preexec_fn=preexec)

    def _pump(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            try:
                self.screen += os.read(self.master, 4096)
            except OSError:
                pass
            return True
        return False

    def expect(self, text):
        """Waits until TEXT has appeared on the terminal."""
        deadline = time.monotonic() + TIMEOUT
        while text not in self.screen:
            if time.monotonic() > deadline or (not self._pump(0.1) and self.proc.poll() is not None):
                raise AssertionError("%r never appeared on the terminal: %r, stderr %r"
                                     % (text, self.screen, self.proc.stderr.read()))

    def type(self, data):
        os.write(self.master, data)

    def finish(self):
        out, err = self.proc.communicate(timeout=TIMEOUT)
        if self.master is not None:
            while self._pump(0.05):
                pass
            os.close(self.master)
            os.close(self.slave)
        return self.proc.returncode, out, err


def run_answering(steps, answers):
    """Runs STEPS, typing each answer once its prompt is on the terminal."""
    s = Session(*steps)
    for prompt, typed in answers:
        s.expect(prompt)
        s.type(typed)
    return s.finish() + (s.screen,)


class TerminalInput(unittest.TestCase):
    def test_lines_are_read_from_the_terminal(self):
        cases = [
            # typed, reply, what the log says
            (b"ab\tc\n", b"ab c", b""),
            (b"plain text\n", b"plain text", b""),
            (b"a\x16\x04b\n", b"ab", b"control d found\n"),  # ^V^D enters a literal 0x04
            (b"x\x16\x01y\n", b"xy", b""),  # other control characters are dropped
            (b"\xe4\xf6\n", b"\xe4\xf6", b""),  # bytes above 0xA0 are kept
            (b"\n", b"", b""),
            (b"\x04", b"\x04", b""),  # end of input before Return
            (b"z" * 49 + b"\n", b"z" * 49, b""),
            (b"0123456789" * 12 + b"\n", b"0123456789" * 12, b""),  # grows past 50 bytes twice
        ]
        for typed, reply, log in cases:
            with self.subTest(typed=typed):
                rc, out, err, screen = run_answering(["get", "Name? "], [(b"Name? ", typed)])
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, b"line:" + reply.hex().encode() + b"\n")
                if log:
                    self.assertIn(log, err)
                else:
                    self.assertNotIn(b"control d", err)
                self.assertNotIn(b"Name?", out + err)  # the prompt went to the terminal only

    def test_hidden_input_is_not_echoed_and_is_secure(self):
        rc, out, err, screen = run_answering(
            ["hidden", "Passphrase: ", "get", "Again: "],
            [(b"Passphrase: ", b"s3cret\n"), (b"Again: ", b"shown\n")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), [b"hidden:" + b"s3cret".hex().encode() + b" secure=1",
                                            b"line:" + b"shown".hex().encode()])
        self.assertNotIn(b"s3cret", screen)
        self.assertIn(b"shown", screen)  # echo is back on after the hidden reply

    def test_kill_prompt_erases_prompt_and_typed_characters(self):
        prompt = "p" * 19 + ":"  # 20 characters
        rc, out, err, screen = run_answering(["get", prompt, "kill"], [(prompt.encode(), b"abcde\n")])
        self.assertEqual(rc, 0, err)
        self.assertTrue(screen.endswith(b"\r" + b" " * 25 + b"\r"), screen)

        # Hidden replies do not count: only the prompt is erased.
        rc, out, err, screen = run_answering(["hidden", "Pass: ", "kill"], [(b"Pass: ", b"abcdefgh\n")])
        self.assertEqual(rc, 0, err)
        self.assertTrue(screen.endswith(b"\r" + b" " * 6 + b"\r"), screen)

        # Nothing to erase right after an erasure.
        rc, out, err, screen = run_answering(["get", "Q: ", "kill", "kill"], [(b"Q: ", b"x\n")])
        self.assertEqual(rc, 0, err)
        self.assertTrue(screen.endswith(b"x\r\n\r    \r"), screen)

    def test_yes_no_questions(self):
        # typed, answer, characters on the prompt line ("Really? " and the echo)
        for typed, answer, width in ((b"y\n", b"1", 9), (b"yes\n", b"1", 11), (b"n\n", b"0", 9),
                                     (b"\n", b"0", 8), (b"\x04", b"0", 8)):
            with self.subTest(typed=typed):
                rc, out, err, screen = run_answering(["yes", "Really? "], [(b"Really? ", typed)])
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, b"yes:" + answer + b"\n")
                self.assertTrue(screen.endswith(b"\r" + b" " * width + b"\r"), screen)

    def test_signal_restores_echo(self):
        s = Session("hidden", "Passphrase: ")
        s.expect(b"Passphrase: ")
        self.assertFalse(termios.tcgetattr(s.master)[3] & termios.ECHO)
        s.proc.send_signal(signal.SIGTERM)
        s.proc.wait(timeout=TIMEOUT)
        self.assertEqual(s.proc.returncode, 3)
        self.assertTrue(termios.tcgetattr(s.master)[3] & termios.ECHO)
        s.finish()


class TerminalOutput(unittest.TestCase):
    def test_print_string_escapes_control_characters(self):
        s = Session("print", "610a1be400097f", "printf", "done")
        rc, out, err = s.finish()
        self.assertEqual(rc, 0, err)
        self.assertIn(b"a\\n\\x1b\xe4\\0\\x09\\x7f\r\ndone", s.screen)
        self.assertEqual(out, b"")

    def test_utf8_strings_in_the_native_charset(self):
        hello = "h\u00e9llo".encode("utf-8").hex()
        cases = [
            # charset, UTF-8 bytes, max_n, what reaches the terminal
            ("iso-8859-1", hello, "3", b"h\xe9l"),
            ("iso-8859-1", hello, "0", b"h\xe9llo"),
            ("utf-8", hello, "0", "h\u00e9llo".encode("utf-8")),
            ("iso-8859-1", b"ab\ncd".hex(), "4", b"ab\\nc"),  # ASCII: 4 input bytes, escaped
            ("iso-8859-1", b"ab\ncd".hex(), "0", b"ab\\ncd"),
        ]
        for charset, data, max_n, shown in cases:
            with self.subTest(charset=charset, data=data, max_n=max_n):
                s = Session("charset", charset, "printf", "[", "utf8", data, max_n, "printf", "]")
                rc, out, err = s.finish()
                self.assertEqual(rc, 0, err)
                self.assertIn(b"[" + shown + b"\r\n]", s.screen)

    def test_batch_mode_writes_to_standard_error(self):
        s = Session("batch", "printf", "hello", "kill", tty=False)
        rc, out, err = s.finish()
        self.assertEqual((rc, out, err), (0, b"", b"hello"))

    def test_no_terminal_mode_prints_nothing(self):
        s = Session("notty", "printf", "hello", "print", "41", "kill", tty=False)
        self.assertEqual(s.finish(), (0, b"", b""))


class Availability(unittest.TestCase):
    def test_terminal_switched_off_present_or_missing(self):
        for steps, tty, want in ((["available"], True, b"available:1\n"),
                                 (["notty", "available"], True, b"available:0\n"),
                                 (["available"], False, b"available:-1\n"),
                                 (["notty", "available"], False, b"available:0\n")):
            with self.subTest(steps=steps, tty=tty):
                rc, out, err = Session(*steps, tty=tty).finish()
                self.assertEqual((rc, out), (0, want), err)


class Refusals(unittest.TestCase):
    def test_input_refused_with_status_2(self):
        batch = b"ttytool: Sorry, we are in batchmode - can't get input\n"
        notty = b"ttytool: Sorry, no terminal at all requested - can't get input\n"
        cases = [
            (["batch", "get", "Q: "], batch),
            (["batch", "notty", "hidden", "Q: "], batch),  # batch mode is checked first
            (["notty", "get", "Q: "], notty),
            (["notty", "hidden", "Q: "], notty),
        ]
        for steps, message in cases:
            with self.subTest(steps=steps):
                s = Session(*steps)
                rc, out, err = s.finish()
                self.assertEqual(rc, 2)
                self.assertTrue(err.endswith(message), err)
                self.assertNotIn(b"Q:", s.screen)

    def test_no_controlling_terminal(self):
        s = Session("get", "Q: ", tty=False)
        rc, out, err = s.finish()
        self.assertEqual(rc, 2)
        self.assertRegex(err, rb"^ttytool: cannot open `/dev/tty': .+\n$")
        self.assertEqual(out, b"")


if __name__ == "__main__":
    unittest.main()
