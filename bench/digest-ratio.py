#!/usr/bin/env python3
"""Times `mdsum ALGO FILE` (the hash handle, 64 KiB reads) against
`openssl dgst -ALGO FILE` on the same file of random bytes in the same run,
both reading it from the page cache, and prints our speed as a ratio to
OpenSSL's (above 1 is faster). CPU time (user + system) of each run, the
median of several runs alternating between the two, and beside it the
ratio of the fastest runs, which a shared machine disturbs least. Not a
test.

Usage: bench/digest-ratio.py [BUILD_DIR] [--seconds N] [--mb SIZE]
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile

from common import parse_args

# Our name, openssl's, and whether openssl needs its legacy provider.
DIGESTS = [("MD5", "md5"), ("SHA1", "sha1"), ("RIPEMD160", "ripemd160"), ("SHA224", "sha224"),
           ("SHA256", "sha256"), ("SHA384", "sha384"), ("SHA512", "sha512")]


def cpu_seconds(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode:
        return None
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def main():
    argv = list(sys.argv[1:])
    mb = 256
    if "--mb" in argv:
        i = argv.index("--mb")
        mb = int(argv[i + 1])
        del argv[i:i + 2]
    build, seconds = parse_args(argv)
    runs = max(3, 2 * seconds + 1)
    mdsum = os.path.join(build, "tests", "tools", "mdsum")
    with tempfile.NamedTemporaryFile(prefix="orvix-digest-") as f:
        block = os.urandom(1 << 20)
        for _ in range(mb):
            f.write(block)
        f.flush()
        subprocess.run(["cat", f.name], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        print("%-10s %12s %12s %7s %7s  (%d MiB file, median of %d runs; best runs)" % (
            "digest", "ours MB/s", "openssl MB/s", "ratio", "best", mb, runs))
        for ours, theirs in DIGESTS:
            mine, other = [], []
            for _ in range(runs):
                mine.append(cpu_seconds([mdsum, ours, f.name]))
                other.append(cpu_seconds(["openssl", "dgst", "-" + theirs, f.name]))
            if None in mine:
                raise SystemExit("mdsum failed for " + ours)
            size = mb * (1 << 20) / 1e6
            a = size / statistics.median(mine)
            if None in other:
                print("%-10s %12.1f %12s %7s %7s  (openssl has no %s here)" % (ours, a, "-", "-", "-", theirs))
                continue
            b = size / statistics.median(other)
            print("%-10s %12.1f %12.1f %7.2f %7.2f" % (ours, a, b, a / b, min(other) / min(mine)))


if __name__ == "__main__":
    main()
