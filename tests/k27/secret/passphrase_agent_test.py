#!/usr/bin/env python3
"""Passphrases from the agent: ovx --use-agent against the stand-in agent
(tests/drivers/fake-agent), which plays the agent's side of each dialogue
line by line: the display options, GET_PASSPHRASE with its escaped fields
and hex answer, a new passphrase and its repetition on a second connection,
cancel, errors, and agent addresses that cannot be used."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import AGENT_OPTIONS as OPTIONS, FAKE_AGENT, Home  # noqa: E402

DATA = os.environ["ORVIX_TEST_DATA"]

PW = b"agent's secret"


def connection(get_line, answer):
    return "> OK hello\n" + OPTIONS + "< " + get_line + "\n> " + answer + "\n< BYE\n"


def ask(desc="Enter+passphrase%0A"):
    return "GET_PASSPHRASE X X X " + desc


class Agent(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.sock = os.path.join(self.home.path, "agent.sock")
        self.plain = self.home.file("msg", b"for the agent\n" * 100)
        p = self.home.ovx("--passphrase", PW.decode(), "-o", self.path("m.ovx"), "-c", self.plain)
        self.assertEqual(p.returncode, 0, p.stderr)

    def tearDown(self):
        self.home.cleanup()

    def path(self, name):
        return os.path.join(self.home.path, name)

    def run_with_agent(self, script, *args, info=None):
        """Runs ovx --use-agent while the stand-in plays script; returns the
        ovx result and whether the whole script was played."""
        with tempfile.NamedTemporaryFile("w", suffix=".script", delete=False) as f:
            f.write(script)
            script_path = f.name
        agent = subprocess.Popen([FAKE_AGENT, self.sock, script_path], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            self.assertEqual(agent.stdout.readline(), b"ready\n")
            env = {"OVX_AGENT_INFO": info if info is not None else self.sock + ":%d:1" % agent.pid,
                   "OVX_TTY": "/dev/pts/test"}
            for name in ("TERM", "DISPLAY"):
                os.environ.pop(name, None)
            p = self.home.ovx("--status-fd", "2", "--use-agent", *args, env=env)
            if info is not None:
                agent.kill()
            _, agent_err = agent.communicate(timeout=30)
        finally:
            if agent.poll() is None:
                agent.kill()
            os.unlink(script_path)
        return p, agent.returncode == 0 or info is not None, agent_err

    def test_passphrase_from_the_agent(self):
        script = connection(ask(), "OK " + PW.hex())
        p, played, err = self.run_with_agent(script, "-d", self.path("m.ovx"))
        self.assertTrue(played, err)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"for the agent\n" * 100)
        self.assertIn(b"NEED_PASSPHRASE_SYM 3 3 2", p.stderr)

    def test_new_passphrase_asked_twice(self):
        for second, rc in ((PW, 0), (b"something else", 2)):
            with self.subTest(same=second == PW):
                script = (connection(ask(), "OK " + PW.hex()) + "accept\n" +
                          connection(ask("Repeat+passphrase%0A"), "OK " + second.hex()))
                out = self.path("new.ovx")
                p, played, err = self.run_with_agent(script, "-o", out, "-c", self.plain)
                self.assertTrue(played, err)
                self.assertEqual(p.returncode, rc, p.stderr)
                self.assertEqual(os.path.exists(out), rc == 0)
                if rc == 0:
                    d = self.home.ovx("--passphrase", PW.decode(), "-d", out)
                    self.assertEqual(d.returncode, 0, d.stderr)
                    os.unlink(out)
                else:
                    self.assertIn(b"error creating passphrase: invalid passphrase", p.stderr)

    def test_cancel_is_no_passphrase(self):
        # The agent's cancel code is 99 in the low 16 bits; the static
        # passphrase is not tried after a cancel.
        script = connection(ask(), "ERR 83886179 Operation cancelled")
        p, played, err = self.run_with_agent(script, "--passphrase", PW.decode(), "-d", self.path("m.ovx"))
        self.assertTrue(played, err)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"cancelled by user", p.stderr)
        self.assertIn(b"DECRYPTION_FAILED", p.stderr)
        self.assertEqual(p.stdout, b"")

    def test_secret_key_passphrase_names_its_key(self):
        # The request names the key it unlocks and is cached under the
        # key's fingerprint; after a wrong passphrase that entry is cleared
        # and the agent asked again.
        for ring, name in (("pubring.ovx", "frank.pub"), ("secring.ovx", "frank.sec")):
            with open(os.path.join(DATA, "messages", name), "rb") as f:
                self.home.file(ring, f.read())
        fpr = "3E9B32B02CF4EC27DCED59442A38B7CB15CE50F4"  # Frank's encryption subkey
        desc = ("You+need+a+passphrase+to+unlock+the+secret+key+for+user:%0A\"Frank+<frank@example.org>\"%0A"
                "2048-bit+RSA+key,+ID+15CE50F4,+created+2026-12-27+(main+key+ID+6AFD4F3B)%0A")
        get = "GET_PASSPHRASE %s X X %s" % (fpr, desc)
        again = "GET_PASSPHRASE %s Invalid+passphrase;+please+try+again X %s" % (fpr, desc)
        clear = "> OK hello\n" + OPTIONS + "< CLEAR_PASSPHRASE %s\n> OK\n< BYE\n" % fpr
        script = (connection(get, "OK " + b"wrong".hex()) + "accept\n" + clear + "accept\n" +
                  connection(again, "OK " + b"fpass".hex()))
        msg = os.path.join(DATA, "messages", "rnp-two-rcpt.pgp")
        p, played, err = self.run_with_agent(script, "-d", msg)
        self.assertTrue(played, err)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.count(b"Signed and encrypted by the peers."), 1)

    def test_failures_fall_back_to_the_static_passphrase(self):
        cases = [
            (connection(ask(), "ERR 67108881 No passphrase dialog"), None, b"problem with the agent - disabling agent use"),
            ("> OK hello\n< OPTION ttyname=/dev/pts/test\n> ERR 67108869 bad option\n< BYE\n", None,
             b"problem with the agent - disabling agent use"),
            ("", "%s:1:2", b"ovx-agent protocol version 2 is not supported"),
            ("", "%s", b"malformed OVX_AGENT_INFO environment variable"),
            ("", ":1:1", b"malformed OVX_AGENT_INFO environment variable"),
            ("", "", b"ovx-agent is not available in this session"),
        ]
        for script, info, text in cases:
            with self.subTest(text=text, info=info):
                if info is not None and "%s" in info:
                    info = info % self.sock
                p, played, err = self.run_with_agent(script, "--passphrase", PW.decode(), "-d",
                                                     self.path("m.ovx"), info=info)
                self.assertTrue(played, err)
                self.assertIn(text, p.stderr)
                self.assertEqual(p.stdout, b"for the agent\n" * 100, p.stderr)
                self.assertIn(b"DECRYPTION_OKAY", p.stderr)


if __name__ == "__main__":
    unittest.main()
