#!/usr/bin/env python3
"""ovxv as a user runs it, in a fresh temporary home: peer-made and crafted
signatures (tests/data/messages and tests/data/packets) checked against
trustedkeys.ovx or --keyring files, with the status lines and exit status
of ovx's verify command (0 good, 1 bad, 2 error); every key of the keyring
trusted without a warning; detached signatures over several data files;
usage and version texts; nothing written into the home or beside a keyring;
signatures that sqop makes in this run."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import BUILD, Home, keywords, status_fields  # noqa: E402

OVXV = os.path.join(BUILD, "ovxv")
DATA = os.path.abspath(os.environ["ORVIX_TEST_DATA"])
MSG = os.path.join(DATA, "messages")
PKT = os.path.join(DATA, "packets")
SIGN = os.path.join(DATA, "sign")

FRANK = os.path.join(MSG, "frank.pub")    # rnp RSA, signs rnp-clearsign.asc
DAVE = os.path.join(PKT, "rnp-dsa.pub")   # rnp DSA, signs rnp-dsa-detached.sig
ALICE = os.path.join(PKT, "sq-rsa.cert")  # sq RSA, signs inside sqop-encsign.pgp
CRAFTED = os.path.join(MSG, "crafted.pgp")
TEXT = os.path.join(MSG, "text.txt")
GOOD = ["SIG_ID", "GOODSIG", "VALIDSIG"]


def read(*parts):
    with open(os.path.join(*parts), "rb") as f:
        return f.read()


def ovxv_env(**extra):
    env = dict(os.environ, LC_ALL="C", LANGUAGE="")
    env.pop("ORVIXHOME", None)
    env.update(extra)
    return env


def run_ovxv(*args, input=b"", env=None, **kw):
    return subprocess.run([OVXV, *args], input=input, capture_output=True, env=env or ovxv_env(), timeout=60,
                          **kw)


def ring(*paths):
    return b"".join(read(p) for p in paths)


class VerifyHome(unittest.TestCase):
    """A home whose trustedkeys.ovx holds the given keys."""

    def make_home(self, *keys):
        home = Home()
        self.addCleanup(home.cleanup)
        for name in ("pubring.ovx", "secring.ovx"):
            os.unlink(os.path.join(home.path, name))
        if keys:
            home.file("trustedkeys.ovx", ring(*keys), mode=0o644)
        return home

    def ovxv(self, home, *args, input=b""):
        return run_ovxv("--homedir", home.path, "--status-fd", "2", *args, input=input)

    def listing(self, path):
        return sorted(os.listdir(path))


class Signatures(VerifyHome):
    def test_results(self):
        rows = [
            # (keys of trustedkeys.ovx, arguments, status keywords, exit status)
            ((FRANK,), [os.path.join(MSG, "rnp-clearsign.asc")], GOOD, 0),
            ((DAVE,), [os.path.join(MSG, "rnp-dsa-detached.sig"), TEXT], GOOD, 0),
            # Any key of the keyring serves, wherever it stands in it.
            ((ALICE, FRANK, DAVE), [os.path.join(MSG, "rnp-dsa-detached.sig"), TEXT], GOOD, 0),
            # The wrong data file: a bad signature.
            ((DAVE,), [os.path.join(MSG, "rnp-dsa-detached.sig"), os.path.join(MSG, "crafted-data.txt")],
             ["BADSIG"], 1),
            # The signer's key is not in the keyring.
            ((ALICE,), [os.path.join(MSG, "rnp-clearsign.asc")], ["ERRSIG", "NO_PUBKEY"], 2),
            # Encrypted data is not read: no decryption starts.
            ((ALICE,), [os.path.join(MSG, "sqop-encsign.pgp")], ["UNEXPECTED"], 2),
            ((DAVE,), [os.path.join(MSG, "rnp-elg-signed.pgp")], ["UNEXPECTED"], 2),
            # Crafted signatures: time conflicts, a critical unknown
            # subpacket, expired signatures and keys, a revoked key.
            ((CRAFTED,), [os.path.join(MSG, "ts-1.sig"), os.path.join(MSG, "crafted-data.txt")], ["ERRSIG"], 2),
            ((CRAFTED,), [os.path.join(MSG, "critical.sig"), os.path.join(MSG, "crafted-data.txt")],
             ["BADSIG"], 1),
            ((CRAFTED,), [os.path.join(MSG, "expired-sig.sig"), os.path.join(MSG, "crafted-data.txt")],
             ["SIG_ID", "EXPSIG", "VALIDSIG"], 1),
            ((CRAFTED,), [os.path.join(MSG, "expired.sig"), os.path.join(MSG, "crafted-data.txt")],
             ["KEYEXPIRED", "SIGEXPIRED", "SIG_ID", "EXPKEYSIG", "VALIDSIG"], 0),
            ((CRAFTED,), [os.path.join(MSG, "revoked.sig"), os.path.join(MSG, "crafted-data.txt")],
             ["SIG_ID", "REVKEYSIG", "VALIDSIG"], 0),
            ((CRAFTED,), [os.path.join(MSG, "text-lf.pgp")], GOOD, 0),
        ]
        for keys, args, statuses, rc in rows:
            with self.subTest(keys=[os.path.basename(k) for k in keys], args=[os.path.basename(a) for a in args]):
                p = self.ovxv(self.make_home(*keys), *args)
                self.assertEqual(keywords(p.stderr), statuses, p.stderr)
                self.assertEqual(p.returncode, rc, p.stderr)
                # The signed data goes nowhere; only reports are written.
                self.assertEqual(p.stdout, b"")

    def test_same_status_lines_as_ovx(self):
        # ovx's verify command under the always model, in a home with the
        # same keys as its public keyring, reports the same lines and status.
        keys = (CRAFTED, FRANK, DAVE)
        cases = [[os.path.join(MSG, s), os.path.join(MSG, "crafted-data.txt")]
                 for s in ("ts-2.sig", "future.sig", "expires.sig", "nouid.sig", "uncertain.sig", "revoked.sig")]
        cases += [[os.path.join(MSG, "rnp-clearsign.asc")], [os.path.join(MSG, "rnp-dsa-detached.sig"), TEXT]]
        for args in cases:
            with self.subTest(args=os.path.basename(args[0])):
                p = self.ovxv(self.make_home(*keys), *args)
                ovx_home = Home()
                self.addCleanup(ovx_home.cleanup)
                ovx_home.file("pubring.ovx", ring(*keys))
                q = ovx_home.ovx("--status-fd", "2", "--trust-model", "always", "--verify", *args)
                status = [line for line in p.stderr.splitlines() if line.startswith(b"[ORVIX:] ")]
                self.assertEqual(status, [line for line in q.stderr.splitlines() if line.startswith(b"[ORVIX:] ")])
                self.assertEqual(p.returncode, q.returncode, p.stderr)

    def test_good_signature_without_trust_warning(self):
        # Where ovx's always model warns of an untrusted key, ovxv trusts the
        # keyring silently, a revoked signer included.
        for sig in ("uncertain.sig", "revoked.sig"):
            with self.subTest(sig=sig):
                p = self.ovxv(self.make_home(CRAFTED), os.path.join(MSG, sig), os.path.join(MSG, "crafted-data.txt"))
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(b'ovxv: Good signature from "', p.stderr)
                self.assertNotIn(b"WARNING", p.stderr)
                self.assertNotIn(b"trust", p.stderr.lower())

    def test_time_conflict_option(self):
        home = self.make_home(CRAFTED)
        args = [os.path.join(MSG, "ts-1.sig"), os.path.join(MSG, "crafted-data.txt")]
        p = self.ovxv(home, *args)
        self.assertIn(b"public key E4C415EF is 1 second newer than the signature", p.stderr)
        self.assertEqual(p.returncode, 2)
        p = self.ovxv(home, "--ignore-time-conflict", *args)
        self.assertEqual(keywords(p.stderr), GOOD, p.stderr)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_standard_input(self):
        home = self.make_home(FRANK)
        signed = read(MSG, "rnp-clearsign.asc")
        p = self.ovxv(home, input=signed)
        self.assertEqual((keywords(p.stderr), p.returncode), (GOOD, 0), p.stderr)
        p = self.ovxv(home, input=signed.replace(b"trailing blanks", b"trailing blankz"))
        self.assertEqual(status_fields(p.stderr, "BADSIG"), ["3297C9326AFD4F3B", "Frank", "<frank@example.org>"])
        self.assertIn(b'ovxv: BAD signature from "Frank <frank@example.org>"', p.stderr)
        self.assertEqual(p.returncode, 1)
        # Not a signature at all.
        p = self.ovxv(home, input=b"plain text\n")
        self.assertIn(b"the signature could not be verified", p.stderr)
        self.assertEqual(p.returncode, 2)

    def test_detached_over_several_data_files(self):
        # The data files are hashed one after the other, in the order given.
        text = read(TEXT)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        parts = []
        for i, chunk in enumerate((text[:10], text[10:30], text[30:])):
            parts.append(os.path.join(tmp.name, "part%d" % i))
            with open(parts[-1], "wb") as f:
                f.write(chunk)
        home = self.make_home(DAVE)
        sig = os.path.join(MSG, "rnp-dsa-detached.sig")
        p = self.ovxv(home, sig, *parts)
        self.assertEqual((keywords(p.stderr), p.returncode), (GOOD, 0), p.stderr)
        p = self.ovxv(home, sig, parts[1], parts[0], parts[2])
        self.assertEqual((keywords(p.stderr), p.returncode), (["BADSIG"], 1), p.stderr)
        p = self.ovxv(home, sig, parts[0], parts[1])
        self.assertEqual((keywords(p.stderr), p.returncode), (["BADSIG"], 1), p.stderr)
        p = self.ovxv(home, sig, parts[0], os.path.join(tmp.name, "missing"))
        self.assertIn(b"can't hash datafile", p.stderr)
        self.assertEqual(p.returncode, 2)

    def test_several_signatures_in_one_file(self):
        # The worst result decides: a bad one gives 1, a missing key 2.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        data = os.path.join(MSG, "crafted-data.txt")
        both = os.path.join(tmp.name, "both.sig")
        with open(both, "wb") as f:
            f.write(read(MSG, "expires.sig") + read(MSG, "critical.sig"))
        p = self.ovxv(self.make_home(CRAFTED), both, data)
        self.assertEqual((keywords(p.stderr), p.returncode), (GOOD + ["BADSIG"], 1), p.stderr)
        with open(both, "wb") as f:
            f.write(read(MSG, "expires.sig") + read(MSG, "ts-1.sig"))
        p = self.ovxv(self.make_home(CRAFTED), both, data)
        self.assertEqual((keywords(p.stderr), p.returncode), (GOOD + ["ERRSIG"], 2), p.stderr)


class Keyrings(VerifyHome):
    def test_default_keyring_and_homedir(self):
        sig = os.path.join(MSG, "rnp-clearsign.asc")
        home = self.make_home(FRANK)
        p = run_ovxv("--status-fd", "2", sig, env=ovxv_env(ORVIXHOME=home.path))
        self.assertEqual((keywords(p.stderr), p.returncode), (GOOD, 0), p.stderr)
        # --homedir moves where trustedkeys.ovx is looked for.
        other = self.make_home(DAVE)
        p = run_ovxv("--homedir", other.path, "--status-fd", "2", sig, env=ovxv_env(ORVIXHOME=home.path))
        self.assertEqual((keywords(p.stderr), p.returncode), (["ERRSIG", "NO_PUBKEY"], 2), p.stderr)
        # A home without trustedkeys.ovx: the keyring is named, the key missing.
        empty = self.make_home()
        p = self.ovxv(empty, sig)
        self.assertIn(b"trustedkeys.ovx': file open error: No such file or directory", p.stderr)
        self.assertEqual((keywords(p.stderr), p.returncode), (["ERRSIG", "NO_PUBKEY"], 2), p.stderr)
        self.assertEqual(self.listing(empty.path), [])

    def test_armored_keyring_is_named(self):
        sig = os.path.join(MSG, "rnp-clearsign.asc")
        home = self.make_home()
        ring = home.file("frank.asc", b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + read(FRANK)[:40] + b"\n")
        p = run_ovxv("--homedir", home.path, "--keyring", ring, "--status-fd", "2", sig)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn(("ovxv: keyring `%s' is ASCII armored, but keyrings are binary: `ovx --dearmor %s' writes "
                       "the binary form to `%s.ovx'\n" % (ring, ring, ring)).encode(), p.stderr)
        self.assertNotIn(b"invalid packet", p.stderr)

    def test_keyring_option(self):
        sig = os.path.join(MSG, "rnp-clearsign.asc")
        home = self.make_home(FRANK)
        home.file("dave.pgp", read(DAVE))
        home.file("frank.pgp", read(FRANK))
        rows = [
            # With --keyring only the keyrings named are read.
            (["--keyring", "dave.pgp"], ["ERRSIG", "NO_PUBKEY"], 2),
            # A name without a directory is taken from the home directory;
            # several rings are searched in turn.
            (["--keyring", "dave.pgp", "--keyring", "frank.pgp"], GOOD, 0),
            (["--keyring", os.path.join(home.path, "frank.pgp")], GOOD, 0),
            (["--keyring", FRANK], GOOD, 0),
        ]
        for opts, statuses, rc in rows:
            with self.subTest(opts=opts):
                p = self.ovxv(home, *opts, sig)
                self.assertEqual((keywords(p.stderr), p.returncode), (statuses, rc), p.stderr)
        # A name with a directory part is taken as it stands, from the
        # current directory.
        p = run_ovxv("--homedir", home.path, "--status-fd", "2", "--keyring", "./frank.pgp", sig, cwd=home.path)
        self.assertEqual((keywords(p.stderr), p.returncode), (GOOD, 0), p.stderr)
        p = run_ovxv("--homedir", home.path, "--keyring", "./frank.pgp", sig, cwd=PKT)
        self.assertEqual(p.returncode, 2, p.stderr)

    def test_nothing_written(self):
        # No trust database, no lock file, no keyring made or changed, not
        # even for a home directory that does not exist.
        home = self.make_home(FRANK, DAVE)
        ring_path = os.path.join(home.path, "trustedkeys.ovx")
        os.chmod(ring_path, 0o444)
        before = read(ring_path)
        self.ovxv(home, os.path.join(MSG, "rnp-clearsign.asc"))
        self.ovxv(home, os.path.join(MSG, "rnp-dsa-detached.sig"), TEXT)
        self.ovxv(home, os.path.join(MSG, "sqop-encsign.pgp"))
        self.ovxv(home, "--keyring", FRANK, os.path.join(MSG, "rnp-clearsign.asc"))
        self.assertEqual(self.listing(home.path), ["trustedkeys.ovx"])
        self.assertEqual(read(ring_path), before)
        self.assertFalse(os.path.exists(FRANK + ".lock"))
        missing = os.path.join(home.path, "missing")
        p = run_ovxv("--homedir", missing, os.path.join(MSG, "rnp-clearsign.asc"))
        self.assertEqual(p.returncode, 2)
        self.assertFalse(os.path.exists(missing))


def with_pka_notation(sig, address):
    """A one-packet version-4 signature (new-format header of one length
    byte) with a hashed PKA notation for address added; its value no longer
    matters where the signer's key is missing."""
    assert sig[0] == 0xC2 and sig[1] < 192 and sig[2] == 4
    body = sig[2:2 + sig[1]]
    hashed_len = int.from_bytes(body[4:6], "big")
    name = b"pka-address@orvix.org"
    value = address.encode()
    data = b"\x80\0\0\0" + len(name).to_bytes(2, "big") + len(value).to_bytes(2, "big") + name + value
    notation = bytes([len(data) + 1, 20]) + data
    body = (body[:4] + (hashed_len + len(notation)).to_bytes(2, "big") + body[6:6 + hashed_len] + notation
            + body[6 + hashed_len:])
    n = len(body) - 192
    return b"\xc2" + (bytes([len(body)]) if len(body) < 192 else bytes([(n >> 8) + 192, n & 0xFF])) + body


