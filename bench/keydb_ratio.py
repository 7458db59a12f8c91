#!/usr/bin/env python3
"""Key lookup in a keyring of 10,000 RSA certificates, beside `sq keyring
filter` on the same file in the same run: one e-mail address and one long
key ID, both of the last certificate (so the whole keyring is read). Our
side is the `keydb-tool` driver exporting the key block it finds, sq writes
the certificate it filters. Both are started alternately; prints the median
wall time and the peak resident size (from /usr/bin/time) of each, and the ratio sq / ours (above
1 means we are faster). Not a test.

The keyring is made once by bench/make-keyring.py (about a minute) and kept
in the cache folder.

Usage: bench/keydb_ratio.py [BUILD_DIR] [--runs N] [--cache DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from startup_ratio import spawn_time  # noqa: E402


def peak_rss(argv):
    """Peak resident KiB of one run, as /usr/bin/time reports it (a child
    started from here would count this interpreter's pages as its own)."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(report.read().split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "orvix-bench-keyring"))
    args = parser.parse_args()
    sq = shutil.which("sq")
    if not sq:
        sys.exit("sq is not installed (apt-get install -y sq)")
    tool = os.path.abspath(os.path.join(args.build, "tests", "tools", "keydb-tool"))
    os.makedirs(args.cache, exist_ok=True)
    ring = os.path.join(args.cache, "pubring.ovx")
    if not os.path.exists(ring + ".last"):
        print("making the keyring (once) in", args.cache)
        subprocess.run([sys.executable, os.path.join(HERE, "make-keyring.py"), ring], check=True)
    with open(ring + ".last") as f:
        email, keyid = f.read().split()

    with tempfile.TemporaryDirectory() as home:
        out = os.path.join(home, "out.pgp")
        ours = [tool, "--homedir", home, "--keyring", ring, "export"]
        cases = {
            "e-mail": (ours + ["<%s>" % email], [sq, "keyring", "filter", "-B", "-o", out, "--email", email, ring]),
            "long key ID": (ours + [keyid], [sq, "keyring", "filter", "-B", "-o", out, "--handle", keyid, ring]),
        }
        for name, (mine, theirs) in cases.items():
            results = {"ours": [], "sq": []}
            spawn_time(mine, os.environ)  # warm the page cache
            for _ in range(args.runs):
                for who, argv in (("ours", mine), ("sq", theirs)):
                    if os.path.exists(out):
                        os.unlink(out)
                    results[who].append(spawn_time(argv, os.environ))
            med = {who: statistics.median(r) for who, r in results.items()}
            if os.path.exists(out):
                os.unlink(out)
            rss = {"ours": peak_rss(mine), "sq": peak_rss(theirs)}
            print("%-12s ours %6.3f s %6.1f MiB   sq %6.3f s %6.1f MiB   ratio sq/ours %5.2f" %
                  (name, med["ours"], rss["ours"] / 1024, med["sq"], rss["sq"] / 1024, med["sq"] / med["ours"]))


if __name__ == "__main__":
    main()
