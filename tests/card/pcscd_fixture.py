#!/usr/bin/python3
"""Starts and stops the private pcscd that the card tests share.

  pcscd_fixture.py start STATEDIR
  pcscd_fixture.py stop STATEDIR

pcscd runs in its own mount and network namespaces: its fixed socket
directory /run/pcscd is a bind mount of STATEDIR/run (clients reach it with
PCSCLITE_CSOCK_NAME), and the virtual reader driver listens on the
namespace's own loopback, where the card emulator joins it with nsenter.
The reader configuration gives two readers, "Orvix Test Reader 00 00" on
port 35963 and "... 00 01" on 35964. STATEDIR/state records the pid and
socket, or why pcscd could not be started; the tests then skip. Start
always succeeds, so that CTest runs the tests and they can say why they
skip.
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time

VPCD = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
PORT = 35963
READERS = ["Orvix Test Reader 00 00", "Orvix Test Reader 00 01"]


def write_state(statedir, state):
    tmp = os.path.join(statedir, "state.tmp")
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.rename(tmp, os.path.join(statedir, "state"))


def read_state(statedir):
    try:
        with open(os.path.join(statedir, "state")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    # A zombie of ours is not alive.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def stop_pid(pid):
    if not alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 5
    while alive(pid) and time.time() < deadline:
        time.sleep(0.05)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


def list_readers(socket_path):
    """The reader names the service lists, through libpcsclite itself."""
    os.environ["PCSCLITE_CSOCK_NAME"] = socket_path
    lib = ctypes.CDLL("libpcsclite.so.1")
    ctx = ctypes.c_long()
    if lib.SCardEstablishContext(ctypes.c_ulong(2), None, None, ctypes.byref(ctx)):
        return []
    try:
        n = ctypes.c_ulong(0)
        if lib.SCardListReaders(ctx, None, None, ctypes.byref(n)):
            return []
        buf = ctypes.create_string_buffer(n.value)
        if lib.SCardListReaders(ctx, None, buf, ctypes.byref(n)):
            return []
        return [r.decode() for r in buf.raw[:n.value].split(b"\0") if r]
    finally:
        lib.SCardReleaseContext(ctx)


def why_not():
    if os.geteuid() != 0:
        return "needs root for private namespaces"
    for prog in ("pcscd", "unshare", "nsenter", "ip", "mount"):
        if not shutil.which(prog):
            return "%s is not installed" % prog
    if not os.path.exists(VPCD):
        return "the virtual reader driver (vsmartcard-vpcd) is not installed"
    r = subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True)
    if r.returncode != 0:
        return "cannot make namespaces: " + r.stderr.decode().strip()
    return None


def start(statedir):
    os.makedirs(statedir, exist_ok=True)
    old = read_state(statedir)
    if old.get("pid"):
        stop_pid(old["pid"])
    reason = why_not()
    if reason:
        write_state(statedir, {"skip": reason})
        print("pcscd fixture: " + reason)
        return
    run = os.path.join(statedir, "run")
    conf = os.path.join(statedir, "conf")
    shutil.rmtree(run, ignore_errors=True)
    shutil.rmtree(conf, ignore_errors=True)
    os.makedirs(run)
    os.makedirs(conf)
    with open(os.path.join(conf, "vpcd"), "w") as f:
        f.write('FRIENDLYNAME "Orvix Test Reader"\n'
                "DEVICENAME   /dev/null:0x%04X\n"
                "LIBPATH      %s\n"
                "CHANNELID    0x%04X\n" % (PORT, VPCD, PORT))
    script = ('ip link set lo up && mkdir -p /run/pcscd && mount --bind "$1" /run/pcscd '
              '&& exec pcscd -f -c "$2"')
    log = open(os.path.join(statedir, "pcscd.log"), "w")
    proc = subprocess.Popen(
        ["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", script, "sh",
         run, conf], stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    sock = os.path.join(run, "pcscd.comm")
    deadline = time.time() + 20
    readers = []
    while time.time() < deadline and proc.poll() is None:
        if os.path.exists(sock):
            readers = list_readers(sock)
            if len(readers) >= 2:
                break
        time.sleep(0.1)
    if len(readers) < 2:
        if proc.poll() is None:
            stop_pid(proc.pid)
        proc.wait()
        write_state(statedir, {"skip": "pcscd did not come up with its readers (see %s)"
                               % os.path.join(statedir, "pcscd.log")})
        print("pcscd fixture: pcscd did not come up")
        return
    write_state(statedir, {"pid": proc.pid, "socket": sock, "readers": readers,
                           "ports": [PORT, PORT + 1]})
    print("pcscd fixture: pcscd %d with %s" % (proc.pid, ", ".join(readers)))


def stop(statedir):
    state = read_state(statedir)
    if state.get("pid"):
        stop_pid(state["pid"])
        print("pcscd fixture: stopped pcscd %d" % state["pid"])
    try:
        os.unlink(os.path.join(statedir, "state"))
    except OSError:
        pass


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: pcscd_fixture.py start|stop STATEDIR")
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])
