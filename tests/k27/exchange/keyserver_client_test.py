#!/usr/bin/env python3
"""The keyserver client of ovx, as a user runs it, against a recording
helper and against the real URL helper with a small HTTP server on
127.0.0.1: the requests written for GET, SEND, SEARCH and refreshes, reply
headers good and bad, the helper's exit statuses, the search selection on
the command descriptor (pages, numbers, colon mode), temporary-file mode,
--fetch-keys of an http URL, automatic key retrieval on --verify, key
location by name for recipients and the key editor, and bad URIs and
options.

The recording helper (ksclient's) stands in for ovxkeys_hkp on the exec path: it keeps
every request (and its command line) in a log and answers with the reply
file that FAKE_REPLY_<COMMAND> names, then exits with FAKE_EXIT (or with
FAKE_EXIT_<HOST> for a request to that host).
"""
import http.server
import os
import re
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ovxrun  # noqa: E402
import pgppackets  # noqa: E402
from keyserve import KeyDocuments  # noqa: E402
from ksclient import DATA, HELPERS, Fake, check, finish  # noqa: E402

HEADER = b"VERSION 1\nPROGRAM 1.4.10\n\n"
ALICE_FPR = "D4521259CFC8683A373336B33DC21A54D0CB0D14"
FRANK_KEYID = "3297C9326AFD4F3B"
LISTING = os.path.join(DATA, "keylist", "listing.pgp")
NORA_FPR = "5A298A8E98F675241CAB18B24C8872F2A0704C4E"
ESC_KEYID = "233250C61E26C0A6"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def request_header(host="fake.example", port=None, options=()):
    lines = ["# This is a Orvix 1.4.10 keyserver communications file", "VERSION 1", "PROGRAM 1.4.10",
             "SCHEME hkp", "HOST " + host]
    if port is not None:
        lines.append("PORT " + port)
    lines.append("PATH /")
    lines += ["OPTION " + o for o in options]
    return "\n".join(lines) + "\n"


def ovx(home, fake, *args, env=None, input=b"", keyserver="hkp://fake.example", exec_path=None):
    full = {"FAKE_LOG": fake.log}
    full.update(env or {})
    argv = ["--exec-path", exec_path or fake.bin]
    if keyserver:
        argv += ["--keyserver", keyserver]
    return home.ovx(*argv, *args, env=full, input=input)


def key_reply(asc, name="0x" + ALICE_FPR):
    return HEADER + b"KEY " + name.encode() + b" BEGIN\n" + asc + b"\nKEY " + name.encode() + b" END\n"


def alice_reply():
    return key_reply(read(os.path.join(DATA, "keyserver", "alice.asc")))


def has_key(home, keyid):
    r = home.ovx("--with-colons", "--list-keys", keyid)
    return r.returncode == 0 and b"pub:" in r.stdout


def test_get(fake):
    """The GET request of --recv-keys, the import of the reply, names that
    are not key IDs."""
    home = ovxrun.Home()
    reply = fake.reply(key_reply(read(os.path.join(DATA, "keyserver", "alice.asc"))))
    r = ovx(home, fake, "--keyserver-options", "timeout = 5,honor-http-proxy", "--status-fd", "2", "--recv-keys",
            ALICE_FPR, "0x3DC21A54D0CB0D14", "d0cb0d14", "0x" + ALICE_FPR[:32], "alice@example.test",
            keyserver="hkp://fake.example:11371 debug", env={"FAKE_REPLY_GET": reply})
    err = r.stderr.decode()
    runs = fake.requests()
    want = (request_header(port="11371", options=["timeout=5", "http-proxy", "debug"]) + "COMMAND GET\n\n" +
            "0x%s\n0x3DC21A54D0CB0D14\n0xD0CB0D14\n0x%s\n\n" % (ALICE_FPR, ALICE_FPR[:32]))
    check(len(runs) == 1 and runs[0]["request"] == want, "GET request: %r" % runs)
    check('"alice@example.test" not a key ID: skipping' in err, "a name is skipped: " + err)
    check("requesting key D0CB0D14 from hkp server fake.example" in err, "requesting message: " + err)
    check("[ORVIX:] IMPORT_OK 1 " + ALICE_FPR in err and has_key(home, ALICE_FPR), "the key is imported: " + err)
    check(r.returncode == 2, "the skipped name is an error: %d" % r.returncode)

    # Many names make one request, past the first hundred descriptions.
    many = ["0x%016X" % (0x1000 + i) for i in range(150)]
    r = ovx(home, fake, "--recv-keys", *many, env={"FAKE_REPLY_GET": reply})
    runs = fake.requests()
    check(len(runs) == 1 and runs[0]["request"].split("COMMAND GET\n\n")[1] == "\n".join(many) + "\n\n",
          "150 keys in one request")

    # Nothing to ask for: no helper runs.
    r = ovx(home, fake, "--recv-keys", "nobody")
    check(fake.requests() == [] and b'"nobody" not a key ID: skipping' in r.stderr, "no key IDs: no request")
    home.cleanup()


