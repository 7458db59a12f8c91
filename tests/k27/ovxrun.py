"""Runs the built ovx in a fresh temporary home, as a user would."""

import os
import pty
import select
import signal
import subprocess
import tempfile
import time

BUILD = os.path.abspath(os.environ["ORVIX_BUILD"])
DRIVERS = os.path.abspath(os.environ["ORVIX_TEST_DRIVERS"])
OVX = os.path.join(BUILD, "ovx")
# The stand-in agent of the drivers, and the options ovx sends an agent
# first with OVX_TTY=/dev/pts/test, TERM and DISPLAY unset and the C locale.
FAKE_AGENT = os.path.join(DRIVERS, "fake-agent")
AGENT_OPTIONS = """< OPTION ttyname=/dev/pts/test
> OK
< OPTION lc-ctype=C
> OK
< OPTION lc-messages=C
> OK
"""


class Home:
    """A temporary home directory; ovx() runs the program in it."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.path = self._tmp.name
        os.chmod(self.path, 0o700)
        # A user's home holds its keyrings; ovx would create them (and say
        # so) on first use.
        for ring in ("pubring.ovx", "secring.ovx"):
            self.file(ring)

    def cleanup(self):
        self._tmp.cleanup()

    def file(self, name, content=b"", mode=0o600):
        path = os.path.join(self.path, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        os.chmod(path, mode)
        return path

    def command(self, *args, options=False, env=None, program=None):
        """The command line and environment of ovx() for ARGS."""
        argv = [program or OVX, "--homedir", self.path]
        if not options:
            argv.append("--no-options")
        argv += ["--batch", "--no-tty", *args]
        full_env = dict(os.environ, LC_ALL="C", LANGUAGE="")
        full_env.pop("ORVIXHOME", None)
        if env:
            full_env.update(env)
        return argv, full_env

    def ovx(self, *args, options=False, input=b"", env=None, timeout=60, program=None, **kw):
        """ovx --homedir HOME [--no-options] --batch --no-tty ARGS; options=True
        lets the options file of the home be read; program runs another copy
        of ovx."""
        argv, full_env = self.command(*args, options=options, env=env, program=program)
        return subprocess.run(argv, input=input, capture_output=True, env=full_env,
                              timeout=timeout, **kw)

    def start(self, *args, options=False, env=None, program=None, **kw):
        """The command of ovx() started with its three standard streams on
        pipes (unless kw names others), to be talked to while it runs."""
        argv, full_env = self.command(*args, options=options, env=env, program=program)
        popen = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        popen.update(kw)
        return subprocess.Popen(argv, **popen)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def keywords(stderr):
    """The keywords of the status lines in what ovx wrote."""
    return [line.split()[1] for line in stderr.decode(errors="replace").splitlines() if line.startswith("[ORVIX:] ")]


def status_fields(stderr, keyword):
    """The fields of the first status line with this keyword, or None."""
    for line in stderr.decode().splitlines():
        if line.startswith("[ORVIX:] %s " % keyword):
            return line.split()[2:]
    return None


def sanitized_build():
    """Whether the programs were built with the sanitizers (ORVIX_SANITIZE),
    which keep memory of their own and take over calls such as mlock."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return "ORVIX_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def openpgpjs_module():
    """The ES module of OpenPGP.js that build.sh installs under the build
    tree, or None."""
    for base in (BUILD, os.path.dirname(BUILD)):
        path = os.path.join(base, "openpgpjs", "node_modules", "openpgp", "dist", "node", "openpgp.mjs")
        if os.path.exists(path):
            return path
    return None


def on_terminal(argv, answers=(), prompts=(), timeout=30, inspect=None):
    """Runs argv on a pseudo-terminal under LC_ALL=C, typing the next of the
    answers each time one more prompt (any of the byte strings of prompts)
    has shown; returns the wait status and what the terminal showed, with
    CR LF read as LF. With inspect = (prompt, function): once every answer is
    typed and that prompt shows, the function gets the process ID while the
    program waits there, the program is killed, and its result is returned
    third (None when the prompt never showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(LC_ALL="C", LANGUAGE="")
        os.execv(argv[0], argv)
    seen = b""
    pending = list(answers)
    asked = 0
    typed_at = 0
    result = None
    deadline = time.time() + timeout
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 1)
        if not r:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        while pending and sum(seen.count(q) for q in prompts) > asked:
            os.write(fd, pending.pop(0).encode() + b"\n")
            asked += 1
            typed_at = len(seen)
        if inspect and not pending and inspect[0] in seen[typed_at:]:
            time.sleep(0.2)  # the prompt is written before the read starts
            result = inspect[1](pid)
            os.kill(pid, signal.SIGKILL)
            break
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    text = seen.decode("utf-8", "replace").replace("\r\n", "\n")
    return (status, text, result) if inspect else (status, text)
