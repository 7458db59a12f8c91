"""ovx run outside batch mode, its questions answered on the command
descriptor or typed on a real terminal, and the keyrings of the revocation
and deletion fixtures."""

import os
import select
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


def on_terminal(home, args, script):
    """ovx on a pseudo-terminal of its own; script is a list of (text to
    wait for, line to type or None). (exit status, everything shown, log)."""
    master, slave = os.openpty()
    name = os.ttyname(slave)
    p = subprocess.Popen([OVX, "--homedir", home.path, "--no-options", *args], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                         env=dict(os.environ, LC_ALL="C", LANGUAGE=""),
                         preexec_fn=lambda: os.close(os.open(name, os.O_RDWR)))
    shown, pending = b"", b""
    try:
        for text, typed in script:
            while text not in pending:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    p.kill()
                    raise AssertionError("%r never appeared: %r" % (text, pending[-500:]))
                chunk = os.read(master, 4096)
                shown += chunk
                pending += chunk
            pending = pending[pending.index(text) + len(text):]
            if typed is not None:
                os.write(master, typed.encode() + b"\n")
        _, err = p.communicate(timeout=60)
    finally:
        os.close(master)
        os.close(slave)
    return p.returncode, shown, err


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