def test_reply_headers(fake):
    """Reply headers that are accepted, refused or carry no keys, and
    replies that are no replies."""
    alice = read(os.path.join(DATA, "keyserver", "alice.asc"))
    body = b"KEY 0xD0CB0D14 BEGIN\n" + alice + b"\nKEY 0xD0CB0D14 END\n"
    cases = [
        # reply, exit status, imported, status of ovx, message
        (b"version 1  \t\r\nPROGRAM 1.4.10 Orvix curl-shim\n\n" + body, 0, True, 0, None),
        (b"VERSION 1\nPROGRAM 1.4.9\n\n" + body, 0, True, 0,
         "WARNING: keyserver handler from a different version of Orvix (1.4.9)"),
        (b"PROGRAM 1.4.10\n\n" + body, 0, False, 2, "keyserver did not send VERSION"),
        (b"VERSION 2\nPROGRAM 1.4.10\n\n" + body, 0, False, 2, "invalid keyserver protocol (us 1!=handler 2)"),
        (b"VERSION 1\nOPTION OUTOFBAND\n\n" + body, 0, False, 0, None),
        (b"", 0, False, 2, "keyserver communications error: "),
        (b"VERSION 1\nPROGRAM 1.4.10\n", 0, False, 2, "keyserver communications error: "),
        (b"", 1, False, 2, "keyserver internal error"),
        (HEADER + b"KEY 0xD0CB0D14 BEGIN\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n", 0, False, None, None),
        (HEADER + bytes(range(256)) * 64, 0, False, None, None),
        (b"VERSION 1\n" + b"X" * 5000 + b"\0\n\n" + body, 0, True, 0, None),
    ]
    for reply, status, imported, rc, message in cases:
        home = ovxrun.Home()
        r = ovx(home, fake, "--recv-keys", "D0CB0D14", env={"FAKE_REPLY_GET": fake.reply(reply), "FAKE_EXIT": str(status)})
        fake.requests()
        what = "reply %r: " % reply[:40]
        err = r.stderr.decode("utf-8", "replace")
        check(r.returncode >= 0 and (rc is None or r.returncode == rc), what + "status %d %s" % (r.returncode, err))
        check(has_key(home, ALICE_FPR) == imported, what + "imported %s" % imported)
        check(message is None or message in err, what + err)
        home.cleanup()


def test_exit_statuses(fake):
    """The helper's exit status as the user reads it."""
    cases = [
        (2, "--recv-keys", "action `get' not supported with keyserver scheme `hkp'"),
        (2, "--send-keys", "action `send' not supported with keyserver scheme `hkp'"),
        (2, "--search-keys", "action `search' not supported with keyserver scheme `hkp'"),
        (3, "--recv-keys", "ovxkeys_hkp does not support handler version 1"),
        (10, "--recv-keys", "keyserver timed out"),
        (127, "--recv-keys", "no handler for keyserver scheme `hkp'"),
        (6, "--recv-keys", "keyserver internal error"),
    ]
    home = ovxrun.Home()
    ovxrun_import(home, LISTING)
    for status, command, message in cases:
        r = ovx(home, fake, command, "D0CB0D14" if command != "--send-keys" else NORA_FPR,
                env={"FAKE_REPLY_GET": fake.reply(HEADER), "FAKE_EXIT": str(status)})
        err = r.stderr.decode()
        check(r.returncode == 2 and message in err and "keyserver error" in err,
              "exit %d of %s: %d %s" % (status, command, r.returncode, err))
    fake.requests()
    # An hkps keyserver is served by the HKP helper and named as it is.
    r = ovx(home, fake, "--recv-keys", "D0CB0D14", keyserver="hkps://fake.example",
            env={"FAKE_REPLY_GET": fake.reply(alice_reply())})
    runs = fake.requests()
    check(r.returncode == 0 and len(runs) == 1 and "\nSCHEME hkps\n" in runs[0]["request"], "hkps: %r" % runs)
    # A scheme without a helper, and no URL helper on the exec path.
    r = ovx(home, fake, "--recv-keys", "D0CB0D14", keyserver="gopher://fake.example")
    check(r.returncode == 2 and b"no handler for keyserver scheme `gopher'" in r.stderr and not fake.requests(),
          "no helper: %r" % r.stderr)
    home.cleanup()


