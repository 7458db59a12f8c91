"""Shared pieces of the keyserver-client script tests: the built helpers,
the servers of the keyserver test fixtures, the recording helper, and the
check list."""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "keyserver"))
import ovxrun  # noqa: E402
from checklist import check, failures  # noqa: E402,F401
import servers  # noqa: E402

DATA = os.environ["ORVIX_TEST_DATA"]
HELPERS = os.path.join(ovxrun.BUILD, "keyserver")
STATE = os.path.join(ovxrun.BUILD, "tests", "keyserver-servers")

# The recording helper, which stands in for ovxkeys_hkp on the exec path:
# it keeps every request (and its command line) in a log and answers with
# the reply file that FAKE_REPLY_<COMMAND> names, then exits with FAKE_EXIT
# (or with FAKE_EXIT_<HOST> for a request to that host).
FAKE_HELPER = r'''#!%s
import json, os, sys
args = sys.argv[1:]
if len(args) == 3 and args[0] == "-o":
    with open(args[2], "rb") as f:
        req = f.read()
    out = open(args[1], "wb")
else:
    req = sys.stdin.buffer.read()
    out = sys.stdout.buffer
lines = req.decode("latin-1").split("\n")
cmd = next((l[8:] for l in lines if l.startswith("COMMAND ")), "NONE")
host = next((l[5:] for l in lines if l.startswith("HOST ")), "")
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps({"argv": args, "request": req.decode("latin-1")}) + "\n")
reply = os.environ.get("FAKE_REPLY_" + cmd)
if reply:
    with open(reply, "rb") as f:
        out.write(f.read())
out.flush()
sys.exit(int(os.environ.get("FAKE_EXIT_" + host.replace(".", "_"), os.environ.get("FAKE_EXIT", "0"))))
'''


class Fake:
    """A temporary exec path holding the recording helper, and a place for
    its log and reply files."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        path = os.path.join(self.bin, "ovxkeys_hkp")
        with open(path, "w") as f:
            f.write(FAKE_HELPER % sys.executable)
        os.chmod(path, 0o755)
        self.log = os.path.join(self.dir, "log")
        self.n = 0

    def reply(self, data):
        self.n += 1
        path = os.path.join(self.dir, "reply%d" % self.n)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def requests(self):
        """The logged runs, in order, and a fresh log."""
        try:
            with open(self.log) as f:
                runs = [json.loads(line) for line in f]
        except OSError:
            runs = []
        if os.path.exists(self.log):
            os.unlink(self.log)
        return runs

    def cleanup(self):
        self._tmp.cleanup()


def server_port(helper, server):
    """The port of a fixture server for a test of the named helper; exits
    with 77 (skipped) when either is missing."""
    if not os.path.exists(os.path.join(HELPERS, helper)):
        print("SKIP: %s is not built" % helper)
        sys.exit(77)
    port, why = servers.state(server, STATE)
    if port is None:
        print("SKIP: " + why)
        sys.exit(77)
    return port


def finish():
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("all checks passed")
