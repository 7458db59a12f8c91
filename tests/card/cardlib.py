"""What the card script tests share: starting the card emulator, running
card-tool and reading its result lines. See tests/card/README.md."""
import atexit
import contextlib
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, "cardemu.py")
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-cryptography
BUILD = os.environ.get("ORVIX_BUILD", "")
DRIVERS = os.environ.get("ORVIX_TEST_DRIVERS", "")
MODULES = os.environ.get("ORVIX_TEST_MODULES", "")
CARD_TOOL = os.path.join(DRIVERS, "card-tool")
CTEMU = os.path.join(MODULES, "ctemu.so")
AID = "D27600012401"


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


class Emulator:
    """One emulated card; `netns_pid` joins pcscd's network namespace."""

    def __init__(self, workdir, *args, connect=None, netns_pid=None):
        self.log = os.path.join(workdir, "emu-%d.log" % time.monotonic_ns())
        self.port = None
        cmd = [PYTHON, EMULATOR, "--log", self.log] + list(args)
        if connect is not None:
            cmd += ["--connect", str(connect)]
        else:
            port_file = self.log + ".port"
            cmd += ["--listen", "0", "--port-file", port_file]
        if netns_pid:
            cmd = ["nsenter", "--target", str(netns_pid), "--net"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        if connect is None:
            deadline = time.time() + 10
            while not os.path.exists(port_file):
                if time.time() > deadline or self.proc.poll() is not None:
                    raise AssertionError("the card emulator did not start")
                time.sleep(0.02)
            with open(port_file) as f:
                self.port = int(f.read())

    def apdus(self):
        """The commands the card received, in hex."""
        try:
            with open(self.log) as f:
                return [l.split()[1] for l in f if l.startswith(">> ")]
        except OSError:
            return []

    def state_errors(self):
        """What the card found wrong with its own state ("!!" lines)."""
        try:
            with open(self.log) as f:
                return [l[3:].strip() for l in f if l.startswith("!! ")]
        except OSError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        errors = self.state_errors()
        if errors:
            raise AssertionError("card state errors: %s" % errors)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Result:
    """card-tool's output: `lines` are the result lines (one per command),
    `events` every line in order, with the status lines ("S ...") and PIN
    prompts ("P ...") of the card application among them."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.events = proc.stdout.splitlines()
        self.lines = [l for l in self.events if not l.startswith(("S ", "P "))]

    def status(self):
        """The status lines, without their "S "."""
        return [l[2:] for l in self.events if l.startswith("S ")]

    def prompts(self):
        return [l[2:] for l in self.events if l.startswith("P ")]

    def field(self, index, name):
        """A name=value field of result line `index`."""
        for part in self.lines[index].split()[1:]:
            k, _, v = part.partition("=")
            if k == name:
                return v
        raise AssertionError("no %s in %r" % (name, self.lines[index]))

    def rc(self, index):
        return int(self.field(index, "rc"))

    def data(self, index):
        d = self.field(index, "data")
        return b"" if d == "-" else bytes.fromhex(d)


def card_tool(options, *commands, env=None, timeout=60):
    proc = subprocess.run([CARD_TOOL] + list(options) + [str(c) for c in commands],
                          capture_output=True, text=True, env=env, timeout=timeout)
    return Result(proc)


class Measured:
    """A program run to its end, or killed after its time: `code` (negative:
    the signal), `out`, `err` (bytes), `seconds` and `peak_kb`, the most
    memory it held."""

    def __init__(self, code, out, err, seconds, peak_kb):
        self.code, self.out, self.err, self.seconds, self.peak_kb = code, out, err, seconds, peak_kb


def measured(argv, env=None, input=b"", timeout=30):
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    got = {}

    def drain(name, stream):
        got[name] = stream.read()

    readers = [threading.Thread(target=drain, args=(name, stream))
               for name, stream in (("out", proc.stdout), ("err", proc.stderr))]
    for t in readers:
        t.start()
    try:
        proc.stdin.write(input)
        proc.stdin.close()
    except BrokenPipeError:
        pass
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    # wait4 rather than Popen's wait: it reports this child's own peak.
    _, status, usage = os.wait4(proc.pid, 0)
    timer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    for t in readers:
        t.join()
    return Measured(proc.returncode, got["out"], got["err"], time.monotonic() - start,
                    usage.ru_maxrss)


def endless_more_data(card, run, failed):
    """A card that answers 61xx for ever (all but SELECT), with data and
    without, is given up after a bounded number of GET RESPONSE rounds, in
    a time and with memory near those of a plain run. card(*args) makes an
    emulator (a context manager), run(emu) runs the program on it,
    measured; failed(mode, result) checks how the program failed."""
    with card() as emu:
        base = run(emu)
    assert base.code == 0, (base.code, base.out, base.err)
    for mode in ("data", "empty"):
        with card("--endless-61xx", mode) as emu:
            r = run(emu)
            rounds = [a for a in emu.apdus() if a.startswith("00C00000")]
        assert r.seconds < base.seconds + 10, (mode, r.seconds, base.seconds, r.err[-300:])
        # A bounded reply costs a few megabytes at most (more under the
        # sanitizers' allocator); an unbounded one grows by ten a second.
        assert r.peak_kb < base.peak_kb + 16 * 1024, (mode, r.peak_kb, base.peak_kb)
        assert 0 < len(rounds) <= 1024, (mode, len(rounds))
        assert b"the card does not stop announcing more data" in r.err, (mode, r.err[-500:])
        failed(mode, r)


def card_tool_failed(mode, r):
    """How card-tool ends on a card that never stops sending: the read fails."""
    assert r.code == 0, (mode, r.code, r.err[-500:])
    assert r.out.decode().splitlines()[1:] == ["select rc=0", "get rc=1 len=0 data=-"], (mode, r.out)


def pcscd_state_or_reason():
    """(the state of the fixture's private pcscd, None), or (None, why
    there is none)."""
    path = os.path.join(BUILD, "tests", "pcscd", "state")
    try:
        with open(path) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return None, "no pcscd fixture state at " + path
    if state.get("skip"):
        return None, state["skip"]
    return state, None


def pcscd_state():
    """The private pcscd of the fixture, or a skip with its reason."""
    state, why = pcscd_state_or_reason()
    if why:
        skip(why)
    return state


# The unversioned library name exists only with the development package.
PCSC_DRIVER = "libpcsclite.so" if os.path.exists("/usr/lib/x86_64-linux-gnu/libpcsclite.so") \
    else "libpcsclite.so.1"


class Pcsc:
    """The fixture's pcscd: its readers, the environment that reaches it,
    and emulated cards put into its readers."""

    def __init__(self, state):
        self.state = state
        self.readers = state["readers"]
        self.ports = state["ports"]
        self.env = dict(os.environ, PCSCLITE_CSOCK_NAME=state["socket"])

    def card_tool(self, *commands, reader=None, options=()):
        opts = ["--pcsc-driver", PCSC_DRIVER] + list(options)
        if reader:
            opts += ["--reader-port", reader]
        return card_tool(opts, *commands, env=self.env)

    def wait_for_card(self, reader, present=True):
        """pcscd polls its readers: wait until it has seen the card come or go."""
        for _ in range(100):
            r = self.card_tool("status", reader=reader)
            if r.code == 0 and ("bits=7" in r.out) == present:
                return
            time.sleep(0.1)
        raise AssertionError("the card never %s %s" % ("showed up in" if present else "left", reader))

    @contextlib.contextmanager
    def inserted(self, workdir, *args, index=0):
        """An emulated card in reader `index`, inserted when pcscd has seen
        it and taken out again afterwards."""
        emu = Emulator(workdir, *args, connect=self.ports[index], netns_pid=self.state["pid"])
        try:
            self.wait_for_card(self.readers[index])
            yield emu
        finally:
            emu.stop()
            self.wait_for_card(self.readers[index], present=False)


class CtapiReader:
    """An emulated card behind our CT-API test driver: `card()` starts one,
    `options(emu)` are the reader options of ovx and card-tool for it."""
    name = "CT-API"
    env = {}

    def unavailable(self):
        return None if os.path.exists(CTEMU) else "no CT-API test driver at " + CTEMU

    def card(self, workdir, *args):
        return Emulator(workdir, *args)

    def options(self, emu, driver=None):
        return ["--ctapi-driver", driver or CTEMU, "--reader-port", str(emu.port)]


class PcscReader:
    """An emulated card in the first reader of the fixture's pcscd."""
    name = "PC/SC"

    def __init__(self):
        self._pcsc = None

    def unavailable(self):
        state, why = pcscd_state_or_reason()
        if state:
            self._pcsc = Pcsc(state)
        return why

    @property
    def env(self):
        return {"PCSCLITE_CSOCK_NAME": self._pcsc.state["socket"]}

    def card(self, workdir, *args):
        return self._pcsc.inserted(workdir, *args)

    def options(self, emu, driver=None):
        return ["--pcsc-driver", PCSC_DRIVER, "--reader-port", self._pcsc.readers[0]]


# The two ways to a card, for tests that run through both.
READERS = (CtapiReader(), PcscReader())


def workdir():
    """A private directory for the emulators' logs, removed when the test
    ends, however it ends."""
    path = tempfile.mkdtemp(prefix="orvix-card-")
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def tlv_find(data, tag):
    """The value of a top-level BER-TLV object with a one- or two-byte tag."""
    i = 0
    while i < len(data):
        t = data[i]
        i += 1
        if t & 0x1F == 0x1F:
            t = t << 8 | data[i]
            i += 1
        n = data[i]
        i += 1
        if n == 0x81:
            n = data[i]
            i += 1
        elif n == 0x82:
            n = data[i] << 8 | data[i + 1]
            i += 2
        if t == tag:
            return data[i:i + n]
        i += n
    return None


def public_key(template):
    """(n, e) from a 7F49 public-key template."""
    inner = tlv_find(template, 0x7F49)
    return (int.from_bytes(tlv_find(inner, 0x81), "big"),
            int.from_bytes(tlv_find(inner, 0x82), "big"))


def v4_fingerprint(n, e, stamp):
    """The fingerprint of an RSA key as RFC 4880, 12.2 defines it."""
    def mpi(v):
        v = v.lstrip(b"\0")
        bits = len(v) * 8 - (8 - v[0].bit_length()) if v else 0
        return bits.to_bytes(2, "big") + v
    body = b"\x04" + stamp.to_bytes(4, "big") + b"\x01" + mpi(n) + mpi(e)
    return hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest().upper()
