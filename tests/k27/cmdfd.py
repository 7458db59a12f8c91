"""ovx run outside batch mode, its questions answered on the command
descriptor, and the keyrings of the revocation and deletion fixtures."""

import os
import subprocess

from ovxrun import OVX

DATA = os.path.join(os.environ["ORVIX_TEST_DATA"], "revoke")


def run(home, args, answers=(), batch=False):
    """ovx with the answers on the command descriptor and the status lines
    on standard error."""
    argv = [OVX, "--homedir", home.path, "--no-options", "--no-tty", "--command-fd", "0", "--status-fd", "2"]
    if batch:
        argv.append("--batch")
    return subprocess.run(argv + list(args), input="".join(a + "\n" for a in answers).encode(), capture_output=True,
                          env=dict(os.environ, LC_ALL="C", LANGUAGE=""), timeout=60)


def questions(stderr):
    """The prompt keys asked, in order."""
    return [l.split()[2] for l in stderr.decode().splitlines() if l.startswith("[ORVIX:] GET_")]


def fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def fixture_keys():
    """NAME: (KEYID, FINGERPRINT) of the fixture keys."""
    with open(os.path.join(DATA, "keys.txt")) as f:
        return {name: (kid, fpr) for name, kid, fpr in (l.split() for l in f)}


def fixture_home(home):
    """Rob's public and secret key, Tom's and Nora's public keys."""
    home.file("pubring.ovx", fixture("revoker.pub") + fixture("target.pub") + fixture("plain.pub"))
    home.file("secring.ovx", fixture("revoker.sec"))
