#!/usr/bin/env python3
"""ovx with the real keyserver helpers against a hostile keyserver: the
scripted server of tests/keyserver on 127.0.0.1, answering what an honest
one never would: answers that never end (the time and the peak memory of
ovx and its helper together stay bounded). What the helpers say reaches
ovx's standard error only.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ovxrun  # noqa: E402
from ksclient import HELPERS, check, finish, server_port  # noqa: E402
import proctree  # noqa: E402  (tests/keyserver, on the path through ksclient)

ALICE_FPR = "D4521259CFC8683A373336B33DC21A54D0CB0D14"

PORT = None


def has_key(home, fpr):
    r = home.ovx("--with-colons", "--list-keys", fpr)
    return r.returncode == 0 and b"pub:" in r.stdout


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


def watched(home, *args, bound=None):
    """ovx ARGS with the built helpers, its process tree watched."""
    argv, env = home.command("--exec-path", HELPERS, *args)
    env.pop("http_proxy", None)
    return proctree.run(argv, env=env, max_seconds=proctree.MAX_SECONDS, max_bytes=bound)


def test_endless_answers():
    """Keyservers whose answer never ends, binary or armored, and a key URL
    that never ends: ovx and its helper stop past the helpers' fetch limit,
    within seconds and a bounded memory, and the command fails."""
    keyserver = "hkp://127.0.0.1:%d" % PORT
    home = ovxrun.Home()
    honest = watched(home, "--keyserver", keyserver + "/alice", "--recv-keys", ALICE_FPR)
    check(honest.returncode == 0 and has_key(home, ALICE_FPR), "honest fetch: %r %s" % (honest, honest.stderr))
    home.cleanup()
    bound = honest.peak + proctree.SLACK_BYTES
    for args in (["--keyserver", keyserver + "/endlessbinary", "--recv-keys", ALICE_FPR],
                 ["--keyserver", keyserver + "/endlessarmor", "--recv-keys", ALICE_FPR],
                 ["--fetch-keys", "http://127.0.0.1:%d/endlessarmor/key.asc" % PORT]):
        home = ovxrun.Home()
        r = watched(home, *args, bound=bound)
        check(r.returncode == 2 and b"document too large (more than 4194304 bytes)" in r.stderr
              and not has_key(home, ALICE_FPR), "%s: %r %s" % (args[-1], r, r.stderr[-300:]))
        home.cleanup()


def main():
    global PORT
    PORT = server_port("ovxkeys_hkp", "scripted")
    for test in (test_helper_messages_on_stderr, test_endless_answers):
        test()
    finish()


if __name__ == "__main__":
    main()
