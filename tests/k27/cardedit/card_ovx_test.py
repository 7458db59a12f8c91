#!/usr/bin/env python3
"""ovx with an OpenPGP card: the emulated card behind our CT-API test
driver (each test its own emulator on a free port, so runs never meet).
--card-status in both forms, the card editor's data commands and admin
mode, --change-pin through the command descriptor, keys generated on the
card (with and without an off-card backup of the encryption key) and used
to sign (checked by ovx and sqop) and to decrypt, keys of the keyring
copied to the card (by the key editor too), a batch edit that fails after
addcardkey (the slot with the new key is named), and what happens without
a reader or a card, with another card, or with a wrong PIN."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

K27_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, K27_TESTS)
sys.path.insert(0, os.path.join(K27_TESTS, "..", "card"))
import cardlib  # noqa: E402
from cardlib import Emulator  # noqa: E402
from ovxrun import OVX, Home  # noqa: E402
import editrun  # noqa: E402

SERIAL = "D276000124010200FFFE000000010000"
USER_PIN, ADMIN_PIN = "123456", "12345678"


class Run:
    def __init__(self, p):
        self.code = p.returncode
        self.out = p.stdout.decode()
        self.err = p.stderr.decode()
        self.status = [l[len("[ORVIX:] "):] for l in self.err.splitlines() if l.startswith("[ORVIX:] ")]
        self.log = "\n".join(l for l in self.err.splitlines() if not l.startswith("[ORVIX:] "))

    def keywords(self):
        return [s.split()[0] for s in self.status]

    def asked(self):
        """The prompt keys, in order."""
        return [s.split()[1] for s in self.status if s.split()[0] in ("GET_LINE", "GET_HIDDEN", "GET_BOOL")]

    def colons(self, record):
        return [l.split(":")[1:] for l in self.out.splitlines() if l.startswith(record + ":")]


class CardCase(unittest.TestCase):
    """ovx on an emulated card, behind our CT-API test driver unless a test
    puts it in another reader (self.reader, a cardlib reader)."""
    emulator_args = ("--t0",)
    reader = cardlib.READERS[0]

    def setUp(self):
        if not os.path.exists(cardlib.CTEMU):
            self.skipTest("no CT-API test driver at " + cardlib.CTEMU)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.emu = Emulator(self.home.path, *self.emulator_args)
        self.addCleanup(self.emu.stop)

    def environment(self):
        env = dict(os.environ, LC_ALL="C", LANGUAGE="", **self.reader.env)
        env.pop("ORVIX_CTEMU", None)
        return env

    def ovx(self, *args, answers=None, env=None, batch=False, port=True):
        """ovx on the emulated card; answers go to the command descriptor,
        the status lines to standard error."""
        argv = [OVX, "--homedir", self.home.path, "--no-options", "--no-tty", "--status-fd", "2"]
        argv += self.reader.options(self.emu) if port else ["--ctapi-driver", cardlib.CTEMU]
        if batch:
            argv.append("--batch")
        if answers is not None:
            argv += ["--command-fd", "0"]
        full_env = self.environment()
        full_env.update(env or {})
        data = "".join(a + "\n" for a in answers or [])
        p = subprocess.run(argv + list(args), input=data.encode(), capture_output=True, env=full_env,
                           timeout=120)
        return Run(p)

    def converse(self, *args, answers, program=OVX, driver=None, preexec_fn=None, wrapper=(), on_line=None):
        """ovx answering each question by its key, whatever the order it
        asks them in: answers maps a prompt key to its answers in turn; a
        question with none left gets an empty line (which gives up).
        wrapper: a command that runs the program (with its arguments);
        on_line: called with each line ovx writes to standard error."""
        argv = [*wrapper, program, "--homedir", self.home.path, "--no-options", "--no-tty", "--status-fd",
                "2", "--command-fd", "0", *self.reader.options(self.emu, driver)]
        queues = {key: list(values) for key, values in answers.items()}
        env = self.environment()
        with tempfile.TemporaryFile(dir=self.home.path) as out:
            p = subprocess.Popen(argv + list(args), stdin=subprocess.PIPE, stdout=out, stderr=subprocess.PIPE,
                                 env=env, preexec_fn=preexec_fn)
            timer = threading.Timer(120, p.kill)
            timer.start()
            err = []
            try:
                for line in p.stderr:
                    err.append(line)
                    if on_line:
                        on_line(line)
                    words = line.decode(errors="replace").split()
                    if len(words) > 2 and words[0] == "[ORVIX:]" and words[1] in ("GET_LINE", "GET_HIDDEN",
                                                                                  "GET_BOOL"):
                        queue = queues.get(words[2], [])
                        try:
                            p.stdin.write((queue.pop(0) if queue else "").encode() + b"\n")
                            p.stdin.flush()
                        except BrokenPipeError:
                            pass
                p.wait()
            finally:
                timer.cancel()
                p.stdin.close()
                p.stderr.close()
            out.seek(0)
            return Run(subprocess.CompletedProcess(argv, p.returncode, out.read(), b"".join(err)))

    def on_tty(self, *args, answers=()):
        """ovx with a terminal of its own (what it prints there comes back)
        and the answers on the command descriptor: (exit status, terminal
        text, standard error)."""
        code, tty, err, _ = editrun.edit(self.home, args, answers, options=self.reader.options(self.emu))
        return code, tty, err

    def encrypted(self, to, text):
        """A message of text for `to`, encrypted with the keyring's public key."""
        src = self.home.file("plain", text)
        msg = os.path.join(self.home.path, "msg")
        p = self.home.ovx("--trust-model", "always", "--yes", "-r", to, "-o", msg, "-e", src)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return msg

    def generate(self, backup=False, name="Ann Card", sizes=("", "", "")):
        """Keys made on the card by the editor's "generate"."""
        answers = ["admin", "generate", "y" if backup else "n", USER_PIN, *sizes, "0", name,
                   "ann@example.org", ""]
        if backup:
            answers.append("backup pass")
        answers += [ADMIN_PIN, "quit"]
        r = self.ovx("--card-edit", answers=answers)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("KEY_CREATED", r.keywords(), r.err)
        return r