def ovxrun_import(home, path):
    r = home.ovx("--import", path)
    assert r.returncode == 0, r.stderr


def test_send(fake):
    """The SEND request: key records with escaped user IDs, then the
    armored key; names that are not key IDs or export nothing."""
    home = ovxrun.Home()
    ovxrun_import(home, LISTING)
    r = ovx(home, fake, "--send-keys", ESC_KEYID, "0x" + NORA_FPR, "0xDEADBEEFDEADBEEF", "carl",
            env={"FAKE_REPLY_SEND": fake.reply(HEADER + b"\nKEY %s SENT\n" % ESC_KEYID.encode())})
    err = r.stderr.decode()
    runs = fake.requests()
    check(len(runs) == 1, "one SEND request: %r" % runs)
    req = runs[0]["request"] if runs else ""
    check(req.startswith(request_header() + "COMMAND SEND\n\n\nINFO %s BEGIN\npub:%s:1:1024:" % (ESC_KEYID, ESC_KEYID)),
          "SEND header: %r" % req[:400])
    check("\nuid:Esc%3Aape \\back\\nline\\x7f\\x01 J%C3%BCrgen <esc@example.org>:" in req, "escaped user ID: %r" % req)
    check(re.search(r"\nINFO 233250C61E26C0A6 END\nKEY 233250C61E26C0A6 BEGIN\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
                    r"(.|\n)*\n-----END PGP PUBLIC KEY BLOCK-----\nKEY 233250C61E26C0A6 END\nINFO 4C8872F2A0704C4E BEGIN\n",
                    req), "esc's key block: %r" % req)
    check("\nsub:931EC5A267349990:1:1024:" in req and "\nsig:D4DD07ED611B6F1B:10:" in req
          and "\nsig:D4DD07ED611B6F1B:11:" in req, "nora's records: %r" % req)
    check(req.endswith("-----END PGP PUBLIC KEY BLOCK-----\nKEY 4C8872F2A0704C4E END\n"), "no blank line at the end")
    check("DEADBEEF" not in req, "a key not held sends nothing")
    check('"carl" not a key ID: skipping' in err and "sending key 611B6F1B to hkp server fake.example" not in err
          and "sending key A0704C4E to hkp server fake.example" in err, "send messages: " + err)

    # The key block sent is the key: another home imports it.
    block = re.search(r"KEY 233250C61E26C0A6 BEGIN\n(.*?)KEY 233250C61E26C0A6 END", req, re.S).group(1)
    other = ovxrun.Home()
    path = other.file("esc.asc", block.encode("latin-1"))
    ovxrun_import(other, path)
    check(has_key(other, ESC_KEYID), "the sent block imports")
    other.cleanup()
    home.cleanup()


def test_send_public_only(fake):
    """A secret subkey that the keyring holds inside a public key never goes
    to the keyserver: the key is sent without it, and the skip is named."""
    home = ovxrun.Home()
    alice = read(os.path.join(DATA, "keyserver", "alice.pgp"))
    mallory = pgppackets.packets(read(os.path.join(DATA, "keyserver", "mallory.pgp")))
    at = [i for i, (tag, _) in enumerate(mallory) if tag == 7][0]
    home.file("pubring.ovx", alice + mallory[at][1] + mallory[at + 1][1])
    r = ovx(home, fake, "--send-keys", ALICE_FPR,
            env={"FAKE_REPLY_SEND": fake.reply(HEADER + b"\nKEY D0CB0D14 SENT\n")})
    runs = fake.requests()
    block = re.search(r"KEY \w+ BEGIN\n(-----BEGIN PGP PUBLIC KEY BLOCK-----\n.*?)KEY \w+ END",
                      runs[0]["request"] if runs else "", re.S)
    sent = pgppackets.packets(pgppackets.dearmor(block.group(1).encode("latin-1"))) if block else []
    check(r.returncode == 0 and b"key D0CB0D14: secret subkey 16E138F4 in a public key - skipped" in r.stderr,
          "send: exit %d %s" % (r.returncode, r.stderr))
    check([(t, pgppackets.body(p)) for t, p in sent] == [(t, pgppackets.body(p)) for t, p in pgppackets.packets(alice)],
          "the key sent: %r" % [t for t, _ in sent])
    home.cleanup()


