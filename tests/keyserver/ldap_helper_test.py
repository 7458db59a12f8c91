#!/usr/bin/env python3
"""ovxkeys_ldap against a real directory (Debian's slapd on 127.0.0.1, the
fixture of servers.py): SEND creates an entry and replaces it, refused
without a bind; GET by fingerprint, key IDs and subkey, GETNAME and SEARCH,
with the size limit; the key-space discovery past a naming context without
one, or the base given as an option; TLS, LDAPS, unreachable and header
cases; the bind password (never shown, warned about, wiped from a request
file); user IDs that try to forge records; a stored key that is not the
one asked for; and a directory whose answer never ends.
"""
import base64
import os
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proctree  # noqa: E402
import servers  # noqa: E402
from helperkit import ALICE_FPR, BOB_FPR, check, finish, fixture, helper, server_port  # noqa: E402

LDAP = helper("ldap")

ALICE_ID = ALICE_FPR[24:]
ALICE_SUBKEY = "110A665B63786C31"
BOB_ID = BOB_FPR[24:]
HEADER = b"VERSION 1\nPROGRAM 1.4.10\n\n"
ADMIN = ["binddn=" + servers.LDAP_ADMIN, "bindpw=" + servers.LDAP_PASSWORD]

PORT = None


ALICE_ASC = None
BOB_ASC = None
ALICE_INFO = None