class Status(CardCase):
    def test_fresh_card_in_both_forms(self):
        r = self.ovx("--with-colons", "--card-status")
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.out.splitlines(), [
            "AID:%s:openpgp-card:" % SERIAL, "version:0200:", "vendor:fffe:unmanaged S/N range:",
            "serial:00000001:", "name:::", "lang::", "sex:u:", "url::", "login::", "forcepin:0:::",
            "keyattr:1:1:1024:", "keyattr:2:1:1024:", "keyattr:3:1:1024:", "maxpinlen:32:32:32:",
            "pinretry:3:0:3:", "sigcount:0:::", "cafpr::::", "fpr::::", "fprtime:0:0:0:"])
        self.assertIn("CARDCTRL 3 " + SERIAL, r.status)
        r = self.ovx("--card-status")
        self.assertEqual(r.code, 0, r.err)
        lines = r.out.splitlines()
        self.assertEqual(lines[:4], ["Application ID ...: " + SERIAL, "Version ..........: 2.0",
                                     "Manufacturer .....: unmanaged S/N range",
                                     "Serial number ....: 00000001"])
        for want in ("Name of cardholder: [not set]", "Sex ..............: unspecified",
                     "Signature PIN ....: not forced", "Key attributes ...: 1024R 1024R 1024R",
                     "PIN retry counter : 3 0 3", "Signature key ....: [none]",
                     "General key info..: [none]"):
            self.assertIn(want, lines)

    def test_the_card_is_closed_at_exit(self):
        # The reader opened for a command is closed on the way out, after
        # success and after a failure alike.
        log = os.path.join(self.home.path, "ctapi.log")
        for what, args, answers, code in (("status", ["--card-status"], None, 0),
                                           ("wrong admin PIN", ["--card-edit"], ["admin", "name", "Smith", "Ann", "00000000", "quit"], 2)):
            with self.subTest(what=what):
                if os.path.exists(log):
                    os.unlink(log)
                r = self.ovx(*args, answers=answers, env={"ORVIX_CTEMU_LOG": log})
                self.assertEqual(r.code, code, r.err)
                with open(log) as f:
                    self.assertEqual(f.read().splitlines(), ["init 0 %d" % self.emu.port, "close 0"])

    def test_no_reader_or_no_card(self):
        cases = [
            ("the driver does not start", {"ORVIX_CTEMU": "initfail"}, [], "CARDCTRL 5",
             "card reader not available"),
            ("no card in the reader", {"ORVIX_CTEMU": "nocard"}, [], "CARDCTRL 4",
             "selecting openpgp failed"),
            ("no such driver", {}, ["--ctapi-driver", "/nonexistent/ctapi.so"], "CARDCTRL 5",
             "card reader not available"),
        ]
        for what, env, extra, status, log in cases:
            for colons in (False, True):
                with self.subTest(what=what, colons=colons):
                    args = extra + (["--with-colons"] if colons else []) + ["--card-status"]
                    r = self.ovx(*args, env=env, batch=True)
                    self.assertEqual(r.code, 2, r.err)
                    self.assertIn(status, r.status)
                    self.assertIn(log, r.log)
                    self.assertIn("OpenPGP card not available", r.log)
                    self.assertEqual(r.out, "AID:::\n" if colons else "")

    def test_missing_card_is_asked_for_outside_batch_mode(self):
        # A canceled request for the card ends the command.
        r = self.ovx("--card-status", answers=["c"], env={"ORVIX_CTEMU": "nocard"})
        self.assertEqual(r.code, 2, r.err)
        self.assertEqual(r.asked(), ["cardctrl.insert_card.okay"])
        self.assertEqual(r.keywords()[:2], ["CARDCTRL", "GET_LINE"])
        self.assertIn("CARDCTRL 4", r.status)
        # --limit-card-insert-tries 1 gives up without asking.
        r = self.ovx("--limit-card-insert-tries", "1", "--card-status", answers=[],
                     env={"ORVIX_CTEMU": "nocard"})
        self.assertEqual(r.asked(), [])
        self.assertIn("CARDCTRL 4", r.status)


