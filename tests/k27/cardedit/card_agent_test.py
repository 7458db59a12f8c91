#!/usr/bin/env python3
"""The card through the agent's card service: ovx --use-agent against the
stand-in agent (tests/drivers/fake-agent), which plays the card service's
side line by line. --card-status learns the card from status lines, the
PIN menu sends its PXR PASSWD commands, a GENKEY or WRITEKEY that fails
names the slot that may hold a new key, a failed selection stops the
command, and an agent without a card service hands over to the reader."""

import os
import subprocess
import sys
import tempfile
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "card"))
import cardlib  # noqa: E402
from ovxrun import AGENT_OPTIONS as OPTIONS, FAKE_AGENT, OVX, Home  # noqa: E402

SERIAL = "D2760001240102000005000012340000"
SELECT = OPTIONS + "< PXR SERIALNO openpgp\n> S SERIALNO " + SERIAL + " 0\n> OK\n"
LEARN = """< PXR LEARN --force
> S SERIALNO %s 0
> S DISP-NAME Doe<<John+Paul
> S DISP-SEX 1
> S PUBKEY-URL https%%3A//example.org/k%%2Basc
> S KEY-FPR 1 %s
> S KEY-FPR 2 %s
> S KEY-TIME 1 1700000000
> S CA-FPR 3 %s
> S CHV-STATUS 0+32+32+32+3+2+1
> S SIG-COUNTER 0x1f
> S PRIVATE-DO-2 secret%%0Aline
> S EXTCAP gc=1+ki=1+fc=1+pd=1+mcl3=0+aac=1+sm=0
> OK
< PXR GETATTR KEY-ATTR
> S KEY-ATTR 1 1 2048
> S KEY-ATTR 2 1 2048
> S KEY-ATTR 3 1 1024
> OK
""" % (SERIAL, "AB" * 20, "CD" * 19 + "C", "EF" * 20)


