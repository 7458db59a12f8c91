#!/usr/bin/env python3
"""Keys made by the peers, as our key database merges them and our colon
listing shows them.

Each peer keyring (an sq RSA-3072 key with a direct-key signature and a
back-signed signing subkey, an rnp DSA and ElGamal key, an sq key with a
revoked user ID, an sq key with an expired adopted subkey) is listed by
`ovx --with-colons --fixed-list-mode --list-keys`. Key IDs, fingerprints,
creation times, capabilities, expiry and the user IDs with the primary one
first must equal what `sq inspect` and `rnpkeys --list-keys` print for the
same file.
"""
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import Home  # noqa: E402

DATA = os.environ.get("ORVIX_TEST_DATA", "")
FIXTURES = [("packets", "sq-rsa.cert"), ("packets", "rnp-dsa.pub"), ("keydb", "peer-revoked-uid.pgp"),
            ("keydb", "peer-expired-sub.pgp"), ("keylist", "rnp-dsa-elg.pub")]
# sq refuses DSA-1024 by its policy, so its view of that key is not compared.
SQ_POLICY_REJECTS = {"rnp-dsa.pub"}


def run(args):
    p = subprocess.run(args, capture_output=True, timeout=120, text=True)
    if p.returncode:
        raise AssertionError("%s: %s" % (args, p.stderr))
    return p.stdout


def date_of(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d")


def ours(path):
    """Keys as fingerprint -> {keyid, created, usage (the key's own
    capabilities, the lower-case letters), expires, expired, valid}, in
    listing order; user IDs in order as (name, revoked)."""
    home = Home()
    try:
        home.file("pubring.ovx", open(path, "rb").read())
        p = home.ovx("--with-colons", "--fixed-list-mode", "--fingerprint", "--fingerprint", "--list-keys")
        if p.returncode:
            raise AssertionError(p.stderr)
        out = p.stdout.decode()
    finally:
        home.cleanup()
    keys, uids, cur = {}, [], None
    for line in out.splitlines():
        f = line.split(":")
        if f[0] in ("pub", "sub"):
            cur = {"keyid": f[4], "created": date_of(int(f[5])), "usage": {c.upper() for c in f[11] if c.islower()},
                   "expires": date_of(int(f[6])) if f[6] else None, "expired": f[1] == "e", "valid": f[1] != "i"}
        elif f[0] == "fpr":
            keys[f[9]] = cur
        elif f[0] == "uid":
            uids.append((f[9], f[1] == "r"))
    return keys, uids


def rnp_view(path, home):
    rnp_home = os.path.join(home, "rnp")
    os.makedirs(rnp_home, exist_ok=True)
    run(["rnpkeys", "--homedir", rnp_home, "--import", path])
    keys, uids, fpr_next = {}, [], None
    for line in run(["rnpkeys", "--homedir", rnp_home, "--list-keys"]).splitlines():
        m = re.match(r"^(pub|sub) +\S+ ([0-9a-f]{16}) (\S+) \[([SCEA]+)\](?: \[(EXPIRES|EXPIRED) (\S+)\])?", line)
        if m:
            fpr_next = {"keyid": m.group(2).upper(), "created": m.group(3), "usage": set(m.group(4)),
                        "expires": m.group(6), "expired": m.group(5) == "EXPIRED"}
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
            cur = keys[m.group(2)] = {"usage": set(), "expires": None, "live": True, "created": None}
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
        m = re.match(r"^ *Creation time: (\d{4}-\d\d-\d\d)", line)
        if m:
            cur["created"] = m.group(1)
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
                keys, uids = ours(path)
                rkeys, ruids = rnp_view(path, self.home)
                self.assertEqual(set(keys), set(rkeys))
                for fpr, k in keys.items():
                    r = rkeys[fpr]
                    self.assertEqual(k["keyid"], fpr[-16:])
                    self.assertEqual(k["keyid"], r["keyid"])
                    self.assertEqual(k["created"], r["created"], fpr)
                    # Our primary key always certifies; rnp shows the key flags.
                    self.assertEqual(k["usage"], r["usage"] | ({"C"} if fpr == next(iter(keys)) else set()), fpr)
                    self.assertEqual(k["expires"], r["expires"], fpr)
                    self.assertEqual(k["expired"], r["expired"], fpr)
                    self.assertTrue(k["valid"], fpr)
                # The colon listing puts the primary user ID first.
                self.assertEqual(uids, ruids)

                if name in SQ_POLICY_REJECTS:
                    continue
                skeys, suids = sq_view(path)
                self.assertEqual(set(keys), set(skeys))
                for fpr, k in keys.items():
                    self.assertEqual(k["created"], skeys[fpr]["created"], fpr)
                    self.assertEqual(k["usage"], skeys[fpr]["usage"], fpr)
                    self.assertEqual(k["expires"], skeys[fpr]["expires"], fpr)
                    self.assertEqual(not k["expired"], skeys[fpr]["live"], fpr)
                self.assertEqual(uids[0][0], suids[0])


if __name__ == "__main__":
    if not shutil.which("sq") or not shutil.which("rnpkeys"):
        print("sq or rnpkeys is not installed")
        sys.exit(77)
    unittest.main()
