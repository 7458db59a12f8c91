#!/usr/bin/env python3
"""RSA key generation (a primary key and an encryption subkey, no
passphrase) with ovx beside sq and rnpkeys, measured in the same run: the
programs take turns, each run in a fresh home, and every figure is the
median of the runs. Prints the wall seconds of each program and the ratio
peer / ovx (above 1: ovx is faster). Not a test.

sq 0.27 offers no 2048-bit suite ("rsa3k" is its smallest), so sq is
compared at 3072 bits; rnpkeys makes RSA-2048 keys by default and is the
2048-bit peer. The ratio against sq's smallest suite is printed for the
2048-bit ovx key as well. Prime generation is random: use enough runs.

Usage: bench/keygen_ratio.py [BUILD_DIR] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PARAMS = """Key-Type: RSA
Key-Length: {bits}
Subkey-Type: RSA
Subkey-Length: {bits}
Name-Real: Bench Key
Name-Email: bench@example.org
Expire-Date: 0
%commit
"""


def timed(argv, cwd):
    start = time.perf_counter()
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    elapsed = time.perf_counter() - start
    if p.returncode:
        sys.exit("%s failed: %s" % (" ".join(argv), p.stderr.decode()[-500:]))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    ovx = os.path.abspath(os.path.join(args.build, "ovx"))

    with tempfile.TemporaryDirectory() as work:
        for bits in (2048, 3072):
            with open(os.path.join(work, "rsa%d" % bits), "w") as f:
                f.write(PARAMS.format(bits=bits))

        def fresh_home():
            home = tempfile.mkdtemp(dir=work)
            os.chmod(home, 0o700)
            for ring in ("pubring.ovx", "secring.ovx"):
                open(os.path.join(home, ring), "wb").close()
            return home

        tools = {
            "ovx rsa2048": lambda h: [ovx, "--homedir", h, "--no-options", "--batch", "--gen-key",
                                      os.path.join(work, "rsa2048")],
            "ovx rsa3072": lambda h: [ovx, "--homedir", h, "--no-options", "--batch", "--gen-key",
                                      os.path.join(work, "rsa3072")],
        }
        if shutil.which("rnpkeys"):
            tools["rnpkeys rsa2048"] = lambda h: ["rnpkeys", "--homedir", h, "--generate-key", "--userid",
                                                  "Bench Key <bench@example.org>", "--password", "", "--notty"]
        if shutil.which("sq"):
            tools["sq rsa3k"] = lambda h: ["sq", "key", "generate", "--cipher-suite", "rsa3k", "--cannot-sign",
                                           "--cannot-authenticate", "--userid", "Bench Key <bench@example.org>",
                                           "--export", os.path.join(h, "key.pgp")]

        times = {name: [] for name in tools}
        for _ in range(args.runs):
            for name, argv in tools.items():
                home = fresh_home()
                times[name].append(timed(argv(home), home))
                shutil.rmtree(home)

    med = {name: statistics.median(t) for name, t in times.items()}
    for name, m in med.items():
        print("%-16s median %.3f s  (min %.3f, max %.3f, %d runs)" % (name, m, min(times[name]), max(times[name]),
                                                                     args.runs))
    for peer, mine in (("rnpkeys rsa2048", "ovx rsa2048"), ("sq rsa3k", "ovx rsa3072"), ("sq rsa3k", "ovx rsa2048")):
        if peer in med:
            print("ratio %s / %s: %.2f" % (peer, mine, med[peer] / med[mine]))


if __name__ == "__main__":
    main()
