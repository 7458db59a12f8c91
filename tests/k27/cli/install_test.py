#!/usr/bin/env python3
"""`cmake --install` of the build tree, as the README's install step runs
it: the programs, the keyserver helpers, the options skeleton and the
README land where the programs look for them. The tree is installed under
a staging folder (DESTDIR), which a private mount namespace then shows at
/usr/local, so that the installed ovx runs as it would on the user's
machine: a first run in a default home copies the skeleton, --help points
to the README that is there, and --recv-keys reaches the HKP helper (a
small keyserver on 127.0.0.1 answers it). Needs root for the namespace."""

import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from keyserve import KeyDocuments  # noqa: E402
from ovxrun import BUILD  # noqa: E402

PREFIX = "/usr/local"
KEY = os.path.join(os.environ["ORVIX_TEST_DATA"], "keyserver", "alice.asc")
KEY_ID = "D0CB0D14"
INSTALLED = ["bin/ovx", "bin/ovxv", "bin/ovxsplit", "libexec/orvix/ovxkeys_hkp", "libexec/orvix/ovxkeys_curl",
             "libexec/orvix/ovxkeys_finger", "libexec/orvix/ovxkeys_ldap"]


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


class KeyHandler(KeyDocuments):
    """Answers every lookup with Alice's key; remembers the paths asked."""
    paths = []

    def document(self, path):
        KeyHandler.paths.append(path)
        with open(KEY, "rb") as f:
            return f.read()


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            skip("the installed programs are tried in a private mount namespace, which needs root")
        if not shutil.which("unshare") or not shutil.which("cmake"):
            skip("unshare and cmake are needed")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dest = os.path.join(cls.tmp.name, "dest")
        p = subprocess.run(["cmake", "--install", BUILD], capture_output=True, timeout=300,
                           env=dict(os.environ, DESTDIR=cls.dest))
        assert p.returncode == 0, p.stdout + p.stderr
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode:
            cls.tmp.cleanup()
            skip("no private mount namespace here: %s" % probe.stderr.decode().strip())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def installed(self, *args, home):
        """Runs args with the staged tree at /usr/local and HOME at home."""
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                self.dest + PREFIX, PREFIX, *args]
        env = dict(os.environ, HOME=home, LC_ALL="C", LANGUAGE="")
        env.pop("ORVIXHOME", None)
        return subprocess.run(argv, capture_output=True, timeout=120, env=env)

    def test_files_are_where_the_programs_look(self):
        for name in INSTALLED:
            path = os.path.join(self.dest + PREFIX, name)
            self.assertTrue(os.access(path, os.X_OK), path)
        for name in ("share/orvix/options.skel", "share/doc/orvix/README.md"):
            self.assertTrue(os.path.isfile(os.path.join(self.dest + PREFIX, name)), name)

    def test_first_run_help_and_keyserver(self):
        home = os.path.join(self.tmp.name, "home")
        os.mkdir(home)
        ovx = os.path.join(PREFIX, "bin", "ovx")
        p = self.installed(ovx, "--batch", "--list-keys", home=home)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 0, err)
        conf = os.path.join(home, ".orvix", "ovx.conf")
        self.assertIn("ovx: new configuration file `%s' created\n" % conf, err)
        self.assertNotIn("options.skel", err)
        self.assertTrue(os.path.exists(conf))

        p = self.installed(ovx, "--help", home=home)
        readme = os.path.join(PREFIX, "share", "doc", "orvix", "README.md")
        self.assertIn(("(See %s for the commands" % readme).encode(), p.stdout)
        self.assertEqual(self.installed("test", "-f", readme, home=home).returncode, 0)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), KeyHandler)
        thread = threading.Thread(target=server.serve_forever)
        thread.start()
        try:
            p = self.installed(ovx, "--batch", "--status-fd", "2", "--keyserver",
                               "hkp://127.0.0.1:%d" % server.server_address[1], "--recv-keys", "0x" + KEY_ID,
                               home=home)
        finally:
            server.shutdown()
            server.server_close()
            thread.join()
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("[ORVIX:] IMPORT_OK 1 ", err)
        self.assertTrue(any("op=get" in path and KEY_ID in path.upper() for path in KeyHandler.paths),
                        KeyHandler.paths)


if __name__ == "__main__":
    unittest.main()
