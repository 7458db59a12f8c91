#!/usr/bin/env python3
"""Speed of ovxsplit beside the system tools doing the same I/O in the same
run: copying a large packet into its part file (against cat), and inflating
an indeterminate ZIP packet (against gzip -dc on the same deflate data in a
gzip wrapper) and a BZIP2 one (against bzip2 -dc on the same stream).
Prints the median of several runs as a throughput ratio, ovxsplit over the
tool (1.0 means as fast, higher is faster); it never fails on a slow figure.

    bench/splitter_ratio.py BUILD_DIR [MIB] [RUNS]
"""

import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib
import bz2


def timed(argv, stdout_path, cwd, remove=()):
    # Old outputs go before the clock starts, so no run pays for truncating.
    for path in (stdout_path, *remove):
        if path != os.devnull and os.path.exists(path):
            os.unlink(path)
    with open(stdout_path, "wb") as out:
        t = time.perf_counter()
        subprocess.run(argv, stdout=out, cwd=cwd, check=True)
        return time.perf_counter() - t


def median_ratio(ours, theirs, runs):
    a, b = [], []
    for _ in range(runs):
        a.append(ours())
        b.append(theirs())
    return statistics.median(b) / statistics.median(a), statistics.median(a)


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    ovxsplit = os.path.abspath(os.path.join(build, "ovxsplit"))
    with tempfile.TemporaryDirectory() as tmp:
        # A literal data packet in partial-length chunks of 1 MiB, random
        # bytes (no compression anywhere).
        chunk = os.urandom(1 << 20)
        src = os.path.join(tmp, "literal.pgp")
        with open(src, "wb") as f:
            f.write(b"\xcb")
            for _ in range(mib - 1):
                f.write(b"\xf4" + chunk)
            f.write(b"\xff" + len(chunk).to_bytes(4, "big") + chunk)
        # The same in the 8 KiB chunks a streaming peer writes.
        small = os.path.join(tmp, "literal-8k.pgp")
        with open(small, "wb") as f:
            f.write(b"\xcb")
            for i in range(mib * 128 - 1):
                f.write(b"\xed" + chunk[(i % 128) * 8192:(i % 128 + 1) * 8192])
            f.write(b"\x00")
        part = os.path.join(tmp, "000001-011.plaintext")
        for what, path in (("1 MiB", src), ("8 KiB", small)):
            ratio, secs = median_ratio(
                lambda: timed([ovxsplit, "-p", tmp + "/", path], os.devnull, tmp, [part]),
                lambda: timed(["cat", path], part, tmp), runs)
            print("copy %d MiB in %s chunks into a part file (random data, no compression): "
                  "%.2f of cat (%.2f s)" % (mib, what, ratio, secs))
        ratio, secs = median_ratio(
            lambda: timed([ovxsplit, "--no-split", src], os.path.join(tmp, "out"), tmp),
            lambda: timed(["cat", src], os.path.join(tmp, "out"), tmp), runs)
        print("--no-split %d MiB to a file: %.2f of cat (%.2f s)" % (mib, ratio, secs))

        # Compressible data: text-like lines, so that the decompressors work.
        text = b"".join(b"line %d of some compressible text in the benchmark\n" % i
                        for i in range(200000))
        plain = text * max(1, (mib * (1 << 20)) // len(text) // 4)
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        deflated = c.compress(plain) + c.flush()
        zip_pkt = os.path.join(tmp, "zip.pgp")
        with open(zip_pkt, "wb") as f:
            f.write(b"\xa3\x01" + deflated)
        gz = os.path.join(tmp, "same.gz")
        with open(gz, "wb") as f:
            f.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + deflated +
                    struct.pack("<II", zlib.crc32(plain), len(plain) & 0xffffffff))
        out = os.path.join(tmp, "out")
        ratio, secs = median_ratio(
            lambda: timed([ovxsplit, "--uncompress", "--no-split", zip_pkt], out, tmp),
            lambda: timed(["gzip", "-dc", gz], out, tmp), runs)
        print("--uncompress ZIP, %d MiB out: %.2f of gzip -dc (%.2f s)"
              % (len(plain) >> 20, ratio, secs))
        if shutil.which("bzip2"):
            packed = bz2.compress(plain, 9)
            bz_pkt = os.path.join(tmp, "bz.pgp")
            with open(bz_pkt, "wb") as f:
                f.write(b"\xa3\x03" + packed)
            bzf = os.path.join(tmp, "same.bz2")
            with open(bzf, "wb") as f:
                f.write(packed)
            ratio, secs = median_ratio(
                lambda: timed([ovxsplit, "--uncompress", "--no-split", bz_pkt], out, tmp),
                lambda: timed(["bzip2", "-dc", bzf], out, tmp), runs)
            print("--uncompress BZIP2, %d MiB out: %.2f of bzip2 -dc (%.2f s)"
                  % (len(plain) >> 20, ratio, secs))


if __name__ == "__main__":
    main()
