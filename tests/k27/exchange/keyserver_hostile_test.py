#!/usr/bin/env python3
"""ovx with the real keyserver helpers against a hostile keyserver: the
scripted server of tests/keyserver on 127.0.0.1, answering what an honest
one never would: answers and headers that never end (the time and the
peak memory of ovx and its helper together stay bounded), error pages that
hold a key. What the helpers say reaches ovx's standard error only.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ovxrun  # noqa: E402
import pgppackets  # noqa: E402
from ksclient import DATA, HELPERS, Fake, check, finish, server_port  # noqa: E402
import proctree  # noqa: E402  (tests/keyserver, on the path through ksclient)
import scripted_server  # noqa: E402

ALICE_FPR = "D4521259CFC8683A373336B33DC21A54D0CB0D14"
ALICE_SUBKEY = "110A665B63786C31"
BOB_FPR = "07BAB6D6C799161F1C95BB23277D5DCAF0A6CE5C"
HEADER = b"VERSION 1\nPROGRAM 1.4.10\n\n"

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
    # A path of its own: the helpers' tests count the requests of theirs.
    r = ovx(home, "/colons", "--with-colons", "--keyserver-options", "verbose=2", "--command-fd", "0",
            "--search-keys", "alice", input=b"q\n")
    check(r.stdout.startswith(b"info:1:1\npub:%s:" % ALICE_FPR.encode()) and b"Host:" not in r.stdout
          and b"Host:\t\t127.0.0.1\n" in r.stderr, "colon search: stdout %r, stderr %r" % (r.stdout, r.stderr))
    home.cleanup()


def watched(home, *args, max_seconds=proctree.MAX_SECONDS):
    """ovx ARGS with the built helpers, its process tree watched and held to
    the bounds of a bounded run."""
    argv, env = home.command("--exec-path", HELPERS, *args)
    env.pop("http_proxy", None)
    return proctree.run(argv, env=env, max_seconds=max_seconds, max_bytes=proctree.MAX_BYTES)


def test_endless_answers():
    """Keyservers whose answer never ends, binary or armored, and a key URL
    that never ends: ovx and its helper stop past the helpers' fetch limit,
    within seconds and a bounded memory, and the command fails; the limit
    that --keyserver-options sets reaches the helper."""
    keyserver = "hkp://127.0.0.1:%d" % PORT
    for args, limit in ((["--keyserver", keyserver + "/endlessbinary", "--recv-keys", ALICE_FPR], 4194304),
                        (["--keyserver", keyserver + "/endlessarmor", "--recv-keys", ALICE_FPR], 4194304),
                        (["--fetch-keys", "http://127.0.0.1:%d/endlessarmor/key.asc" % PORT], 4194304),
                        (["--keyserver-options", "max-fetch-size=65536", "--keyserver", keyserver + "/endlessarmor",
                          "--recv-keys", ALICE_FPR], 65536)):
        home = ovxrun.Home()
        r = watched(home, *args)
        check(r.returncode == 2 and b"document too large (more than %d bytes)" % limit in r.stderr
              and not has_key(home, ALICE_FPR), "%s: %r %s" % (args[-1], r, r.stderr[-300:]))
        home.cleanup()


def test_endless_headers():
    """A header line or a status line that never ends, through either
    helper: the command fails within seconds, naming the header as too
    long, and its memory stays bounded."""
    keyserver = "hkp://127.0.0.1:%d" % PORT
    for path in ("/endlessline", "/endlessstatus"):
        for args in (["--keyserver", keyserver + path, "--recv-keys", ALICE_FPR],
                     ["--fetch-keys", "http://127.0.0.1:%d%s/key.asc" % (PORT, path)]):
            home = ovxrun.Home()
            r = watched(home, *args, max_seconds=proctree.PROMPT_SECONDS)
            check(r.returncode == 2 and b"fetch error 100: header too long\n" in r.stderr
                  and not has_key(home, ALICE_FPR), "%s: %r %s" % (args[-1], r, r.stderr[-300:]))
            home.cleanup()


def test_error_pages():
    """A 404 or a 500 whose page holds the key asked for brings nothing in,
    and the command fails."""
    for path in ("/keypage404", "/keypage500"):
        home = ovxrun.Home()
        r = ovx(home, path, "--recv-keys", ALICE_FPR)
        check(r.returncode == 2 and not has_key(home, ALICE_FPR), "%s: exit %d %s" % (path, r.returncode, r.stderr))
        home.cleanup()


def key_reply(block, label="0x" + ALICE_FPR):
    return HEADER + b"KEY %s BEGIN\n%s\nKEY %s END\n" % (label.encode(), block, label.encode())


def has_secret_key(home):
    r = home.ovx("--with-colons", "--list-secret-keys")
    return b"sec:" in r.stdout


def test_reply_takes_only_what_was_asked(fake):
    """What a reply may bring in, whatever the helper passed on (the
    recording helper answers as a hostile one would): public key blocks
    only, and for a request by key ID or fingerprint only a key that the
    request names by its primary key or by a validly bound subkey."""
    data = os.path.join(DATA, "keyserver")
    alice = ovxrun.read(os.path.join(data, "alice.pgp"))
    bob = ovxrun.read(os.path.join(data, "bob.pgp"))
    retagged = scripted_server.retagged_key(data)
    planted = scripted_server.planted_key(data, inside=False)
    cases = [
        # reply block, what is asked for, keys imported, secret key there, exit status, message
        (pgppackets.armor(retagged), ["--recv-keys", ALICE_FPR], [], False, 0,
         b"key F0A6CE5C: not a key that was asked for - skipped"),
        (planted, ["--recv-keys", ALICE_FPR], [ALICE_FPR], False, 2,
         b"key 76383680: secret key in a keyserver reply - skipped"),
        (planted, ["--fetch-keys", "hkp://fake.example/alice.asc"], [ALICE_FPR], False, 2,
         b"key 76383680: secret key in a keyserver reply - skipped"),
        (pgppackets.armor(bob + alice), ["--recv-keys", ALICE_FPR], [ALICE_FPR], False, 0,
         b"key F0A6CE5C: not a key that was asked for - skipped"),
        (pgppackets.armor(bob + alice), ["--recv-keys", ALICE_FPR, BOB_FPR], [ALICE_FPR, BOB_FPR], False, 0, None),
        # A subkey's key ID names its key.
        (pgppackets.armor(alice), ["--recv-keys", "0x" + ALICE_SUBKEY], [ALICE_FPR], False, 0, None),
    ]
    for block, args, imported, secret, status, message in cases:
        home = ovxrun.Home()
        r = home.ovx("--exec-path", fake.bin, "--keyserver", "hkp://fake.example", "--status-fd", "2", *args,
                     env={"FAKE_LOG": fake.log, "FAKE_REPLY_GET": fake.reply(key_reply(block))})
        fake.requests()
        what = "%s: " % " ".join(args)
        check(r.returncode == status and (message is None or message in r.stderr),
              what + "exit %d %s" % (r.returncode, r.stderr))
        check([f for f in (ALICE_FPR, BOB_FPR) if has_key(home, f)] == imported and has_secret_key(home) == secret
              and b"IMPORT_OK 17 " not in r.stderr, what + "imported %s" % r.stderr)
        home.cleanup()


def test_hostile_keys_through_the_helper():
    """The same through the real helper: a key packet moved into Bob's key
    brings nothing (the key is not found), a planted secret key leaves only
    Alice's public key."""
    for path, imported, status in (("/retagged", False, 2), ("/planted", True, 0)):
        home = ovxrun.Home()
        r = ovx(home, path, "--status-fd", "2", "--recv-keys", ALICE_FPR)
        check(has_key(home, ALICE_FPR) == imported and not has_key(home, BOB_FPR) and not has_secret_key(home)
              and r.returncode == status and b"IMPORT_OK 17 " not in r.stderr,
              "%s: exit %d %s" % (path, r.returncode, r.stderr))
        home.cleanup()


def main():
    global PORT
    PORT = server_port("ovxkeys_hkp", "scripted")
    for test in (test_helper_messages_on_stderr, test_endless_answers, test_endless_headers, test_error_pages,
                 test_hostile_keys_through_the_helper):
        test()
    fake = Fake()
    try:
        test_reply_takes_only_what_was_asked(fake)
    finally:
        fake.cleanup()
    finish()


if __name__ == "__main__":
    main()
