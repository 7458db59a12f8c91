#!/usr/bin/env python3
"""Start-up time of `ovx --version` beside `sqop version`, measured in the
same run: both programs are started alternately, each with posix_spawn and
waited for, so that machine noise falls on both alike. Prints the median wall
time of each (and of /bin/true, the cost of starting any program here) and
the ratio ovx / sqop (below 1 is faster). Not a test.

Usage: bench/startup_ratio.py [BUILD_DIR] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time


def spawn_time(argv, env):
    """Wall seconds from spawning argv to its exit, output discarded."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed" % " ".join(argv))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    ovx = os.path.join(args.build, "ovx")
    sqop = shutil.which("sqop")
    if not sqop:
        sys.exit("sqop is not installed (apt-get install -y sqop)")
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, ORVIXHOME=home)
        programs = {
            "ovx --version": [os.path.abspath(ovx), "--version"],
            "sqop version": [sqop, "version"],
            "/bin/true": ["/bin/true"],
        }
        times = {name: [] for name in programs}
        for name, argv in programs.items():  # warm the page cache
            spawn_time(argv, env)
        for _ in range(args.runs):
            for name, argv in programs.items():
                times[name].append(spawn_time(argv, env))
    med = {name: statistics.median(t) * 1000 for name, t in times.items()}
    for name, ms in med.items():
        print("%-16s %7.3f ms (median of %d)" % (name, ms, args.runs))
    print("ratio ovx/sqop   %7.2f" % (med["ovx --version"] / med["sqop version"]))
    print("net of /bin/true %7.2f  (%.3f ms against %.3f ms)" % (
        (med["ovx --version"] - med["/bin/true"]) / (med["sqop version"] - med["/bin/true"]),
        med["ovx --version"] - med["/bin/true"], med["sqop version"] - med["/bin/true"]))


if __name__ == "__main__":
    main()
