#!/usr/bin/env python3
"""The key editor's menu: command words and their refusals, the displays,
check, delsig, revsig, clean and minimize, trust with disable and enable,
toggle, saving and quitting, batch rules, and a misplaced certification
moved back when the key is loaded."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from editrun import EditorCase, edit, issuer, key_block, questions, signatures, status  # noqa: E402
from keyblocks import packets  # noqa: E402


class Menu(EditorCase):
    def run_edit(self, name, words, answers=(), options=(), passphrase="apw", rc=0):
        got, tty, err, out = edit(self.home, ["--edit-key", name, *words], answers, passphrase=passphrase,
                                  options=options)
        self.assertEqual(got, rc, err)
        return tty, err, out

    def ring(self):
        with open(os.path.join(self.home.path, "pubring.ovx"), "rb") as f:
            return f.read()

    def test_words_and_refusals(self):
        """(command line, message it prints) in one run."""
        cases = [
            ("bogus", 'Invalid command  (try "help")'),
            ("xsign", "Unknown signature type `x'"),
            ("uid 7", "No user ID with index 7"),
            ("7", "No user ID with index 7"),
            ("key 5", "No subkey with index 5"),
            ("uid " + "ab" * 20, "No user ID with hash " + "ab" * 20),
            ("deluid", "You must select at least one user ID."),
            ("delsig", "You must select at least one user ID."),
            ("revuid", "You must select at least one user ID."),
            ("delkey", "You must select at least one key."),
            ("toggle", "sec  1024R/"),
            ("sign", 'Please use the command "toggle" first.'),
            ("t", "pub  1024R/"),
            ("keytocard", 'Please use the command "toggle" first.'),
            ("bkuptocard", 'Please use the command "toggle" first.'),
            ("fpr", " Primary key fingerprint: "),
            ("help", "* The `sign' command may be prefixed with an `l' for local signatures (lsign),"),
            ("uid 1", "(1)* Alice Example <alice@example.org>"),
            ("uid 1", "(1). Alice Example <alice@example.org>"),
        ]
        tty, err, _ = self.run_edit("alice", [c for c, _ in cases] + ["quit"])
        at = 0
        for command, message in cases:
            with self.subTest(command=command):
                i = tty.find(message, at)
                self.assertGreaterEqual(i, 0, tty[at:])
                at = i + len(message)

    def test_without_secret_key(self):
        home = self.home
        os.unlink(os.path.join(home.path, "secring.ovx"))
        home.file("secring.ovx")
        tty, err, _ = self.run_edit("alice", ["toggle", "adduid", "passwd", "help", "quit"])
        self.assertEqual(tty.count("Need the secret key to do this."), 3)
        self.assertNotIn("Secret key is available.", tty)
        self.assertNotIn("adduid      add a user ID", tty)
        self.assertIn("trust       change the ownertrust", tty)

    def test_card_commands_fail_cleanly(self):
        tty, err, _ = self.run_edit("alice", ["toggle", "key 1", "keytocard", "bkuptocard", "bkuptocard /nonexistent",
                                              "toggle", "addcardkey", "save"], rc=2)
        self.assertIn("Command expects a filename argument", tty)
        self.assertIn("Can't open `/nonexistent': No such file or directory", tty)
        self.assertIn("Key not changed so no update needed.", tty)
        self.assertEqual(err.count("not available"), 2, err)

    def test_display_forms(self):
        tty, err, out = self.run_edit("alice", ["quit"], options=["--with-colons"])
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("pub:u:1024:1:%s:" % self.keys.kid["alice"]), out)
        self.assertTrue(lines[0].endswith(":u:"), lines[0])
        self.assertEqual(lines[1], "fpr:::::::::%s:" % self.keys.fpr["alice"])
        uid = [l for l in lines if l.startswith("uid:")][0].split(":")
        self.assertEqual(uid[9], "Alice Example <alice@example.org>")
        self.assertTrue(uid[12].startswith("S9 S8 S7 S3 S2 "), uid)
        self.assertEqual(uid[13], "1,p")
        tty, err, out = self.run_edit("alice", ["quit"], options=["--trust-model", "always"])
        self.assertNotIn("validity:", tty)
        tty, err, out = self.run_edit("alice", ["quit"], options=["--trust-model", "direct"])
        self.assertIn("validity: ultimate", tty)
        self.assertNotIn("trust:", tty)

    def certify_bob(self, *words, signer="alice"):
        rc, tty, err, _ = edit(self.home, ["-u", signer, "--edit-key", "bob", *words, "save"], ["y"],
                               passphrase=signer[0] + "pw")
        self.assertEqual(rc, 0, err)

    def bob_sigs(self):
        block = key_block(self.home, self.keys.kid["bob"])
        return [(issuer(s), s.sig_class) for _, s in signatures(block)]

    def test_check(self):
        self.certify_bob("sign")
        tty, _, _ = self.run_edit("bob", ["check", "quit"])
        self.assertIn("uid  Bob Example <bob@example.org>\n", tty)
        self.assertIn("sig!3        %s" % self.keys.kid["bob"][-8:], tty)
        self.assertIn("[self-signature]", tty)
        self.assertIn("sig!         %s 2" % self.keys.kid["alice"][-8:], tty)
        self.assertIn("Alice Example <alice@example.org>", tty)
        self.assertNotIn("bad signature", tty)
        # Without Alice's key her certification is not listed but counted.
        p = self.home.ovx("--yes", "--delete-secret-and-public-key", self.keys.fpr["alice"])
        self.assertEqual(p.returncode, 0, p.stderr)
        tty, _, _ = self.run_edit("bob", ["check", "quit"], options=["--no-sig-cache"])
        self.assertNotIn(self.keys.kid["alice"][-8:], tty)
        self.assertIn("1 signature not checked due to a missing key", tty)

    def test_check_marks(self):
        """The letters after "sig!": local, non-revocable, and a trust depth
        above 9 shown as T."""
        rc, tty, err, _ = edit(self.home, ["-u", "alice", "--edit-key", "bob", "ltnrsign", "save"],
                               ["1", "12", "", "y"], passphrase="apw")
        self.assertEqual(rc, 0, err)
        tty, _, _ = self.run_edit("bob", ["check", "quit"])
        self.assertIn("sig!  LR   T %s " % self.keys.kid["alice"][-8:], tty)

    def test_delsig(self):
        self.certify_bob("lsign")
        tty, err, _ = self.run_edit("bob", ["uid 1", "delsig", "save"], ["y", "n", "y"])
        self.assertEqual(questions(err)[:3], ["keyedit.delsig.valid", "keyedit.delsig.selfsig",
                                              "keyedit.delsig.valid"])
        self.assertIn("Deleted 1 signature.", tty)
        self.assertEqual(self.bob_sigs(), [(self.keys.kid["bob"], 0x13)])

        # Quit on the first keeps everything.
        self.certify_bob("sign")
        tty, err, _ = self.run_edit("bob", ["uid 1", "delsig", "save"], ["q"])
        self.assertIn("Nothing deleted.", tty)
        self.assertEqual(len(self.bob_sigs()), 2)

    def test_revsig(self):
        tty, err, _ = self.run_edit("bob", ["revsig", "save"], options=["-u", "alice"])
        self.assertIn("Key not changed so no update needed.", tty)
        self.certify_bob("nrsign", signer="carol")
        self.certify_bob("lsign")
        # Bob's own self-signature is offered first (his secret key is
        # here too); the non-revocable certification is listed only.
        tty, err, _ = self.run_edit("bob", ["revsig", "save"], ["n", "y", "y", "0", "", "y"])
        self.assertIn("(non-revocable)", tty)
        self.assertEqual(questions(err)[:3], ["ask_revoke_sig.one", "ask_revoke_sig.one", "ask_revoke_sig.okay"])
        revs = [s for _, s in signatures(key_block(self.home, self.keys.kid["bob"])) if s.sig_class == 0x30]
        self.assertEqual(len(revs), 1)
        self.assertEqual(issuer(revs[0]), self.keys.kid["alice"])
        self.assertEqual(len(self.bob_sigs()), 4)
        self.assertEqual(revs[0].get(4), b"\x00")  # revoking a local certification is local too
        self.assertIsNotNone(revs[0].get(29))

        # Without Carol's secret key nothing on her key was made by us.
        p = self.home.ovx("--yes", "--delete-secret-keys", self.keys.fpr["carol"])
        self.assertEqual(p.returncode, 0, p.stderr)
        tty, err, _ = self.run_edit("carol", ["revsig", "quit"])
        self.assertIn("Not signed by you.", tty)
        self.assertEqual(questions(err), [])

    def test_clean_and_minimize(self):
        tty, _, _ = self.run_edit("bob", ["clean", "minimize", "save"])
        self.assertIn('User ID "Bob Example <bob@example.org>": already clean', tty)
        self.assertIn('User ID "Bob Example <bob@example.org>": already minimized', tty)
        self.certify_bob("sign")
        tty, _, _ = self.run_edit("bob", ["clean", "minimize", "save"])
        self.assertIn('User ID "Bob Example <bob@example.org>": already clean', tty)
        self.assertIn('User ID "Bob Example <bob@example.org>": 1 signature removed', tty)
        self.assertEqual(self.bob_sigs(), [(self.keys.kid["bob"], 0x13)])

    def test_trust_disable_enable(self):
        def ownertrust():
            p = self.home.ovx("--export-ownertrust")
            for line in p.stdout.decode().splitlines():
                if line.startswith(self.keys.fpr["carol"]):
                    return int(line.split(":")[1])
            return None

        tty, err, _ = self.run_edit("carol", ["trust", "quit"], ["4"])
        self.assertIn("edit_ownertrust.value", questions(err))
        self.assertEqual(ownertrust(), 5)  # fully
        self.run_edit("carol", ["disable", "quit"])
        self.assertEqual(ownertrust(), 5 | 0x80)
        tty, _, _ = self.run_edit("carol", ["quit"])
        self.assertIn("*** This key has been disabled", tty)
        self.run_edit("carol", ["enable", "quit"])
        self.assertEqual(ownertrust(), 5)

    def test_save_and_quit(self):
        before = self.ring()
        adduid = ["Alice Second", "alice2@example.org", ""]
        # A command list under --batch ends with an implied quit: nothing saved.
        tty, err, _ = self.run_edit("alice", ["adduid"], adduid, options=["--batch"])
        self.assertEqual(self.ring(), before)
        # At the prompt, quit asks to save; no leaves without saving.
        tty, err, _ = self.run_edit("alice", [], ["adduid", *adduid, "quit", "n"])
        self.assertEqual(questions(err)[-1], "keyedit.save.okay")
        self.assertEqual(self.ring(), before)
        # A yes saves.
        tty, err, _ = self.run_edit("alice", [], ["adduid", *adduid, "quit", "y"])
        self.assertNotEqual(self.ring(), before)
        self.assertIn(b"alice2@example.org", self.ring())
        # Nothing changed: no question.
        tty, err, _ = self.run_edit("alice", [], ["quit"])
        self.assertEqual(questions(err), ["keyedit.prompt"])
        # A name that finds no key ends the run with an error.
        p = self.home.ovx("--edit-key", "nobody@example.org", "quit")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b'key "nobody@example.org" not found: public key not found', p.stderr)
        # Batch without commands and without a command descriptor is refused.
        p = self.home.ovx("--edit-key", "alice")
        self.assertIn(b"can't do this in batch mode", p.stderr)

    def test_invalid_command_in_batch_mode_saves_nothing(self):
        before = self.ring()
        adduid = ["Alice Second", "alice2@example.org", ""]
        for words in (["adduid", "frob", "save"], ["frob", "adduid", "save"], ["adduid", "save", "frob"]):
            with self.subTest(words=words):
                tty, err, _ = self.run_edit("alice", words, adduid, options=["--batch"],
                                            rc=0 if words[-1] == "frob" else 2)
                if words[-1] == "frob":
                    # Saved before the bad word came: the list ended there.
                    self.assertIn(b"alice2@example.org", self.ring())
                    continue
                self.assertIn("ovx: invalid command `frob' in batch mode: nothing is saved\n", err)
                self.assertEqual(self.ring(), before)
        # On a terminal the editor says so and goes on.
        tty, err, _ = self.run_edit("alice", ["frob", "quit"])
        self.assertIn('Invalid command  (try "help")', tty)

    def test_typed_on_a_terminal(self):
        """At the terminal a declined save asks whether to quit without
        saving; a no goes back to the prompt."""
        from cmdfd import on_terminal
        before = self.ring()
        script = [(b"Command> ", "adduid"), (b"Real name: ", "Alice Second"), (b"Email address: ", "a2@example.org"),
                  (b"Comment: ", ""), (b"(O)kay/(Q)uit? ", "o"), (b"Enter passphrase: ", "apw"), (b"Command> ", "quit"),
                  (b"Save changes? (y/N) ", "n"), (b"Quit without saving? (y/N) ", "n"), (b"Command> ", "quit"),
                  (b"Save changes? (y/N) ", "n"), (b"Quit without saving? (y/N) ", "y")]
        rc, shown, err = on_terminal(self.home, ["--edit-key", "alice"], script)
        self.assertEqual(rc, 0, err)
        self.assertIn(b"Alice Second <a2@example.org>", shown)
        self.assertEqual(self.ring(), before)

    def test_misplaced_certification_is_moved(self):
        """A certification stored after the subkey goes back under the user
        ID when the key is loaded; saving writes it there."""
        data = self.ring()
        pk = packets(data, whole=True)
        tags = [t for t, _ in packets(data)]
        # Alice's block comes first: key, user ID, self-signature, trust,
        # subkey, binding, trust. Move the self-signature behind the subkey.
        first_sig = tags.index(2)
        sub = tags.index(14)
        moved = pk[:first_sig] + pk[first_sig + 2:sub + 1] + pk[first_sig:first_sig + 2] + pk[sub + 1:]
        self.home.file("pubring.ovx", b"".join(p for _, p in moved))
        tty, err, _ = self.run_edit("alice", ["save"])
        self.assertIn("moving a key signature to the correct place", err)
        block = key_block(self.home, self.keys.kid["alice"])
        self.assertEqual([t for t, _ in block], [6, 13, 2, 14, 2])
        listing = self.home.ovx("--check-sigs", "alice")
        self.assertIn(b"sig!3", listing.stdout)


# The help listing with the secret key loaded, as the editor printed it
# before its command table held the handlers; without the secret key the
# rows of the commands that need it are left out.
HELP = """quit        quit this menu
save        save and quit
help        show this help
fpr         show key fingerprint
list        list key and user IDs
uid         select user ID N
key         select subkey N
check       check signatures
sign        sign selected user IDs [* see below for related commands]
lsign       sign selected user IDs locally
tsign       sign selected user IDs with a trust signature
nrsign      sign selected user IDs with a non-revocable signature
adduid      add a user ID
addphoto    add a photo ID
deluid      delete selected user IDs
addkey      add a subkey
addcardkey  add a key to a smartcard
keytocard   move a key to a smartcard
bkuptocard  move a backup key to a smartcard
delkey      delete selected subkeys
addrevoker  add a revocation key
delsig      delete signatures from the selected user IDs
expire      change the expiration date for the key or selected subkeys
primary     flag the selected user ID as primary
toggle      toggle between the secret and public key listings
pref        list preferences (expert)
showpref    list preferences (verbose)
setpref     set preference list for the selected user IDs
keyserver   set the preferred keyserver URL for the selected user IDs
notation    set a notation for the selected user IDs
passwd      change the passphrase
trust       change the ownertrust
revsig      revoke signatures on the selected user IDs
revuid      revoke selected user IDs
revkey      revoke key or selected subkeys
enable      enable key
disable     disable key
showphoto   show selected photo IDs
clean       compact unusable user IDs and remove unusable signatures from key
minimize    compact unusable user IDs and remove all signatures from key

