#!/usr/bin/env python3
"""End-to-end test of the DNS lookups through the real resolver.

A private network namespace gets its own resolv.conf (/etc/netns/NAME/) that
points at a dnsmasq started on the namespace's loopback, serving SRV, CERT
and TXT records; the lookup driver runs inside the namespace. Needs root,
ip (iproute2) and dnsmasq; where namespaces cannot be made it says why and
exits 77, which CTest shows as skipped. The namespace, its resolv.conf and dnsmasq are removed however the
test ends.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

DRIVERS = os.environ.get("ORVIX_TEST_DRIVERS", "")
NS = "orvix-dns-%d" % os.getpid()
NETNS_ETC = "/etc/netns/" + NS

FPR = "0123456789ABCDEF0123456789ABCDEF01234567"
KEY = "99010D04ABCDEF"
IPGP_URL = "https://keys.example.test/bob.asc"


def skip(why):
    print("SKIP: DNS end-to-end test: " + why)
    sys.exit(77)


def in_ns(*args, **kw):
    return subprocess.run(["ip", "netns", "exec", NS] + list(args), capture_output=True, text=True, **kw)


def lookup(kind, name):
    r = in_ns(os.path.join(DRIVERS, "dns-lookup"), kind, name, timeout=30)
    if r.returncode != 0:
        raise AssertionError("dns-lookup %s %s failed: %s" % (kind, name, r.stderr))
    return r.stdout


def cert_rr(cert_type, payload_hex):
    # Certificate type, key tag 0, algorithm 0, then the data (RFC 4398, 2).
    return "%04X" % cert_type + "0000" + "00" + payload_hex


def dnsmasq_args():
    url_hex = IPGP_URL.encode().hex().upper()
    return [
        "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--pid-file", "--interface=lo", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53",
        "--srv-host=_pgpkey-ldap._tcp.example.test,ldap2.example.test,389,20,1",
        "--srv-host=_pgpkey-ldap._tcp.example.test,ldap1.example.test,389,10,5",
        "--srv-host=_pgpkey-ldap._tcp.example.test,ldap3.example.test,636,10,5",
        "--srv-host=_pgpkey-ldap._tcp.none.test",
        "--txt-record=alice._pka.example.test,v=pka1;fpr=%s;uri=finger:alice@example.test" % FPR,
        "--dns-rr=alice.example.test,37,%s" % cert_rr(3, KEY),
        "--dns-rr=bob.example.test,37,%s" % cert_rr(6, "14" + FPR + url_hex),
    ]


def run_checks():
    # Wait until dnsmasq answers.
    deadline = time.time() + 10
    while True:
        out = lookup("srv", "_pgpkey-ldap._tcp.example.test")
        if out.startswith("count 3") or time.time() > deadline:
            break
        time.sleep(0.2)
    lines = out.splitlines()
    assert lines[0] == "count 3", out
    assert sorted(lines[1:3]) == ["10 5 389 ldap1.example.test", "10 5 636 ldap3.example.test"], out
    assert lines[3] == "20 1 389 ldap2.example.test", out

    out = lookup("srv", "_pgpkey-ldap._tcp.none.test")
    assert out == "count 0\n", out
    out = lookup("srv", "_pgpkey-ldap._tcp.unknown.test")
    assert out in ("count 0\n", "count -1\n"), out

    out = lookup("cert", "alice.example.test")
    assert out == "rc 1 key %s\n" % KEY, out
    out = lookup("cert", "bob.example.test")
    assert out == "rc 2 fpr %s url %s\n" % (FPR, IPGP_URL), out
    out = lookup("cert", "carol.example.test")
    assert out == "rc -1\n", out

    out = lookup("pka", "alice@example.test")
    assert out == "fpr %s uri finger:alice@example.test\n" % FPR, out
    out = lookup("pka", "bob@example.test")
    assert out == "NULL\n", out


def main():
    if os.geteuid() != 0:
        skip("needs root to make a network namespace")
    for tool in ("ip", "dnsmasq"):
        if not shutil.which(tool):
            skip("%s is not installed (packages iproute2 and dnsmasq)" % tool)
    if not os.path.exists(os.path.join(DRIVERS, "dns-lookup")):
        print("FAIL: the dns-lookup driver is missing in %r" % DRIVERS)
        return 1
    r = subprocess.run(["ip", "netns", "add", NS], capture_output=True, text=True)
    if r.returncode != 0:
        skip("cannot make a network namespace: " + r.stderr.strip())

    dnsmasq = None

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        os.makedirs(NETNS_ETC)
        with open(os.path.join(NETNS_ETC, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions attempts:2 timeout:2\n")
        r = in_ns("ip", "link", "set", "lo", "up")
        if r.returncode != 0:
            raise AssertionError("cannot bring up the namespace's loopback: " + r.stderr)
        dnsmasq = subprocess.Popen(["ip", "netns", "exec", NS] + dnsmasq_args(),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(0.3)
        if dnsmasq.poll() is not None:
            raise AssertionError("dnsmasq did not start: " + dnsmasq.stdout.read())
        run_checks()
        print("PASS: SRV, CERT and PKA lookups through the resolver")
        return 0
    except AssertionError as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        if dnsmasq is not None:
            dnsmasq.terminate()
            try:
                dnsmasq.wait(timeout=10)
            except subprocess.TimeoutExpired:
                dnsmasq.kill()
                dnsmasq.wait()
        subprocess.run(["ip", "netns", "del", NS], capture_output=True)
        shutil.rmtree(NETNS_ETC, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