def search_reply(records, term=b"example"):
    return HEADER + b"SEARCH " + term + b" BEGIN\n" + records + b"\nSEARCH " + term + b" END\n"


def fpr_of(i):
    return "%040X" % (0xA0000000000000000000000000000000000000 + i)


def test_search_pages(fake):
    """25 results on a screen of 24 lines: a page, "n" for the next, then
    three numbers fetched with three requests."""
    records = b"info:1:25\n"
    for i in range(1, 26):
        records += b"pub:%s:1:2048:1798323514::\nuid:User %d <u%d@example.test>:1798323514::\n" % (
            fpr_of(i).encode(), i, i)
    home = ovxrun.Home()
    r = ovx(home, fake, "--command-fd", "0", "--search-keys", "example", input=b"n\n2, 5 7\n",
            env={"FAKE_REPLY_SEARCH": fake.reply(search_reply(records)), "FAKE_REPLY_GET": fake.reply(alice_reply())})
    out = r.stdout.decode()
    runs = fake.requests()
    check(r.returncode == 0, "search status %d %s" % (r.returncode, r.stderr))
    check(runs and runs[0]["request"] == request_header() + "COMMAND SEARCH\n\nexample\n\n", "SEARCH request: %r" % runs)
    shown = re.findall(r"^\((\d+)\)\t", out, re.M)
    check(shown == [str(i) for i in range(1, 23)], "two pages of 11: %r" % shown)
    check("(1)\tUser 1 <u1@example.test>\n\t  2048 bit RSA key %s, created: 2026-12-26\n" % fpr_of(1) in out,
          "a result: %r" % out[:200])
    gets = [run["request"].split("COMMAND GET\n\n")[1] for run in runs[1:]]
    check(gets == ["0x%s\n\n" % fpr_of(n) for n in (2, 5, 7)], "three fetches: %r" % gets)
    check(b"searching for \"example\" from hkp server fake.example" in r.stderr, "search message")

    # An answer past the results shown asks again; "q" ends, as does the
    # end of input.
    for answers in (b"99\nq\n", b"99\n"):
        reply = fake.reply(search_reply(b"info:1:2\n" + records.split(b"\n", 1)[1][:200]))
        r = ovx(home, fake, "--status-fd", "2", "--command-fd", "0", "--search-keys", "example", input=answers,
                env={"FAKE_REPLY_SEARCH": reply})
        runs = fake.requests()
        check(r.returncode == 0 and len(runs) == 1 and r.stderr.count(b"GET_LINE keysearch.prompt") == 2,
              "out of range fetches nothing (%r): %r %s" % (answers, runs, r.stderr))
    home.cleanup()


def test_search_records(fake):
    """What a result shows: flags, expiry in the past, long user IDs cut,
    records that are dropped; more results than announced."""
    long_uid = b"L" * 100
    records = (b"info:1:1\n"
               b"uid:Before Any Key <x@example.test>\n"
               b"pub:ZZZZ:1:1024:1::\nuid:Dropped <d@example.test>\n"
               b"pub:0x1122334455667788:17:1024:1000000000:1000000001:\nuid:Exp%3Aired%zz <e@example.test>\n"
               b"PUB:AABBCCDD:1:2048:::rD\nuid:" + long_uid + b"\nuid:\n"
               b"pub:00112233445566778899AABBCCDDEEFF:99::0:-5:E\n")
    home = ovxrun.Home()
    r = ovx(home, fake, "--command-fd", "0", "--search-keys", "example", input=b"q\n",
            env={"FAKE_REPLY_SEARCH": fake.reply(search_reply(records))})
    out = r.stdout.decode()
    fake.requests()
    check("Before Any Key" not in out and "Dropped" not in out, "dropped records: %r" % out)
    check("(1)\tExp:ired? <e@example.test>\n\t  1024 bit DSA key 55667788, created: 2001-09-09, "
          "expires: 2001-09-09 (expired)\n" in out, "an expired key: %r" % out)
    check("(2)\t%s\n\t  2048 bit RSA key AABBCCDD (revoked) (disabled)\n" % ("L" * 70) in out, "a cut user ID: %r" % out)
    check("(3)\t  unknown key 00112233445566778899AABBCCDDEEFF (expired)\n" in out, "no user ID: %r" % out)
    home.cleanup()