* The `sign' command may be prefixed with an `l' for local signatures (lsign),
  a `t' for trust signatures (tsign), an `nr' for non-revocable signatures
  (nrsign), or any combination thereof (ltsign, tnrsign, etc.).
"""

# Every command word by the refusal its checks give: without the secret
# key, on the secret listing, on the public listing with the secret key
# loaded, nothing selected, and on a revoked key.
NEEDS_SECRET = ["cross-certify", "backsign", "adduid", "addphoto", "addkey", "addcardkey", "keytocard", "bkuptocard",
                "addrevoker", "expire", "primary", "toggle", "t", "setpref", "updpref", "keyserver", "notation",
                "passwd", "password", "revuid", "revphoto", "revkey"]
NOT_WITH_SECRET = ["cross-certify", "backsign", "sign", "s", "lsign", "tsign", "nrsign", "ltsign", "tnrsign", "adduid",
                   "addphoto", "deluid", "delphoto", "addkey", "addcardkey", "delkey", "addrevoker", "delsig", "expire",
                   "primary", "pref", "showpref", "setpref", "updpref", "keyserver", "notation", "passwd", "password",
                   "trust", "revsig", "revuid", "revphoto", "revkey", "enable", "disable", "clean", "minimize"]
ONLY_WITH_SECRET = ["keytocard", "bkuptocard"]
NEEDS_SELECTED_UID = ["deluid", "delphoto", "delsig", "revuid", "revphoto"]
NEEDS_SELECTED_KEY = ["delkey"]
SELF_SIGNS = ["cross-certify", "backsign", "adduid", "addphoto", "addkey", "addcardkey", "addrevoker", "expire",
              "primary", "setpref", "updpref", "keyserver", "notation"]
# The words no check refuses, and which change nothing here.
UNCHECKED = ["help", "?", "fpr", "list", "l", "uid 1", "key 1", "check", "c", "debug", "showphoto"]


class CommandTable(EditorCase):
    """The editor's command words as its table names them: the help
    listing, and each word reaching its command's checks."""

    def run_edit(self, words, answers=(), rc=0):
        got, tty, err, _ = edit(self.home, ["--edit-key", "alice", *words], answers, passphrase="apw")
        self.assertEqual(got, rc, err)
        self.assertNotIn("Invalid command", tty)
        return tty

    def drop_secret_key(self):
        os.unlink(os.path.join(self.home.path, "secring.ovx"))
        self.home.file("secring.ovx")

    def assertRefused(self, tty, message, words):
        self.assertEqual(tty.count(message), len(words), (message, words, tty))

    def test_help_listing(self):
        def listing(tty):
            start = tty.index("quit        quit this menu")
            end = tty.index("(ltsign, tnrsign, etc.).\n") + len("(ltsign, tnrsign, etc.).\n")
            return tty[start:end]

        self.assertEqual(listing(self.run_edit(["help", "quit"])), HELP)
        self.drop_secret_key()
        without = "".join(l for l in HELP.splitlines(True) if l[:11].rstrip() not in NEEDS_SECRET)
        self.assertEqual(listing(self.run_edit(["help", "quit"])), without)

    def test_checks_of_every_word(self):
        tty = self.run_edit(["toggle", *NOT_WITH_SECRET, "toggle", *ONLY_WITH_SECRET, *NEEDS_SELECTED_UID,
                             *NEEDS_SELECTED_KEY, *UNCHECKED, "quit"])
        self.assertRefused(tty, 'Please use the command "toggle" first.', NOT_WITH_SECRET + ONLY_WITH_SECRET)
        self.assertRefused(tty, "You must select at least one user ID.", NEEDS_SELECTED_UID)
        self.assertRefused(tty, "You must select at least one key.", NEEDS_SELECTED_KEY)
        self.assertIn("* The `sign' command may be prefixed", tty)
        self.assertIn(" Primary key fingerprint: ", tty)

        # Bob's revoked key: the self-signing commands are refused before
        # they ask anything.
        rc, tty, err, _ = edit(self.home, ["--edit-key", "bob", "revkey", "save"], ["y", "3", "", "y"],
                               passphrase="bpw")
        self.assertEqual(rc, 0, err)
        rc, tty, err, _ = edit(self.home, ["--edit-key", "bob", *SELF_SIGNS, "quit"])
        self.assertEqual(rc, 0, err)
        self.assertRefused(tty, "Key %s is revoked: no new self-signature or binding is made for it."
                           % self.keys.kid["bob"][-8:], SELF_SIGNS)
        self.assertEqual(questions(err), [])

        self.drop_secret_key()
        tty = self.run_edit([*NEEDS_SECRET, "save"])
        self.assertRefused(tty, "Need the secret key to do this.", NEEDS_SECRET)
        self.assertIn("Key not changed so no update needed.", tty)


if __name__ == "__main__":
    unittest.main()
