#!/usr/bin/env python3
"""The PC/SC back end end to end: card-tool loads pcsc-lite, which talks to
the private pcscd of the card fixture (tests/card/pcscd_fixture.py), whose
virtual reader driver passes the commands to the card emulator. Skips when
the fixture could not start pcscd (it needs root)."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "card"))
import cardlib  # noqa: E402
from cardlib import v4_fingerprint  # noqa: E402

PCSC = cardlib.Pcsc(cardlib.pcscd_state())
READER0, READER1 = PCSC.readers[:2]
ENV = PCSC.env
DRIVER = cardlib.PCSC_DRIVER


def pcsc(*commands, port=None, options=()):
    return PCSC.card_tool(*commands, reader=port, options=options)


def emulator(work, *args, port=READER0):
    """A card in the reader named `port`, inserted when pcscd has seen it
    and taken out again afterwards."""
    return PCSC.inserted(work, *args, index=PCSC.readers.index(port))


def check_readers(work):
    with emulator(work, "--serial", "00000011"), emulator(work, "--serial", "00000022",
                                                          port=READER1):
        # Without --reader-port the first reader listed is used.
        r = pcsc("select", "get", "4F", options=["--verbose"])
        assert r.code == 0 and r.rc(1) == 0, (r.out, r.err)
        assert r.data(2)[10:14] == bytes.fromhex("00000011"), r.out
        assert "detected reader `%s'" % READER0 in r.err, r.err
        assert "detected reader `%s'" % READER1 in r.err, r.err
        assert "reader slot 0: active protocol: T1" in r.err, r.err
        r = pcsc("select", "get", "4F", port=READER1)
        assert r.rc(1) == 0 and r.data(2)[10:14] == bytes.fromhex("00000022"), r.out
    # A reader without a card: nothing logged by the back end, no card.
    r = pcsc("select", port=READER1)
    assert r.code == 0 and r.rc(1) == 57, r.out
    assert "pcsc_connect failed" not in r.err, r.err
    # A reader the service does not know: the open works, the connect fails.
    r = pcsc("select", port="No Such Reader")
    assert r.code == 0 and r.rc(1) == 1, r.out
    assert "pcsc_connect failed: unknown reader (0x80100009)" in r.err, r.err


def check_t0(work):
    with emulator(work, "--t0") as emu:
        r = pcsc("select", "get", "6E", "raw", "1", "0", "CA", "0", "4F", "-", "65534",
                 "verify", "83", "12345678", "genkey", "0", "A400", "0", options=["--verbose"])
        assert r.rc(1) == 0 and r.rc(2) == 0 and len(r.data(2)) > 200, r.out
        assert "active protocol: T0" in r.err, r.err
        assert r.lines[3].startswith("raw sw=10005"), r.out
        assert r.rc(4) == 0 and r.rc(5) == 0, r.out
        apdus = emu.apdus()
        i = apdus.index("00CA006E00")
        assert apdus[i + 1].startswith("00CA006E") and len(apdus[i + 1]) == 10, apdus
        assert "0047800002A400" in apdus, apdus
        assert any(a.startswith("00C00000") for a in apdus), apdus


def check_t1_keys_and_lengths(work):
    # A first response piece above 4096 bytes, then 61xx for the rest.
    with emulator(work, "--big-do", "5000", "--max-response", "4500") as emu:
        r = pcsc("select", "get", "7F21", "1", "verify", "83", "12345678",
                 "genkey", "1", "B800", "0", "verify", "82", "123456")
        assert r.rc(1) == 0, r.out
        assert r.rc(2) == 0 and r.data(2) == bytes((i * 7) & 0xFF for i in range(5000)), \
            r.out[:300]
        apdus = emu.apdus()
        assert "00CA7F2100FFFE" in apdus and "00C0000000" in apdus, apdus
        n, e = cardlib.public_key(r.data(4))
        # The session key comes back from PSO DEC of a PKCS #1 block made here.
        session = bytes(range(1, 33))
        k = (n.bit_length() + 7) // 8
        block = b"\x00\x02" + b"\x5a" * (k - 3 - len(session)) + b"\x00" + session
        c = pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big")
        r2 = pcsc("select", "verify", "82", "123456", "decipher", "0", c.hex(), "0", "0",
                  options=["--debug", "2048"])
        assert r2.rc(3) == 0 and r2.data(3) == session, r2.out
        # Neither the PIN nor the session key reaches the trace.
        assert "PCSC_data: 00 20 00 82 06 [6 bytes hidden]" in r2.err, r2.err
        assert session.hex(" ").upper()[:20] not in r2.err, r2.err
        assert "[32 bytes hidden]" in r2.err, r2.err
        # Shutting down keeps the slot; a reset connects again.
        r3 = pcsc("select", "shutdown", "reset", "select")
        assert r3.lines[2:4] == ["shutdown sw=10005", "reset sw=0"] and r3.rc(4) == 0, r3.out


def opensc_env(work):
    """OpenSC keeps a cache in the home: it gets the test's folder as one."""
    return dict(ENV, HOME=work)