class Edit(CardCase):
    def test_data_commands(self):
        answers = [
            "name",                                 # refused outside admin mode
            "admin",
            "name", "Card", "Ann Marie", ADMIN_PIN,
            "url", "https://keys.example.org/ann.asc",
            "login", "ann",
            "lang", "ENG",                          # refused: upper case
            "lang", "deen",
            "sex", "x",                             # refused
            "sex", "f",
            "forcesig",
            "cafpr 2", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33",
            "cafpr 3", "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 11 22",  # 19 pairs
            "privatedo 5",
            "privatedo 2 <  " + self.home.file("do2", b"a" * 300),  # cut at 254 bytes
            "writecert 3 < " + self.home.file("cert", b"0\x82"),
            "readcert 3 > " + os.path.join(self.home.path, "cert.out"),
            "debug",
            "LIST",
            "quit",
        ]
        r = self.ovx("--with-colons", "--card-edit", answers=answers)
        self.assertEqual(r.code, 2, r.err)  # the certificate errors were logged
        # One Admin PIN serves every write.
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), 1, r.asked())
        self.assertEqual(r.keywords().count("SC_OP_SUCCESS"), 7, r.status)
        # Certificates are not supported: both say so, and no file is made.
        self.assertIn("error writing certificate to card: not supported", r.log)
        self.assertIn("error reading certificate from card: not supported", r.log)
        self.assertFalse(os.path.exists(os.path.join(self.home.path, "cert.out")))
        last = r.out.split("AID:")[-1]
        for want in ("name:Ann Marie:Card:", "url:https%3a//keys.example.org/ann.asc:", "login:ann:",
                     "lang:deen:", "sex:f:", "forcepin:1:::",
                     "cafpr::00112233445566778899AABBCCDDEEFF00112233::",
                     "private_do:2:" + "a" * 254 + ":"):
            self.assertIn("\n" + want.replace("%3a", "\\x3a") + "\n", "\n" + last, last)
        # The first listing is the fresh card; "LIST" shows the changed one.
        self.assertEqual(r.out.count("AID:%s:openpgp-card:" % SERIAL), 2)

    def test_refusals_leave_the_card_unchanged(self):
        answers = ["admin", "name", "A" * 20, "B" * 17, ADMIN_PIN,  # 39 characters with "<<"
                   "name", "A" * 20, "B" * 18,              # 40: refused
                   "list",
                   "name", "Sm<th", "Smith", "",            # '<': asked again
                   "lang", "d", "url", "x" * 255, "list", "quit"]
        r = self.ovx("--with-colons", "--card-edit", answers=answers)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.colons("name"), [["", "", ""], ["B" * 17, "A" * 20, ""], ["Smith  ", ""]])
        self.assertEqual(r.asked().count("keygen.smartcard.surname"), 4)
        self.assertEqual(r.colons("url")[-1], ["", ""])
        self.assertEqual(r.colons("lang")[-1], ["", ""])

    def test_end_of_input_inside_a_question(self):
        # The input ends while a name is asked: the command gives up, the
        # menu quits, the card keeps its data.
        r = self.ovx("--with-colons", "--card-edit", answers=["admin", "name"])
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.asked(), ["cardedit.prompt", "cardedit.prompt", "keygen.smartcard.surname",
                                     "cardedit.prompt"])
        self.assertNotIn("signal", r.log)

    def test_batch_mode_needs_commands(self):
        r = self.ovx("--card-edit", batch=True)
        self.assertIn("can't do this in batch mode", r.log)
        self.assertNotIn("CARDCTRL", r.keywords())
        # A command list runs and then the menu quits.
        r = self.ovx("--with-colons", "--card-edit", "list", "help", batch=True)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.out.count("AID:"), 2)

    def test_admin_verify(self):
        # A wrong Admin PIN leaves admin mode off; once a try is used up the
        # check is refused without asking.
        r = self.ovx("--with-colons", "--card-edit",
                     answers=["admin verify", "99999999", "url", "admin verify", "list", "quit"])
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), 1, r.asked())
        self.assertNotIn("cardedit.change_url", r.asked())
        self.assertEqual([s for s in r.status if s.startswith("SC_OP_")],
                         ["SC_OP_FAILURE 2", "SC_OP_FAILURE"])
        self.assertEqual(r.colons("pinretry")[-1], ["3", "0", "2", ""])