def test_search_colons_and_not_found(fake):
    records = b"info:1:1\npub:%s:1:3072:1798323514::\nuid:Alice Example <alice@example.test>:1798323514::\n" % (
        ALICE_FPR.encode())
    home = ovxrun.Home()
    r = ovx(home, fake, "--with-colons", "--command-fd", "0", "--search-keys", "alice", input=b"1\n",
            env={"FAKE_REPLY_SEARCH": fake.reply(search_reply(records, b"alice")), "FAKE_REPLY_GET": fake.reply(HEADER)})
    runs = fake.requests()
    check(r.stdout == records + b"\n", "colon output: %r" % r.stdout)
    check(len(runs) == 2 and runs[1]["request"].endswith("COMMAND GET\n\n0x%s\n\n" % ALICE_FPR), "colon fetch: %r" % runs)

    for reply in (search_reply(b"info:1:0\n", b"nobody"), HEADER):
        r = ovx(home, fake, "--command-fd", "0", "--search-keys", "nobody", input=b"1\n",
                env={"FAKE_REPLY_SEARCH": fake.reply(reply)})
        check(r.returncode == 0 and b'key "nobody" not found on keyserver' in r.stderr and len(fake.requests()) == 1,
              "not found: %r" % r.stderr)
    # A hostile announced count asks for no huge array.
    r = ovx(home, fake, "--command-fd", "0", "--search-keys", "alice", input=b"q\n",
            env={"FAKE_REPLY_SEARCH": fake.reply(search_reply(b"info:1:2000000000\n" + records[9:], b"alice"))})
    fake.requests()
    check(r.returncode == 0 and b"(1)\tAlice Example" in r.stdout, "huge count: %r" % r.stderr)
    home.cleanup()


def test_refresh(fake):
    """A refresh asks a key's preferred keyserver first and the configured
    one for the rest; old keyservers get version-3 style key IDs too."""
    home = ovxrun.Home()
    ovxrun_import(home, LISTING)
    r = ovx(home, fake, "--keyserver-options", "refresh-add-fake-v3-keyids", "--refresh-keys",
            env={"FAKE_REPLY_GET": fake.reply(HEADER), "FAKE_EXIT_keys_example_org": "6"})
    err = r.stderr.decode()
    runs = fake.requests()
    check(len(runs) == 2, "two requests: %r" % runs)
    if len(runs) == 2:
        check("\nHOST keys.example.org\n" in runs[0]["request"]
              and runs[0]["request"].endswith("COMMAND GET\n\n0x%s\n\n" % NORA_FPR), "preferred: %r" % runs[0])
        keys = runs[1]["request"].split("COMMAND GET\n\n")[1].split("\n")
        # Five version 4 RSA keys twice, the version 3 key once.
        check(len(keys) == 13 and keys[-2:] == ["", ""] and "0x" + NORA_FPR in keys and "0x848B1348AAF30323" in keys,
              "configured: %r" % keys)
    check("WARNING: unable to refresh key A0704C4E via hkp://keys.example.org: keyserver error" in err
          and "refreshing 11 keys from hkp://fake.example" in err, "refresh messages: " + err)

    # A preferred keyserver that answers takes the key off the list.
    r = ovx(home, fake, "--refresh-keys", env={"FAKE_REPLY_GET": fake.reply(alice_reply())})
    runs = fake.requests()
    check(r.returncode == 0 and len(runs) == 2 and "0x" + NORA_FPR not in runs[1]["request"]
          and b"refreshing 5 keys from hkp://fake.example" in r.stderr, "preferred worked: %r" % runs)
    # Only named keys, and no preferred keyserver when it is not honoured.
    # The password of a keyserver goes to the helper, never to the screen.
    r = ovx(home, fake, "--keyserver-options", "no-honor-keyserver-url", "--refresh-keys", "nora@example.org",
            env={"FAKE_REPLY_GET": fake.reply(alice_reply())}, keyserver="hkp://user:s3cret@fake.example")
    runs = fake.requests()
    check(r.returncode == 0 and len(runs) == 1 and runs[0]["request"].endswith("0x%s\n\n" % NORA_FPR)
          and "\nAUTH user:s3cret\n" in runs[0]["request"]
          and b"refreshing 1 key from hkp://user:****@fake.example" in r.stderr and b"s3cret" not in r.stderr,
          "named refresh: %r %r" % (runs, r.stderr))
    home.cleanup()


