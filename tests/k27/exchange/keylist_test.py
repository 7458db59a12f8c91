#!/usr/bin/env python3
"""Key listings of `ovx` on a fixture home, byte for byte: the human form
with its hiding rules and list options, the colon records in the split and
the fixed-list form, secret listings with stubs and card keys, and the
escaping of user IDs. The keyrings hold the keys of tests/data/keylist
(notations, a policy URL, a preferred keyserver, certifications good, bad,
local, expired and by a missing key, a photo ID, a version-3 key, a
sensitive revoker, card keys), an rnp DSA and ElGamal key, sq keys with a
revoked user ID and an expired subkey, and a key revoked by its
designated revoker. carl is ultimately trusted, so certified user IDs have
a validity.

The expected outputs are in tests/data/keylist/golden; with
ORVIX_WRITE_GOLDEN=1 the test writes them instead (then read them line by
line against the listing formats before checking them in)."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import OVX, Home, on_terminal  # noqa: E402
from pgppackets import key_blocks, packets  # noqa: E402

DATA = os.environ.get("ORVIX_TEST_DATA", "")
GOLDEN = os.path.join(DATA, "keylist", "golden")
WRITE = os.environ.get("ORVIX_WRITE_GOLDEN") == "1"


def data(*parts):
    with open(os.path.join(DATA, *parts), "rb") as f:
        return f.read()


def fixture_keys():
    keys = {}
    for line in data("keylist", "keys.txt").decode().splitlines():
        name, kid, fpr = line.split()
        keys[name] = (kid, fpr)
    return keys


KEYS = fixture_keys()
PUBRING = (data("keylist", "listing.pgp") + data("keylist", "rnp-dsa-elg.pub") + data("keydb", "peer-revoked-uid.pgp")
           + data("keydb", "peer-expired-sub.pgp") + data("keydb", "desig.pgp") + data("keylist", "card-pub.pgp")
           + data("keydb", "stub-pub.pgp"))
SECRING = data("keylist", "card-sec.pgp") + data("keydb", "stub-sec.pgp")
TRUST = ["--trusted-key", KEYS["carl"][0]]
SHOW_ALL = "show-notations,show-policy-urls,show-keyserver-urls,show-uid-validity,show-sig-expire"

# name, arguments
CASES = [
    ("list-keys", ["--list-keys"]),
    ("list-sigs", ["--list-sigs", "--fingerprint", "--fingerprint", "--list-options",
                   SHOW_ALL + ",show-unusable-uids,show-unusable-subkeys"]),
    ("named", ["--list-options", "show-keyring", "--fingerprint", "--list-keys", "nora", "0x" + KEYS["val"][0]]),
    ("colon-split", ["--with-colons", "--list-sigs", "--fingerprint"]),
    ("colon-fixed", ["--with-colons", "--fixed-list-mode", "--check-sigs", "--fingerprint", "--fingerprint"]),
    ("secret", ["--list-secret-keys", "--fingerprint", "--fingerprint"]),
    ("secret-named", ["--list-secret-keys", "--fingerprint", "--fingerprint", "cary", "stub"]),
    ("secret-colon", ["--with-colons", "--fixed-list-mode", "--list-secret-keys"]),
    ("secret-colon-named", ["--with-colons", "--list-secret-keys", "--fingerprint", "--fingerprint", "cary", "stub"]),
]


def normalise(out, home):
    """What differs from run to run: the trust database's creation time
    (field 4 of "tru") and the home directory in the keyring headings, whose
    underline must be as long as the heading."""
    out = re.sub(rb"^(tru:[^:]*:[^:]*:)\d+:", rb"\1CREATED:", out, flags=re.M)
    lines = out.split(b"\n")
    for i in range(len(lines) - 1):
        if home in lines[i] and lines[i + 1] and lines[i + 1] == b"-" * len(lines[i + 1]):
            assert len(lines[i + 1]) == len(lines[i]), lines[i]
            lines[i] = lines[i].replace(home, b"HOME")
            lines[i + 1] = b"-" * len(lines[i])
    return b"\n".join(lines)


class Listings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.home.file("pubring.ovx", PUBRING)
        cls.home.file("secring.ovx", SECRING)
        # The first run creates the trust database and validates.
        p = cls.home.ovx(*TRUST, "--check-trustdb")
        assert p.returncode == 0, p.stderr

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def list(self, *args, **kw):
        p = self.home.ovx(*TRUST, *args, **kw)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def test_golden_listings(self):
        for name, args in CASES:
            with self.subTest(name):
                out = normalise(self.list(*args), self.home.path.encode())
                path = os.path.join(GOLDEN, name + ".txt")
                if WRITE:
                    os.makedirs(GOLDEN, exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(out)
                    continue
                with open(path, "rb") as f:
                    self.assertEqual(out.decode("utf-8", "replace"), f.read().decode("utf-8", "replace"))

    def test_key_data_records(self):
        out = self.list("--with-colons", "--fixed-list-mode", "--with-key-data", "--list-keys", "carl").decode()
        pkd = [line.split(":") for line in out.splitlines() if line.startswith("pkd:")]
        self.assertEqual([f[:2] for f in pkd], [["pkd", "0"], ["pkd", "1"]])
        self.assertEqual(pkd[0][2], "1024")
        self.assertRegex(pkd[0][3], r"^[0-9A-F]{256}$")
        self.assertEqual(pkd[1][2:], ["17", "10001", ""])
        # The records follow the key record (fixed-list mode) and its "fpr".
        self.assertEqual(out.splitlines()[1].split(":")[0], "pub")
        self.assertEqual(out.splitlines()[2].split(":")[0], "pkd")

    def test_signature_subpackets(self):
        # Types in descending order, the hashed area (flags 1, +2 when
        # critical) before the unhashed one; bytes outside printable ASCII,
        # ":" and "%" hex-escaped, and no closing colon.
        out = self.list("--with-colons", "--list-sigs", "--list-options", 'show-sig-subpackets="26 16 20"',
                        "nora").decode()
        first = out.split("\nsig:", 2)[1].splitlines()[1:]
        spk = [line for line in first if line.startswith("spk:")]
        self.assertEqual(spk, [
            "spk:26:3:26:https%3A//example.org/policy",
            "spk:20:1:16:%80%00%00%00%00%07%00%01version1",
            "spk:20:1:26:%80%00%00%00%00%0F%00%03ref@example.orga%3Ab",
            "spk:20:1:26:%00%00%00%00%00%0F%00%03bin@example.org%00%01%02",
            "spk:16:0:8:L%88r%F2%A0pLN",
        ])

    def test_check_sigs_with_signer_fingerprints(self):
        # Good signatures name their signer's fingerprint in field 13; bad
        # and unchecked ones do not.
        out = self.list("--with-colons", "--fixed-list-mode", "--check-sigs", "--no-sig-cache", "nora").decode()
        sigs = [line.split(":") for line in out.splitlines() if line.startswith(("sig:", "rev:"))]
        for f in sigs:
            if f[1] == "!":
                signer = f[4]
                want = KEYS["carl"][1] if signer == KEYS["carl"][0] else KEYS["nora"][1]
                self.assertEqual(f[11:], ["", want, ""], f)
            else:
                self.assertEqual(len(f), 12, f)
        self.assertEqual(sorted(f[1] for f in sigs), sorted(list("!!!!!!-?") + [""]))

    def test_fast_list_and_no_trust_checks(self):
        fast = self.list("--with-colons", "--fixed-list-mode", "--fast-list-mode", "--list-sigs", "nora").decode()
        self.assertNotIn("\nuid:", fast)
        self.assertIn("\npub::1024:1:%s:1700000000::::::scESC:\n" % KEYS["nora"][0], "\n" + fast)
        # Signatures carry no issuer's user ID.
        self.assertIn(":%s:1700000020::1 60:<[^>]+[@.]example\\x5c.org>$::10x:" % KEYS["carl"][0], fast)
        cheap = self.list("--with-colons", "--fixed-list-mode", "--no-expensive-trust-checks", "--list-keys",
                          "nora").decode()
        self.assertIn("\nuid:::::1700000010::", cheap)
        self.assertTrue(cheap.split("\n")[1].startswith("pub::1024:"))

    def test_keyid_formats_align_user_ids(self):
        # With or without validity a user ID starts at column
        # keystrlen() + 13.
        for fmt, width in (("short", 8), ("0xlong", 18)):
            with self.subTest(fmt):
                for opts in ("", "show-uid-validity"):
                    out = self.list("--keyid-format", fmt, "--list-options", opts or "no-show-uid-validity",
                                    "--list-keys", "carl").decode()
                    line = [x for x in out.splitlines() if x.startswith("uid")][0]
                    self.assertEqual(line.index("Carl"), width + 13, line)

    def test_attribute_output(self):
        # The photo's subpacket data goes to the attribute descriptor, its
        # ATTRIBUTE status line first, in human and colon listings alike.
        photo = [p for t, p in packets(data("keylist", "listing.pgp")) if t == 17][0]
        image = photo[4:]  # packet header, subpacket length and type off
        for colons in ([], ["--with-colons"]):
            with self.subTest(colons=colons):
                status_r, status_w = os.pipe()
                attr_r, attr_w = os.pipe()
                p = self.home.ovx(*TRUST, "--status-fd", str(status_w), "--attribute-fd", str(attr_w), *colons,
                                  "--list-keys", "pat", pass_fds=(status_w, attr_w))
                os.close(status_w)
                os.close(attr_w)
                status = os.read(status_r, 65536).decode()
                attr = os.read(attr_r, 65536)
                os.close(status_r)
                os.close(attr_r)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(status, "[ORVIX:] ATTRIBUTE %s %d 1 1 1 1700000010 0 0\n"
                                 % (KEYS["pat"][1], len(image)))
                self.assertEqual(attr, image)
        p = self.home.ovx("--attribute-fd", "97", "--list-keys")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"ovx: fatal: can't open fd 97 for attribute output: Bad file descriptor\n", p.stderr)

    def test_check_sigs_statistics_on_the_terminal(self):
        _, text = on_terminal([OVX, "--homedir", self.home.path, "--no-options", *TRUST, "--check-sigs", "nora"])
        # The corrupted certification and the stray back-signature, which
        # does not verify as a signature by the primary key, are bad; the
        # one by a missing key is not listed, only counted.
        self.assertTrue(text.endswith("\n\n2 bad signatures\n1 signature not checked due to a missing key\n"), text)
        self.assertIn("sig-3        611B6F1B 2023-11-14  Carl Certifier <carl@example.org>\n", text)
        self.assertNotIn("9771B14D", text)


ESCAPES = [
    # user ID, colon field 10, human listing under LC_ALL=C
    (b"a:b", "a\\x3ab", "a:b"),
    (b"back\\slash", "back\\x5cslash", "back\\slash"),
    (b"new\nline", "new\\nline", "new\\nline"),
    (b"cr\rff\fvt\vbs\b", "cr\\rff\\fvt\\vbs\\b", "cr\\rff\\fvt\\vbs\\b"),
    (b"nul\x00byte", "nul\\0byte", "nul\\0byte"),
    (b"del\x7f bell\x07", "del\\x7f bell\\x07", "del\\x7f bell\\x07"),
    (b"J\xc3\xbcrgen", "J\xc3\xbcrgen", "J\xfcrgen"),
    (b"not utf-8 \xff", "not utf-8 \xff", "not utf-8 \\xff"),
]


class Escaping(unittest.TestCase):
    def test_user_id_escapes(self):
        # The esc key with one unsigned user ID per case: the colon form
        # escapes the delimiter, the backslash and control bytes, and keeps
        # the stored bytes from 0x80 up; the human form shows the user ID in
        # the display character set.
        block = next(b for b in key_blocks(data("keylist", "listing.pgp")) if self.is_esc(b))
        ring = b"".join(p for _, p in block)
        for uid, _, _ in ESCAPES:
            ring += bytes([0xC0 | 13, len(uid)]) + uid
        home = Home()
        try:
            home.file("pubring.ovx", ring)
            colons = home.ovx("--with-colons", "--fixed-list-mode", "--list-keys").stdout
            names = [line.split(b":")[9] for line in colons.splitlines() if line.startswith(b"uid:")][1:]
            human = home.ovx("--list-keys").stdout
            shown = [line[21:] for line in human.splitlines() if line.startswith(b"uid")][1:]
            for (uid, colon, text), got, seen in zip(ESCAPES, names, shown):
                with self.subTest(uid=uid):
                    self.assertEqual(got, colon.encode("latin-1"))
                    self.assertEqual(seen, text.encode("latin-1"))
            self.assertEqual(len(names), len(ESCAPES))
        finally:
            home.cleanup()

    @staticmethod
    def is_esc(block):
        return block[1][1].endswith(b"<esc@example.org>")


if __name__ == "__main__":
    unittest.main()