class FactoryPins(CardCase):
    NOTE = ("Please note that the factory settings of the PINs are\n"
            "   PIN = `907253'     Admin PIN = `80471926'\n"
            "You should change them using the command --change-pin\n")

    def test_note_on_a_card_without_a_name(self):
        answers = ["admin", "generate", "n", USER_PIN, "", "", "", "0", "Ann Card", "ann@example.org", "",
                   ADMIN_PIN, "quit"]
        code, tty, err = self.on_tty("--card-edit", answers=answers)
        self.assertEqual(code, 0, err)
        self.assertIn("KEY_CREATED", err)
        self.assertIn(self.NOTE, tty)
        # Once the card has a name the note is not shown.
        answers = ["admin", "name", "Card", "Ann", ADMIN_PIN, "generate", "n", "y", USER_PIN, "", "", "",
                   "0", "Ann Card", "ann@example.org", "", "quit"]
        code, tty, err = self.on_tty("--card-edit", answers=answers)
        self.assertEqual(code, 0, err)
        self.assertIn("KEY_CREATED", err)
        self.assertNotIn("factory settings", tty)


class ResetCode(CardCase):
    emulator_args = ("--t0", "--reset-code", "resetcode1")

    def test_unblock_says_the_pin_changed(self):
        for args, answers in ((["--change-pin", "1"], ["resetcode1", "654321", "654321"]),
                              (["--card-edit"], ["unblock", "resetcode1", "112233", "112233", "quit"])):
            with self.subTest(args=args):
                code, tty, err = self.on_tty(*args, answers=answers)
                self.assertIn("[ORVIX:] SC_OP_SUCCESS", err)
                self.assertIn("PIN changed.\n", tty)
                self.assertNotIn("unblocked", tty)
        # The last PIN set is the card's.
        r = self.ovx("--card-edit", answers=["passwd", "112233", "123456", "123456", "quit"])
        self.assertIn("SC_OP_SUCCESS", r.keywords(), r.err)


class DebugOutput(CardCase):
    def test_private_dos_3_and_4_are_hidden(self):
        answers = ["admin", "privatedo 1", "one-is-open", USER_PIN, "privatedo 3", "three-secret",
                   "privatedo 4", "four-secret", ADMIN_PIN, "list", "quit"]
        r = self.ovx("--debug", "2048", "--with-colons", "--card-edit", answers=answers)
        self.assertEqual(r.code, 0, r.err)
        # The listing shows what the user asked for.
        for want in ("private_do:1:one-is-open:", "private_do:3:three-secret:",
                     "private_do:4:four-secret:"):
            self.assertIn(want, r.out)

        def dumped(text):
            return " ".join("%02X" % c for c in text.encode())

        # The traces show the reads of DO 3 and 4 by their length only.
        for secret in ("three-secret", "four-secret"):
            self.assertNotIn(dumped(secret), r.log)
            self.assertNotIn(secret, r.log)
        self.assertIn("dump:  [12 bytes hidden]", r.log)
        self.assertIn("dump:  [11 bytes hidden]", r.log)
        self.assertIn(dumped("one-is-open"), r.log)


