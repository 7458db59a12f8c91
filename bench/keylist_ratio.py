#!/usr/bin/env python3
"""Listing a keyring of 10,000 RSA certificates (`ovx --list-keys` and
`ovx --with-colons --list-keys`) beside `sq inspect` of the same
certificates and `rnpkeys --list-keys` of the same keys imported into rnp,
in the same run. Prints the median wall time and the peak resident size
(from /usr/bin/time) of each, and the ratios sq / ours and rnp / ours (above
1 means we are faster). Not a test.

Two keyrings of ours are listed: the keyring as ovx keeps it, whose
signatures carry their checked results (made here with
--rebuild-keydb-caches), and the certificates as make-keyring.py wrote them,
whose self-signatures are all checked during the listing, as sq checks
them.

The certificates are made once by bench/make-keyring.py (about a minute)
and kept in the cache folder with the rnp home (importing them into rnp
takes a while, once).

Usage: bench/keylist_ratio.py [BUILD_DIR] [--runs N] [--rnp-runs N] [--cache DIR]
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
from keydb_ratio import peak_rss  # noqa: E402
from startup_ratio import spawn_time  # noqa: E402


def home_with(ring, path):
    """An ovx home holding ring as its public keyring, its trust database
    made by a first listing."""
    os.makedirs(path, mode=0o700)
    shutil.copy(ring, os.path.join(path, "pubring.ovx"))
    open(os.path.join(path, "secring.ovx"), "wb").close()
    return path


def median_time(argv, runs):
    spawn_time(argv, os.environ)  # warm the page cache
    return statistics.median(spawn_time(argv, os.environ) for _ in range(runs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rnp-runs", type=int, default=1)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "orvix-bench-keyring"))
    args = parser.parse_args()
    sq, rnpkeys = shutil.which("sq"), shutil.which("rnpkeys")
    if not sq or not rnpkeys:
        sys.exit("sq and rnp are needed (apt-get install -y sq rnp)")
    ovx = os.path.abspath(os.path.join(args.build, "ovx"))
    os.makedirs(args.cache, exist_ok=True)
    ring = os.path.join(args.cache, "pubring.ovx")
    if not os.path.exists(ring + ".last"):
        print("making the keyring (once) in", args.cache)
        subprocess.run([sys.executable, os.path.join(HERE, "make-keyring.py"), ring], check=True)
    rnp_home = os.path.join(args.cache, "rnp")
    imported = os.path.join(args.cache, "rnp.imported")
    if not os.path.exists(imported):
        print("importing the keyring into rnp (once) in", rnp_home)
        shutil.rmtree(rnp_home, ignore_errors=True)
        os.makedirs(rnp_home)
        subprocess.run([rnpkeys, "--homedir", rnp_home, "--import", ring], check=True, stdout=subprocess.DEVNULL)
        open(imported, "w").close()

    with tempfile.TemporaryDirectory() as tmp:
        kept = home_with(ring, os.path.join(tmp, "kept"))
        subprocess.run([ovx, "--homedir", kept, "--no-options", "--batch", "--quiet", "--rebuild-keydb-caches"],
                       check=True, stderr=subprocess.DEVNULL)
        foreign = home_with(ring, os.path.join(tmp, "foreign"))

        def ours(home, *args):
            return [ovx, "--homedir", home, "--no-options", "--batch", "--no-tty", *args]

        theirs = {"sq inspect": [sq, "inspect", ring],
                  "rnpkeys --list-keys": [rnpkeys, "--homedir", rnp_home, "--list-keys"]}
        runs = {"sq inspect": args.runs, "rnpkeys --list-keys": args.rnp_runs}
        peers = {name: (median_time(argv, runs[name]), peak_rss(argv)) for name, argv in theirs.items()}
        for name, (t, rss) in peers.items():
            print("%-29s %7.3f s %6.1f MiB" % (name, t, rss / 1024))
        for label, home in (("signature results cached", kept), ("nothing cached", foreign)):
            for listing in (["--list-keys"], ["--with-colons", "--list-keys"]):
                argv = ours(home, *listing)
                subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                t, rss = median_time(argv, args.runs), peak_rss(argv)
                print("ovx %-25s %7.3f s %6.1f MiB   ratio sq/ours %5.2f   rnp/ours %6.1f   (%s)" %
                      (" ".join(listing), t, rss / 1024, peers["sq inspect"][0] / t,
                       peers["rnpkeys --list-keys"][0] / t, label))


if __name__ == "__main__":
    main()
