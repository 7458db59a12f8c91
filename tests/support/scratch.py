#!/usr/bin/env python3
"""The temporary folder and the home every test of the suite runs with
(TMPDIR and HOME, set by tests/CMakeLists.txt), so that no test writes to
/tmp or reaches the home of whoever runs the suite.

    scratch.py setup DIR   makes DIR/tmp and DIR/home, empty
    scratch.py check DIR   fails, naming what is there, unless both are
                           still empty after the tests
"""
import os
import shutil
import sys

# The folders and their modes: the temporary folder is open to every user
# as /tmp is (tests that run a program as another user stage files there).
PARTS = {"tmp": 0o1777, "home": 0o700}


def setup(base):
    for part, mode in PARTS.items():
        path = os.path.join(base, part)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        os.chmod(path, mode)


def check(base):
    left = []
    for part in PARTS:
        root = os.path.join(base, part)
        for dirpath, dirnames, filenames in os.walk(root):
            for name in sorted(dirnames + filenames):
                left.append(os.path.relpath(os.path.join(dirpath, name), base))
    if left:
        print("the tests left these behind (TMPDIR is %s/tmp, HOME %s/home):" % (base, base))
        for name in left[:200]:
            print("  " + name)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("setup", "check"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if sys.argv[1] == "setup":
        setup(sys.argv[2])
        sys.exit(0)
    sys.exit(check(sys.argv[2]))
