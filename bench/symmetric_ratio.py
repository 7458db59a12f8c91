#!/usr/bin/env python3
"""Passphrase encryption and decryption of random data (AES-128, no
compression) with ovx beside rnp, sqop and OpenPGP.js, measured in the same
run: the programs take turns, each output file is removed before its next
run, and every figure is the median of the runs. Prints wall seconds and
peak RSS (/usr/bin/time) per program and direction, and the ratio of the
fastest peer to ovx (above 1: ovx is faster; the target is 1.5). Not a test.

sqop offers no cipher or compression choice: it writes what it prefers
(random data do not compress). `ovx -d --skip-verify` is shown as well: it
leaves out the keyed check that a literal packet announcing no signature
is hashed with, read from a file, for old signature-after-data messages
(the three digests of such messages when it comes through a pipe).

Usage: bench/symmetric_ratio.py [BUILD_DIR] [--mib N] [--runs N]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import parse_ratio_args

PW = "bench passphrase"
HERE = os.path.dirname(os.path.abspath(__file__))


def openpgpjs_module(build):
    build = os.path.abspath(build)
    for base in (build, os.path.dirname(build)):
        path = os.path.join(base, "openpgpjs", "node_modules", "openpgp", "dist", "node", "openpgp.mjs")
        if os.path.exists(path):
            return path
    return None


def timed(argv, stdin=None, stdout=None, env=None):
    """(wall seconds, peak RSS in KiB) of one run; the run must succeed. The
    wall time is taken here: /usr/bin/time counts in hundredths, too coarse
    for short runs."""
    with tempfile.NamedTemporaryFile("r") as report:
        cmd = ["/usr/bin/time", "-o", report.name, "-f", "%M"] + argv
        with open(stdin or os.devnull, "rb") as fin, open(stdout or os.devnull, "wb") as fout:
            start = time.perf_counter()
            p = subprocess.run(cmd, stdin=fin, stdout=fout, stderr=subprocess.PIPE, env=env)
            wall = time.perf_counter() - start
        if p.returncode:
            sys.exit("%s failed: %s" % (" ".join(argv), p.stderr.decode()[-500:]))
        rss = report.read().split()[-1]
    return wall, int(rss)


def median_and_peak(samples):
    """The median wall seconds and the largest peak RSS of (wall, rss) runs."""
    return statistics.median(w for w, _ in samples), max(r for _, r in samples)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    args, ovx = parse_ratio_args()

    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "plain")
        with open(plain, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        pwfile = os.path.join(work, "pw")
        with open(pwfile, "w") as f:
            f.write(PW)
        home = os.path.join(work, "home")
        os.mkdir(home, 0o700)
        rhome = os.path.join(work, "rnp")
        os.mkdir(rhome, 0o700)
        ovx_base = [ovx, "--homedir", home, "--no-options", "--batch", "--passphrase", PW]

        def f(name):
            return os.path.join(work, name)

        # name: (encrypt, decrypt), each (argv, stdin, stdout, output file)
        tools = {
            "ovx": ((ovx_base + ["--cipher-algo", "AES", "-z", "0", "-o", f("o.enc"), "-c", plain], None, None,
                     f("o.enc")),
                    (ovx_base + ["-o", f("o.dec"), "-d", f("o.enc")], None, None, f("o.dec"))),
        }
        extra = {"ovx -d --skip-verify": (ovx_base + ["--skip-verify", "-o", f("o.dec2"), "-d", f("o.enc")], None,
                                          None, f("o.dec2"))}
        if shutil.which("rnp"):
            rnp = ["rnp", "--homedir", rhome, "--password", PW]
            tools["rnp"] = ((rnp + ["-c", "--cipher", "AES128", "-z", "0", plain, "--output", f("r.enc")], None,
                             None, f("r.enc")),
                            (rnp + ["-d", f("r.enc"), "--output", f("r.dec")], None, None, f("r.dec")))
        if shutil.which("sqop"):
            tools["sqop"] = ((["sqop", "encrypt", "--no-armor", "--with-password", pwfile], plain, f("s.enc"),
                              f("s.enc")),
                             (["sqop", "decrypt", "--with-password", pwfile], f("s.enc"), f("s.dec"), f("s.dec")))
        js = openpgpjs_module(args.build)
        env = dict(os.environ, OPENPGP_MODULE=js or "")
        if js and shutil.which("node"):
            script = os.path.join(HERE, "openpgpjs_symmetric.mjs")
            tools["OpenPGP.js"] = ((["node", script, "enc", PW, plain, f("j.enc")], None, None, f("j.enc")),
                                   (["node", script, "dec", PW, f("j.enc"), f("j.dec")], None, None, f("j.dec")))

        results = {}
        for _ in range(args.runs):
            for name, (enc, dec) in tools.items():
                for direction, (argv, fin, fout, out) in (("enc", enc), ("dec", dec)):
                    if direction == "enc" and os.path.exists(out):
                        os.remove(out)
                    if direction == "dec" and os.path.exists(out):
                        os.remove(out)
                    results.setdefault((name, direction), []).append(timed(argv, fin, fout, env))
            for name, (argv, fin, fout, out) in extra.items():
                if os.path.exists(out):
                    os.remove(out)
                results.setdefault((name, "dec"), []).append(timed(argv, fin, fout, env))
        for name, (_, dec) in tools.items():
            if not same_bytes(dec[3], plain):
                sys.exit("%s did not decrypt to the input" % name)

    def med(key):
        return median_and_peak(results[key])

    print("%d MiB of random data, AES-128 without compression (sqop: its own choice), median of %d runs"
          % (args.mib, args.runs))
    print("%-22s %10s %10s %12s %12s" % ("program", "enc s", "dec s", "enc RSS KiB", "dec RSS KiB"))
    for name in list(tools) + list(extra):
        enc = med((name, "enc")) if (name, "enc") in results else (float("nan"), 0)
        dec = med((name, "dec"))
        print("%-22s %10.3f %10.3f %12d %12d" % (name, enc[0], dec[0], enc[1], dec[1]))
    peers = [n for n in tools if n != "ovx"]
    if not peers:
        sys.exit("no peer is installed")
    for direction in ("enc", "dec"):
        best = min(peers, key=lambda n: med((n, direction))[0])
        print("ratio %s: fastest peer (%s) / ovx = %.2f" % (direction, best, med((best, direction))[0] /
                                                               med(("ovx", direction))[0]))
    best = min(peers, key=lambda n: med((n, "dec"))[0])
    print("ratio dec --skip-verify: fastest peer (%s) / ovx = %.2f" % (
        best, med((best, "dec"))[0] / med(("ovx -d --skip-verify", "dec"))[0]))


if __name__ == "__main__":
    main()
