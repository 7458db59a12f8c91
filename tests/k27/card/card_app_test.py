#!/usr/bin/env python3
"""The OpenPGP card application against the card emulator, through the
CT-API test driver: selection and the data-object cache by card version,
PIN verification and changes on version 1 and 2 cards, attribute writes
with their PINs, the key-attribute change, the fingerprint store, the
learned status lines, and malformed cards."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "card"))
import cardlib  # noqa: E402
from cardlib import Emulator, card_tool, v4_fingerprint  # noqa: E402

ADMIN = "12345678"
USER = "123456"


def serial(version="2.0", number="00000001"):
    v = {"1.0": "0100", "1.1": "0101", "2.0": "0200"}[version]
    return "D27600012401" + v + "FFFE" + number + "0000"


def run(emu, *commands, options=()):
    """card-tool with "app" first; fails the test when the card did not
    select."""
    opts = ["--ctapi-driver", cardlib.CTEMU, "--reader-port", str(emu.port)] + list(options)
    r = card_tool(opts, "app", *commands)
    assert r.code == 0 and r.lines[1].startswith("app rc=0"), (r.out, r.err)
    return r


def rcs(r):
    """The rc of every result line after "app"."""
    out = []
    for line in r.lines[2:]:
        fields = dict(p.partition("=")[::2] for p in line.split()[1:])
        out.append(int(fields["rc"]) if "rc" in fields else None)
    return out


def hx(text):
    return (text.encode() if isinstance(text, str) else text).hex()


def commands_of(emu, ins):
    """The card commands with this instruction byte, in hex."""
    return [a for a in emu.apdus() if a[2:4] == ins]


def check_selection_and_cache(work):
    rows = [("1.0", False), ("1.1", True), ("2.0", True)]
    for version, direct_c4 in rows:
        with Emulator(work, "--version", version) as emu:
            r = run(emu)
            assert r.lines[1] == "app rc=0 version=%s" % {"1.0": "0100", "1.1": "0101",
                                                          "2.0": "0200"}[version], r.out
            base = len(emu.apdus())
            r = run(emu, "getattr", "KEY-FPR", "getattr", "KEY-FPR", "getattr", "CA-FPR",
                    "getattr", "EXTCAP", "getattr", "SIG-COUNTER", "getattr", "SIG-COUNTER",
                    "getattr", "CHV-STATUS", "getattr", "CHV-STATUS")
            reads = [a[4:8] for a in emu.apdus()[2 * base:] if a[2:4] == "CA"]
            # One 006E for both fingerprint reads, nothing for EXTCAP, 007A
            # every time, 00C4 every time (1.0: inside a fresh 006E).
            c4 = ["00C4"] * 2 if direct_c4 else ["006E"] * 2
            assert reads == ["006E", "007A", "007A"] + c4, (version, reads)
            assert r.status()[0].startswith("EXTCAP gc="), r.out


def check_learn(work):
    rows = [
        ("1.0", ["EXTCAP", "DISP-NAME", "DISP-LANG", "DISP-SEX", "PUBKEY-URL", "LOGIN-DATA",
                 "KEY-FPR", "KEY-FPR", "CA-FPR", "CHV-STATUS", "SIG-COUNTER", "PRIVATE-DO-1",
                 "PRIVATE-DO-2"]),
        ("2.0", ["EXTCAP", "DISP-NAME", "DISP-LANG", "DISP-SEX", "PUBKEY-URL", "LOGIN-DATA",
                 "KEY-FPR", "KEY-FPR", "KEY-TIME", "KEY-TIME", "CA-FPR", "CHV-STATUS",
                 "SIG-COUNTER", "PRIVATE-DO-1", "PRIVATE-DO-2", "PRIVATE-DO-3"]),
    ]
    n = "C0" + "11" * 127
    for version, keywords in rows:
        with Emulator(work, "--version", version) as emu:
            r = run(emu, "pin", ADMIN, "pin", USER,
                    "setattr", "DISP-NAME", hx("Doe<<Jane"), "setattr", "DISP-LANG", hx("en"),
                    "setattr", "DISP-SEX", hx("2"), "setattr", "PUBKEY-URL",
                    hx("https://k.test/a%20b c"), "setattr", "LOGIN-DATA", hx("jane"),
                    "setattr", "PRIVATE-DO-1", hx("one"), "setattr", "PRIVATE-DO-2", hx("two"),
                    "storefpr", "0", "1600000000", n, "010001",
                    "storefpr", "2", "1600000002", n, "03",
                    "setattr", "CA-FPR-2", "AB" * 20)
            assert all(rc == 0 for rc in rcs(r)), r.out
            if version == "2.0":
                r0 = run(emu, "pin", USER, "setattr", "PRIVATE-DO-3", hx("three"))
                assert rcs(r0) == [0], r0.out
            r = run(emu, "pin", USER, "verify2", "learn")
            lines = r.status()
            assert [l.split(" ")[0] for l in lines] == keywords, (version, lines)
            assert "PUBKEY-URL https://k.test/a%2520b+c" in lines, lines
            assert "DISP-NAME Doe<<Jane" in lines and "DISP-SEX 2" in lines, lines
            assert "PRIVATE-DO-2 two" in lines and "CA-FPR 2 " + "AB" * 20 in lines, lines
            assert "CHV-STATUS +1+32+32+32+3+%s+3" % ("3" if version == "1.0" else "0") \
                in lines, lines
            fprs = [l for l in lines if l.startswith("KEY-FPR")]
            assert [f.split()[1] for f in fprs] == ["1", "3"], fprs
            if version == "2.0":
                assert "KEY-TIME 3 1600000002" in lines and "PRIVATE-DO-3 three" in lines


def check_store_fpr(work):
    n = bytes.fromhex("00 00 C5" + "5A" * 127)  # leading zeros are dropped
    e = bytes.fromhex("00 01 00 01")
    want = v4_fingerprint(n, e, 1700000000)
    for version, time_written in (("1.0", False), ("1.1", True), ("2.0", True)):
        with Emulator(work, "--version", version) as emu:
            # KEY-FPR first, so that 006E is in the cache when the store
            # changes it.
            r = run(emu, "getattr", "KEY-FPR", "pin", ADMIN, "verify3",
                    "storefpr", "1", "1700000000", n.hex(), e.hex(),
                    "getattr", "KEY-FPR", "getattr", "KEY-TIME")
            assert r.lines[4] == "storefpr rc=0 fpr=" + want, (r.out, want)
            assert "KEY-FPR 2 " + want in r.status(), r.out
            puts = [a[4:8] for a in commands_of(emu, "DA")]
            assert puts == (["00C8", "00CF"] if time_written else ["00C8"]), puts
            if time_written:
                assert "KEY-TIME 2 1700000000" in r.status(), r.out
            # Without the Admin PIN the card refuses; the error is logged.
            r = run(emu, "storefpr", "0", "1", n.hex(), e.hex())
            assert rcs(r) == [11], r.out
            assert "failed to store the fingerprint: bad passphrase" in r.err, r.err


def check_min_lengths(work):
    with Emulator(work) as emu:
        r = run(emu, "pin", "1234567", "setattr", "DISP-NAME", hx("x"),
                "pin", "12345", "verifychv", "1", "5", "pin", "12345", "verify2")
        assert rcs(r) == [11, 11, 11], r.out
        assert r.prompts() == ["|A|Please enter the Admin PIN",
                               "||Please enter the PIN%0A[sigs done: 5]",
                               "||Please enter the PIN"], r.prompts()
        assert "PIN for CHV3 is too short; minimum length is 8" in r.err, r.err
        assert "PIN for CHV1 is too short; minimum length is 6" in r.err, r.err
        assert "PIN for CHV2 is too short; minimum length is 6" in r.err, r.err
        assert not commands_of(emu, "20"), emu.apdus()  # no VERIFY at all


def check_admin_prompts(work):
    serial_ref = serial()
    with Emulator(work) as emu:
        # A wrong Admin PIN costs a try; the next prompt shows what is left.
        r = run(emu, "pin", "00000000", "verify3", "pin", ADMIN, "verify3", "getattr",
                "CHV-STATUS")
        assert rcs(r) == [11, 0, 0], r.out
        assert r.prompts() == ["|A|Please enter the Admin PIN",
                               "|A|Please enter the Admin PIN%0A[remaining attempts: 2]"], r.out
        assert "2 Admin PIN attempts remaining before card is permanently locked" in r.err
        assert "CHV-STATUS +1+32+32+32+3+0+3" in r.status(), r.out
        # [CHV3] asks again even after a verification.
        r = run(emu, "pin", ADMIN, "verify3", "pin", ADMIN, "checkpin", serial_ref + "[CHV3]",
                "checkpin", serial_ref + "[CHV2]", "checkpin", serial_ref[:-1] + "1",
                "pin", USER, "checkpin", serial_ref[:12] + serial_ref[12:].lower() + "/x")
        assert rcs(r) == [0, 0, 1, 1, 0], r.out
        assert len([p for p in r.prompts() if p.startswith("|A|")]) == 2, r.out
    for tries, rc, text in (("3,0,2", 1, "verification of Admin PIN is currently prohibited "
                             "through this command"),
                            ("3,0,0", 11, "card is permanently locked!")):
        with Emulator(work, "--tries", tries) as emu:
            r = run(emu, "checkpin", serial_ref + "[CHV3]", "pin", ADMIN, "verify3")
            assert rcs(r) == [rc, 11 if tries.endswith("0") else 0], r.out
            assert text in r.err, r.err
            if tries.endswith("0"):
                assert not r.prompts() and not commands_of(emu, "20"), r.out


def check_reset_code(work):
    with Emulator(work, "--reset-code", "87654321", "--tries", "0,3,3") as emu:
        r = run(emu, "pin", "1234567", "changepin", "2", "0",
                "pin", "87654321", "pin", "654321", "changepin", "2", "0",
                "verify", "81", "654321")
        assert rcs(r) == [11, 0, 0], r.out
        assert "Reset Code is too short; minimum length is 8" in r.err, r.err
        assert r.prompts() == ["||Please enter the Reset Code for the card"] * 2 + \
            ["|N|New PIN"], r.out
        rrc = commands_of(emu, "2C")
        assert rrc == ["002C00810E" + hx("87654321654321").upper()], rrc
    # No Reset Code: refused before anything is asked.
    with Emulator(work) as emu:
        r = run(emu, "changepin", "2", "0")
        assert rcs(r) == [11] and not r.prompts(), r.out
        assert "Reset Code not or not anymore available" in r.err, r.err
        # Setting one: 7 characters are refused after the Admin PIN, 8 work.
        r = run(emu, "pin", ADMIN, "pin", "7654321", "changepin", "2", "1",
                "pin", ADMIN, "pin", "76543210", "changepin", "2", "1",
                "getattr", "CHV-STATUS", "changepin", "3", "1")
        assert rcs(r) == [11, 0, 0, 1], r.out
        # Reset mode asks for the Admin PIN every time.
        assert r.prompts() == ["|A|Please enter the Admin PIN", "|RN|New Reset Code"] * 2, r.out
        assert "CHV-STATUS +1+32+32+32+3+3+3" in r.status(), r.out
        assert [a[:8] for a in commands_of(emu, "DA")] == ["00DA00D3"], emu.apdus()


def check_v2_changes(work):
    with Emulator(work) as emu:
        r = run(emu, "pin", USER, "pin", "222222", "changepin", "1", "0",
                "pin", ADMIN, "pin", "87654321", "changepin", "3", "0",
                "pin", "87654321", "pin", "333333", "changepin", "1", "1",
                "flags", "verify", "81", "333333", "verify", "83", "87654321")
        assert rcs(r) == [0, 0, 0, None, 0, 0], r.out
        assert r.prompts() == ["||Please enter the PIN", "|N|New PIN",
                               "|A|Please enter the Admin PIN", "|AN|New Admin PIN",
                               "|A|Please enter the Admin PIN", "|N|New PIN"], r.out
        assert "flags chv1=0 chv2=0 chv3=1" in r.out, r.out
        assert commands_of(emu, "24") == [
            "002400810C" + hx(USER + "222222").upper(),
            "0024008310" + hx(ADMIN + "87654321").upper()], emu.apdus()
        assert commands_of(emu, "2C") == ["002C028106" + hx("333333").upper()], emu.apdus()
        # A wrong current PIN: the card's error, nothing changed.
        r = run(emu, "pin", "999999", "pin", "444444", "changepin", "1", "0",
                "verify", "81", "333333")
        assert rcs(r) == [11, 0], r.out


def check_v1(work):
    # CHV1 and CHV2 are separate PINs on version 1 cards.
    with Emulator(work, "--version", "1.1", "--chv2", "654321") as emu:
        r = run(emu, "pin", "654321", "verify2", "flags")
        assert rcs(r) == [1, None], r.out
        assert "flags chv1=0 chv2=1" in r.out, r.out
        assert "verify CHV1 failed: general error" in r.err, r.err
        # A change needs both to accept the current PIN: nothing is sent.
        r = run(emu, "pin", "654321", "pin", "555555", "changepin", "1", "0")
        assert rcs(r) == [1] and r.prompts() == ["||Please enter the PIN"], r.out
        assert not commands_of(emu, "24"), emu.apdus()
    # Changing PIN 1 asks for the current PIN once, then for the new one,
    # and gives both CHV1 and CHV2 the new value.
    with Emulator(work, "--version", "1.1") as emu:
        r = run(emu, "pin", USER, "pin", "555555", "changepin", "1", "0",
                "verify", "81", "555555", "verify", "82", "555555", "flags")
        assert rcs(r) == [0, 0, 0, None], r.out
        assert r.prompts() == ["||Please enter the PIN", "|N|New PIN"], r.out
        assert commands_of(emu, "24") == ["0024018106" + hx("555555").upper(),
                                          "0024018206" + hx("555555").upper()], emu.apdus()
        # Reset mode (unblock with the Admin PIN) sets both user PINs.
        r = run(emu, "pin", ADMIN, "pin", "666666", "changepin", "2", "1",
                "verify", "81", "666666", "verify", "82", "666666",
                "pin", ADMIN, "pin", "23456789", "changepin", "3", "0",
                "verify", "83", "23456789")
        assert rcs(r) == [0, 0, 0, 0, 0], r.out
        assert [a[:8] for a in commands_of(emu, "2C")] == ["002C0281", "002C0282"], emu.apdus()
        assert commands_of(emu, "24")[-1] == "0024018308" + hx("23456789").upper()


def check_forced_chv1(work):
    with Emulator(work, "--forced-chv1") as emu:
        r = run(emu, "pin", USER, "verify2", "flags")
        assert rcs(r) == [0, None] and "force=1" in r.out, r.out
        assert [a[:8] for a in commands_of(emu, "20")] == ["00200082"], emu.apdus()
        # The CHV status byte written by setattr switches it.
        r = run(emu, "pin", ADMIN, "setattr", "CHV-STATUS-1", "01", "flags",
                "pin", USER, "verify2", "flags")
        assert "force=0" in r.lines[3] and "chv1=1 chv2=1" in r.lines[5], r.out


def check_default_pin(work):
    login = hx("alice\n\x14F=3\x18")
    rows = [
        # (card PIN, counters, expected VERIFY PINs, prompts asked)
        ("123456", "3,0,3", ["907253", USER], 1),  # default fails, then the user is asked
        ("907253", "3,0,3", ["907253"], 0),         # the factory PIN is still set
        ("123456", "2,0,3", [USER], 1),             # a try is gone: no default
    ]
    for pin, tries, verifies, prompts in rows:
        with Emulator(work, "--pin", pin, "--tries", tries, "--login-data", login) as emu:
            r = run(emu, "pin", USER, "verify2", "flags", options=["--verbose"])
            assert rcs(r) == [0, None], (pin, tries, r.out, r.err)
            assert len(r.prompts()) == prompts, (pin, tries, r.out)
            sent = [bytes.fromhex(a[10:]).decode() for a in commands_of(emu, "20")
                    if a[6:8] == "82"]
            assert sent == verifies, (pin, tries, sent)
            if len(verifies) == 2:
                assert "failed to use default PIN as CHV2: bad passphrase - disabling " \
                       "further default use" in r.err, r.err
                assert "def_chv2=0" in r.out, r.out
            if verifies[0] == "907253":
                assert "using default PIN as CHV2" in r.err, r.err


def check_setattr_rows(work):
    admin = "|A|Please enter the Admin PIN"
    user = "||Please enter the PIN"
    rows = [
        # (version, name, value, rc, prompt, readback name or None)
        ("2.0", "DISP-NAME", "Doe<<Jo", 0, admin, "DISP-NAME Doe<<Jo"),
        ("2.0", "PRIVATE-DO-1", "p1", 0, user, "PRIVATE-DO-1 p1"),
        ("2.0", "PRIVATE-DO-2", "p2", 0, admin, "PRIVATE-DO-2 p2"),
        ("2.0", "PRIVATE-DO-3", "p3", 0, user, "PRIVATE-DO-3 p3"),
        ("2.0", "PRIVATE-DO-4", "p4", 0, admin, "PRIVATE-DO-4 p4"),
        ("2.0", "CERT-3", "cert", 0, admin, None),
        ("2.0", "LOGIN-DATA", "bob\n\x14F=1\x18", 0, admin, "LOGIN-DATA bob%0A%14F=1%18"),
        ("2.0", "DISP-SEX", "12", 45, admin, None),  # the card takes one byte
        ("1.1", "CERT-3", "cert", 19, None, None),
        ("1.1", "KEY-ATTR", "--force 1 1 2048", 19, None, None),
        ("1.1", "PRIVATE-DO-3", "p3", 45, user, None),  # not on a version 1 card
    ]
    for version, name, value, rc, prompt, readback in rows:
        with Emulator(work, "--version", version) as emu:
            pin = ADMIN if prompt == admin else USER
            r = run(emu, "pin", pin, "setattr", name, hx(value), "flags", "getattr", name)
            assert rcs(r)[0] == rc, (name, r.out, r.err)
            assert r.prompts() == ([prompt] if prompt else []), (name, r.out)
            if readback:
                assert readback in r.status(), (name, r.status())
            if name == "LOGIN-DATA":
                assert "no_sync=1" in r.out and "def_chv2=0" in r.out, r.out
            if rc and rc != 19:
                assert "failed to set `%s'" % name in r.err, r.err


def check_key_attr(work):
    # After the change the card is asked which PINs it still holds: all
    # of them on this card; one that forgets them gets the Admin PIN just
    # entered again, and the user PIN is asked for when next needed. The
    # slot's key is gone with its old size: its fingerprint and time are
    # cleared.
    for forgets, flags in (([], "flags chv1=1 chv2=1 chv3=1"),
                           (["--resize-forgets-pins"], "flags chv1=0 chv2=0 chv3=1")):
        with Emulator(work, *forgets) as emu:
            r = run(emu, "pin", USER, "verify2", "pin", ADMIN, "setattr", "KEY-ATTR",
                    hx("--force 2 1 2000"), "getattr", "KEY-ATTR", "flags",
                    "setattr", "KEY-ATTR", hx("--force 2 1 900"),
                    "setattr", "KEY-ATTR", hx("--force 2 17 2048"),
                    "setattr", "KEY-ATTR", hx("--force 4 1 2048"),
                    "setattr", "KEY-ATTR", hx("--force 2 1 4096"))
            assert rcs(r) == [0, 0, 0, None, 45, 4, 1, 1], r.out
            assert "KEY-ATTR 2 1 2016 32 1" in r.status(), r.status()
            assert "KEY-ATTR 1 1 1024 32 1" in r.status(), r.status()
            assert "size of key 2 changed to 2016 bits" in r.err, r.err
            assert flags in r.out, (forgets, r.out)
            assert commands_of(emu, "DA") == ["00DA00C206" + "0107E0002000", "00DA00C814" + "00" * 20,
                                              "00DA00CF04" + "00" * 4], emu.apdus()
            apdus = emu.apdus()
            after = [a for a in apdus[apdus.index("00DA00C2060107E0002000") + 1:] if a[2:4] == "20"]
            again = ["0020008308" + ADMIN.encode().hex().upper()] if forgets else []
            assert after == ["00200081", "00200082", "00200083"] + again, after
    # The card refuses a size it cannot take: the error is logged and the
    # slot keeps its size.
    with Emulator(work) as emu:
        r = run(emu, "pin", ADMIN, "setattr", "KEY-ATTR", hx("--force 1 1 1023"),
                "getattr", "KEY-ATTR", "pin", ADMIN, "setattr", "KEY-ATTR",
                hx("--force 3 1 1056"), "getattr", "KEY-ATTR")
        assert rcs(r) == [45, 0, 0, 0], r.out
        assert "KEY-ATTR 3 1 1056 32 1" in r.status(), r.status()
        assert len(r.prompts()) == 1, r.out


def check_long_values(work):
    url = "https://k.test/" + "u" * 285  # 300 bytes
    # (Extended length needs a T=1 reader: the PC/SC test has that row.)
    rows = [
        ("2.0", ["--t0"], 0, "10DA5F50FE"),       # chained in pieces of 254
        ("1.1", [], 45, None),                    # too long for a plain command
    ]
    for version, extra, rc, first in rows:
        with Emulator(work, "--version", version, *extra) as emu:
            r = run(emu, "pin", ADMIN, "setattr", "PUBKEY-URL", hx(url), "getattr", "PUBKEY-URL")
            assert rcs(r)[0] == rc, (version, extra, r.out, r.err)
            puts = commands_of(emu, "DA")
            if first:
                assert puts[0].startswith(first), puts
                assert "PUBKEY-URL " + url in r.status()
            else:
                assert not puts, puts


def check_malformed_cards(work):
    rows = [
        # (raw answers, what selection logs, selection rc)
        (["00C4=0102"], None, 0),
        (["006E=73FFC001"], "can't access Extended Capability Flags - invalid OpenPGP card?", 1),
        (["006E=7305C4021234C0"], None, 1),
        (["5F52=00"], "warning: historical bytes are too short", 0),
        (["5F52=01020304"], "warning: bad category indicator in historical bytes", 0),
        (["5F52=00F50000059000"], "warning: bad Compact-TLV in historical bytes", 0),
        (["004F=D27600012401"], "invalid application identifier of 6 bytes", 1),
        (["0065=5B7F41"], None, 0),
        (["007A=930401020304"], None, 0),
    ]
    for raw, text, rc in rows:
        args = []
        for item in raw:
            args += ["--raw-do", item]
        with Emulator(work, "--version", "1.1", *args) as emu:
            opts = ["--ctapi-driver", cardlib.CTEMU, "--reader-port", str(emu.port)]
            r = card_tool(opts, "app", "learn", "getattr", "DISP-NAME", "sigcounter",
                          "pin", ADMIN, "verify3")
            assert r.lines[1].startswith("app rc=%d" % rc), (raw, r.out, r.err)
            if text:
                assert text in r.err, (raw, r.err)
            if raw[0].startswith("00C4") and rc == 0:
                # CHV status bytes too short for a retry counter.
                assert "error retrieving CHV status from card" in r.err, r.err
                assert rcs(r)[-1] == 1, r.out
            if raw[0].startswith("0065"):
                assert "warning: constructed DO too short" in r.err, r.err
            if raw[0].startswith("007A"):
                assert "invalid structure of OpenPGP card (DO 0x93)" in r.err, r.err
                assert "sigcounter value=0" in r.out, r.out


def check_verbose_diagnostics(work):
    login = hx("al\n\x14F=1\x18")
    with Emulator(work, "--login-data", login) as emu:
        r = run(emu, options=["--verbose", "--verbose"])
        for text in ["AID: D2 76 00 01 24 01 02 00 FF FE 00 00 00 01 00 00",
                     "Historical Bytes: 00 31 C5 73 C0 01 C0 05 90 00",
                     "Get-Challenge ..: yes (255 bytes max)", "SM-Support .....: no\n",
                     "Max-Rsp-Data ...: 2048", "Status Indicator: 05",
                     "Orvix-No-Sync ..: yes", "Orvix-Def-PW2 ..: no",
                     "Key-Attr-auth ..: RSA, n=1024, e=32, fmt=std",
                     "DO `Login Data': 61 6C 0A 14 46 3D 31 18", "DO `URL': `'",
                     "DO `Extended Card Capabilities': 7C 00 00 FF 08 00 08 00 08 00",
                     "DO `CHV Status Bytes': 01 20 20 20 03 00 03",
                     "DO `Private DO 3' not available: bad passphrase"]:
            assert text in r.err, (text, r.err)
        assert "Discretionary Data Objects" not in r.err, r.err


def check_display_serial(work):
    with Emulator(work) as emu:
        r = run(emu, "getattr", "$DISPSERIALNO", "getattr", "$AUTHKEYID")
        assert r.status() == ["$DISPSERIALNO FFFE00000001", "$AUTHKEYID OPENPGP.3"], r.out


def main():
    for path in (cardlib.CARD_TOOL, cardlib.CTEMU):
        if not os.path.exists(path):
            cardlib.skip(path + " is not built")
    work = cardlib.workdir()
    check_selection_and_cache(work)
    check_learn(work)
    check_store_fpr(work)
    check_min_lengths(work)
    check_admin_prompts(work)
    check_reset_code(work)
    check_v2_changes(work)
    check_v1(work)
    check_forced_chv1(work)
    check_default_pin(work)
    check_setattr_rows(work)
    check_key_attr(work)
    check_long_values(work)
    check_malformed_cards(work)
    check_verbose_diagnostics(work)
    check_display_serial(work)
    print("ok")


if __name__ == "__main__":
    main()
