#!/usr/bin/env python3
"""The CT-API back end end to end: card-tool loads our CT-API test driver,
which passes card commands to the card emulator on 127.0.0.1. CT-API
readers always get the T=0 rules: no Le with command data, no extended
length."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "card"))
import cardlib  # noqa: E402
from cardlib import Emulator, card_tool  # noqa: E402

DIGEST_INFO = bytes.fromhex("3021300906052B0E03021A05000414") + bytes(range(20))


def env_with(**kw):
    env = dict(os.environ)
    env.pop("ORVIX_CTEMU", None)
    env.update(kw)
    return env


def ctapi(port, *commands, options=(), env=None):
    opts = ["--ctapi-driver", cardlib.CTEMU]
    if port is not None:
        opts += ["--reader-port", str(port)]
    return card_tool(opts + list(options), *commands, env=env or env_with())


def check_card_flow(work):
    with Emulator(work, "--t0") as emu:
        r = ctapi(emu.port, "select", "get", "4F", "get", "6E", "verify", "83", "12345678",
                  "genkey", "0", "B600", "0", "verify", "81", "123456", "sign", "0",
                  DIGEST_INFO.hex(), "0", "raw", "1", "0", "CA", "0", "4F", "-", "65534",
                  options=["--debug", "2048"])
        assert r.code == 0, r.err
        assert r.rc(1) == 0 and r.data(2)[:6].hex().upper() == cardlib.AID, r.out
        assert r.rc(3) == 0 and r.data(3).startswith(bytes.fromhex("4F10")), r.out
        assert r.rc(4) == 0 and r.rc(5) == 0 and r.rc(6) == 0, r.out
        n, e = cardlib.public_key(r.data(5))
        sig = int.from_bytes(r.data(7), "big")
        em = pow(sig, e, n).to_bytes(len(r.data(7)), "big")
        assert em.startswith(b"\x00\x01\xff") and em.endswith(b"\x00" + DIGEST_INFO), em.hex()
        # Extended length is never used on a CT-API reader.
        assert r.lines[8].startswith("raw sw=10005"), r.out
        apdus = emu.apdus()
        # GET DATA 6E: Le 00 answered 6Cxx, repeated once with the exact length.
        i = apdus.index("00CA006E00")
        assert apdus[i + 1].startswith("00CA006E") and apdus[i + 1] != "00CA006E00", apdus
        # PSO with data and no Le; the signature comes through GET RESPONSE.
        pso = [a for a in apdus if a.startswith("002A9E9A")]
        assert pso == ["002A9E9A23" + DIGEST_INFO.hex().upper()], pso
        assert "00C0000080" in apdus, apdus
        # The debug trace shows no PIN.
        assert "CT_data: 00 20 00 83 08 [8 bytes hidden]" in r.err, r.err
        assert "31 32 33 34 35 36" not in r.err, r.err


def check_retry_counters(work):
    with Emulator(work) as emu:
        r = ctapi(emu.port, "select", "verify", "83", "00000000", "verify", "83", "00000000",
                  "verify", "83", "00000000", "verify", "83", "12345678", "get", "C4")
        assert [r.rc(i) for i in range(1, 6)] == [0, 11, 11, 26, 26], r.out
        assert r.data(6)[4:] == bytes([3, 0, 0]), r.out
        # Unblock the user PIN with the Admin PIN in a fresh card.
    with Emulator(work) as emu:
        r = ctapi(emu.port, "select", "verify", "81", "999999", "verify", "81", "999999",
                  "verify", "81", "999999", "verify", "83", "12345678", "unblock", "81",
                  "654321", "verify", "81", "654321", "change", "81", "654321", "112233",
                  "verify", "82", "112233")
        assert [r.rc(i) for i in range(1, 10)] == [0, 11, 11, 26, 0, 0, 0, 0, 0], r.out


def check_knobs(work):
    log = os.path.join(work, "ctemu.log")
    # No port gives port 32768; a failing CT_init leaves no reader.
    r = ctapi(None, "select", env=env_with(ORVIX_CTEMU="initfail", ORVIX_CTEMU_LOG=log))
    assert r.code == 2 and r.lines == ["open slot=-1"], r.out
    assert "apdu_open_ct_reader failed on port 32768: ct error" in r.err, r.err
    with open(log) as f:
        assert f.read() == "init 0 32768\n"
    r = ctapi(65536, "select")
    assert r.code == 2 and "open_ct_reader: invalid port 65536 requested" in r.err, r.err

    with Emulator(work) as emu:
        rows = [
            ("nocard", ["ct_activate_card(0): activation failed: okay",
                        "received data: 62 00", "reader slot 0: ICC not present"], 1, None),
            ("memory", ["reader slot 0: Memory ICC present"], 0, None),
            ("longatr", ["ct_activate_card(0): ATR too long"], 1, None),
            ("atr33", ["reader slot 0: Processor ICC present"], 0, 33),
        ]
        for knob, texts, select_rc, atrlen in rows:
            r = ctapi(emu.port, "select", "atr", options=["--verbose"],
                      env=env_with(ORVIX_CTEMU=knob))
            assert r.code == 0 and r.lines[0] == "open slot=0", (knob, r.out, r.err)
            for t in texts:
                assert t in r.err, (knob, r.err)
            assert r.rc(1) == select_rc, (knob, r.out)
            if atrlen:
                assert int(r.field(2, "len")) == atrlen, (knob, r.out)

        # All four slots, then none left.
        r = ctapi(emu.port, "slots", "4", "select")
        assert r.lines[:5] == ["open slot=0", "open slot=1", "open slot=2", "open slot=3",
                               "open slot=-1"], r.out
        assert "new_reader_slot: out of slots" in r.err, r.err
        assert r.rc(5) == 0, r.out


def check_power_off_at_close(work):
    # The card is off once a program's CT_close returns, however late the
    # emulator gets to it: the next program never meets the last one's
    # verified PINs, nor loses its own to a power-off still on the way.
    with Emulator(work, "--t0", "--control-delay", "300") as emu:
        r = ctapi(emu.port, "select", "verify", "83", "12345678")
        assert r.rc(1) == 0 and r.rc(2) == 0, r.out
        with open(emu.log) as f:
            assert f.read().splitlines()[-1] == "ctl 00", "the card is still on"
        r = ctapi(emu.port, "select", "raw", "0", "0", "20", "0", "83", "-", "-1")
        assert r.rc(1) == 0 and r.field(2, "sw") == "63C3", r.out


def check_versions(work):
    # (version, AID bytes 6-7, C4 readable on its own, 7F21 present)
    rows = [("1.0", "0100", False, False), ("1.1", "0101", True, False),
            ("2.0", "0200", True, True)]
    for version, aid_version, direct_c4, has_cert in rows:
        with Emulator(work, "--version", version) as emu:
            r = ctapi(emu.port, "select", "get", "4F", "get", "C4", "get", "7F21")
            assert r.rc(1) == 0 and r.data(2)[6:8].hex() == aid_version, (version, r.out)
            assert (r.rc(3) == 0) == direct_c4, (version, r.out)
            assert (r.rc(4) == 0) == has_cert, (version, r.out)


def check_endless_more_data(work):
    cardlib.endless_more_data(lambda *args: Emulator(work, *args), lambda emu: cardlib.measured(
        [cardlib.CARD_TOOL, "--ctapi-driver", cardlib.CTEMU, "--reader-port", str(emu.port),
         "select", "get", "7F21"], env=env_with()), cardlib.card_tool_failed)


def check_drivers(work):
    r = card_tool(["--ctapi-driver", os.path.join(work, "missing.so")], "select")
    assert r.code == 2 and "apdu_open_reader: failed to open driver:" in r.err, r.err
    r = card_tool(["--ctapi-driver", os.path.join(cardlib.MODULES, "noentry.so")], "select")
    assert r.code == 2 and "apdu_open_reader: invalid CT-API driver" in r.err, r.err


def main():
    for path in (cardlib.CARD_TOOL, cardlib.CTEMU):
        if not os.path.exists(path):
            cardlib.skip(path + " is not built")
    work = cardlib.workdir()
    check_card_flow(work)
    check_retry_counters(work)
    check_knobs(work)
    check_power_off_at_close(work)
    check_versions(work)
    check_drivers(work)
    check_endless_more_data(work)
    print("ok")


if __name__ == "__main__":
    main()