class Pins(CardCase):
    def test_change_pin_menu(self):
        answers = ["12",                                   # not one character: menu again
                   "1", USER_PIN, "654321", "654321",      # change the PIN
                   "1", "654321", "111111", "222222",      # repeated wrongly: asked again
                   "111111", "111111",
                   "3", ADMIN_PIN, "87654321", "87654321",  # the Admin PIN
                   "4", "87654321", "resetcode1", "resetcode1",
                   "Q"]
        r = self.ovx("--change-pin", answers=answers)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.keywords().count("SC_OP_SUCCESS"), 4, r.status)
        self.assertEqual(r.asked().count("cardutil.change_pin.menu"), 6)
        self.assertIn("passphrase.pin.repeat", r.asked())
        # The card has the new values: a status shows the Reset Code's
        # counter, and the new Admin PIN unlocks admin mode.
        # (The write after "admin verify" needs no further PIN.)
        r = self.ovx("--with-colons", "--card-edit",
                     answers=["admin verify", "87654321", "login", "ann", "quit"])
        self.assertEqual(r.keywords().count("SC_OP_SUCCESS"), 1, r.err)
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), 1, r.asked())
        self.assertEqual(r.colons("pinretry")[0], ["3", "3", "3", ""])

    def test_editor_passwd_and_unblock(self):
        # Outside admin mode "passwd" changes the PIN at once; in admin mode
        # it shows the menu. "unblock" needs a Reset Code.
        answers = ["passwd", USER_PIN, "654321", "654321",
                   "unblock",
                   "admin", "passwd", "3", ADMIN_PIN, "87654321", "87654321", "q",
                   "quit"]
        r = self.ovx("--card-edit", answers=answers)
        self.assertEqual(r.keywords().count("SC_OP_SUCCESS"), 2, r.err)
        self.assertEqual(r.asked().count("cardutil.change_pin.menu"), 2)
        self.assertIn("Reset Code not or not anymore available", r.log)
        r = self.ovx("--card-edit", answers=["admin verify", "87654321", "quit"])
        self.assertNotIn("SC_OP_FAILURE 2", r.status, r.err)

    def test_refusals(self):
        r = self.ovx("--change-pin", batch=True)
        self.assertIn("OpenPGP card no. %s detected" % SERIAL, r.log)
        self.assertIn("can't do this in batch mode", r.log)
        # Unblocking with the Reset Code when none is set.
        r = self.ovx("--change-pin", "1", answers=[])
        self.assertIn("Reset Code not or not anymore available", r.log)
        # The end of input leaves the menu.
        r = self.ovx("--change-pin", answers=[])
        self.assertEqual(r.asked(), ["cardutil.change_pin.menu"])
        self.assertNotIn("signal", r.log)
        # A wrong current PIN.
        r = self.ovx("--change-pin", answers=["1", "000000", "654321", "654321", "Q"])
        self.assertIn("SC_OP_FAILURE 2", r.status)
        self.assertIn("cardutil.change_pin.menu", r.asked())


class VersionOneCard(CardCase):
    emulator_args = ("--t0", "--version", "1.1")

    def test_unblock_needs_version_2(self):
        r = self.ovx("--change-pin", "1", answers=[])
        self.assertIn("This command is only available for version 2 cards", r.log)
        self.assertNotIn("SC_OP_SUCCESS", r.keywords())
        r = self.ovx("--card-status")
        self.assertIn("Version ..........: 1.1", r.out.splitlines())


