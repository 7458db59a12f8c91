#!/usr/bin/env python3
"""ovx with the HKP helper against a real keyserver (Debian's SKS on
127.0.0.1, started by the keyserver test fixture): keys sent from one home
and received in another, a search with the selection answered on the
command descriptor, a refresh, automatic key retrieval on --verify, and a
key the server does not hold.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ovxrun  # noqa: E402
from ksclient import DATA, HELPERS, check, finish, server_port  # noqa: E402

DAVE_FPR = "923910E3DAEFD4674C572F756F88856FD95B3AE6"
FRANK_FPR = "47EA8A0A5D77E444B37E22A13297C9326AFD4F3B"


def main():
    port = server_port("ovxkeys_hkp", "sks")
    ks = ["--exec-path", HELPERS, "--keyserver", "hkp://127.0.0.1:%d" % port]

    sender, receiver, verifier = ovxrun.Home(), ovxrun.Home(), ovxrun.Home()
    for key in (os.path.join(DATA, "sign", "dave.pub"), os.path.join(DATA, "messages", "frank.pub")):
        r = sender.ovx("--import", key)
        assert r.returncode == 0, r.stderr
    r = sender.ovx(*ks, "--send-keys", DAVE_FPR, FRANK_FPR[-16:])
    check(r.returncode == 0 and b"sending key D95B3AE6 to hkp server 127.0.0.1" in r.stderr
          and b"sending key 6AFD4F3B to hkp server 127.0.0.1" in r.stderr, "send: %r" % r.stderr)

    r = receiver.ovx(*ks, "--status-fd", "2", "--recv-keys", "0x" + DAVE_FPR)
    check(r.returncode == 0 and ("[ORVIX:] IMPORT_OK 1 %s" % DAVE_FPR).encode() in r.stderr, "receive: %r" % r.stderr)

    r = receiver.ovx(*ks, "--command-fd", "0", "--search-keys", "frank@example.org", input=b"1\n")
    check(r.returncode == 0 and b"(1)\tFrank <frank@example.org>\n\t  2048 bit RSA key" in r.stdout
          and b'public key "Frank <frank@example.org>" imported' in r.stderr, "search: %r %r" % (r.stdout, r.stderr))

    r = receiver.ovx(*ks, "--refresh-keys")
    check(r.returncode == 0 and ("refreshing 2 keys from hkp://127.0.0.1:%d" % port).encode() in r.stderr
          and r.stderr.count(b"not changed") == 2, "refresh: %r" % r.stderr)

    r = verifier.ovx(*ks, "--keyserver-options", "auto-key-retrieve", "--verify",
                     os.path.join(DATA, "messages", "rnp-clearsign.asc"))
    check(r.returncode == 0 and b'Good signature from "Frank <frank@example.org>"' in r.stderr, "verify: %r" % r.stderr)

    # A key the server does not hold: nothing comes back, and that is an error.
    r = receiver.ovx(*ks, "--recv-keys", "0x" + "1" * 40)
    check(r.returncode == 2 and b"Total number processed: 0" in r.stderr, "missing key: %r" % r.stderr)

    for home in (sender, receiver, verifier):
        home.cleanup()
    finish()


if __name__ == "__main__":
    main()
