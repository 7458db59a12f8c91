"""The key editor run as a user runs it: ovx on a pseudo-terminal of its own
(where the editor shows the key and its messages), the answers on the
command descriptor, the status lines on standard error; and fixture homes
with keys made once per test class."""

import os
import shutil
import subprocess
import threading
import unittest

from keyblocks import Signature, packets
from ovxrun import OVX, Home

# Alice has an RSA subkey; Bob and Carol have none. Their passphrases are
# their names' initials followed by "pw".
PARAMS = """Key-Type: RSA
Key-Length: 1024
Subkey-Type: RSA
Subkey-Length: 1024
Name-Real: Alice Example
Name-Email: alice@example.org
Passphrase: apw
%commit
Key-Type: RSA
Key-Length: 1024
Name-Real: Bob Example
Name-Email: bob@example.org
Passphrase: bpw
%commit
Key-Type: RSA
Key-Length: 1024
Name-Real: Carol Example
Name-Email: carol@example.org
Passphrase: cpw
%commit
"""

def edit(home, args, answers=(), passphrase=None, options=()):
    """ovx with the given arguments; (exit status, terminal text, standard
    error, standard output)."""
    master, slave = os.openpty()
    name = os.ttyname(slave)
    argv = [OVX, "--homedir", home.path, "--no-options", "--command-fd", "0", "--status-fd", "2", *options]
    pass_fds = ()
    rfd = None
    if passphrase is not None:
        rfd, wfd = os.pipe()
        os.write(wfd, passphrase.encode() + b"\n")
        os.close(wfd)
        argv += ["--passphrase-fd", str(rfd)]
        pass_fds = (rfd,)
    p = subprocess.Popen(argv + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True, pass_fds=pass_fds, env=dict(os.environ, LC_ALL="C", LANGUAGE=""),
                         preexec_fn=lambda: os.close(os.open(name, os.O_RDWR)))
    if rfd is not None:
        os.close(rfd)
    shown = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            shown.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        out, err = p.communicate("".join(a + "\n" for a in answers).encode(), timeout=120)
    finally:
        os.close(slave)
        reader.join(10)
        os.close(master)
    tty = b"".join(shown).decode(errors="replace").replace("\r\n", "\n")
    return p.returncode, tty, err.decode(errors="replace"), out.decode(errors="replace")


def questions(stderr):
    """The prompt keys asked, in order."""
    return [l.split()[2] for l in stderr.splitlines() if l.startswith("[ORVIX:] GET_")]


def status(stderr, keyword):
    """The fields of every status line with this keyword."""
    return [l.split()[2:] for l in stderr.splitlines() if l.startswith("[ORVIX:] %s" % keyword)]


class Keys:
    """Key IDs and fingerprints of the fixture keys, by first name."""

    def __init__(self, home):
        self.fpr, self.kid = {}, {}
        p = home.ovx("--with-colons", "--fixed-list-mode", "--fingerprint", "--list-keys")
        kid = fpr = None
        for line in p.stdout.decode().splitlines():
            f = line.split(":")
            if f[0] == "pub":
                kid, fpr = f[4], None
            elif f[0] == "fpr" and fpr is None:
                fpr = f[9]
            elif f[0] == "uid" and kid:
                name = f[9].split()[0].lower()
                self.fpr[name], self.kid[name] = fpr, kid
                kid = None


class FixtureHomes:
    """A home with the fixture keys made once; fresh() copies it."""

    _base = None

    @classmethod
    def base(cls):
        if cls._base is None:
            home = Home()
            path = home.file("params", PARAMS)
            p = home.ovx("--quick-random", "--gen-key", path)
            assert p.returncode == 0, p.stderr
            cls._base = home
        return cls._base

    @classmethod
    def fresh(cls):
        base = cls.base()
        home = Home()
        for f in os.listdir(base.path):
            src = os.path.join(base.path, f)
            if os.path.isfile(src):
                shutil.copy2(src, os.path.join(home.path, f))
        return home


class EditorCase(unittest.TestCase):
    """A test case with a fresh copy of the fixture home for each test and
    the fixture keys' IDs in self.keys."""

    @classmethod
    def setUpClass(cls):
        cls.keys = Keys(FixtureHomes.base())

    def setUp(self):
        self.home = FixtureHomes.fresh()

    def tearDown(self):
        self.home.cleanup()


def keyring(home, name="pubring.ovx"):
    """(tag, body) of the packets of a keyring, ring-trust packets left out."""
    with open(os.path.join(home.path, name), "rb") as f:
        return [(t, b) for t, b in packets(f.read()) if t != 12]


def key_block(home, kid, name="pubring.ovx"):
    """The packets of the key block whose primary key has this key ID."""
    from keyblocks import fingerprint
    blocks, cur = [], None
    for t, b in keyring(home, name):
        if t in (5, 6):
            cur = [(t, b)]
            blocks.append(cur)
        elif cur is not None:
            cur.append((t, b))
    for block in blocks:
        pub = block[0][1]
        if block[0][0] == 5:
            # The public part of a secret key: the fingerprint covers it.
            pub = public_part(pub)
        if fingerprint(pub).endswith(kid.upper()):
            return block
    return None


def public_part(seckey_body):
    """The public-key fields at the head of an RSA secret-key body."""
    i = 6
    for _ in range(2):
        bits = int.from_bytes(seckey_body[i:i + 2], "big")
        i += 2 + (bits + 7) // 8
    return seckey_body[:i]


def signatures(block):
    """(owner, Signature) for every version 4 signature of a block, owner
    being the index of the user ID or key packet it follows."""
    out, owner = [], None
    for i, (t, b) in enumerate(block):
        if t == 2 and b[0] == 4:
            out.append((owner, Signature(b)))
        elif t != 2:
            owner = i
    return out


def issuer(sig):
    data = sig.get(16, sig.unhashed) or sig.get(16)
    return data.hex().upper() if data else None