class Keys(CardCase):
    emulator_args = ("--t0", "--key-bits", "2048")

    def encrypt_to_ann(self, data):
        src = self.home.file("plain", data)
        out = os.path.join(self.home.path, "msg.ovx")
        p = self.home.ovx("--trust-model", "always", "--yes", "-r", "ann@example.org", "-o", out, "-e", src)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return out

    def test_generated_keys_sign_and_decrypt(self):
        self.generate()
        r = self.ovx("--card-status")
        self.assertRegex(r.out, r"Signature key ....: [0-9A-F ]{50}\n      created ....: ")
        self.assertIn("sec>  2048R/", r.out)
        self.assertIn("card-no: FFFE 00000001", r.out)
        # Signed on the card, checked by ovx and by sqop.
        data = self.home.file("data", b"signed on a card\n")
        sig = os.path.join(self.home.path, "data.sig")
        r = self.ovx("--passphrase-fd", "0", "-o", sig, "--detach-sign", data,
                     batch=True, answers=None)
        self.assertNotEqual(r.code, 0)  # no PIN source in batch mode
        p = subprocess.run([OVX, "--homedir", self.home.path, "--no-options", "--batch", "--no-tty",
                            "--status-fd", "2", "--ctapi-driver", cardlib.CTEMU, "--reader-port",
                            str(self.emu.port), "--passphrase-fd", "0", "-o", sig, "--detach-sign", data], input=USER_PIN.encode(),
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        # A card of version 2 signs SHA-256 (digest 8) without being asked.
        created = [l.split() for l in p.stderr.decode().splitlines() if l.startswith("[ORVIX:] SIG_CREATED ")]
        self.assertEqual([f[4] for f in created], ["8"])
        p = self.home.ovx("--status-fd", "2", "--verify", sig, data)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertIn(b"GOODSIG", p.stderr)
        if shutil.which("sqop"):
            cert = os.path.join(self.home.path, "cert")
            p = self.home.ovx("-o", cert, "--export", "ann@example.org")
            self.assertEqual(p.returncode, 0, p.stderr.decode())
            p = subprocess.run(["sqop", "verify", sig, cert], stdin=open(data, "rb"), capture_output=True,
                               timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr.decode())
        # Decrypted on the card.
        msg = self.encrypt_to_ann(b"for the card's eyes\n")
        r = self.ovx("-d", msg, answers=[USER_PIN])
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.out, "for the card's eyes\n")
        self.assertEqual(r.asked(), ["passphrase.pin.ask"])
        self.assertIn("NEED_PASSPHRASE_PIN OPENPGP 1 " + SERIAL + "/", "\n".join(r.status))

    def test_wrong_pin_and_cancel(self):
        self.generate()
        data = self.home.file("data", b"x\n")
        for answer, status in (("000000", "SC_OP_FAILURE 2"), ("\x04", "SC_OP_FAILURE")):
            with self.subTest(answer=answer):
                r = self.ovx("--yes", "-o", data + ".sig", "--detach-sign", data, answers=[answer])
                self.assertNotEqual(r.code, 0)
                self.assertIn(status, r.status)
                self.assertNotIn("SIG_CREATED", r.keywords())

    def test_forced_signature_pin(self):
        self.generate()
        r = self.ovx("--card-edit", answers=["admin", "forcesig", ADMIN_PIN, "quit"])
        self.assertIn("SC_OP_SUCCESS", r.keywords(), r.err)
        data = self.home.file("data", b"x\n")
        # Two signatures in one run: the PIN is asked for each.
        r = self.ovx("--yes", "-o", data + ".sig", "--detach-sign", "--local-user", "ann@example.org",
                     "--local-user", "ann@example.org", data, answers=[USER_PIN, USER_PIN])
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.keywords().count("SIG_CREATED"), 1)
        r = self.ovx("--with-colons", "--card-status")
        self.assertEqual(r.colons("forcepin")[0][0], "1")


class Generate(CardCase):
    def test_key_sizes_and_replacing(self):
        # 2000 is rounded up to 2016 (the change comes once every question
        # is answered and takes the Admin PIN, and the PINs the card still
        # holds serve the generation that follows); 4096 is out of range and
        # asked again.
        answers = ["admin", "generate", "n", USER_PIN, "2000", "4096", "", "", "0", "Ann Card",
                   "ann@example.org", "", ADMIN_PIN, "quit"]
        r = self.ovx("--card-edit", answers=answers)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("KEY_CREATED", r.keywords())
        self.assertEqual(r.asked().count("cardedit.genkeys.size"), 4)
        self.assertEqual(r.asked().count("passphrase.adminpin.ask"), 1)
        self.assertEqual(r.asked().count("passphrase.pin.ask"), 1)
        r = self.ovx("--with-colons", "--card-status")
        self.assertEqual(r.colons("keyattr"), [["1", "1", "2016", ""], ["2", "1", "1024", ""],
                                               ["3", "1", "1024", ""]])
        fpr = r.colons("fpr")[0]
        self.assertTrue(all(len(f) == 40 for f in fpr[:3]), fpr)
        # The end of input at the sizes keeps each slot's size.
        r = self.ovx("--card-edit", answers=["admin", "generate", "n", "y", USER_PIN])
        self.assertEqual(r.asked()[-4:], ["cardedit.genkeys.size"] * 3 + ["keygen.valid"], r.err)
        # Keys on the card: replacing them is asked first; no leaves them.
        r = self.ovx("--card-edit", answers=["admin", "generate", "n", "n", "quit"])
        self.assertIn("cardedit.genkeys.replace_keys", r.asked())
        self.assertNotIn("passphrase.pin.ask", r.asked())
        r = self.ovx("--with-colons", "--card-status")
        self.assertEqual(r.colons("fpr")[0], fpr)


class NewHome(CardCase):
    def test_card_status_makes_the_stubs(self):
        # A home with only the public key learns from the card that its
        # secret keys live there.
        self.generate()
        with open(os.path.join(self.home.path, "pubring.ovx"), "rb") as f:
            pubring = f.read()
        other = Home()
        self.addCleanup(other.cleanup)
        other.file("pubring.ovx", pubring)
        first = self.home
        self.home = other
        r = self.ovx("--card-status")
        self.home = first
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("General key info..: pub  1024R/", r.out)
        self.assertIn("sec>  1024R/", r.out)
        self.assertEqual(r.out.count("card-no: FFFE 00000001"), 3, r.out)
        p = other.ovx("--list-secret-keys")
        self.assertIn(b"sec>", p.stdout)


