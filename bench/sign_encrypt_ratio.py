#!/usr/bin/env python3
"""Public-key encryption and detached signing (SHA-256) of random data, and
clear-signing of 1 MiB of text, with ovx beside sq, sqop and rnp, measured
in the same run with the same RSA-2048 key (tests/data/sign/erin): the
programs take turns, each output file is removed before its next run, and
every figure is the median of the runs. Prints wall seconds and peak RSS
(/usr/bin/time) per program and operation, and the ratio of the fastest
peer to ovx (above 1: ovx is faster; the targets are 1.5 for encryption and
detached signing, 2 for clear-signing against sq). Not a test.

Nothing is compressed where a program lets us choose (ovx -z 0, rnp -z 0,
sq --compression none); sqop compresses as it likes (random data do not
compress). The peers sign with the digest they choose; ovx with SHA-256.

Usage: bench/sign_encrypt_ratio.py [BUILD_DIR] [--mib N] [--runs N]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import parse_ratio_args  # noqa: E402
from symmetric_ratio import median_and_peak, timed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "..", "tests", "data", "sign")
PUB = os.path.join(KEYS, "erin.pub")
SEC = os.path.join(KEYS, "erin.sec")


def text_of(size):
    """Lines of words, some starting with a dash (they get escaped)."""
    rng = random.Random(1)
    out, n = [], 0
    while n < size:
        line = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz  ") for _ in range(rng.randint(10, 90)))
        if rng.random() < 0.05:
            line = "- " + line
        out.append(line)
        n += len(line) + 1
    return ("\n".join(out) + "\n").encode()


def main():
    args, ovx = parse_ratio_args()

    with tempfile.TemporaryDirectory() as work:
        def f(name):
            return os.path.join(work, name)

        plain = f("plain")
        with open(plain, "wb") as out:
            for _ in range(args.mib):
                out.write(os.urandom(1 << 20))
        text = f("text")
        with open(text, "wb") as out:
            out.write(text_of(1 << 20))
        home = f("home")
        os.mkdir(home, 0o700)
        shutil.copy(PUB, os.path.join(home, "pubring.ovx"))
        shutil.copy(SEC, os.path.join(home, "secring.ovx"))
        base = [ovx, "--homedir", home, "--no-options", "--batch", "--trust-model", "always", "--yes"]

        # operation: {program: (argv, stdin, stdout, output file)}
        ops = {
            "encrypt": {"ovx": (base + ["-z", "0", "-r", "erin", "-o", f("o.enc"), "-e", plain], None, None,
                                f("o.enc"))},
            "detached sign": {"ovx": (base + ["-u", "erin", "--digest-algo", "SHA256", "-o", f("o.sig"), "-b", plain],
                                      None, None, f("o.sig"))},
            "clear-sign 1 MiB": {"ovx": (base + ["-u", "erin", "--digest-algo", "SHA256", "-o", f("o.asc"),
                                                 "--clearsign", text], None, None, f("o.asc"))},
        }
        if shutil.which("sq"):
            ops["encrypt"]["sq"] = (["sq", "encrypt", "--binary", "--compression", "none", "--recipient-cert", PUB,
                                     "-o", f("q.enc"), plain], None, None, f("q.enc"))
            ops["detached sign"]["sq"] = (["sq", "sign", "--binary", "--detached", "--signer-key", SEC,
                                           "-o", f("q.sig"), plain], None, None, f("q.sig"))
            ops["clear-sign 1 MiB"]["sq"] = (["sq", "sign", "--cleartext-signature", "--signer-key", SEC,
                                              "-o", f("q.asc"), text], None, None, f("q.asc"))
        if shutil.which("sqop"):
            ops["encrypt"]["sqop"] = (["sqop", "encrypt", "--no-armor", PUB], plain, f("s.enc"), f("s.enc"))
            ops["detached sign"]["sqop"] = (["sqop", "sign", "--no-armor", SEC], plain, f("s.sig"), f("s.sig"))
        if shutil.which("rnp"):
            rhome = f("rnp")
            os.mkdir(rhome, 0o700)
            subprocess.run(["rnpkeys", "--homedir", rhome, "--import", SEC], check=True, capture_output=True)
            rnp = ["rnp", "--homedir", rhome]
            ops["encrypt"]["rnp"] = (rnp + ["-e", "-r", "erin@example.org", "-z", "0", plain, "--output",
                                            f("r.enc")], None, None, f("r.enc"))
            ops["detached sign"]["rnp"] = (rnp + ["--sign", "--detach", "--hash", "SHA256", "-u", "erin@example.org",
                                                  plain, "--output", f("r.sig")], None, None, f("r.sig"))

        results = {}
        for _ in range(args.runs):
            for op, programs in ops.items():
                for name, (argv, fin, fout, out) in programs.items():
                    if os.path.exists(out):
                        os.remove(out)
                    results.setdefault((op, name), []).append(timed(argv, fin, fout))

    def med(key):
        return median_and_peak(results[key])

    print("RSA-2048, %d MiB of random data (clear-signing: 1 MiB of text), median of %d runs"
          % (args.mib, args.runs))
    print("%-18s %-6s %10s %12s" % ("operation", "program", "seconds", "peak RSS KiB"))
    for op, programs in ops.items():
        for name in programs:
            wall, rss = med((op, name))
            print("%-18s %-6s %10.3f %12d" % (op, name, wall, rss))
    for op, programs in ops.items():
        peers = [n for n in programs if n != "ovx"]
        if not peers:
            print("ratio %s: no peer is installed" % op)
            continue
        best = min(peers, key=lambda n: med((op, n))[0])
        ours = med((op, "ovx"))[0]
        print("ratio %s: fastest peer (%s) / ovx = %.2f" % (op, best, med((op, best))[0] / ours))


if __name__ == "__main__":
    main()
