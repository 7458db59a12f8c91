#!/usr/bin/env python3
"""Runs bench_pubkey and, in the same run, `openssl speed` for RSA-2048,
RSA-4096 and DSA-2048 and `openssl genpkey` ten times for RSA-2048, and prints
our time per operation beside OpenSSL's with the ratio (ours / theirs; below 1
is faster). CPU times on both sides. ElGamal has no OpenSSL counterpart; a
2048-bit finite-field Diffie-Hellman exchange (OpenSSL's own exponent size)
is printed beside it as a yardstick of the same kind of work; DSA-2048 there
has a 256-bit q. Not a test.

Usage: bench/pubkey-ratio.py [BUILD_DIR] [--seconds N]
"""
import json
import os
import re
import resource
import statistics
import subprocess
import sys

from common import parse_args

# Benchmark name -> (openssl speed algorithm, column: 0 sign, 1 verify).
PAIRS = [
    ("BM_sign/rsa/2048", "rsa2048", 0),
    ("BM_verify/rsa/2048", "rsa2048", 1),
    ("BM_sign/rsa/4096", "rsa4096", 0),
    ("BM_verify/rsa/4096", "rsa4096", 1),
    ("BM_sign/dsa/2048/224", "dsa2048", 0),
    ("BM_verify/dsa/2048/224", "dsa2048", 1),
    ("BM_encrypt/elg/2048", "ffdh2048", 0),
    ("BM_decrypt/elg/2048", "ffdh2048", 0),
]
KEYGEN = "BM_rsa_keygen/2048/iterations:1/repeats:10_median"


def run_benchmark(build, seconds):
    """CPU seconds per iteration of each benchmark of bench_pubkey."""
    cmd = [os.path.join(build, "bench", "bench_pubkey"), "--benchmark_format=json",
           "--benchmark_min_time=%s" % seconds]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"]: b["cpu_time"] * scale[b["time_unit"]] for b in json.loads(out)["benchmarks"]}


def openssl_speed(algo, seconds):
    """Seconds per operation: (sign, verify), or (op,) for Diffie-Hellman."""
    out = subprocess.run(["openssl", "speed", "-seconds", str(seconds), algo], check=True,
                         capture_output=True, text=True).stdout
    bits = re.sub(r"\D", "", algo)
    for line in out.splitlines():
        fields = line.split()
        if bits in fields and "bits" in fields:
            times = [float(f[:-1]) for f in fields if re.fullmatch(r"[0-9.]+s", f)]
            if times:
                return times
    raise RuntimeError("no result for %s in:\n%s" % (algo, out))


def openssl_genpkey_median(runs=10):
    """Median CPU seconds of `openssl genpkey` for an RSA-2048 key."""
    times = []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", os.devnull], check=True, capture_output=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return statistics.median(times)


def main():
    build, seconds = parse_args(sys.argv[1:])
    mine = run_benchmark(build, seconds)
    cache = {}
    print("%-28s %12s %12s %7s" % ("benchmark", "ours ms", "openssl ms", "ratio"))
    for name, algo, column in PAIRS:
        if algo not in cache:
            cache[algo] = openssl_speed(algo, seconds)
        theirs = cache[algo][column]
        note = algo + ("" if algo.startswith("ffdh") else (" verify" if column else " sign"))
        print("%-28s %12.3f %12.3f %7.2f  (%s)" % (name, mine[name] * 1e3, theirs * 1e3, mine[name] / theirs, note))
    theirs = openssl_genpkey_median()
    print("%-28s %12.1f %12.1f %7.2f  (genpkey rsa 2048, median of 10)" % (
        "BM_rsa_keygen/2048 median", mine[KEYGEN] * 1e3, theirs * 1e3, mine[KEYGEN] / theirs))


if __name__ == "__main__":
    main()
