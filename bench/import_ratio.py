#!/usr/bin/env python3
"""Importing 10,000 RSA certificates (`ovx --import`, which checks every
self-signature), fresh into an empty keyring and again into a keyring that
holds them all already (every key unchanged), fresh once more with
`--verbose` (which writes each new key on its own instead of all of them
together: the ratio -v / fresh is what writing one key at a time costs,
the keyring rewritten for each), beside the same two with
`sq keyring merge` (the file alone, and merged with itself: sq has no
keyring to import into, so merging the certificates with a copy of
themselves is its nearest equivalent of finding each one stored) and, once
each, `rnpkeys --import` into an empty rnp home and into one that holds
them, in the same run. Prints the median wall time and the peak resident
size (from /usr/bin/time) of each, the ratio again / fresh of each
program (near 1 means that finding a stored key costs what inserting it
does), and the ratios peer / ours (above 1 means we are faster). Not a
test.

The certificates are made once by bench/make-keyring.py (about a minute)
and kept in the cache folder.

Usage: bench/import_ratio.py [BUILD_DIR] [--runs N] [--rnp-runs N] [--verbose-runs N] [--cache DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from keydb_ratio import peak_rss  # noqa: E402


def timed(make_argv, runs, with_rss=True):
    """Median wall seconds and the peak KiB (0 without with_rss, which
    takes one more run) of runs of make_argv(tmpdir), each in a fresh
    directory; what make_argv does to prepare it is not timed."""
    times, rss = [], 0
    for i in range(runs + (1 if with_rss else 0)):
        with tempfile.TemporaryDirectory() as tmp:
            argv = make_argv(tmp)
            if i == runs:
                rss = peak_rss(argv)
                break
            start = time.perf_counter()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append(time.perf_counter() - start)
    return statistics.median(times), rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rnp-runs", type=int, default=1)
    parser.add_argument("--verbose-runs", type=int, default=1)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "orvix-bench-keyring"))
    args = parser.parse_args()
    sq, rnpkeys = shutil.which("sq"), shutil.which("rnpkeys")
    if not sq:
        sys.exit("sq is needed (apt-get install -y sq)")
    ovx = os.path.abspath(os.path.join(args.build, "ovx"))
    os.makedirs(args.cache, exist_ok=True)
    ring = os.path.join(args.cache, "pubring.ovx")
    if not os.path.exists(ring + ".last"):
        print("making the certificates (once) in", args.cache)
        subprocess.run([sys.executable, os.path.join(HERE, "make-keyring.py"), ring], check=True)

    def ours(stored, verbose=False):
        def make(tmp):
            home = os.path.join(tmp, "home")
            os.makedirs(home, mode=0o700)
            open(os.path.join(home, "secring.ovx"), "wb").close()
            pubring = os.path.join(home, "pubring.ovx")
            if stored:
                shutil.copyfile(ring, pubring)
            else:
                open(pubring, "wb").close()
            mode = ["--verbose"] if verbose else ["--quiet"]
            return [ovx, "--homedir", home, "--no-options", "--batch", "--no-tty", *mode, "--import", ring]
        return make

    def sq_merge(stored):
        def make(tmp):
            inputs = [ring, ring] if stored else [ring]
            return [sq, "keyring", "merge", "--binary", "-o", os.path.join(tmp, "merged.pgp"), *inputs]
        return make

    def rnp_import(stored):
        def make(tmp):
            home = os.path.join(tmp, "rnp")
            os.makedirs(home)
            argv = [rnpkeys, "--homedir", home, "--import", ring]
            if stored:
                subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return argv
        return make

    rows = [("ovx --import", ours, args.runs), ("sq keyring merge", sq_merge, args.runs)]
    if rnpkeys:
        rows.append(("rnpkeys --import", rnp_import, args.rnp_runs))
    results = {}
    for name, make, runs in rows:
        for stored in (False, True):
            results[name, stored] = timed(make(stored), runs)
    # Minutes for 10,000 keys: one run by default, and no second one for
    # the peak size.
    verbose_time, _ = timed(ours(False, verbose=True), args.verbose_runs, with_rss=False)
    for (name, stored), (t, rss) in results.items():
        line = "%-18s %-6s %8.3f s %6.1f MiB" % (name, "again" if stored else "fresh", t, rss / 1024)
        if name != "ovx --import":
            line += "   ratio %s/ours %5.2f" % (name.split()[0], t / results["ovx --import", stored][0])
        print(line)
    print("%-18s %-6s %8.3f s" % ("ovx --import -v", "fresh", verbose_time))
    for name, _, _ in rows:
        print("%-18s again/fresh %5.2f" % (name, results[name, True][0] / results[name, False][0]))
    print("%-18s -v/fresh    %5.2f" % ("ovx --import", verbose_time / results["ovx --import", False][0]))


if __name__ == "__main__":
    main()