def strace_works():
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True).returncode == 0


class Reports(VerifyHome):
    def test_status_and_logger_descriptors(self):
        home = self.make_home(FRANK)
        sig = os.path.join(MSG, "rnp-clearsign.asc")
        r_status, w_status = os.pipe()
        r_log, w_log = os.pipe()
        p = subprocess.run([OVXV, "--homedir", home.path, "--status-fd", str(w_status), "--logger-fd", str(w_log),
                            sig], capture_output=True, env=ovxv_env(), timeout=60, pass_fds=(w_status, w_log))
        os.close(w_status)
        os.close(w_log)
        with os.fdopen(r_status, "rb") as f:
            status = f.read()
        with os.fdopen(r_log, "rb") as f:
            log = f.read()
        self.assertEqual(p.returncode, 0, log)
        self.assertEqual(keywords(status), GOOD)
        self.assertIn(b"[ORVIX:] VALIDSIG 47EA8A0A5D77E444B37E22A13297C9326AFD4F3B ", status)
        self.assertIn(b'ovxv: Good signature from "Frank <frank@example.org>"', log)
        self.assertEqual(p.stderr, b"")
        self.assertEqual(p.stdout, b"")
        # A descriptor that is not open is refused before anything is read.
        p = run_ovxv("--homedir", home.path, "--status-fd", "97", sig)
        self.assertIn(b"can't open fd 97 for status output", p.stderr)
        self.assertEqual(p.returncode, 2)

    @unittest.skipUnless(strace_works(), "strace cannot trace here")
    def test_no_network_for_a_missing_key(self):
        # A missing signer's key is looked for nowhere else: not on a
        # keyserver, not by the DNS record that a PKA notation of the
        # signature names (a lookup the sender could watch).
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        sig = os.path.join(tmp.name, "pka.sig")
        with open(sig, "wb") as f:
            f.write(with_pka_notation(read(MSG, "ts-1.sig"), "signer@example.org"))
        trace = os.path.join(tmp.name, "trace")
        home = self.make_home(FRANK)
        p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=socket,connect", "-o", trace, OVXV, "--homedir",
                            home.path, "--status-fd", "2", sig, os.path.join(MSG, "crafted-data.txt")],
                           capture_output=True, env=ovxv_env(), timeout=60)
        self.assertEqual((keywords(p.stderr), p.returncode), (["ERRSIG", "NO_PUBKEY"], 2), p.stderr)
        self.assertEqual(read(trace), b"")

    def test_verbose_lists_packets(self):
        home = self.make_home(FRANK)
        sig = os.path.join(MSG, "rnp-clearsign.asc")
        p = self.ovxv(home, "-v", sig)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn(b":signature packet:", p.stderr)
        p = self.ovxv(home, "-v", "-v", sig)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b":signature packet: algo 1, keyid 3297C9326AFD4F3B", p.stderr)
        self.assertIn(b":literal data packet:", p.stderr)
        self.assertEqual(keywords(p.stderr), GOOD, p.stderr)

    def test_usage_and_version(self):
        p = run_ovxv("--version")
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith(b"ovxv (Orvix) 1.4.10\n"), p.stdout)
        p = run_ovxv("--help")
        self.assertEqual(p.returncode, 0)
        out = p.stdout.decode()
        self.assertIn("Syntax: ovxv [options] [files]\nCheck signatures against known trusted keys\n", out)
        self.assertIn("\nOptions:\n", out)
        for line in (" -v, --verbose                verbose", " -q, --quiet                  be somewhat more quiet",
                     "     --keyring                take the keys from this keyring",
                     "     --ignore-time-conflict   make timestamp conflicts only a warning",
                     "     --status-fd FD           write status info to this FD"):
            self.assertIn(line + "\n", out)
        self.assertNotIn("--logger-fd", out)
        self.assertNotIn("--homedir", out)
        self.assertIn("Please report bugs to <", out)
        # A bad option ends the run with 2 before anything is verified.
        for args in (["--bogus", os.path.join(MSG, "rnp-clearsign.asc")], ["--decrypt"], ["--status-fd", "x"]):
            with self.subTest(args=args):
                p = run_ovxv(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertTrue(p.stderr.startswith(b"ovxv: "), p.stderr)
                self.assertNotIn(b"Signature made", p.stderr)


@unittest.skipUnless(shutil.which("sqop"), "sqop is not installed")
class Sqop(VerifyHome):
    """Signatures by sq's RSA key that sqop makes now."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.home = self.make_home(os.path.join(SIGN, "alice.pub"))
        self.data = self.file("data", os.urandom(20000) + b"end\n")
        self.text = self.file("text", b"Text for ovxv.\nwith trailing blanks   \n-- and dashes\n")

    def file(self, name, content):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def sqop(self, *args, stdin):
        with open(stdin, "rb") as f:
            p = subprocess.run(["sqop", *args, os.path.join(SIGN, "alice.sec")], stdin=f, capture_output=True,
                               timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def assert_good(self, *args):
        p = self.ovxv(self.home, *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        # sqop's salt notation is reported between GOODSIG and VALIDSIG.
        k = [w for w in keywords(p.stderr) if w not in ("NOTATION_NAME", "NOTATION_DATA")]
        self.assertEqual(k, GOOD, p.stderr)

    def test_detached_and_inline(self):
        for form, data in (("binary", self.data), ("text", self.text)):
            with self.subTest(form=form):
                sig = self.file("d.sig", self.sqop("sign", "--as", form, stdin=data))
                self.assert_good(sig, data)
        for form, data in (("binary", self.data), ("clearsigned", self.text)):
            with self.subTest(form="inline " + form):
                self.assert_good(self.file("s.pgp", self.sqop("inline-sign", "--as", form, stdin=data)))

    def test_changed_data_and_other_keyring(self):
        sig = self.file("d.sig", self.sqop("sign", stdin=self.data))
        changed = self.file("changed", read(self.data)[:-2] + b"E\n")
        p = self.ovxv(self.home, sig, changed)
        self.assertEqual((keywords(p.stderr), p.returncode), (["BADSIG"], 1), p.stderr)
        p = self.ovxv(self.home, "--keyring", os.path.join(SIGN, "bob.pub"), sig, self.data)
        self.assertEqual((keywords(p.stderr), p.returncode), (["ERRSIG", "NO_PUBKEY"], 2), p.stderr)


if __name__ == "__main__":
    if not os.path.exists(OVXV):
        sys.exit(77)
    unittest.main()