def test_temp_files(fake):
    """use-temp-files hands the request and reply over in files, which
    keep-temp-files keeps."""
    alice = read(os.path.join(DATA, "keyserver", "alice.asc"))
    for keep in (False, True):
        home = ovxrun.Home()
        tmp = os.path.join(home.path, "tmp")
        os.mkdir(tmp, 0o700)
        opts = "use-temp-files" + (",keep-temp-files" if keep else "")
        r = ovx(home, fake, "--temp-directory", tmp, "--keyserver-options", opts, "--recv-keys", "D0CB0D14",
                env={"FAKE_REPLY_GET": fake.reply(key_reply(alice))})
        runs = fake.requests()
        check(r.returncode == 0 and has_key(home, ALICE_FPR), "temp files: %s" % r.stderr)
        argv = runs[0]["argv"] if runs else []
        check(len(argv) == 3 and argv[0] == "-o" and argv[1].endswith("/tempout.txt")
              and argv[2].endswith("/tempin.txt") and argv[1].startswith(tmp + "/ovx-"), "helper argv: %r" % argv)
        left = os.listdir(tmp)
        check(bool(left) == keep, "temporary files left: %r" % left)
        home.cleanup()


class KeyFiles(KeyDocuments):
    files = {}

    def document(self, path):
        return self.files.get(path)


def test_fetch_keys(fake):
    """--fetch-keys of http URLs through the URL helper."""
    if not os.path.exists(os.path.join(HELPERS, "ovxkeys_curl")):
        print("skipped: the URL helper is not built")
        return
    KeyFiles.files = {"/keys/alice.asc": read(os.path.join(DATA, "keyserver", "alice.asc"))}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), KeyFiles)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    missing = base + "/keys/missing.asc"
    home = ovxrun.Home()
    r = ovx(home, fake, "--fetch-keys", missing, "no-scheme", base + "/keys/alice.asc",
            keyserver=None, exec_path=HELPERS)
    err = r.stderr.decode()
    check(has_key(home, ALICE_FPR), "fetched: " + err)
    # A URL the server does not have brings no key and stops nothing, but
    # it is reported with its status, as is a URI that cannot be parsed.
    check("WARNING: unable to parse URI no-scheme" in err and err.count("Total number processed:") == 2
          and "ovxkeys: http fetch error 22: url returned error 404\n" in err
          and "WARNING: unable to fetch URI %s: keyserver error" % missing in err, "fetch messages: " + err)
    # Each failure alone fails the command.
    for uri, status in ((missing, 2), ("no-scheme", 2), (base + "/keys/alice.asc", 0)):
        r = ovx(home, fake, "--fetch-keys", uri, keyserver=None, exec_path=HELPERS)
        check(r.returncode == status, "fetch-keys %s: exit %d %s" % (uri, r.returncode, r.stderr.decode()))
    server.shutdown()
    home.cleanup()


def test_auto_key_retrieve(fake):
    """--verify fetches a missing signer's key when auto-key-retrieve is on."""
    scratch = ovxrun.Home()
    ovxrun_import(scratch, os.path.join(DATA, "messages", "frank.pub"))
    frank = scratch.ovx("--armor", "--export", FRANK_KEYID).stdout
    scratch.cleanup()
    msg = os.path.join(DATA, "messages", "rnp-clearsign.asc")
    home = ovxrun.Home()
    r = ovx(home, fake, "--verify", msg, env={"FAKE_REPLY_GET": fake.reply(key_reply(frank))})
    check(r.returncode == 2 and not fake.requests(), "no retrieval by default")
    r = ovx(home, fake, "--keyserver-options", "auto-key-retrieve", "--verify", msg,
            env={"FAKE_REPLY_GET": fake.reply(key_reply(frank))})
    runs = fake.requests()
    check(r.returncode == 0 and b'Good signature from "Frank <frank@example.org>"' in r.stderr,
          "retrieved and verified: %s" % r.stderr)
    check(len(runs) == 1 and runs[0]["request"].endswith("COMMAND GET\n\n0x%s\n\n" % FRANK_KEYID), "GET: %r" % runs)
    home.cleanup()


