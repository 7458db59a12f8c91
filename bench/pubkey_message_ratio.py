#!/usr/bin/env python3
"""Public-key decryption and detached verification of random data (an
RSA-2048 key made by rnp, AES-128 without compression, a SHA-256 signature)
with ovx beside rnp, sqop and sq, measured in the same run on the same
ciphertext and signature: the programs take turns, each output file is
removed before its next run, and every figure is the median of the runs.
Prints wall seconds and peak RSS (/usr/bin/time) per program and
operation, and the ratio of the fastest peer to ovx (above 1: ovx is
faster; the target is 1.5). Not a test.

A literal packet that announces no signature is hashed by ovx, for old
messages whose signature follows the data, with the keyed check when it is
read from a file (with three digests through a pipe): `ovx -d
--skip-verify` is shown as well.

Usage: bench/pubkey_message_ratio.py [BUILD_DIR] [--mib N] [--runs N]
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import parse_ratio_args, rnp_key_and_homes, run_quietly as run  # noqa: E402
from symmetric_ratio import median_and_peak, same_bytes, timed  # noqa: E402

UID = "bench@example.org"


def main():
    args, ovx = parse_ratio_args()
    if not shutil.which("rnp"):
        sys.exit("rnp is needed to make the key and the messages")

    with tempfile.TemporaryDirectory() as work:
        def f(name):
            return os.path.join(work, name)

        rhome, home = rnp_key_and_homes(work, UID, args.mib)
        run("rnp", "--dearmor", f("cert.asc"), "--output", f("cert.pgp"))
        run("rnp", "--dearmor", f("key.asc"), "--output", f("key.pgp"))
        run("rnp", "--homedir", rhome, "-e", "-r", UID, "--cipher", "AES128", "-z", "0", f("plain"),
            "--output", f("msg.pgp"))
        run("rnp", "--homedir", rhome, "-s", "--detach", "-u", UID, "--hash", "SHA256", "--password", "",
            f("plain"), "--output", f("plain.sig"))
        ovx_base = [ovx, "--homedir", home, "--no-options", "--batch", "--trust-model", "always"]
        rnp = ["rnp", "--homedir", rhome]

        # name: {operation: (argv, stdin, stdout, output file)}
        tools = {
            "ovx": {"dec": (ovx_base + ["-o", f("o.dec"), "-d", f("msg.pgp")], None, None, f("o.dec")),
                    "verify": (ovx_base + ["--verify", f("plain.sig"), f("plain")], None, None, None)},
            "rnp": {"dec": (rnp + ["-d", f("msg.pgp"), "--output", f("r.dec")], None, None, f("r.dec")),
                    "verify": (rnp + ["--verify", f("plain.sig"), "--source", f("plain")], None, None, None)},
        }
        extra = {"ovx -d --skip-verify": (ovx_base + ["--skip-verify", "-o", f("o.dec2"), "-d", f("msg.pgp")],
                                          None, None, f("o.dec2"))}
        if shutil.which("sqop"):
            tools["sqop"] = {"dec": (["sqop", "decrypt", f("key.pgp")], f("msg.pgp"), f("s.dec"), f("s.dec")),
                             "verify": (["sqop", "verify", f("plain.sig"), f("cert.pgp")], f("plain"), None, None)}
        if shutil.which("sq"):
            tools["sq"] = {"dec": (["sq", "decrypt", "--recipient-key", f("key.pgp"), "-o", f("q.dec"),
                                    f("msg.pgp")], None, None, f("q.dec")),
                           "verify": (["sq", "verify", "--signer-cert", f("cert.pgp"), "--detached",
                                       f("plain.sig"), f("plain")], None, None, None)}

        results = {}
        for _ in range(args.runs):
            jobs = [((name, op), spec) for name, ops in tools.items() for op, spec in ops.items()]
            jobs += [((name, "dec"), spec) for name, spec in extra.items()]
            for key, (argv, fin, fout, out) in jobs:
                if out and os.path.exists(out):
                    os.remove(out)
                results.setdefault(key, []).append(timed(argv, fin, fout))
        for name, ops in tools.items():
            if not same_bytes(ops["dec"][3], f("plain")):
                sys.exit("%s did not decrypt to the input" % name)

    def med(key):
        return median_and_peak(results[key])

    print("%d MiB of random data, RSA-2048, AES-128 without compression, SHA-256 signature, median of %d runs"
          % (args.mib, args.runs))
    print("%-22s %10s %10s %12s %12s" % ("program", "dec s", "verify s", "dec RSS KiB", "verify RSS KiB"))
    for name in list(tools) + list(extra):
        dec = med((name, "dec"))
        ver = med((name, "verify")) if (name, "verify") in results else (float("nan"), 0)
        print("%-22s %10.3f %10.3f %12d %12d" % (name, dec[0], ver[0], dec[1], ver[1]))
    peers = [n for n in tools if n != "ovx"]
    for op in ("dec", "verify"):
        best = min(peers, key=lambda n: med((n, op))[0])
        print("ratio %s: fastest peer (%s) / ovx = %.2f" % (op, best, med((best, op))[0] / med(("ovx", op))[0]))
    best = min(peers, key=lambda n: med((n, "dec"))[0])
    print("ratio dec --skip-verify: fastest peer (%s) / ovx = %.2f" % (
        best, med((best, "dec"))[0] / med(("ovx -d --skip-verify", "dec"))[0]))


if __name__ == "__main__":
    main()