def check_opensc_reads_it(work):
    if not shutil.which("openpgp-tool"):
        print("note: openpgp-tool is not installed; cross-check skipped")
        return
    with emulator(work, "--serial", "12345678"):
        name = b"Tester<<Ada"
        r = pcsc("select", "verify", "83", "12345678", "put", "5B", name.hex(),
                 "put", "5F50", b"https://orvix.test/k".hex())
        assert [r.rc(i) for i in (1, 2, 3, 4)] == [0, 0, 0, 0], r.out
        o = subprocess.run(["openpgp-tool", "--reader", "0", "--card-info", "--user-info"],
                           capture_output=True, text=True, env=opensc_env(work), timeout=60)
        assert o.returncode == 0, o.stdout + o.stderr
        out = o.stdout
        assert "12345678" in out, out
        assert "Ada" in out and "https://orvix.test/k" in out, out


def check_opensc_reads_app_data(work):
    """What the card application writes, read back by OpenSC."""
    if not shutil.which("openpgp-tool"):
        print("note: openpgp-tool is not installed; cross-check skipped")
        return
    n1 = bytes.fromhex("C3" + "17" * 127)
    n2 = bytes.fromhex("D5" + "29" * 127)
    e = bytes.fromhex("010001")
    with emulator(work, "--serial", "12345678") as emu:
        long_url = "https://orvix.test/" + "l" * 281  # 300 bytes
        url = "https://orvix.test/a%20b"
        r = pcsc("app", "pin", "12345678", "setattr", "PUBKEY-URL", long_url.encode().hex(),
                 "setattr", "DISP-NAME", b"Tester<<Ada".hex(),
                 "setattr", "PUBKEY-URL", url.encode().hex(),
                 "setattr", "DISP-LANG", b"deen".hex(), "setattr", "DISP-SEX", b"2".hex(),
                 "setattr", "LOGIN-DATA", b"ada".hex(),
                 "storefpr", "0", "1700000000", n1.hex(), e.hex(),
                 "storefpr", "1", "1700003600", n2.hex(), e.hex(),
                 "pin", "123456", "setattr", "PRIVATE-DO-1", b"note one".hex())
        assert r.lines[1] == "app rc=0 version=0200", (r.out, r.err)
        assert all(l.endswith("rc=0") or " rc=0 " in l for l in r.lines[2:]), r.out
        # T=1 with extended Lc/Le: the long URL went in one command.
        assert any(a.startswith("00DA5F5000012C") for a in emu.apdus()), emu.apdus()
        o = subprocess.run(["openpgp-tool", "--reader", "0", "--card-info", "--user-info",
                            "--key-info", "--do", "1"], capture_output=True, text=True,
                           env=dict(opensc_env(work), TZ="UTC"), timeout=60)
        assert o.returncode == 0, o.stdout + o.stderr
        fields = {}
        for line in o.stdout.splitlines():
            k, _, v = line.partition(":")
            fields.setdefault(k.strip(), v.strip())
        def colons(hexstr):
            return ":".join(hexstr[i:i + 2] for i in range(0, 40, 2)).lower()
        want = {
            "Serial number": "12345678",
            "Name": "Tester Ada",
            "URL": url,
            "Language": "de,en",
            "Gender": "female",
            "Account": "ada",
            "Sig Fingerprint": colons(v4_fingerprint(n1, e, 1700000000)),
            "Dec Fingerprint": colons(v4_fingerprint(n2, e, 1700003600)),
            "Sig Create Date": "2023-11-14 22:13:20",
            "Dec Create Date": "2023-11-14 23:13:20",
        }
        for k, v in want.items():
            assert fields.get(k) == v, (k, fields.get(k), o.stdout)
        assert "note one" in o.stdout or b"note one".hex() in o.stdout.replace(" ", ""), o.stdout


def check_endless_more_data(work):
    cardlib.endless_more_data(lambda *args: emulator(work, *args), lambda emu: cardlib.measured(
        [cardlib.CARD_TOOL, "--pcsc-driver", DRIVER, "--reader-port", READER0, "select", "get",
         "7F21"], env=ENV), cardlib.card_tool_failed)


def main():
    if not os.path.exists(cardlib.CARD_TOOL):
        cardlib.skip("card-tool is not built")
    work = cardlib.workdir()
    check_readers(work)
    check_t0(work)
    check_t1_keys_and_lengths(work)
    check_opensc_reads_it(work)
    check_opensc_reads_app_data(work)
    check_endless_more_data(work)
    print("ok")


if __name__ == "__main__":
    main()