def run(request, args=()):
    p = subprocess.run([LDAP] + list(args), input=request.encode(), capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode("latin-1")


def request(command, items=(), extra=(), scheme="ldap", port=None, host="127.0.0.1"):
    lines = ["# This is a Orvix 1.4.10 keyserver communications file\nVERSION 1\nPROGRAM 1.4.10\n",
             "SCHEME %s\n" % scheme]
    if host:
        lines.append("HOST %s\n" % host)
    lines.append("PORT %d\n" % (port or PORT))
    lines += ["OPTION %s\n" % e for e in extra]
    lines.append("COMMAND %s\n\n" % command)
    lines += ["%s\n" % i for i in items]
    return "".join(lines) + "\n"


def key_body(keyid, records, key):
    return "INFO %s BEGIN\n%sINFO %s END\nKEY %s BEGIN\n%sKEY %s END\n" % (
        keyid, "".join(r + "\n" for r in records), keyid, keyid, key, keyid)


def ldap_tool(tool, args, ldif=None):
    p = subprocess.run([tool, "-x", "-H", "ldap://127.0.0.1:%d" % PORT, "-D", servers.LDAP_ADMIN, "-w",
                        servers.LDAP_PASSWORD] + args, input=ldif.encode() if ldif else None,
                       capture_output=True, timeout=30)
    if p.returncode:
        sys.exit("%s failed: %s" % (tool, p.stderr.decode()))
    return p.stdout.decode()


def entries(base=servers.LDAP_KEYSPACE, filt="(objectClass=pgpKeyInfo)"):
    """The entries below base as {dn: {attribute in lower case: [values]}}."""
    out = ldap_tool("ldapsearch", ["-LLL", "-o", "ldif-wrap=no", "-b", base, filt])
    found = {}
    for block in out.strip().split("\n\n"):
        attrs = {}
        for line in block.split("\n"):
            name, sep, value = line.partition(":: ")
            if sep:
                value = base64.b64decode(value).decode()
            else:
                name, _, value = line.partition(": ")
            attrs.setdefault(name.lower(), []).append(value)
        if "dn" in attrs:
            found[attrs.pop("dn")[0]] = attrs
    return found


def add_entry(dn, attrs):
    lines = ["dn: " + dn]
    for name, values in attrs:
        for v in values:
            lines.append("%s:: %s" % (name, base64.b64encode(v.encode()).decode()))
    ldap_tool("ldapadd", [], "\n".join(lines) + "\n")


def key_entry_dn(keyid, branch=""):
    return "pgpCertID=%s,%s%s" % (keyid, branch, servers.LDAP_KEYSPACE)


def info_block(keyid, pub=None, uids=()):
    return ("INFO %s BEGIN\n%s\n%sINFO %s END\n" % (keyid, pub or "pub:%s:::::" % keyid,
                                                    "".join("uid:%s\n" % u for u in uids), keyid)).encode()


def key_reply(label, info, key=None):
    key = ALICE_ASC if key is None else key
    return info + ("KEY %s BEGIN\n%s\nKEY %s END\n" % (label, key.rstrip("\n"), label)).encode()


def test_send():
    bob = key_body(BOB_ID, ["pub:%s:1:3072:1798323514:0:" % BOB_ID, "uid:Bob Example <bob@example.test>:1:0:"],
                   BOB_ASC)
    # Two keys from a request file, as ovx writes it with use-temp-files.
    with tempfile.TemporaryDirectory() as t:
        req = os.path.join(t, "tempin.txt")
        reply = os.path.join(t, "tempout.txt")
        with open(req, "w") as f:
            f.write(request("SEND", extra=ADMIN + ["verbose=3"]) + ALICE_INFO + bob)
        size = os.path.getsize(req)
        rc, out, err = run("", ["-o", reply, req])
        with open(reply, "rb") as f:
            check(rc == 0 and f.read() == HEADER, "send of two keys: %d %s" % (rc, err))
        with open(req) as f:
            kept = f.read()
        check(servers.LDAP_PASSWORD not in kept and "OPTION binddn" in kept and os.path.getsize(req) == size,
              "the kept request file holds no bind password:\n" + kept[:400])
    check("ovxkeys: LDAP bind to %s, pw >not shown<\n" % servers.LDAP_ADMIN in err
          and "ovxkeys: WARNING: the bind password is sent unencrypted (no TLS)\n" in err
          and servers.LDAP_PASSWORD not in err, "bind messages: %s" % err)
    stored = entries()
    alice = stored.get(key_entry_dn(ALICE_ID), {})
    want = {"objectclass": ["pgpKeyInfo"], "pgpcertid": [ALICE_ID], "pgpkeyid": [ALICE_ID[8:]],
            "pgpkeytype": ["RSA"], "pgpkeysize": ["03072"], "pgpkeycreatetime": ["20261226223229Z"],
            "pgpkeyexpiretime": ["20291226155850Z"], "pgpdisabled": ["0"], "pgprevoked": ["0"],
            "pgpuserid": ["Alice Example <alice@example.test>"], "pgpsignerid": [ALICE_ID],
            "pgpsubkeyid": ["663D25A86B444AF1", "9C8FCB9D97786C71", ALICE_SUBKEY], "pgpkey": [ALICE_ASC]}
    check(alice == want, "Alice's entry: %r" % {k: v for k, v in alice.items() if k != "pgpkey"})
    check(stored.get(key_entry_dn(BOB_ID), {}).get("pgpkey") == [BOB_ASC], "Bob's entry")

    # Sending again replaces every attribute in one modify; a user ID that
    # would forge records is not stored.
    changed = key_body(ALICE_ID, ["pub:%s:1:3072:1798324349:0:r" % ALICE_ID,
                                  "uid:Alice Renamed <alice@example.test>:1:0:",
                                  "uid:Mallory%0Apub%3A0000000000000000%3A1:1:0:",
                                  "sub:%s:1:2048:1798324349:0:" % ALICE_SUBKEY], ALICE_ASC)
    rc, out, err = run(request("SEND", extra=ADMIN) + changed)
    alice = entries().get(key_entry_dn(ALICE_ID), {})
    check(rc == 0 and out == HEADER and alice.get("pgprevoked") == ["1"]
          and alice.get("pgpuserid") == ["Alice Renamed <alice@example.test>"]
          and alice.get("pgpsubkeyid") == [ALICE_SUBKEY] and alice.get("pgpkeysize") == ["03072", "02048"]
          and "pgpsignerid" not in alice and "pgpkeyexpiretime" not in alice,
          "replaced entry: %r" % {k: v for k, v in alice.items() if k != "pgpkey"})
    check("ovxkeys: a pgpUserID value with control characters is not stored\n" in err, err)
    rc, out, _ = run(request("SEND", extra=ADMIN) + ALICE_INFO)
    check(rc == 0 and entries()[key_entry_dn(ALICE_ID)] == want, "entry restored")

    # Without a bind the directory refuses the change.
    rc, out, err = run(request("SEND") + ALICE_INFO)
    check(rc == 1 and out == HEADER + ("KEY %s FAILED 4\n" % ALICE_ID).encode()
          and ("ovxkeys: error adding key %s to keyserver: " % ALICE_ID) in err, "anonymous send: %r %s" % (out, err))
    # A key block cut short, and an INFO block without its key.
    rc, out, err = run(request("SEND", extra=ADMIN) + ALICE_INFO.split("KEY %s END" % ALICE_ID)[0])
    check(rc == 1 and out == HEADER + ("KEY %s FAILED 8\n" % ALICE_ID).encode()
          and "ovxkeys: no KEY %s END found\n" % ALICE_ID in err, "KEY without END: %r" % out)
    rc, out, _ = run(request("SEND", extra=ADMIN) + ALICE_INFO.split("KEY %s BEGIN" % ALICE_ID)[0])
    check(rc == 0 and out == HEADER, "INFO without a key: %r" % out)


def test_get():
    labels = ["0x" + ALICE_FPR, "0x" + ALICE_ID, "0x" + ALICE_ID[8:], "0x" + ALICE_SUBKEY]
    missing = "0x" + "0123456789ABCDEF0123456789ABCDEF01234567"
    rc, out, err = run(request("GET", labels + [missing]))
    want = HEADER + b"".join(key_reply(k, info_block(ALICE_ID)) for k in labels)
    want += ("KEY %s BEGIN\nKEY %s FAILED 6\n" % (missing, missing)).encode()
    check(rc == 0 and out == want, "get: %d\n%s" % (rc, out.decode()))
    check("ovxkeys: key %s not found on keyserver\n" % missing[2:] in err, err)
    # A v3 fingerprint is refused and fails the run.
    v3 = "0x" + "AB" * 16
    rc, out, _ = run(request("GET", [v3]))
    check(rc == 1 and out == HEADER + ("KEY %s BEGIN\nKEY %s FAILED 2\n" % (v3, v3)).encode(), "v3: %r" % out)
    # With verbose the INFO block shows the key's data; without
    # include-subkeys a subkey ID finds nothing.
    rc, out, _ = run(request("GET", [labels[1]], extra=["verbose"]))
    info = info_block(ALICE_ID, "pub:%s:1:3072:1798324349:1892995130:" % ALICE_ID,
                      ["Alice Example <alice@example.test>"])
    check(rc == 0 and out == HEADER + key_reply(labels[1], info), "verbose get:\n" + out.decode())
    rc, out, _ = run(request("GET", [labels[3]], extra=["no-include-subkeys"]))
    check(rc == 0 and out.endswith(("FAILED 6\n").encode()), "no-include-subkeys: %r" % out)
    # Two entries with one key ID give one answer.
    dup = key_entry_dn(ALICE_ID, "ou=mirror,")
    add_entry(dup, [("objectClass", ["pgpKeyInfo"]), ("pgpCertID", [ALICE_ID]), ("pgpKey", [ALICE_ASC])])
    rc, out, _ = run(request("GET", [labels[0]]))
    check(rc == 0 and out == HEADER + key_reply(labels[0], info_block(ALICE_ID)), "duplicate entry:\n" + out.decode())
    # The base given as an option skips the discovery.
    rc, out, _ = run(request("GET", [labels[0]], extra=["basedn=ou=mirror," + servers.LDAP_KEYSPACE]))
    check(rc == 0 and out == HEADER + key_reply(labels[0], info_block(ALICE_ID)), "basedn: %r" % out)
    ldap_tool("ldapdelete", [dup])
    rc, out, _ = run(request("GET", [labels[0]], extra=["basedn=ou=mirror," + servers.LDAP_KEYSPACE]))
    check(rc == 0 and out.endswith(b"FAILED 6\n"), "basedn without the key: %r" % out)


def test_getname_and_search():
    name = "alice@example.test"
    rc, out, _ = run(request("GETNAME", [name]))
    want = HEADER + info_block(ALICE_ID) + ("NAME %s BEGIN\n%s\nNAME %s END\n" % (name, ALICE_ASC.rstrip("\n"),
                                                                                  name)).encode()
    check(rc == 0 and out == want, "getname:\n" + out.decode())
    rc, out, _ = run(request("SEARCH", ["alice", "example"]))
    check(rc == 0 and out == HEADER + b"SEARCH alice*example BEGIN\ninfo:1:1\n"
          b"pub:3DC21A54D0CB0D14:1:3072:1798324349:1892995130:\nuid:Alice Example <alice@example.test>\n"
          b"SEARCH alice*example END\n", "search:\n" + out.decode())
    rc, out, _ = run(request("SEARCH", ["<bob@example.test>"]))
    check(rc == 0 and out == HEADER + b"SEARCH <bob@example.test> BEGIN\ninfo:1:1\n"
          b"pub:277D5DCAF0A6CE5C:1:3072:1798323514::\nuid:Bob Example <bob@example.test>\n"
          b"SEARCH bob@example.test> END\n", "mail search:\n" + out.decode())
    # More keys than the server hands out: those received, and a message.
    for i in range(servers.LDAP_SIZELIMIT + 1):
        keyid = "00000000000000A%d" % i
        add_entry(key_entry_dn(keyid), [("objectClass", ["pgpKeyInfo"]), ("pgpCertID", [keyid]), ("pgpDisabled", ["0"]),
                                        ("pgpUserID", ["Sizer %d <sizer@example.test>" % i])])
    rc, out, err = run(request("SEARCH", ["sizer"]))
    lines = out[len(HEADER):].decode().split("\n")
    check(rc == 0 and lines[:2] == ["SEARCH sizer BEGIN", "info:1:%d" % servers.LDAP_SIZELIMIT]
          and len([ln for ln in lines if ln.startswith("pub:00000000000000A")]) == servers.LDAP_SIZELIMIT
          and lines[-2:] == ["SEARCH sizer END", ""], "size limit:\n" + out.decode())
    check("ovxkeys: search results exceeded server limit.  First %d results shown.\n" % servers.LDAP_SIZELIMIT
          in err, err)
    # A user ID stored by another client with a line feed, a colon and a
    # percent sign stays on its own record line.
    add_entry(key_entry_dn("00000000000000E1"), [("objectClass", ["pgpKeyInfo"]), ("pgpCertID", ["00000000000000E1"]),
                                                 ("pgpDisabled", ["0"]),
                                                 ("pgpUserID", ["Eve: 100%\npub:0000000000000000:1:4096:1::"])])
    rc, out, _ = run(request("SEARCH", ["eve"]))
    check(rc == 0 and out == HEADER + b"SEARCH eve BEGIN\ninfo:1:1\npub:00000000000000E1:::::\n"
          b"uid:Eve%3a 100%25%0apub%3a0000000000000000%3a1%3a4096%3a1%3a%3a\nSEARCH eve END\n",
          "injected user ID:\n" + out.decode())


def test_foreign_key_refused():
    # An entry under Bob's key ID that holds Alice's key.
    ldap_tool("ldapmodify", [], "dn: %s\nchangetype: modify\nreplace: pgpKey\npgpKey:: %s\n"
              % (key_entry_dn(BOB_ID), base64.b64encode(ALICE_ASC.encode()).decode()))
    label = "0x" + BOB_FPR
    rc, out, err = run(request("GET", [label]))
    check(rc == 0 and out == HEADER + info_block(BOB_ID) + ("KEY %s BEGIN\nKEY %s FAILED 6\n" % (label, label)).encode()
          and "ovxkeys: the keyserver's answer for %s holds no such key\n" % BOB_FPR in err,
          "foreign key: %r %s" % (out, err))


def test_connections():
    item = "0x" + ALICE_FPR
    ok = HEADER + key_reply(item, info_block(ALICE_ID))
    cases = [
        # (request, status, reply, message that must appear, or "" for none at all)
        (request("GET", [item], port=servers.free_port()), 1, HEADER + ("KEY %s FAILED 9\n" % item).encode(),
         "ovxkeys: unable to retrieve LDAP base: Can't contact LDAP server\n"),
        (request("GET", [item], scheme="ldaps"), 1, HEADER + ("KEY %s FAILED 1\n" % item).encode(),
         "ovxkeys: unable to make SSL connection: not built with LDAPS support\n"),
        (request("GET", [item], extra=["tls=require"]), 1, HEADER + ("KEY %s FAILED 1\n" % item).encode(),
         "ovxkeys: unable to start TLS: not built with TLS support\n"),
        (request("GET", [item], extra=["tls=warn"]), 0, ok, "ovxkeys: unable to start TLS: not built with TLS support\n"),
        (request("GET", [item], extra=["tls=try"]), 0, ok, ""),
        (request("GET", [item], extra=["binddn=" + servers.LDAP_ADMIN, "bindpw=wrong-secret"]), 1,
         HEADER + ("KEY %s FAILED 4\n" % item).encode(), "ovxkeys: internal LDAP bind error: Invalid credentials\n"),
        (request("SEARCH", ["a", "b"], port=servers.free_port()), 1, HEADER + b"SEARCH a b FAILED 9\n", "LDAP base"),
        (request("GET", [item]).replace("SCHEME ldap\n", ""), 127, b"", "ovxkeys: no scheme supplied!\n"),
        (request("GET", [item], host=None), 1, b"", "ovxkeys: no keyserver host provided\n"),
        (request("DANCE", [item]), 1, b"", "ovxkeys: no keyserver command specified\n"),
        (request("GET", [item]).replace("VERSION 1", "VERSION 2"), 3, b"", ""),
    ]
    for req, status, reply, message in cases:
        rc, out, err = run(req)
        check(rc == status and out == reply and (message in err if message else err == ""),
              "%s: %d %r %r" % (req.split("COMMAND")[0][-60:], rc, out[-80:], err))
        check("wrong-secret" not in err, "the bind password is never shown")


def hostile_directory():
    """A server on 127.0.0.1 that answers any request with a message that
    announces 1 GiB and never ends; its port."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)

    def answer(conn):
        with conn:
            try:
                conn.recv(65536)
                conn.sendall(b"\x30\x84" + (1 << 30).to_bytes(4, "big"))
                block = b"\x04" * 65536
                while True:
                    conn.sendall(block)
            except OSError:
                pass  # the client has had enough

    def serve():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=answer, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return sock


def test_bounds():
    """A directory whose answer never ends, to the key-space discovery and
    to a search: the helper refuses the message past the fetch limit,
    within seconds and a bounded memory, and fails the run."""
    item = "0x" + ALICE_FPR
    sock = hostile_directory()
    port = sock.getsockname()[1]
    for extra, message in (((), "ovxkeys: unable to retrieve LDAP base: "),
                           (("basedn=" + servers.LDAP_KEYSPACE,), "ovxkeys: LDAP search error: ")):
        r = proctree.run([LDAP], request("GET", [item], port=port, extra=extra).encode(),
                         max_seconds=proctree.MAX_SECONDS, max_bytes=proctree.MAX_BYTES)
        check(r.returncode is not None and r.returncode != 0 and r.stdout.endswith(b"FAILED 4\n")
              and (message + "answer too large (more than 4194304 bytes)\n").encode() in r.stderr,
              "%s: %r %r %r" % (message, r, r.stdout[-80:], r.stderr))
    sock.close()


def main():
    global PORT, ALICE_ASC, BOB_ASC, ALICE_INFO
    PORT = server_port(LDAP, "slapd")
    ALICE_ASC = fixture("alice.asc")
    BOB_ASC = fixture("bob.asc")
    send = fixture("send.req")
    ALICE_INFO = send[send.index("INFO "):]
    for t in (test_send, test_get, test_getname_and_search, test_foreign_key_refused, test_connections, test_bounds):
        t()
    finish()


if __name__ == "__main__":
    main()
