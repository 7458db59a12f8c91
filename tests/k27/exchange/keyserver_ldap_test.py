#!/usr/bin/env python3
"""ovx with the LDAP helper against Debian's OpenLDAP server on 127.0.0.1
(started by the keyserver test fixture): a key sent with the directory's
credentials given after the URI, then received by fingerprint and by name
in another home.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ksclient import DATA, HELPERS, check, finish, server_port  # noqa: E402
import ovxrun  # noqa: E402
import servers  # noqa: E402

ERIN_FPR = "3719425DD7501763627A368861212AA5CE51C425"


def main():
    port = server_port("ovxkeys_ldap", "slapd")
    uri = 'ldap://127.0.0.1:%d binddn="%s",bindpw=%s' % (port, servers.LDAP_ADMIN, servers.LDAP_PASSWORD)
    sender, receiver = ovxrun.Home(), ovxrun.Home()
    r = sender.ovx("--import", os.path.join(DATA, "sign", "erin.pub"))
    assert r.returncode == 0, r.stderr
    r = sender.ovx("--exec-path", HELPERS, "--keyserver", uri, "--send-keys", ERIN_FPR)
    check(r.returncode == 0 and b"sending key CE51C425 to ldap server 127.0.0.1" in r.stderr, "send: %r" % r.stderr)
    # The password reaches the helper only: ovx never shows it.
    check(servers.LDAP_PASSWORD.encode() not in r.stdout + r.stderr, "the bind password was shown")

    ks = ["--exec-path", HELPERS, "--keyserver", "ldap://127.0.0.1:%d" % port, "--status-fd", "2"]
    r = receiver.ovx(*ks, "--recv-keys", "0x" + ERIN_FPR)
    check(r.returncode == 0 and ("[ORVIX:] IMPORT_OK 1 %s" % ERIN_FPR).encode() in r.stderr, "receive: %r" % r.stderr)
    r = receiver.ovx(*ks, "--command-fd", "0", "--search-keys", "erin", input=b"1\n")
    check(r.returncode == 0 and b"(1)\tErin" in r.stdout, "search: %r %r" % (r.stdout, r.stderr))

    sender.cleanup()
    receiver.cleanup()
    finish()


if __name__ == "__main__":
    main()
