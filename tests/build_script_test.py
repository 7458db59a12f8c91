#!/usr/bin/env python3
"""build.sh as the README runs it, with stand-ins for cmake, ctest and the
package tools that record what they are asked (a copy of the script runs
in a folder of its own): `demo` builds only ovx before it shows anything,
`test` builds every configuration whole, `install` builds the installed
programs and installs them. And the demo itself runs with a build folder
that holds nothing but ovx."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.path.abspath(os.environ["ORVIX_BUILD"])
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each stand-in appends its arguments as one line to $CALLS.
STUB = '#!/bin/sh\necho "$(basename "$0") $*" >>"$CALLS"\n'
# Every package counts as installed.
DPKG_QUERY = '#!/bin/sh\necho "install ok installed"\n'


class BuildScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.tree = os.path.join(self.tmp.name, "tree")
        os.makedirs(os.path.join(self.tree, "tests"))
        shutil.copy(os.path.join(SOURCE, "build.sh"), self.tree)
        # The demo stand-in records that it ran, and with what.
        self.tool("tests/demo.sh", STUB, where=self.tree)
        # What build.sh install_openpgpjs would fetch is there already.
        os.makedirs(os.path.join(self.tree, "build", "openpgpjs", "node_modules", "openpgp"))
        open(os.path.join(self.tree, "build", "openpgpjs", "node_modules", "openpgp", "package.json"), "w").close()
        self.bin = os.path.join(self.tmp.name, "bin")
        os.mkdir(self.bin)
        for name in ("cmake", "ctest", "apt-get", "npm"):
            self.tool(name, STUB)
        self.tool("dpkg-query", DPKG_QUERY)
        self.calls = os.path.join(self.tmp.name, "calls")

    def tool(self, name, text, where=None):
        path = os.path.join(where or self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def run_script(self, command):
        env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", CALLS=self.calls)
        p = subprocess.run(["bash", os.path.join(self.tree, "build.sh"), command], capture_output=True,
                           timeout=60, env=env)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(self.calls) as f:
            return f.read().splitlines()

    @staticmethod
    def builds(calls):
        return [c.split()[1:] for c in calls if c.startswith("cmake --build")]

    def test_demo_builds_only_ovx_first(self):
        calls = self.run_script("demo")
        builds = self.builds(calls)
        self.assertEqual(len(builds), 1, builds)
        self.assertEqual(builds[0][:2], ["--build", "build"])
        self.assertEqual(builds[0][builds[0].index("--target") + 1:], ["ovx"])
        # The build comes before the demo, which is the last thing run.
        self.assertEqual(calls[-1], "demo.sh build")

    def test_test_builds_everything(self):
        calls = self.run_script("test")
        builds = self.builds(calls)
        self.assertEqual([b[1] for b in builds], ["build", "build/asan", "build/fuzz"])
        self.assertFalse([b for b in builds if "--target" in b], builds)
        self.assertEqual(len([c for c in calls if c.startswith("ctest")]), 3)

    def test_install_builds_the_installed_programs(self):
        calls = self.run_script("install")
        builds = self.builds(calls)
        self.assertEqual(len(builds), 1)
        targets = builds[0][builds[0].index("--target") + 1:]
        self.assertEqual(sorted(targets), sorted(["ovx", "ovxv", "ovxsplit", "ovxkeys_hkp", "ovxkeys_curl",
                                                  "ovxkeys_finger", "ovxkeys_ldap"]))
        self.assertEqual(calls[-1], "cmake --install build")

    def test_demo_needs_nothing_but_ovx(self):
        only = os.path.join(self.tmp.name, "only-ovx")
        os.mkdir(only)
        os.symlink(os.path.join(BUILD, "ovx"), os.path.join(only, "ovx"))
        p = subprocess.run([os.path.join(SOURCE, "tests", "demo.sh"), only], capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
        self.assertIn(b"wrote ", p.stdout)


if __name__ == "__main__":
    unittest.main()
