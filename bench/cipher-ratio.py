#!/usr/bin/env python3
"""Runs the cipher benchmarks (bench_cipher-blocks: block-level CFB and the bulk AES
routines; bench_cipher-handle: CFB through the cipher handle) and `openssl speed
-evp` for the same ciphers in CFB mode, and prints our throughput as a ratio
to OpenSSL's. Twofish has no OpenSSL counterpart and is printed alone. Not a
test.

Usage: bench/cipher-ratio.py [BUILD_DIR] [--seconds N]
"""
import json
import os
import subprocess
import sys

from common import parse_args

# bench_cipher-blocks benchmark -> (OpenSSL cipher, decrypt?, needs the legacy provider?)
BLOCK_PAIRS = [
    ("BM_block_cfb/3des_enc", "des-ede3-cfb", False, False),
    ("BM_block_cfb/3des_dec", "des-ede3-cfb", True, False),
    ("BM_block_cfb/cast5_enc", "cast5-cfb", False, True),
    ("BM_block_cfb/cast5_dec", "cast5-cfb", True, True),
    ("BM_block_cfb/blowfish_enc", "bf-cfb", False, True),
    ("BM_block_cfb/blowfish_dec", "bf-cfb", True, True),
    ("BM_block_cfb/aes128_enc", "aes-128-cfb", False, False),
    ("BM_block_cfb/aes256_enc", "aes-256-cfb", False, False),
    ("bulk_cfb/aes128_enc", "aes-128-cfb", False, False),
    ("bulk_cfb/aes128_dec", "aes-128-cfb", True, False),
    ("bulk_cfb/aes256_enc", "aes-256-cfb", False, False),
    ("bulk_cfb/aes256_dec", "aes-256-cfb", True, False),
    ("bulk_cfb/aes128_enc_portable", "aes-128-cfb", False, False),
    ("bulk_cfb/aes128_dec_portable", "aes-128-cfb", True, False),
]

# bench_cipher-handle cipher -> (OpenSSL cipher or None, needs the legacy provider?);
# each is measured as BM_handle_cfb/<name>_enc and _dec.
HANDLE_CIPHERS = [
    ("aes128", "aes-128-cfb", False), ("aes192", "aes-192-cfb", False), ("aes256", "aes-256-cfb", False),
    ("twofish", None, False), ("blowfish", "bf-cfb", True), ("cast5", "cast5-cfb", True),
    ("3des", "des-ede3-cfb", False), ("camellia128", "camellia-128-cfb", False),
    ("camellia192", "camellia-192-cfb", False), ("camellia256", "camellia-256-cfb", False),
]


def handle_pairs():
    """(benchmark, OpenSSL cipher or None, decrypt?, legacy?) of each handle CFB row."""
    return [("BM_handle_cfb/%s_%s" % (name, "dec" if decrypt else "enc"), cipher, decrypt, legacy)
            for name, cipher, legacy in HANDLE_CIPHERS for decrypt in (False, True)]


def run_benchmark(build, program, seconds, benchmark_filter=None):
    """Bytes per second of each benchmark of build/bench/PROGRAM."""
    cmd = [os.path.join(build, "bench", program), "--benchmark_format=json", "--benchmark_min_time=%s" % seconds]
    if benchmark_filter:
        cmd.append("--benchmark_filter=%s" % benchmark_filter)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["bytes_per_second"] for b in json.loads(out)["benchmarks"]}


def openssl(cipher, decrypt, legacy, seconds):
    cmd = ["openssl", "speed", "-elapsed", "-seconds", str(seconds), "-bytes", "16384"]
    if legacy:
        cmd += ["-provider", "legacy", "-provider", "default"]
    if decrypt:
        cmd.append("-decrypt")
    cmd += ["-evp", cipher]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    last = out.strip().splitlines()[-1].split()
    return float(last[-1].rstrip("k")) * 1000  # "k" is 1000 bytes per second


def main():
    build, seconds = parse_args(sys.argv[1:])
    runs = [(run_benchmark(build, "bench_cipher-blocks", seconds), BLOCK_PAIRS),
            (run_benchmark(build, "bench_cipher-handle", seconds, "BM_handle_cfb"), handle_pairs())]
    cache = {}
    print("%-32s %12s %12s %7s" % ("benchmark", "ours MB/s", "openssl MB/s", "ratio"))
    for mine, pairs in runs:
        for name, cipher, decrypt, legacy in pairs:
            if cipher is None:
                print("%-32s %12.1f %12s %7s" % (name, mine[name] / 1e6, "-", "-"))
                continue
            key = (cipher, decrypt)
            if key not in cache:
                cache[key] = openssl(cipher, decrypt, legacy, seconds)
            theirs = cache[key]
            print("%-32s %12.1f %12.1f %7.2f  (%s%s)" % (name, mine[name] / 1e6, theirs / 1e6, mine[name] / theirs,
                                                        cipher, " -decrypt" if decrypt else ""))


if __name__ == "__main__":
    main()
