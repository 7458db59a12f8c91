#!/usr/bin/env python3
"""ovxkeys_curl against the scripted server: the URL rebuilt from the
request header and fetched once for the first key line, text documents
cut to their key block, binary documents over 1024 bytes armored, a
document with another key refused unless the URI itself names the key,
documents without a key, answers other than 2xx, documents that never
end, an unreachable host, a stalled server, and the header checks with
their exit statuses.
"""
import errno
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "k27"))
from pgppackets import dearmor  # noqa: E402
import proctree  # noqa: E402
import servers  # noqa: E402
from helperkit import ALICE_FPR, NO_SUCH_HOST, check, finish, fixture, helper, resolver_error, server_port  # noqa: E402

CURL = helper("curl")

HEADER = b"VERSION 1\nPROGRAM 1.4.10\n\n"
# The key line ovx writes when the URI itself names the key.
PLACEHOLDER = "0x0000000000000000"

PORT = None


def run(request, timeout=30):
    env = dict(os.environ)
    env.pop("http_proxy", None)
    p = subprocess.run([CURL], input=request.encode(), capture_output=True, env=env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("latin-1")


def request(path, items=(PLACEHOLDER,), command="GET", scheme="http", port=None, extra=(), host="127.0.0.1"):
    lines = ["VERSION 1\nPROGRAM 1.4.10\nSCHEME %s\n" % scheme]
    if host:
        lines.append("HOST %s\n" % host)
    lines.append("PORT %d\nPATH %s\n" % (port or PORT, path))
    lines += ["OPTION %s\n" % e for e in extra]
    lines.append("COMMAND %s\n\n" % command)
    lines += ["%s\n" % i for i in items]
    return "".join(lines) + "\n"


captured = servers.captured

def block_of(out, label):
    begin = ("KEY %s BEGIN\n" % label).encode()
    end = ("\nKEY %s END\n" % label).encode()
    if not out.startswith(HEADER + begin) or not out.endswith(end):
        return None
    return out[len(HEADER + begin):-len(end)]


def test_fetches():
    alice_block = fixture("alice.asc", binary=True).rstrip(b"\n")
    # Three key lines: one fetch of the URL as given, labelled with the first.
    label = "0x" + ALICE_FPR
    before = len(captured("alice"))
    rc, out, err = run(request("/alice/key.asc", [label, "0x07BAB6D6C799161F1C95BB23277D5DCAF0A6CE5C", PLACEHOLDER],
                               extra=["verbose", "follow-redirects=0"]))
    check(rc == 0 and block_of(out, label) == alice_block, "text document in an HTML page: %d %r" % (rc, out[-80:]))
    reqs = captured("alice")[before:]
    check(reqs == [("GET /alice/key.asc HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nCache-Control: no-cache\r\n"
                    "Pragma: no-cache\r\n\r\n" % PORT).encode()], "one request: %r" % reqs)
    check(err == "Scheme:\t\thttp\nHost:\t\t127.0.0.1\nPort:\t\t%d\nPath:\t\t/alice/key.asc\nCommand:\tGET\n" % PORT,
          "verbose lines: %r" % err)
    # A binary document with a run of more than 1024 bytes is armored whole.
    rc, out, _ = run(request("/binary/key.pgp"))
    block = block_of(out, PLACEHOLDER)
    check(rc == 0 and block is not None and dearmor(block) == fixture("alice.pgp", binary=True), "binary document")
    # Another key than the one asked for is refused; when the URI names the
    # key, whatever key it holds is passed on.
    rc, out, err = run(request("/other/key.asc", [label]))
    check(rc == 0 and out == HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED 6\n" % (label, label)).encode()
          and "ovxkeys: the keyserver's answer for %s holds no such key\n" % ALICE_FPR in err,
          "foreign key: %r %s" % (out, err))
    rc, out, _ = run(request("/other/key.asc"))
    check(rc == 0 and block_of(out, PLACEHOLDER) == fixture("bob.asc", binary=True).rstrip(b"\n"), "placeholder passes the key")
    # Odd answers: a broken status line still delivers the document.
    rc, out, _ = run(request("/http09/key.asc", [label]))
    check(rc == 0 and block_of(out, label) == alice_block, "HTTP/0.9 answer")


def test_failures():
    rc, out, err = run(request("/html/page"))
    check(rc == 0 and out == HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED 6\n" % (PLACEHOLDER, PLACEHOLDER)).encode()
          and "ovxkeys: no key data found for http://127.0.0.1:%d/html/page\n" % PORT in err,
          "no key in the page: %d %r %s" % (rc, out, err))
    # An answer other than 2xx is a failure with its status, even when its
    # page holds a key.
    for path, status in (("/missing/key.asc", 404), ("/gonekey/key.asc", 410)):
        rc, out, err = run(request(path))
        check(rc == 1 and out == HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED 1\n" % (PLACEHOLDER, PLACEHOLDER)).encode()
              and err == "ovxkeys: http fetch error 22: url returned error %d\n" % status,
              "status %d: %d %r %s" % (status, rc, out, err))
    # A port where nothing listens, and a host name that does not resolve:
    # each names its reason (the resolver's own words for the name), in
    # messages that all name the helper.
    dead = servers.free_port()
    for host, reason in (("127.0.0.1", os.strerror(errno.ECONNREFUSED)), (NO_SUCH_HOST, resolver_error())):
        rc, out, err = run(request("/key.asc", port=dead, host=host))
        logged = "ovxkeys: %s: %s\n" % (host, reason if host != NO_SUCH_HOST else "Host not found: " + reason)
        check(rc == 9 and out == HEADER + ("KEY %s BEGIN\n\nKEY %s FAILED 9\n" % (PLACEHOLDER, PLACEHOLDER)).encode()
              and err == logged + "ovxkeys: http fetch error 7: couldn't connect: %s\n" % reason,
              "unreachable %s: %d %r %s" % (host, rc, out, err))
    start = time.time()
    rc, out, _ = run(request("/stall/key.asc", extra=["timeout=1"]))
    check(rc == 10 and time.time() - start < 10, "stalled server: status %d" % rc)

    cases = [
        (request("/k").replace("SCHEME http\n", ""), 127, "ovxkeys: no scheme supplied!\n"),
        (request("/k", scheme="https"), 127, "ovxkeys: protocol `https' not supported\n"),
        (request("/k", host=None), 1, "ovxkeys: no keyserver host provided\n"),
        (request("/k", command="SEARCH"), 1, "ovxkeys: this keyserver type only supports key retrieval\n"),
        (request("/k", items=()), 1, "ovxkeys: invalid keyserver instructions\n"),
        (request("/k").replace("VERSION 1", "VERSION 2"), 3, ""),
    ]
    for req, status, message in cases:
        rc, out, err = run(req)
        check(rc == status and out == b"" and err == message, "%r: %d %r %r" % (req[:60], rc, out, err))
    p = subprocess.run([CURL, "--version"], capture_output=True)
    check(p.returncode == 0 and p.stdout == b"ovxkeys_curl (Orvix) 1.4.10\nUses: Orvix curl-shim\n",
          "--version: %r" % p.stdout)


def test_bounds():
    """A document or a header that never ends: the helper stops past the
    fetch limit or the header limit, within seconds and a bounded memory,
    and fails with its own status."""
    env = dict(os.environ)
    env.pop("http_proxy", None)
    for path in ("/endlessbinary/key.pgp", "/endlessarmor/key.asc"):
        r = proctree.run([CURL], request(path).encode(), env=env, max_seconds=proctree.MAX_SECONDS,
                         max_bytes=proctree.MAX_BYTES)
        check(r.returncode == 4 and r.stdout.endswith(("\nKEY %s FAILED 4\n" % PLACEHOLDER).encode())
              and r.stderr == b"ovxkeys: http fetch error 63: document too large (more than 4194304 bytes)\n",
              "%s: %r %r" % (path, r, r.stderr))
    # A header that never ends fails as soon as the header limit is read.
    for path in ("/endlessline/key.asc", "/endlessstatus/key.asc"):
        r = proctree.run([CURL], request(path).encode(), env=env, max_seconds=proctree.PROMPT_SECONDS,
                         max_bytes=proctree.MAX_BYTES)
        check(r.returncode == 4 and r.stdout.endswith(("\nKEY %s FAILED 4\n" % PLACEHOLDER).encode())
              and r.stderr == b"ovxkeys: http fetch error 100: header too long\n", "%s: %r %r" % (path, r, r.stderr))


def main():
    global PORT
    PORT = server_port(CURL, "scripted")
    test_fetches()
    test_failures()
    test_bounds()
    finish()


if __name__ == "__main__":
    main()
