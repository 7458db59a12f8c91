#!/usr/bin/env python3
"""Keys made by the peers, as our key database merges them.

Each peer keyring (an sq RSA-3072 key with a direct-key signature and a
back-signed signing subkey, an rnp DSA and ElGamal key, an sq key with a
revoked user ID, an sq key with an expired adopted subkey) is registered
with the `keydb-tool` driver, which lists the merged keys. Key IDs,
fingerprints, usage, expiry and the primary user ID must equal what
`sq inspect` and `rnpkeys --list-keys` print for the same file.
"""
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.environ.get("ORVIX_TEST_TOOLS", "")
DATA = os.environ.get("ORVIX_TEST_DATA", "")
KEYDB_TOOL = os.path.join(TOOLS, "keydb-tool")
FIXTURES = [("packets", "sq-rsa.cert"), ("packets", "rnp-dsa.pub"), ("keydb", "peer-revoked-uid.pgp"),
            ("keydb", "peer-expired-sub.pgp")]
# sq refuses DSA-1024 by its policy, so its view of that key is not compared.
SQ_POLICY_REJECTS = {"rnp-dsa.pub"}


def run(args):
    p = subprocess.run(args, capture_output=True, timeout=120, text=True)
    if p.returncode:
        raise AssertionError("%s: %s" % (args, p.stderr))
    return p.stdout


def date_of(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d")


def ours(path, home):
    """Keys as fingerprint -> {usage, expires, expired}, user IDs in order as
    (name, primary, revoked)."""
    keys, uids = {}, []
    for line in run([KEYDB_TOOL, "--homedir", home, "--keyring", path, "list"]).splitlines():
        f = line.split(" ", 3)
        if f[0] in ("pub", "sub"):
            v = dict(x.split("=") for x in line.split()[3:])
            keys[f[2]] = {"usage": set(v["u"]) - {"-"}, "expires": date_of(int(v["e"])) if v["e"] != "0" else None,
                          "expired": v["x"] == "1", "valid": v["v"] == "1"}
        elif f[0] == "uid":
            flags = dict(x.split("=") for x in f[1:3])
            uids.append((line.split(" ", 4)[4], flags["p"] == "1", flags["r"] == "1"))
    return keys, uids


def rnp_view(path, home):
    rnp_home = os.path.join(home, "rnp")
    os.makedirs(rnp_home, exist_ok=True)
    run(["rnpkeys", "--homedir", rnp_home, "--import", path])
    keys, uids, fpr_next = {}, [], None
    for line in run(["rnpkeys", "--homedir", rnp_home, "--list-keys"]).splitlines():
        m = re.match(r"^(pub|sub) +\S+ ([0-9a-f]{16}) \S+ \[([SCEA]+)\](?: \[(EXPIRES|EXPIRED) (\S+)\])?", line)
        if m:
            fpr_next = {"keyid": m.group(2).upper(), "usage": set(m.group(3)), "expires": m.group(5),
                        "expired": m.group(4) == "EXPIRED"}
            continue
        m = re.match(r"^ +([0-9a-f]{40})$", line)
        if m and fpr_next:
            keys[m.group(1).upper()] = fpr_next
            fpr_next = None
            continue
        m = re.match(r"^uid +(.*?)( \[REVOKED\])?$", line)
        if m:
            uids.append((m.group(1), bool(m.group(2))))
    shutil.rmtree(rnp_home)
    return keys, uids


SQ_FLAGS = {"certification": "C", "signing": "S", "transport encryption": "E", "data-at-rest encryption": "E",
            "authentication": "A"}


def sq_view(path):
    keys, uids, cur = {}, [], None
    for line in run(["sq", "inspect", path]).splitlines():
        m = re.match(r"^ *(Fingerprint|Subkey): ([0-9A-F]{40})$", line)
        if m:
            cur = keys[m.group(2)] = {"usage": set(), "expires": None, "live": True}
            continue
        m = re.match(r"^ *UserID: (.*)$", line)
        if m:
            uids.append(m.group(1))
            cur = None
            continue
        if cur is None:
            continue
        if "Invalid:" in line and "not live" in line:
            cur["live"] = False
        m = re.match(r"^ *Key flags: (.*)$", line)
        if m:
            cur["usage"] = {SQ_FLAGS[f] for f in m.group(1).split(", ") if f in SQ_FLAGS}
        m = re.match(r"^ *Expiration time: (\d{4}-\d\d-\d\d)", line)
        if m:
            cur["expires"] = m.group(1)
    return keys, uids


class PeerKeys(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.home)

    def test_merged_keys_match_the_peers(self):
        for folder, name in FIXTURES:
            with self.subTest(name):
                path = os.path.join(self.home, name)
                shutil.copy(os.path.join(DATA, folder, name), path)
                keys, uids = ours(path, self.home)
                rkeys, ruids = rnp_view(path, self.home)
                self.assertEqual(set(keys), set(rkeys))
                for fpr, k in keys.items():
                    r = rkeys[fpr]
                    self.assertEqual(fpr[-16:], r["keyid"])
                    # Our primary key always certifies; rnp shows the key flags.
                    self.assertEqual(k["usage"], r["usage"] | ({"C"} if fpr == next(iter(keys)) else set()), fpr)
                    self.assertEqual(k["expires"], r["expires"], fpr)
                    self.assertEqual(k["expired"], r["expired"], fpr)
                    self.assertTrue(k["valid"], fpr)
                self.assertEqual([(u[0], u[2]) for u in uids], ruids)
                primary = [u[0] for u in uids if u[1]]
                self.assertEqual(len(primary), 1)
                self.assertEqual(primary[0], ruids[0][0])

                if name in SQ_POLICY_REJECTS:
                    continue
                skeys, suids = sq_view(path)
                self.assertEqual(set(keys), set(skeys))
                for fpr, k in keys.items():
                    self.assertEqual(k["usage"], skeys[fpr]["usage"], fpr)
                    self.assertEqual(k["expires"], skeys[fpr]["expires"], fpr)
                    self.assertEqual(not k["expired"], skeys[fpr]["live"], fpr)
                self.assertEqual(primary[0], suids[0])


if __name__ == "__main__":
    if not shutil.which("sq") or not shutil.which("rnpkeys"):
        print("sq or rnpkeys is not installed")
        sys.exit(77)
    unittest.main()
