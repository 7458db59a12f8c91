#!/usr/bin/env python3
"""ovxkeys_hkp against a real keyserver (Debian's SKS) and a real proxy
(tinyproxy with Basic authentication), both on 127.0.0.1: send a key, get
it back by fingerprint, long key ID and subkey ID, get a key the server does
not hold, look it up by name and search the index, directly and through the
proxy with and without its credentials.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hkp_helper_test as h  # noqa: E402
import servers  # noqa: E402

ALICE_KEYID = "3DC21A54D0CB0D14"
ALICE_SUBKEY = "110A665B63786C31"


def ok_key(out, key):
    """Whether the reply holds a whole armored block for key."""
    begin = ("KEY %s BEGIN\n" % key).encode()
    end = ("\nKEY %s END\n" % key).encode()
    i = out.find(begin)
    j = out.find(end, i)
    block = out[i + len(begin):j] if i >= 0 and j >= 0 else b""
    return (block.startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n")
            and block.endswith(b"\n-----END PGP PUBLIC KEY BLOCK-----"))


def send_alice(extra=()):
    exported = h.fixture("alice.asc")
    return h.run(h.request("SEND", extra=extra) + "KEY %s BEGIN\n%sKEY %s END\n" % (ALICE_KEYID, exported,
                                                                                  ALICE_KEYID))


def main():
    if not os.path.exists(h.HKP):
        print("SKIP: %s is not built" % h.HKP)
        sys.exit(77)
    sks, why = servers.state("sks", h.STATE)
    proxy, why_proxy = servers.state("tinyproxy", h.STATE)
    if sks is None or proxy is None:
        print("SKIP: " + (why or why_proxy))
        sys.exit(77)
    h.PORT = sks

    rc, out, err = send_alice()
    h.check(rc == 0 and out == h.REPLY_HEADER + ("\nKEY %s SENT\n" % ALICE_KEYID).encode(), "send: %r %s" % (out, err))

    keys = ["0x" + h.ALICE_FPR, "0x" + ALICE_KEYID, "0x" + ALICE_SUBKEY, "0x" + ALICE_SUBKEY[8:], "0x" + h.BOB_FPR]
    rc, out, err = h.run(h.request("GET", keys))
    h.check(rc == 0, "get: status %d" % rc)
    for k in keys[:-1]:
        h.check(ok_key(out, k), "get %s from SKS" % k)
    h.check(out.endswith(("KEY %s BEGIN\n\nKEY %s FAILED 6\n" % (keys[-1], keys[-1])).encode()),
            "a key SKS does not hold: %r" % out[-120:])
    h.check("ovxkeys: key %s not found on keyserver\n" % h.BOB_FPR in err, "not-found message: %s" % err)

    rc, out, _ = h.run(h.request("GETNAME", ["alice@example.test"]))
    h.check(rc == 0 and b"NAME alice@example.test BEGIN\n-----BEGIN PGP PUBLIC KEY BLOCK-----" in out
            and out.endswith(b"-----END PGP PUBLIC KEY BLOCK-----\nNAME alice@example.test END\n"), "getname")
    rc, out, _ = h.run(h.request("SEARCH", ["alice"]))
    h.check(rc == 0 and out.startswith(h.REPLY_HEADER + b"SEARCH alice BEGIN\ninfo:1:1\n")
            and ("pub:%s:1:3072:" % h.ALICE_FPR).encode() in out
            and b"uid:Alice Example <alice@example.test>:" in out and out.endswith(b"\nSEARCH alice END\n"),
            "search: %r" % out)
    # SKS answers a search that matches nothing with a 404: an empty list.
    rc, out, err = h.run(h.request("SEARCH", ["nobody-here"]))
    h.check(rc == 0 and out == h.REPLY_HEADER + b"SEARCH nobody-here BEGIN\n\nSEARCH nobody-here END\n" and not err,
            "search without a match: %d %r %s" % (rc, out, err))

    # Through tinyproxy: with its credentials the key comes back; without
    # them the 407 answer fails a get and a send with its status.
    good = "OPTION http-proxy=http://%s:%s@127.0.0.1:%d" % (servers.PROXY_USER, servers.PROXY_PASSWORD, proxy)
    bare = "OPTION http-proxy=http://127.0.0.1:%d" % proxy
    key = "0x" + h.ALICE_FPR
    rc, out, _ = h.run(h.request("GET", [key], extra=[good]))
    h.check(rc == 0 and ok_key(out, key), "get through the proxy: %r" % out[:200])
    rc, out, _ = h.run(h.request("GET", [key]), env_extra={"http_proxy": good.split("=", 1)[1]})
    h.check(rc == 0 and ok_key(out, key), "get through $http_proxy")
    rc, out, err = h.run(h.request("GET", [key], extra=[bare]))
    h.check(rc == 0 and out == h.REPLY_HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED 1\n" % (key, key)).encode()
            and "ovxkeys: HTTP fetch error 22: url returned error 407\n" in err,
            "get through the proxy without credentials: %r %s" % (out, err))
    rc, out, err = send_alice(extra=[bare])
    h.check(rc == 1 and out == h.REPLY_HEADER + ("KEY %s FAILED 1\n" % ALICE_KEYID).encode()
            and "url returned error 407" in err, "send through the proxy without credentials: %r %s" % (out, err))
    rc, out, _ = send_alice(extra=[good])
    h.check(rc == 0 and out == h.REPLY_HEADER + ("\nKEY %s SENT\n" % ALICE_KEYID).encode(), "send through the proxy")

    h.finish()


if __name__ == "__main__":
    main()
