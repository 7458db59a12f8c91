#!/usr/bin/env python3
"""ovx with the LDAP helper against Debian's OpenLDAP server on 127.0.0.1
(started by the keyserver test fixture): a key sent with the directory's
credentials given after the URI, then received by fingerprint and by name
in another home.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "keyserver"))
import ovxrun  # noqa: E402
import servers  # noqa: E402

DATA = os.environ["ORVIX_TEST_DATA"]
HELPERS = os.path.join(ovxrun.BUILD, "keyserver")
STATE = os.path.join(ovxrun.BUILD, "tests", "keyserver-servers")
ERIN_FPR = "3719425DD7501763627A368861212AA5CE51C425"


def main():
    if not os.path.exists(os.path.join(HELPERS, "ovxkeys_ldap")):
        print("SKIP: the LDAP helper is not built")
        sys.exit(77)
    port, why = servers.state("slapd", STATE)
    if port is None:
        print("SKIP: " + why)
        sys.exit(77)
    uri = 'ldap://127.0.0.1:%d binddn="%s",bindpw=%s' % (port, servers.LDAP_ADMIN, servers.LDAP_PASSWORD)
    failures = []

    sender, receiver = ovxrun.Home(), ovxrun.Home()
    r = sender.ovx("--import", os.path.join(DATA, "sign", "erin.pub"))
    assert r.returncode == 0, r.stderr
    r = sender.ovx("--exec-path", HELPERS, "--keyserver", uri, "--send-keys", ERIN_FPR)
    if r.returncode != 0 or b"sending key CE51C425 to ldap server 127.0.0.1" not in r.stderr:
        failures.append("send: %r" % r.stderr)
    # The password reaches the helper only: ovx never shows it.
    if servers.LDAP_PASSWORD.encode() in r.stdout + r.stderr:
        failures.append("the bind password was shown")

    ks = ["--exec-path", HELPERS, "--keyserver", "ldap://127.0.0.1:%d" % port, "--status-fd", "2"]
    r = receiver.ovx(*ks, "--recv-keys", "0x" + ERIN_FPR)
    if r.returncode != 0 or ("[ORVIX:] IMPORT_OK 1 %s" % ERIN_FPR).encode() not in r.stderr:
        failures.append("receive: %r" % r.stderr)
    r = receiver.ovx(*ks, "--command-fd", "0", "--search-keys", "erin", input=b"1\n")
    if r.returncode != 0 or b"(1)\tErin" not in r.stdout:
        failures.append("search: %r %r" % (r.stdout, r.stderr))

    sender.cleanup()
    receiver.cleanup()
    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("all checks passed")


if __name__ == "__main__":
    main()
