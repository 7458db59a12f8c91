#!/usr/bin/env python3
"""Decryption and detached verification of random data with ovx beside rnp,
on the same files in the same run: the programs take turns (one run of each
row, then the next round), each output file is removed before its next run,
and every figure is the median of the runs. Prints wall seconds and peak RSS
(/usr/bin/time) per program and row, the ratio rnp / ovx of the wall times
("wall x"; above 1: ovx is faster; the target is 1.0 for every row), and the
load average before and after. On a loaded machine the wall times wander
with the other work: the processor seconds (user and system, of every
thread) beside them, and their ratio ("cpu x"), wander less. Not a test.

Rows, all on one file of random data:
  rnp -c        rnp's passphrase message (AES-128, no compression)
  rnp -e        rnp's public-key message (RSA-2048 key made by rnp, AES-128,
                no compression)
  ovx -c        ovx's own passphrase message with its default compression
                (ZIP, whose incompressible blocks are stored)
  verify        a detached SHA-256 signature made by rnp
  ... | -d      rnp's public-key message read from a pipe (for information:
                ovx then hashes the data as they come, in case a signature
                follows them)

With --baseline OTHER_BUILD, that build's ovx takes its turn in every row
as well (the same home and files), for a figure before and after a change.

Usage: bench/decrypt_verify_ratio.py [BUILD_DIR] [--mib N] [--runs N] [--dir DIR] [--baseline OTHER_BUILD]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import parse_ratio_args, rnp_key_and_homes, run_quietly as run  # noqa: E402
from symmetric_ratio import same_bytes  # noqa: E402

PW = "bench passphrase"
UID = "bench@example.org"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    def more(parser):
        parser.add_argument("--dir", default=None, help="where the files are made (a temporary folder is removed)")
        parser.add_argument("--baseline", default=None, help="another build whose ovx runs beside")

    args, ovx = parse_ratio_args(runs=5, more=more)
    ovxs = {"ovx": ovx}
    if args.baseline:
        ovxs["baseline"] = os.path.abspath(os.path.join(args.baseline, "ovx"))
    if not shutil.which("rnp"):
        sys.exit("rnp is needed (apt-get install -y rnp)")

    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        def f(name):
            return os.path.join(work, name)

        rhome, home = rnp_key_and_homes(work, UID, args.mib)
        run("rnp", "--homedir", rhome, "-c", "--password", PW, "--cipher", "AES128", "-z", "0", f("plain"),
            "--output", f("rnp-c.pgp"))
        run("rnp", "--homedir", rhome, "-e", "-r", UID, "--cipher", "AES128", "-z", "0", f("plain"),
            "--output", f("rnp-e.pgp"))
        run("rnp", "--homedir", rhome, "-s", "--detach", "-u", UID, "--hash", "SHA256", "--password", "",
            f("plain"), "--output", f("plain.sig"))
        def base(program):
            return [program, "--homedir", home, "--no-options", "--batch", "--trust-model", "always"]

        run(*base(ovx), "--passphrase", PW, "-c", "-o", f("ovx-c.pgp"), f("plain"))
        rnp = ["rnp", "--homedir", rhome]

        # row: {program: (argv, stdin, output file)}
        rows = {}
        for name in ("rnp-c", "rnp-e", "ovx-c"):
            msg = f(name + ".pgp")
            rows[name.replace("-", " -")] = dict(
                {who: (base(p) + ["--passphrase", PW, "-o", f("o.dec"), "-d", msg], None, f("o.dec"))
                 for who, p in ovxs.items()},
                rnp=(rnp + ["--password", PW, "-d", msg, "--output", f("r.dec")], None, f("r.dec")))
        rows["verify"] = dict({who: (base(p) + ["--verify", f("plain.sig"), f("plain")], None, None)
                               for who, p in ovxs.items()},
                              rnp=(rnp + ["--verify", f("plain.sig"), "--source", f("plain")], None, None))
        rows["rnp -e | -d"] = dict({who: (base(p) + ["-o", f("o.dec"), "-d"], f("rnp-e.pgp"), f("o.dec"))
                                    for who, p in ovxs.items()},
                                   rnp=(rnp + ["-d", "-", "--output", f("r.dec")], f("rnp-e.pgp"), f("r.dec")))

        load_before = loadavg()
        results = {}
        for _ in range(args.runs):
            for row, programs in rows.items():
                for program, (argv, fin, out) in programs.items():
                    if out and os.path.exists(out):
                        os.remove(out)
                    sample = timed(argv, fin)
                    results.setdefault((row, program), []).append(sample)
                    if out and not same_bytes(out, f("plain")):
                        sys.exit("%s (%s) did not decrypt to the input" % (program, row))
        load_after = loadavg()

    print("%d MiB of random data, medians of %d interleaved runs, load average %s before and %s after"
          % (args.mib, args.runs, load_before, load_after))
    print("%-14s %-9s %8s %8s %8s %8s %8s %8s %8s %8s" % ("row", "ovx", "ovx s", "rnp s", "wall x", "ovx cpu",
                                                       "rnp cpu", "cpu x", "ovx KiB", "rnp KiB"))
    for row in rows:
        r = medians(results[(row, "rnp")])
        for who in ovxs:
            o = medians(results[(row, who)])
            print("%-14s %-9s %8.3f %8.3f %8.2f %8.2f %8.2f %8s %8d %8d"
                  % (row, who, o[0], r[0], r[0] / o[0], o[2], r[2], cpu_ratio(r[2], o[2]), o[1], r[1]))


def cpu_ratio(rnp, ovx):
    """rnp / ovx of processor seconds, which /usr/bin/time counts in
    hundredths: none below one."""
    return "%.2f" % (rnp / ovx) if ovx >= 0.01 else "-"


def medians(samples):
    """The median wall seconds, the largest peak RSS and the median processor
    seconds of (wall, rss, cpu) runs."""
    return (statistics.median(s[0] for s in samples), max(s[1] for s in samples),
            statistics.median(s[2] for s in samples))


def timed(argv, piped=None):
    """(wall seconds, peak RSS in KiB, user and system seconds) of one run of
    argv, which must succeed; with piped, argv reads that file through a pipe
    (cat) instead of naming it."""
    with tempfile.NamedTemporaryFile("r") as report:
        cmd = ["/usr/bin/time", "-o", report.name, "-f", "%M %U %S"] + argv
        with open(piped or os.devnull, "rb") as src:
            cat = subprocess.Popen(["cat"], stdin=src, stdout=subprocess.PIPE) if piped else None
            start = time.perf_counter()
            p = subprocess.run(cmd, stdin=cat.stdout if cat else subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
            wall = time.perf_counter() - start
            if cat:
                cat.stdout.close()
                cat.wait()
        if p.returncode:
            sys.exit("%s failed: %s" % (" ".join(argv), p.stderr.decode()[-500:]))
        rss, user, system = report.read().split()[-3:]
    return wall, int(rss), float(user) + float(system)

if __name__ == "__main__":
    main()