class OtherCard(CardCase):
    def test_key_on_another_card(self):
        self.generate()
        self.emu.stop()
        self.emu = Emulator(self.home.path, "--t0", "--serial", "00000002")
        self.addCleanup(self.emu.stop)
        data = self.home.file("data", b"x\n")
        for batch, answers, asked in ((False, ["c"], ["cardctrl.change_card.okay"]), (True, [], [])):
            with self.subTest(batch=batch):
                r = self.ovx("--yes", "-o", data + ".sig", "--detach-sign", data, answers=answers,
                             batch=batch)
                self.assertNotEqual(r.code, 0)
                self.assertIn("CARDCTRL 1 " + SERIAL, r.status)
                self.assertEqual(r.asked(), asked)
                self.assertNotIn("NEED_PASSPHRASE_PIN", r.keywords())
                self.assertIn("SC_OP_FAILURE", r.status)


class KeyringKey(CardCase):
    """A home with a key made by the program (an RSA primary key and an
    encryption subkey, unprotected), to be copied into card slots."""

    PARAMS = ("Key-Type: RSA\nKey-Length: 1024\nKey-Usage: sign\nSubkey-Type: RSA\nSubkey-Length: 1024\n"
              "Subkey-Usage: encrypt\nName-Real: Kim Store\nName-Email: kim@example.org\nExpire-Date: 0\n"
              "%commit\n")

    def setUp(self):
        super().setUp()
        params = self.home.file("params", self.PARAMS)
        p = self.home.ovx("--quick-random", "--gen-key", params)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def store(self, keyno, usage, answers):
        p = subprocess.run([os.path.join(cardlib.DRIVERS, "card-store"), self.home.path, cardlib.CTEMU,
                            str(self.emu.port), str(keyno), usage],
                           input="".join(a + "\n" for a in answers).encode(), capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return Run(p)


class KeyToCard(KeyringKey):
    """The key transfer as the key editor calls it (tests/drivers/card-store)."""

    def test_subkey_and_primary_to_the_card(self):
        # An encryption subkey is offered slot 2 only.
        r = self.store(1, "E", ["1", "2", ADMIN_PIN])
        self.assertEqual(r.out, "stored=1\nmode=1002 serial=%s\n" % SERIAL, r.err)
        self.assertEqual(r.asked(), ["cardedit.genkeys.storekeytype"] * 2 + ["passphrase.adminpin.ask"])
        msg = os.path.join(self.home.path, "msg")
        src = self.home.file("plain", b"to the stored key\n")
        p = self.home.ovx("--trust-model", "always", "--yes", "-r", "kim@example.org", "-o", msg, "-e", src)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        r = self.ovx("-d", msg, answers=[USER_PIN])
        self.assertEqual((r.code, r.out), (0, "to the stored key\n"), r.err)
        # The primary key into the signature slot; it signs on the card.
        r = self.store(0, "S", ["1", ADMIN_PIN])
        self.assertEqual(r.out.splitlines()[0], "stored=1", r.err)
        data = self.home.file("data", b"signed by a stored key\n")
        r = self.ovx("--yes", "-o", data + ".sig", "--detach-sign", data, answers=[USER_PIN])
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("SIG_CREATED", r.keywords())
        p = self.home.ovx("--status-fd", "2", "--verify", data + ".sig", data)
        self.assertIn(b"GOODSIG", p.stderr)
        # A stub is not stored again; a slot with a key asks first.
        r = self.store(1, "E", ["2", "y"])
        self.assertEqual(r.out, "stored=0\n")
        self.assertIn("cardedit.genkeys.replace_key", r.asked())
        self.assertIn("secret key already stored on a card", r.err)
        r = self.store(1, "E", ["2", "n"])
        self.assertEqual(r.out, "stored=0\n")
        self.assertNotIn("already stored", r.err)
        # An empty answer gives up.
        r = self.store(0, "", [""])
        self.assertEqual(r.out, "stored=0\n")


class KeyEditor(KeyringKey):
    def test_keytocard_and_addcardkey(self):
        r = self.ovx("--edit-key", "kim@example.org", answers=[
            "toggle", "key 1", "keytocard", "2", ADMIN_PIN, "save"])
        self.assertEqual(r.code, 0, r.err)
        r = self.ovx("--edit-key", "kim@example.org", answers=[
            "addcardkey", "3", USER_PIN, "", "0", ADMIN_PIN, "save"])
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("KEY_CREATED S", r.status)
        p = self.home.ovx("--list-secret-keys")
        self.assertEqual(p.stdout.count(b"ssb>  1024R/"), 2, p.stdout)
        # The editor's secret-key view names the card of each moved key.
        code, tty, err, _ = editrun.edit(self.home, ["--edit-key", "kim@example.org"], answers=["toggle", "quit"])
        self.assertEqual((code, tty.count("card-no: FFFE 00000001\n")), (0, 2), err)
        r = self.ovx("-d", self.encrypted("kim@example.org", b"moved by the editor\n"), answers=[USER_PIN])
        self.assertEqual((r.code, r.out), (0, "moved by the editor\n"), r.err)

    def test_end_of_input_gives_up(self):
        # The input ends at the choice of a slot: nothing is made or moved,
        # and the editor's menu quits.
        menu = ["keyedit.prompt"]
        for answers, question in ((["addcardkey"], "cardedit.genkeys.subkeytype"),
                                  (["toggle", "key 1", "keytocard"], "cardedit.genkeys.storekeytype")):
            with self.subTest(answers=answers):
                r = self.ovx("--edit-key", "kim@example.org", answers=answers)
                self.assertEqual(r.code, 0, r.err)
                self.assertEqual(r.asked(), menu * len(answers) + [question] + menu)
                self.assertNotIn("KEY_CREATED", r.keywords())
                p = self.home.ovx("--list-secret-keys")
                self.assertNotIn(b"ssb>", p.stdout)


class BatchEditor(KeyringKey):
    """The key editor under --batch, where one value from --passphrase-fd
    answers every PIN: both PINs of the card are the same."""
    emulator_args = ("--t0", "--pin", ADMIN_PIN)

    def test_a_failed_edit_names_the_new_card_key(self):
        # A command that fails (or is invalid) after addcardkey ends a batch
        # edit with nothing saved: the card's new key is in no keyring, and
        # the user is told which slot holds it.
        rows = [("key 9", [], "command `key 9' failed in batch mode: nothing is saved"),
                ("nosuchcommand", ["y"], "invalid command `nosuchcommand' in batch mode: nothing is saved")]
        for command, replace, said in rows:
            with self.subTest(command=command):
                r = self.ovx("--passphrase-fd", "0", "--edit-key", "kim@example.org", "addcardkey", command,
                             batch=True, answers=[ADMIN_PIN, "2", *replace, "0"])
                self.assertEqual(r.code, 2, r.err)
                self.assertIn("KEY_CREATED S", r.status, r.err)
                self.assertIn(said, r.log)
                fprs = self.ovx("--with-colons", "--card-status").colons("fpr")[0][:3]
                self.assertEqual(len(fprs[1]), 40, fprs)
                self.assertIn("NOTE: the card's encryption key slot holds a new key now, which is in no keyring: "
                              + fprs[1], r.log)
                self.assertNotIn("signature key slot", r.log)
                p = self.home.ovx("--list-secret-keys")
                self.assertNotIn(b"ssb>", p.stdout)


class Backup(CardCase):
    emulator_args = ("--t0",)

    def test_encryption_key_with_backup(self):
        r = self.generate(backup=True)
        backups = [f for f in os.listdir(self.home.path) if f.startswith("sk_")]
        self.assertEqual(len(backups), 1, r.err)
        path = os.path.join(self.home.path, backups[0])
        self.assertRegex(backups[0], r"^sk_[0-9A-F]{16}\.ovx$")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        line = [s for s in r.status if s.startswith("BACKUP_KEY_CREATED ")]
        self.assertEqual(len(line), 1, r.status)
        self.assertEqual(line[0].split()[2], path)
        with open(path, "rb") as f:
            packet = f.read()
        self.assertEqual(packet[0] & 0x3F if packet[0] & 0x40 else (packet[0] >> 2) & 0xF, 5)
        # The key stored on the card decrypts.
        src = self.home.file("plain", b"backed up\n")
        out = os.path.join(self.home.path, "msg.ovx")
        p = self.home.ovx("--trust-model", "always", "--yes", "-r", "ann@example.org", "-o", out, "-e", src)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        r = self.ovx("-d", out, answers=[USER_PIN])
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.out, "backed up\n")
        self.assertEqual(self.emu.state_errors(), [])


if __name__ == "__main__":
    unittest.main()
