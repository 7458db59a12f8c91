"""Helpers shared by the ratio scripts of bench/."""
import argparse
import os
import subprocess
import sys


def parse_args(argv):
    """(build directory, seconds per measurement) from [BUILD_DIR] [--seconds N]."""
    args = list(argv)
    seconds = 1
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = int(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else os.environ.get("ORVIX_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    return build, seconds


def run_quietly(*argv):
    """Runs argv to its end, its output captured; a failure ends the script."""
    subprocess.run(argv, check=True, capture_output=True)


def rnp_key_and_homes(work, uid, mib):
    """The common start of the rnp message scripts, in the folder work: a file
    "plain" of mib MiB of random data, an RSA-2048 key for uid made by rnp in
    the rnp home "rnp", exported to "cert.asc" and "key.asc" and stored as the
    keyrings of the ovx home "home". Returns (rnp home, ovx home)."""
    with open(os.path.join(work, "plain"), "wb") as out:
        for _ in range(mib):
            out.write(os.urandom(1 << 20))
    rhome, home = os.path.join(work, "rnp"), os.path.join(work, "home")
    os.mkdir(rhome, 0o700)
    os.mkdir(home, 0o700)
    cert, key = os.path.join(work, "cert.asc"), os.path.join(work, "key.asc")
    run_quietly("rnpkeys", "--homedir", rhome, "--generate-key", "--numbits", "2048", "--userid",
                "Bench <%s>" % uid, "--password", "")
    run_quietly("rnpkeys", "--homedir", rhome, "--export-key", "--output", cert, uid)
    run_quietly("rnpkeys", "--homedir", rhome, "--export-key", "--secret", "--password", "", "--output", key, uid)
    run_quietly("rnp", "--dearmor", cert, "--output", os.path.join(home, "pubring.ovx"))
    run_quietly("rnp", "--dearmor", key, "--output", os.path.join(home, "secring.ovx"))
    return rhome, home


def parse_ratio_args(runs=3, more=None):
    """The arguments of the scripts that time ovx beside its peers on a file
    of random data: [BUILD_DIR] [--mib N] [--runs N] and what more(parser)
    adds. Ends the script when /usr/bin/time is missing. Returns (the
    arguments, the path of the build's ovx)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=runs)
    if more:
        more(parser)
    args = parser.parse_args()
    if not os.path.exists("/usr/bin/time"):
        sys.exit("/usr/bin/time is not installed (apt-get install -y time)")
    return args, os.path.abspath(os.path.join(args.build, "ovx"))
