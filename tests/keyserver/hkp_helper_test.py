#!/usr/bin/env python3
"""ovxkeys_hkp against the scripted server: the command line, the request
header checks, the protocol fixtures of tests/data/keyserver byte for byte
(replies and the HTTP requests sent), and what a real keyserver will not do:
HTTP/0.9 answers, bodies without a status line, over-long status lines,
error statuses whose pages hold a key, binary key documents, answers with
another key, a key packet moved into another key, planted secret keys, HTML
index pages, stalls, answers and headers that never end, failed posts and a
reply that cannot be written.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "k27"))
from pgppackets import dearmor  # noqa: E402
import proctree  # noqa: E402
import servers  # noqa: E402
from helperkit import (ALICE_FPR, BOB_FPR, NO_SUCH_HOST, STATE, check, finish, fixture, helper,  # noqa: E402
                       resolver_error, server_port)

HKP = helper("hkp")

HEADER = "VERSION 1\nPROGRAM 1.4.10\n"
REPLY_HEADER = b"VERSION 1\nPROGRAM 1.4.10 Orvix curl-shim\n\n"

PORT = None


def run(request, args=(), env_extra=None, timeout=30):
    env = dict(os.environ)
    env.pop("http_proxy", None)
    env.update(env_extra or {})
    p = subprocess.run([HKP] + list(args), input=request.encode() if isinstance(request, str) else request,
                       capture_output=True, env=env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("latin-1")


def request(command, items=(), path=None, extra=(), scheme="hkp"):
    lines = [HEADER, "SCHEME %s\nHOST 127.0.0.1\nPORT %d\n" % (scheme, PORT)]
    if path:
        lines.append("PATH %s\n" % path)
    lines += ["%s\n" % e for e in extra]
    lines.append("COMMAND %s\n\n" % command)
    lines += ["%s\n" % i for i in items]
    return "".join(lines) + "\n"


captured = servers.captured


def with_port(name):
    return fixture(name).replace("PORT 11371\n", "PORT %d\n" % PORT)


def test_command_line():
    rc, out, err = run("", ["-V"])
    check(rc == 0 and out == b"1\n1.4.10\n", "-V: %d %r" % (rc, out))
    rc, out, _ = run("", ["--version"])
    check(rc == 0 and out == b"ovxkeys_hkp (Orvix) 1.4.10\nUses: Orvix curl-shim\n", "--version: %r" % out)
    helptext = "-h, --help\thelp\n-V\t\tmachine readable version\n--version\thuman readable version\n" \
               "-o\t\toutput to this file\n\nPlease report bugs to <bugs@orvix.org>.\n"
    rc, out, _ = run("", ["--help"])
    check(rc == 0 and out.decode() == helptext, "--help on standard output")
    for opt in ("-h", "-x"):
        rc, out, err = run("", [opt])
        check(rc == 0 and out == b"" and err == helptext, "%s: help on standard error, status 0" % opt)
    rc, _, err = run("", ["/nonexistent/request"])
    check(rc == 1 and err.startswith("ovxkeys: Cannot open input file `/nonexistent/request': "), err)
    rc, _, err = run("", ["-o", "/nonexistent/dir/reply"])
    check(rc == 1 and err.startswith("ovxkeys: Cannot open output file `/nonexistent/dir/reply': "), err)
    # Request and reply files instead of the standard streams.
    with tempfile.TemporaryDirectory() as t:
        req = os.path.join(t, "tempin.txt")
        reply = os.path.join(t, "tempout.txt")
        with open(req, "w") as f:
            f.write(with_port("search.req"))
        rc, out, _ = run("", ["-o", reply, req])
        with open(reply, "rb") as f:
            check(rc == 0 and out == b"" and f.read() == fixture("search.reply", True), "-o FILE REQUEST")
    # A reply that cannot be written is not a success.
    rc, _, err = run(with_port("search.req"), ["-o", "/dev/full"])
    check(rc == 1 and "ovxkeys: error writing the reply" in err, "reply to /dev/full: %d %s" % (rc, err))


def test_header_checks():
    cases = [
        ("VERSION 2\nSCHEME hkp\nHOST h\nCOMMAND GET\n\n0x12345678\n\n", 3, ""),
        ("VERSION 1\nHOST h\nCOMMAND GET\n\n", 127, "ovxkeys: no scheme supplied!\n"),
        ("VERSION 1\nSCHEME hkp\nCOMMAND GET\n\n", 1, "ovxkeys: no keyserver host provided\n"),
        ("VERSION 1\nSCHEME hkp\nHOST h\nCOMMAND dance\n\n", 1, "ovxkeys: no keyserver command specified\n"),
    ]
    for req, status, message in cases:
        rc, out, err = run(req)
        check(rc == status and out == b"" and err == message, "header %r: %d %r %r" % (req[:30], rc, out, err))


def test_protocol_fixtures():
    before = len(captured("default"))
    for name in ("get", "getname", "search", "send"):
        rc, out, err = run(with_port(name + ".req"))
        check(rc == 0, "%s fixture: status %d: %s" % (name, rc, err))
        check(out == fixture(name + ".reply", True), "%s fixture: reply differs:\n%s" % (name, out.decode()))
    reqs = captured("default")[before:]
    host = "Host: 127.0.0.1:%d\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n" % PORT
    expect = ["GET /pks/lookup?op=get&options=mr&search=0x%s HTTP/1.0\r\n%s\r\n" % (k, host)
              for k in (ALICE_FPR, ALICE_FPR[24:], ALICE_FPR[32:], "110A665B63786C31", BOB_FPR)]
    expect.append("GET /pks/lookup?op=get&options=mr&search=alice@example.test&exact=on HTTP/1.0\r\n%s\r\n" % host)
    expect.append("GET /pks/lookup?op=index&options=mr&search=alice%%20example HTTP/1.0\r\n%s\r\n" % host)
    check([r.decode() for r in reqs[:-1]] == expect, "requests sent:\n%s" % b"".join(reqs[:-1]).decode())
    key = fixture("send.req").split("KEY 3DC21A54D0CB0D14 BEGIN\n")[1].split("KEY 3DC21A54D0CB0D14 END")[0]
    body = "keytext=" + "".join(c if c.isascii() and c.isalnum() else "%%%02X" % ord(c) for c in key)
    post = "POST /pks/add HTTP/1.0\r\n%sContent-Type: application/x-www-form-urlencoded\r\n" \
           "Content-Length: %d\r\n\r\n%s" % (host, len(body), body)
    check(len(reqs) == 8 and reqs[-1].decode() == post, "the POST of the send fixture")


def reply_of(path, items, command="GET", extra=(), scheme="hkp", **kw):
    return run(request(command, items, path=path, extra=extra, scheme=scheme), **kw)


def test_awkward_servers():
    alice_block = b"\n".join(fixture("alice.asc", True).split(b"\n")[:-1])
    key = "0x" + ALICE_FPR
    # A binary key document with a run of more than 1024 bytes without a
    # line feed arrives whole, armored.
    rc, out, _ = reply_of("/binary", [key])
    check(rc == 0 and out.endswith(("\nKEY %s END\n" % key).encode()), "binary document: %r" % out[-60:])
    block = out[len(REPLY_HEADER) + len("KEY %s BEGIN\n" % key):-len("\nKEY %s END\n" % key)]
    check(dearmor(block) == fixture("alice.pgp", True), "binary document decodes to the key")
    for path in ("/http09", "/nostatus"):
        rc, out, _ = reply_of(path, [key])
        check(rc == 0 and alice_block in out and out.endswith(("KEY %s END\n" % key).encode()), path)
    # A status line past the header line limit is a header too long, which
    # fails the run.
    for path, status, code, message in [
            ("/longstatus", 1, 4, "ovxkeys: HTTP fetch error 100: header too long\n"),
            ("/missing", 0, 6, "ovxkeys: key %s not found on keyserver\n" % key[2:]),
            ("/other", 0, 6, "ovxkeys: the keyserver's answer for %s holds no such key\n"
             "ovxkeys: key %s not found on keyserver\n" % (key[2:], key[2:]))]:
        rc, out, err = reply_of(path, [key])
        want = REPLY_HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED %d\n" % (key, key, code)).encode()
        check(rc == status and out == want and err == message, "%s: %d %r %r" % (path, rc, out, err))
    # A block with Bob's key before Alice's: only Alice's is passed on; and
    # one with a secret key planted around hers: only her public key.
    for path in ("/both", "/planted"):
        rc, out, _ = reply_of(path, [key])
        block = out[len(REPLY_HEADER) + len("KEY %s BEGIN\n" % key):-len("\nKEY %s END\n" % key)]
        check(rc == 0 and dearmor(block) == fixture("alice.pgp", True), "%s: cut to the key asked: %r" % (path, out))
    # Alice's primary key packet turned into a subkey of Bob's names no key.
    rc, out, err = reply_of("/retagged", [key])
    check(rc == 0 and out == REPLY_HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED 6\n" % (key, key)).encode()
          and "holds no such key" in err, "retagged subkey: %r %s" % (out, err))
    # A v3 fingerprint is refused and fails the run.
    v3 = "0x" + "AB" * 16
    rc, out, _ = reply_of("/alice", [v3])
    check(rc == 1 and out == REPLY_HEADER + ("KEY %s BEGIN\nKEY %s FAILED 2\n" % (v3, v3)).encode(), "v3: %r" % out)
    # An HTML answer to a search yields an empty list; marker and key ID
    # searches ask with exact=on.
    rc, out, _ = reply_of("/html", ["0x1234ABCD"], command="SEARCH")
    check(rc == 0 and out == REPLY_HEADER + b"SEARCH 1234ABCD BEGIN\n\nSEARCH 1234ABCD END\n", "html: %r" % out)
    rc, out, _ = reply_of("/html", ["*alice"], command="SEARCH")
    # The URL helper's test asks the same server for an HTML page at times.
    reqs = [r for r in captured("html") if b"/pks/lookup" in r.split(b"\r\n")[0]]
    check([r.split(b"\r\n")[0] for r in reqs[-2:]] == [
        b"GET /html/pks/lookup?op=index&options=mr&search=0x1234ABCD&exact=on HTTP/1.0",
        b"GET /html/pks/lookup?op=index&options=mr&search=alice HTTP/1.0"], "search URLs: %r" % reqs[-2:])
    # hkps is not offered: every transfer fails with 127.
    rc, out, _ = reply_of(None, [key], scheme="hkps")
    check(rc == 0 and out.endswith(("\nKEY %s FAILED 127\n" % key).encode()), "hkps: %r" % out)
    # A host name that does not resolve: every message names the helper.
    rc, out, err = run(request("GET", [key]).replace("HOST 127.0.0.1\n", "HOST %s\n" % NO_SUCH_HOST))
    reason = resolver_error()
    check(rc == 0 and out == REPLY_HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED 9\n" % (key, key)).encode()
          and err == "ovxkeys: %s: Host not found: %s\novxkeys: HTTP fetch error 7: couldn't connect: %s\n"
          % (NO_SUCH_HOST, reason, reason), "unresolved host: %d %r %r" % (rc, out, err))


def test_error_statuses():
    """An answer other than 2xx is a failure with its status, whatever its
    page holds (here Alice's key, or an index of it): nothing of it reaches
    the reply. A 404 is the keyserver's "nothing matches": not found for a
    key or a name, an empty list for a search."""
    key = "0x" + ALICE_FPR
    name = "alice@example.test"
    cases = [
        # path, command, item, exit status, reply after the header, messages
        ("/keypage404", "GET", key, 0, "KEY %s BEGIN\n\nKEY %s FAILED 6\n" % (key, key),
         "ovxkeys: key %s not found on keyserver\n" % key[2:]),
        ("/keypage500", "GET", key, 0, "KEY %s BEGIN\n\nKEY %s FAILED 1\n" % (key, key),
         "ovxkeys: HTTP fetch error 22: url returned error 500\n"),
        ("/gonekey", "GET", key, 0, "KEY %s BEGIN\n\nKEY %s FAILED 1\n" % (key, key),
         "ovxkeys: HTTP fetch error 22: url returned error 410\n"),
        ("/keypage404", "GETNAME", name, 1, "NAME %s BEGIN\n\nNAME %s FAILED 6\n" % (name, name),
         "ovxkeys: key %s not found on keyserver\n" % name),
        ("/keypage500", "GETNAME", name, 1, "NAME %s BEGIN\n\nNAME %s FAILED 1\n" % (name, name),
         "ovxkeys: HTTP fetch error 22: url returned error 500\n"),
        ("/keypage404", "SEARCH", "alice", 0, "SEARCH alice BEGIN\n\nSEARCH alice END\n", ""),
        ("/keypage500", "SEARCH", "alice", 1, "SEARCH alice BEGIN\n\nSEARCH alice FAILED 1\n",
         "ovxkeys: HTTP search error 22: url returned error 500\n"),
    ]
    for path, command, item, status, reply, message in cases:
        rc, out, err = reply_of(path, [item], command=command)
        check(rc == status and out == REPLY_HEADER + reply.encode() and err == message,
              "%s %s: %d %r %r" % (command, path, rc, out, err))


def test_send_flows():
    exported = fixture("alice.asc")
    two = "".join("KEY %s BEGIN\n%sKEY %s END\n" % (k, exported, k) for k in ("1111111111111111", "2222222222222222"))
    before = len(captured("send2"))
    rc, out, _ = run(request("SEND", path="/send2") + two)
    check(rc == 0 and out == REPLY_HEADER + b"\nKEY 1111111111111111 SENT\n\nKEY 2222222222222222 SENT\n",
          "two keys sent: %r" % out)
    check(len(captured("send2")) - before == 2, "two posts")
    rc, out, err = run(request("SEND", path="/send3") + "KEY 3333333333333333 BEGIN\n" + exported)
    check(rc == 1 and out == REPLY_HEADER + b"KEY 3333333333333333 FAILED 8\n"
          and "ovxkeys: no KEY 3333333333333333 END found\n" in err, "KEY without END: %r" % out)
    one = "KEY 1111111111111111 BEGIN\n%sKEY 1111111111111111 END\n" % exported
    rc, out, err = run(request("SEND", path="/addfail") + one)
    check(rc == 1 and out == REPLY_HEADER + b"KEY 1111111111111111 FAILED 1\n"
          and "ovxkeys: HTTP post error 22: url returned error 500\n" in err, "failed post: %r %r" % (out, err))


def test_bounds():
    """Answers that never end: the helper stops past the fetch limit, within
    seconds and a bounded memory, and fails the run; a header that never
    ends fails at once. max-fetch-size moves the limit."""
    env = dict(os.environ)
    env.pop("http_proxy", None)
    key = "0x" + ALICE_FPR
    too_large = "ovxkeys: HTTP %s error 63: document too large (more than 4194304 bytes)\n"
    for path, command, item, label in [("/endlessbinary", "GET", key, "KEY " + key),
                                       ("/endlessarmor", "GET", key, "KEY " + key),
                                       ("/endlesstext", "GET", key, "KEY " + key),
                                       ("/endlessindex", "SEARCH", "alice", "SEARCH alice")]:
        r = proctree.run([HKP], request(command, [item], path=path).encode(), env=env,
                         max_seconds=proctree.MAX_SECONDS, max_bytes=proctree.MAX_BYTES)
        what = "fetch" if command == "GET" else "search"
        check(r.returncode == 1 and r.stdout.endswith(("\n%s FAILED 4\n" % label).encode())
              and too_large % what in r.stderr.decode(), "%s: %r %r %s" % (path, r, r.stdout[-80:], r.stderr[-200:]))
    # Header lines that never end, one header line or the status line that
    # never ends: the fetch fails as soon as the header limit has been read,
    # and the run with it.
    for path in ("/endlessheader", "/endlessline", "/endlessstatus"):
        r = proctree.run([HKP], request("GET", [key], path=path).encode(), env=env,
                         max_seconds=proctree.PROMPT_SECONDS, max_bytes=proctree.MAX_BYTES)
        check(r.returncode == 1 and r.stdout.endswith(("\nKEY %s FAILED 4\n" % key).encode())
              and r.stderr == b"ovxkeys: HTTP fetch error 100: header too long\n", "%s: %r %r" % (path, r, r.stderr))
    size = len(fixture("alice.pgp", True))
    for limit, tail in ((size, "\nKEY %s END\n" % key), (size - 1, "\nKEY %s FAILED 4\n" % key)):
        rc, out, _ = reply_of("/binary", [key], extra=["OPTION max-fetch-size=%d" % limit])
        check(out.endswith(tail.encode()), "max-fetch-size=%d: %d %r" % (limit, rc, out[-60:]))


def test_timeout_proxy_and_debug():
    start = time.time()
    rc, out, _ = reply_of("/stall", ["0x" + ALICE_FPR], extra=["OPTION timeout=1"])
    check(rc == 10 and time.time() - start < 10, "stalled server: status %d after %.1fs" % (rc, time.time() - start))
    # no-http-proxy overrides the environment; http-proxy= sends the
    # absolute form to the proxy (here the scripted server itself).
    dead = "http://127.0.0.1:9/"
    rc, out, _ = reply_of("/alice", ["0x" + ALICE_FPR], extra=["OPTION no-http-proxy"],
                          env_extra={"http_proxy": dead})
    check(rc == 0 and out.endswith(b" END\n"), "no-http-proxy")
    before = len(captured("viaproxy"))
    rc, out, _ = reply_of("/viaproxy", ["0x" + ALICE_FPR], extra=["OPTION http-proxy=http://127.0.0.1:%d" % PORT],
                          env_extra={"http_proxy": dead})
    reqs = captured("viaproxy")[before:]
    check(rc == 0 and len(reqs) == 1 and reqs[0] == (
        "GET http://127.0.0.1:%d/viaproxy/pks/lookup?op=get&options=mr&search=0x%s HTTP/1.0\r\n"
        "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" % (PORT, ALICE_FPR)).encode(), "proxy request %r" % reqs)
    # Debug output names no credentials.
    rc, out, err = reply_of("/alice", ["0x" + ALICE_FPR],
                            extra=["AUTH user:topsecret", "OPTION debug", "OPTION verbose=3",
                                   "OPTION http-proxy=http://pu:proxysecret@127.0.0.1:%d" % PORT])
    check(rc == 0 and "* HTTP auth is <set>\n" in err and "* HTTP proxy is <set>\n" in err
          and "secret" not in err and "Host:\t\t127.0.0.1\n" in err, "debug output: %s" % err)


def main():
    global PORT
    PORT = server_port(HKP, "scripted")
    for t in (test_command_line, test_header_checks, test_protocol_fixtures, test_awkward_servers,
              test_error_statuses, test_send_flows, test_bounds, test_timeout_proxy_and_debug):
        t()
    finish()


if __name__ == "__main__":
    main()