def test_auto_key_locate(fake):
    """--auto-key-locate keyserver: a mail address no key here carries is
    fetched by name, for a recipient and for the key editor alike, and the
    fetched key is used; a known address and a name that is no address are
    not fetched."""
    data = None
    for what, lookup in (("recipient", ["--trust-model", "always", "-r", "alice@example.test", "--encrypt"]),
                         ("key editor", ["--edit-key", "alice@example.test", "quit"])):
        home = ovxrun.Home()
        data = home.file("data", b"x\n")
        args = ["--auto-key-locate", "keyserver", "--yes", "-o", data + ".ovx", *lookup]
        if what == "recipient":
            args.append(data)
        env = {"FAKE_REPLY_GETNAME": fake.reply(alice_reply())}
        r = ovx(home, fake, *args, env=env)
        runs = fake.requests()
        check(r.returncode == 0 and b"automatically retrieved `alice@example.test' via hkp://fake.example" in r.stderr,
              "%s: fetched and used: %s" % (what, r.stderr))
        check(len(runs) == 1 and runs[0]["request"].endswith("COMMAND GETNAME\n\nalice@example.test\n\n"),
              "%s: GETNAME: %r" % (what, runs))
        check(has_key(home, ALICE_FPR), "%s: the key is stored" % what)
        r = ovx(home, fake, *args, env=env)
        check(r.returncode == 0 and not fake.requests(), "%s: a known address is not fetched" % what)
        home.cleanup()
    home = ovxrun.Home()
    data = home.file("data", b"x\n")
    r = ovx(home, fake, "--auto-key-locate", "keyserver", "--trust-model", "always", "-r", "Alice", "--encrypt", data,
            env={"FAKE_REPLY_GETNAME": fake.reply(alice_reply())})
    check(r.returncode != 0 and not fake.requests(), "no address, no fetch: %s" % r.stderr)
    home.cleanup()


def test_bad_uris_and_options(fake):
    home = ovxrun.Home()
    cases = [
        # arguments, status, message on stderr or stdout
        (["--keyserver", "hkp://host:1a", "--recv-keys", "D0CB0D14"], 2, "could not parse keyserver URL"),
        (["--keyserver", "../../bin/sh:x", "--recv-keys", "D0CB0D14"], 2, "could not parse keyserver URL"),
        (["--recv-keys", "D0CB0D14"], 2, "no keyserver known (use option --keyserver)"),
        (["--keyserver", "x-broken-hkp://fake.example", "--recv-keys", "D0CB0D14"], 0,
         'please use "--keyserver-options broken-http-proxy" instead'),
        (["--keyserver-options", "help"], 0, "include revoked keys in search results"),
        (["--search-keys"], 0, None),
    ]
    for args, status, message in cases:
        r = ovx(home, fake, *args, keyserver=None, env={"FAKE_REPLY_GET": fake.reply(alice_reply())})
        text = (r.stdout + r.stderr).decode()
        check(r.returncode == status and (message is None or message in text), "%r: %d %s" % (args, r.returncode, text))
        if args[0] == "--keyserver-options":
            check(re.search(r"^include-revoked +include revoked keys in search results$", text, re.M)
                  and "max-cert-size" not in text and "refresh-add-fake-v3-keyids" not in text, "help rows: " + text)
    runs = fake.requests()
    check(len(runs) == 1 and "\nOPTION broken-http-proxy\n" in runs[0]["request"], "broken-http-proxy: %r" % runs)
    home.cleanup()


def main():
    fake = Fake()
    try:
        for test in (test_get, test_reply_headers, test_exit_statuses, test_send, test_send_public_only,
                     test_search_pages, test_search_records, test_search_colons_and_not_found, test_refresh,
                     test_temp_files, test_fetch_keys, test_auto_key_retrieve, test_auto_key_locate, test_bad_uris_and_options):
            test(fake)
    finally:
        fake.cleanup()
    finish()


if __name__ == "__main__":
    main()
