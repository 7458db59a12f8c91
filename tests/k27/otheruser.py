"""Runs ovx as a user whom file permissions bind: the invoking user when that
is not root; for root, who may write any file, the user nobody. Nobody may
not reach the build tree (a clone under a directory of mode 0700), so ovx
is staged for it: copied into a directory of its own that anyone may enter.
Where that user still cannot run the copy or reach the temporary homes, the
test file skips with 77 and says why (other_user_or_skip)."""

import atexit
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

from ovxrun import OVX


class Unavailable(Exception):
    pass


def searchable_by_others(path):
    """Whether every directory from the root down to path lets a user in
    who is neither its owner nor in its group."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


class OtherUser:
    """program runs as uid/gid when started with preexec_fn=self.preexec;
    adopt() hands a home to that user."""

    def __init__(self):
        self._staged = None
        if os.getuid() != 0:
            self.uid, self.gid, self.program, self.preexec = os.getuid(), os.getgid(), OVX, None
            return
        try:
            entry = pwd.getpwnam("nobody")
            self.uid, self.gid = entry.pw_uid, entry.pw_gid
        except KeyError:
            self.uid = self.gid = 65534
        uid, gid = self.uid, self.gid
        self.preexec = lambda: (os.setgroups([]), os.setgid(gid), os.setuid(uid))
        if not searchable_by_others(tempfile.gettempdir()):
            raise Unavailable("user %d cannot enter the temporary directory %s" % (uid, tempfile.gettempdir()))
        self._staged = tempfile.TemporaryDirectory(prefix="ovx-staged-")
        atexit.register(self.cleanup)
        os.chmod(self._staged.name, 0o755)
        self.program = os.path.join(self._staged.name, "ovx")
        shutil.copy(OVX, self.program)
        os.chmod(self.program, 0o755)
        try:
            p = subprocess.run([self.program, "--version"], preexec_fn=self.preexec, capture_output=True,
                               timeout=60)
            why = p.stderr.decode(errors="replace").strip() if p.returncode else None
        except OSError as e:
            why = str(e)
        if why:
            raise Unavailable("user %d cannot run ovx staged in %s: %s" % (uid, self._staged.name, why))

    def adopt(self, path):
        """Gives the directory and everything in it to the user."""
        for top, dirs, files in os.walk(path):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.chown(name, self.uid, self.gid)

    def cleanup(self):
        if self._staged:
            self._staged.cleanup()
            self._staged = None


def other_user_or_skip():
    try:
        return OtherUser()
    except Unavailable as e:
        print("SKIP: " + str(e))
        sys.exit(77)
