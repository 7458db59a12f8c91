#!/usr/bin/env python3
"""Armor and dearmor speed of `ovx --enarmor` / `ovx --dearmor` beside
`sq armor` / `sq dearmor`, measured in the same run on the same random data
(256 MiB by default; random input, nothing to compress): the programs run
alternately, file to file, and the median wall time of each is printed with
the ratio ovx / sq (below 1 is faster). Not a test.

Usage: bench/armor_ratio.py [BUILD_DIR] [--mib N] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, env):
    """Wall seconds of one run."""
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), r.stderr.decode(errors="replace")))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    ovx = os.path.abspath(os.path.join(args.build, "ovx"))
    sq = shutil.which("sq")
    if not sq:
        sys.exit("sq is not installed (apt-get install -y sq)")
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, HOME=tmp, LC_ALL="C")
        home = os.path.join(tmp, "home")
        os.mkdir(home, 0o700)
        data = os.path.join(tmp, "data.bin")
        with open(data, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        ours_asc = os.path.join(tmp, "ours.asc")
        sq_asc = os.path.join(tmp, "sq.asc")
        out = os.path.join(tmp, "out.bin")
        base = [ovx, "--homedir", home, "--no-options", "--batch", "--yes"]

        def rm(path):
            if os.path.exists(path):
                os.unlink(path)

        jobs = {
            "ovx --enarmor": (lambda: rm(ours_asc), base + ["--output", ours_asc, "--enarmor", data]),
            "sq armor": (lambda: rm(sq_asc), [sq, "armor", "-o", sq_asc, data]),
            "ovx --dearmor": (lambda: rm(out), base + ["--output", out, "--dearmor", sq_asc]),
            "sq dearmor": (lambda: rm(out), [sq, "dearmor", "-o", out, sq_asc]),
        }
        times = {name: [] for name in jobs}
        for _ in range(args.runs):
            for name, (prepare, argv) in jobs.items():
                prepare()
                times[name].append(timed(argv, env))
    med = {name: statistics.median(t) for name, t in times.items()}
    for name, t in med.items():
        print("%-14s %7.3f s  %7.1f MiB/s  (median of %d, random input, no compression)"
              % (name, t, args.mib / t, args.runs))
    print("ratio armor   ovx/sq %5.2f" % (med["ovx --enarmor"] / med["sq armor"]))
    print("ratio dearmor ovx/sq %5.2f" % (med["ovx --dearmor"] / med["sq dearmor"]))


if __name__ == "__main__":
    main()