class Agent(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.sock = os.path.join(self.home.path, "agent.sock")

    def run_with_agent(self, script, *args, answers=None, reader=()):
        """ovx --use-agent while the stand-in plays the script; the result
        and the stand-in's complaint (empty when it played all of it)."""
        with tempfile.NamedTemporaryFile("w", suffix=".script", delete=False) as f:
            f.write("> OK hello\n" + script)
            script_path = f.name
        self.addCleanup(os.unlink, script_path)
        agent = subprocess.Popen([FAKE_AGENT, self.sock, script_path], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            self.assertEqual(agent.stdout.readline(), b"ready\n")
            env = dict(os.environ, LC_ALL="C", LANGUAGE="", OVX_TTY="/dev/pts/test",
                       OVX_AGENT_INFO=self.sock + ":%d:1" % agent.pid)
            for name in ("TERM", "DISPLAY", "ORVIX_CTEMU"):
                env.pop(name, None)
            argv = [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--status-fd", "2",
                    "--use-agent", *reader]
            if answers is not None:
                argv += ["--command-fd", "0"]
            p = subprocess.run(argv + list(args), input="".join(a + "\n" for a in answers or []).encode(),
                               capture_output=True, env=env, timeout=60)
            _, agent_err = agent.communicate(timeout=30)
        finally:
            if agent.poll() is None:
                agent.kill()
        return p, b"" if agent.returncode == 0 else agent_err or b"fake-agent exit %d" % agent.returncode

    def test_card_status_from_the_agent(self):
        p, err = self.run_with_agent(SELECT + LEARN + "< BYE\n", "--with-colons", "--card-status")
        self.assertEqual(err, b"")
        self.assertEqual(p.returncode, 0, p.stderr)
        out = p.stdout.decode().splitlines()
        for want in ("AID:%s:openpgp-card:" % SERIAL, "version:0200:", "vendor:0005:ZeitControl:",
                     "serial:00001234:", "name:John Paul:Doe:", "sex:m:",
                     "url:https\\x3a//example.org/k+asc:", "forcepin:1:::", "keyattr:3:1:1024:",
                     "pinretry:3:2:1:", "sigcount:31:::", "private_do:2:secret\\nline:",
                     "cafpr:::" + "EF" * 20 + ":", "fpr:" + "AB" * 20 + ":::",
                     "fprtime:1700000000:0:0:"):
            self.assertIn(want, out)
        # The agent path has no serial number of its own.
        self.assertIn(b"[ORVIX:] CARDCTRL 3 \n", p.stderr)
        p, err = self.run_with_agent(SELECT + LEARN + "< BYE\n", "--card-status")
        self.assertEqual(err, b"")
        out = p.stdout.decode()
        self.assertIn("Version ..........: 2.0\n", out)
        self.assertIn("Name of cardholder: John Paul Doe\n", out)
        self.assertIn("Signature PIN ....: forced\n", out)
        self.assertIn("Key attributes ...: 2048R 2048R 1024R\n", out)
        self.assertIn("CA fingerprint 3 .: EFEF EFEF EFEF EFEF EFEF  EFEF EFEF EFEF EFEF EFEF\n", out)
        self.assertIn("Encryption key....: [none]\n", out)
        self.assertIn("      created ....: 2023-11-14 22:13:20\n", out)

    def test_editor_writes_through_the_agent(self):
        # Values go escaped: a blank as '+', '%' and '+' as %XX.
        commands = ("< PXR SETATTR DISP-SEX 2\n> OK\n"
                    "< PXR SETATTR PUBKEY-URL http://a+b%25c%2B\n> ERR 100663383 Bad PIN\n")
        p, err = self.run_with_agent(SELECT + LEARN + commands + "< BYE\n", "--card-edit",
                                     answers=["admin", "sex", "f", "url", "http://a b%c+", "quit"])
        self.assertEqual(err, b"")
        stderr = p.stderr.decode()
        self.assertEqual(stderr.count("[ORVIX:] SC_OP_SUCCESS\n"), 1, stderr)
        self.assertIn("[ORVIX:] SC_OP_FAILURE\n", stderr)
        self.assertIn("sending command `PXR SETATTR' to agent failed", stderr)

    def test_a_failed_key_command_names_the_slot(self):
        # The agent's card service does not say how far it got: a GENKEY or
        # a WRITEKEY (of the backup key) that fails may have replaced the
        # slot's key.
        def own_connection(command, answer):
            """A request ovx makes on a connection of its own."""
            return "open\n> OK hello\n" + OPTIONS + "< " + command + "\n> " + answer + "\n< BYE\nback\n"

        fpr = "> S KEY-FPR 1 " + "AB" * 20 + "\n> S KEY-FPR 2 " + "CD" * 20 + "\n> OK\n"
        info = ("< PXR GETATTR SERIALNO\n> S SERIALNO " + SERIAL + " 0\n> OK\n< PXR GETATTR KEY-FPR\n" + fpr +
                "< PXR GETATTR CHV-STATUS\n> S CHV-STATUS 1+32+32+32+3+2+1\n> OK\n"
                "< PXR GETATTR DISP-NAME\n> S DISP-NAME Card<<Ann\n> OK\n"
                "< PXR GETATTR EXTCAP\n> S EXTCAP gc=1+ki=1+aac=0\n> OK\n"
                "< PXR GETATTR KEY-ATTR\n> S KEY-ATTR 1 1 1024\n> S KEY-ATTR 2 1 1024\n> OK\n"
                + own_connection("CLEAR_PASSPHRASE CARDSN:" + SERIAL, "OK") +
                "< PXR CHECKPIN " + SERIAL + "\n> OK\n")
        passphrase = "OK " + b"backup pass".hex().upper()
        backup = (own_connection("GET_PASSPHRASE X X X Enter+passphrase%0A", passphrase)
                  + own_connection("GET_PASSPHRASE X X X Repeat+passphrase%0A", passphrase)
                  + "< PXR GETATTR KEY-ATTR\n> S KEY-ATTR 2 1 1024\n> OK\n")
        rows = [("GENKEY", "n", "", "PXR GENKEY --force 1", "signature"),
                ("WRITEKEY", "y", backup, "PXR WRITEKEY --force OPENPGP.2", "encryption")]
        for what, answer, questions, command, slot in rows:
            with self.subTest(what=what):
                script = (SELECT + LEARN + info + questions + "< " + command + "\n> ERR 100663405 Card error\n"
                          "< PXR GETATTR KEY-FPR\n" + fpr + "< BYE\n")
                p, err = self.run_with_agent(script, "--card-edit", answers=[
                    "admin", "generate", answer, "y", "0", "Ann Card", "ann@example.org", "", "quit"])
                self.assertEqual(err, b"", err)
                self.assertIn(b"[ORVIX:] KEY_NOT_CREATED", p.stderr, p.stderr.decode())
                self.assertIn(b"NOTE: the card's %s key slot may hold a new key now, which is in no keyring: "
                              b"the key it held is gone" % slot.encode(), p.stderr)
                # The backup of a key the card may hold stays.
                backups = [f for f in os.listdir(self.home.path) if f.startswith("sk_")]
                self.assertEqual(len(backups), 1 if answer == "y" else 0, backups)

    def test_failed_selection_stops(self):
        script = OPTIONS + "< PXR SERIALNO openpgp\n> ERR 100663404 Card error\n< BYE\n"
        p, err = self.run_with_agent(script, "--with-colons", "--card-status",
                                     reader=["--ctapi-driver", "/nonexistent/ctapi.so"])
        self.assertEqual(err, b"")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout, b"AID:::\n")
        self.assertIn(b"[ORVIX:] CARDCTRL 4\n", p.stderr)
        self.assertIn(b"selecting openpgp failed", p.stderr)
        self.assertNotIn(b"card reader not available", p.stderr)

    def test_no_card_service_hands_over_to_the_reader(self):
        if not os.path.exists(cardlib.CTEMU):
            self.skipTest("no CT-API test driver")
        with cardlib.Emulator(self.home.path, "--t0") as emu:
            # 60 in the low 16 bits: the agent has no card service.
            script = OPTIONS + "< PXR SERIALNO openpgp\n> ERR 100663356 Not supported\n< BYE\n"
            p, err = self.run_with_agent(script, "--with-colons", "--card-status",
                                         reader=["--ctapi-driver", cardlib.CTEMU, "--reader-port",
                                                 str(emu.port)])
        self.assertEqual(err, b"")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith(b"AID:D276000124010200FFFE000000010000:openpgp-card:\n"),
                        p.stdout)


if __name__ == "__main__":
    unittest.main()
