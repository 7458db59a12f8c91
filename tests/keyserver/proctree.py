"""Runs a program and watches its whole process tree: the wall time and the
peak resident memory of all its processes together (ovx and the helper it
starts), so that a test can hold a bound on both and not only on the exit
status. A run that passes either bound is killed at once, tree and all.
"""
import os
import signal
import subprocess
import threading
import time

SAMPLE_SECONDS = 0.01
# What a bounded run of ovx and a helper may hold together: a few copies of
# a fetched document at the helpers' limit (4 MiB) and the programs
# themselves, built with the sanitizers too (whose allocator keeps freed
# blocks for a while). An unbounded run passes it within a second.
MAX_BYTES = 128 << 20
# A bounded run ends in a few seconds even on a loaded machine, long before
# any helper's alarm (120 seconds by default).
MAX_SECONDS = 30
# A response header over the HTTP client's limit fails once the limit has
# been read, within a second; a reader that waits for the end of a line
# that never ends runs on to the helper's alarm.
PROMPT_SECONDS = 10
# Of a stream that never ends the watcher keeps the start and the end.
KEEP_HEAD = 1 << 20
KEEP_TAIL = 1 << 16


class Run:
    """What a watched run did: returncode (None when it was killed),
    stdout, stderr, seconds, peak (bytes) and why it was killed (or None)."""

    def __init__(self, returncode, stdout, stderr, seconds, peak, killed):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds
        self.peak = peak
        self.killed = killed

    def __repr__(self):
        return "exit %s after %.1f s, peak %.1f MiB%s" % (self.returncode, self.seconds, self.peak / 2.0 ** 20,
                                                           ", killed: " + self.killed if self.killed else "")


def group_peak(pgid):
    """The peak resident bytes of the processes in the group, added up: each
    one's high-water mark (VmHWM), so that a peak between two samples of a
    process that is still there counts too."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) != pgid:  # after the name: state, ppid, pgrp
                continue
            with open("/proc/%s/status" % entry) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1]) * 1024
        except (OSError, IndexError, ValueError):
            continue
    return total


def drain(stream, keep):
    """Reads a stream to its end, keeping its start and its end."""
    head = b""
    tail = b""
    dropped = 0
    while True:
        chunk = stream.read1(1 << 16)
        if not chunk:
            break
        if len(head) < KEEP_HEAD:
            take = KEEP_HEAD - len(head)
            head += chunk[:take]
            chunk = chunk[take:]
        tail += chunk
        if len(tail) > KEEP_TAIL:
            dropped += len(tail) - KEEP_TAIL
            tail = tail[-KEEP_TAIL:]
    keep.append(head + (b"[%d bytes not kept]" % dropped if dropped else b"") + tail)


def run(argv, input=b"", env=None, max_seconds=60, max_bytes=None):
    """Runs argv in a process group of its own and samples the group's
    memory until it ends; kills the group once it passes max_seconds or
    max_bytes (None: no memory bound)."""
    start = time.time()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                         start_new_session=True)
    out, err = [], []
    readers = [threading.Thread(target=drain, args=(p.stdout, out)), threading.Thread(target=drain, args=(p.stderr, err))]
    for t in readers:
        t.start()
    try:
        p.stdin.write(input)
        p.stdin.close()
    except BrokenPipeError:
        pass
    peak = 0
    killed = None
    while p.poll() is None:
        peak = max(peak, group_peak(p.pid))
        if max_bytes is not None and peak > max_bytes:
            killed = "more than %d bytes resident" % max_bytes
        elif time.time() - start > max_seconds:
            killed = "more than %d seconds" % max_seconds
        if killed:
            break
        time.sleep(SAMPLE_SECONDS)
    # Whatever the group left behind goes with it.
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()
    seconds = time.time() - start
    for t in readers:
        t.join()
    return Run(None if killed else p.returncode, out[0], err[0], seconds, peak, killed)
