#!/usr/bin/env python3
"""ovx with the real keyserver helpers against a hostile keyserver: the
scripted server of tests/keyserver on 127.0.0.1, answering what an honest
one never would. What the helpers say reaches ovx's standard error only.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ovxrun  # noqa: E402
from ksclient import HELPERS, check, finish, server_port  # noqa: E402

ALICE_FPR = "D4521259CFC8683A373336B33DC21A54D0CB0D14"

PORT = None


def ovx(home, path, *args, **kw):
    """ovx with the built helpers and the scripted server's behaviour path."""
    return home.ovx("--exec-path", HELPERS, "--keyserver", "hkp://127.0.0.1:%d%s" % (PORT, path), *args, **kw)


def test_helper_messages_on_stderr():
    """The helper's messages never mix into ovx's standard output: neither
    into a key listing written to a file nor into colon search results."""
    home = ovxrun.Home()
    r = ovx(home, "/other", "--recv-keys", ALICE_FPR)
    check(r.stdout == b"" and b"ovxkeys: the keyserver's answer for %s holds no such key" % ALICE_FPR.encode()
          in r.stderr, "recv-keys: stdout %r, stderr %r" % (r.stdout, r.stderr))
    r = ovx(home, "/alice", "--with-colons", "--keyserver-options", "verbose=2", "--command-fd", "0",
            "--search-keys", "alice", input=b"q\n")
    check(r.stdout.startswith(b"info:1:1\npub:%s:" % ALICE_FPR.encode()) and b"Host:" not in r.stdout
          and b"Host:\t\t127.0.0.1\n" in r.stderr, "colon search: stdout %r, stderr %r" % (r.stdout, r.stderr))
    home.cleanup()


def main():
    global PORT
    PORT = server_port("ovxkeys_hkp", "scripted")
    for test in (test_helper_messages_on_stderr,):
        test()
    finish()


if __name__ == "__main__":
    main()
