#!/usr/bin/env python3
"""build.sh as the README runs it, with stand-ins for cmake, ctest and the
package tools that record what they are asked (a copy of the script runs
in a folder of its own): `demo` builds only ovx before it shows anything,
`test` builds every configuration whole, `install` builds the installed
programs and installs them; the README's install commands as written
(a prefix, DESTDIR, ORVIX_JOBS), a build folder configured by hand with
another generator, and npm kept inside the build tree. And the demo itself
runs with a build folder that holds nothing but ovx."""

import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.path.abspath(os.environ["ORVIX_BUILD"])
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NPROC = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()

# Each stand-in appends its arguments as one line to $CALLS, and the
# DESTDIR it was given, if any.
STUB = '#!/bin/sh\necho "$(basename "$0") $*${DESTDIR:+ [DESTDIR=$DESTDIR]}" >>"$CALLS"\n'
# npm also says where its cache and its logs go.
NPM = '#!/bin/sh\necho "npm $* [cache=$npm_config_cache logs=$npm_config_logs_dir]" >>"$CALLS"\n'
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
        for name in ("cmake", "ctest", "apt-get"):
            self.tool(name, STUB)
        self.tool("npm", NPM)
        self.tool("dpkg-query", DPKG_QUERY)
        self.calls = os.path.join(self.tmp.name, "calls")

    def tool(self, name, text, where=None):
        path = os.path.join(where or self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def run_script(self, *args, env=None, rc=0):
        full_env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", CALLS=self.calls)
        for name in ("DESTDIR", "ORVIX_JOBS", "npm_config_cache", "npm_config_logs_dir"):
            full_env.pop(name, None)
        full_env.update(env or {})
        p = subprocess.run(["bash", os.path.join(self.tree, "build.sh"), *args], capture_output=True,
                           timeout=60, env=full_env)
        self.assertEqual(p.returncode, rc, p.stdout + p.stderr)
        if rc:
            return p.stderr.decode()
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

    def test_readme_install_commands(self):
        """Each line of the README's install example, run as written: the
        prefix goes into the configuration, DESTDIR reaches the install,
        ORVIX_JOBS the build."""
        with open(os.path.join(SOURCE, "README.md")) as f:
            section = f.read().split("## Installing", 1)[1]
        block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        lines = [l.split("#", 1)[0].strip() for l in block.splitlines() if l.strip()]
        self.assertGreaterEqual(len(lines), 4, block)
        for line in lines:
            with self.subTest(line=line):
                words = shlex.split(line)
                env = dict(w.split("=", 1) for w in words if re.match(r"[A-Z_]+=", w))
                argv = [w for w in words if not re.match(r"[A-Z_]+=", w)]
                self.assertEqual(argv[:2], ["./build.sh", "install"])
                if os.path.exists(self.calls):
                    os.unlink(self.calls)
                calls = self.run_script(*argv[1:], env=env)
                configure = [c for c in calls if c.startswith("cmake -S . -B build")]
                self.assertEqual(len(configure), 1, calls)
                self.assertIn("-G Ninja", configure[0])
                prefix = argv[2] if len(argv) > 2 else None
                self.assertEqual("-DORVIX_PREFIX=%s" % prefix in configure[0], prefix is not None, configure)
                build = self.builds(calls)[0]
                self.assertEqual(build[build.index("-j") + 1], env.get("ORVIX_JOBS", NPROC))
                dest = " [DESTDIR=%s]" % env["DESTDIR"] if "DESTDIR" in env else ""
                self.assertEqual(calls[-1], "cmake --install build" + dest)

    def test_build_folder_configured_by_hand(self):
        """A build folder the user configured with another generator (the
        README's cmake line alone gives Unix Makefiles) keeps it: cmake
        refuses to switch generators in one folder."""
        os.makedirs(os.path.join(self.tree, "build"), exist_ok=True)
        with open(os.path.join(self.tree, "build", "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_GENERATOR:INTERNAL=Unix Makefiles\n")
        for command in ("install", "demo", "test"):
            with self.subTest(command=command):
                if os.path.exists(self.calls):
                    os.unlink(self.calls)
                calls = self.run_script(command)
                configure = [c for c in calls if c.startswith("cmake -S . -B build ") or c == "cmake -S . -B build"]
                self.assertEqual(len(configure), 1, calls)
                self.assertNotIn("-G", configure[0].split())
                # A new folder beside it is made with Ninja.
                self.assertFalse([c for c in calls if c.startswith("cmake -S . -B build/") and "-G Ninja" not in c])

    def test_job_limit_and_wrong_arguments(self):
        calls = self.run_script("test", env={"ORVIX_JOBS": "3"})
        self.assertEqual({b[b.index("-j") + 1] for b in self.builds(calls)}, {"3"})
        self.assertEqual({c.split()[c.split().index("-j") + 1] for c in calls if c.startswith("ctest")}, {"3"})
        for args, env, message in ((["test"], {"ORVIX_JOBS": "0"}, "ORVIX_JOBS must be a number of jobs"),
                                   (["test"], {"ORVIX_JOBS": "many"}, "ORVIX_JOBS must be a number of jobs"),
                                   (["install", "opt/orvix"], {}, "the prefix must be an absolute path"),
                                   (["install", "/opt/a", "/opt/b"], {}, "usage: "),
                                   (["frobnicate"], {}, "usage: ")):
            with self.subTest(args=args, env=env):
                self.assertIn(message, self.run_script(*args, env=env, rc=2))

    def test_npm_stays_in_the_build_tree(self):
        """The OpenPGP.js install keeps npm's cache and logs under build/,
        so the suite writes nothing into the home of whoever runs it."""
        os.unlink(os.path.join(self.tree, "build", "openpgpjs", "node_modules", "openpgp", "package.json"))
        calls = self.run_script("test")
        npm = [c for c in calls if c.startswith("npm ")]
        self.assertEqual(len(npm), 1, calls)
        self.assertIn("install --prefix build/openpgpjs", npm[0])
        build = os.path.join(os.path.realpath(self.tree), "build")
        where = dict(w.split("=", 1) for w in re.search(r"\[(.*)\]", npm[0]).group(1).split())
        for name in ("cache", "logs"):
            self.assertTrue(os.path.realpath(where[name]).startswith(build + os.sep), npm[0])

    def test_demo_needs_nothing_but_ovx(self):
        only = os.path.join(self.tmp.name, "only-ovx")
        os.mkdir(only)
        os.symlink(os.path.join(BUILD, "ovx"), os.path.join(only, "ovx"))
        p = subprocess.run([os.path.join(SOURCE, "tests", "demo.sh"), only], capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
        self.assertIn(b"wrote ", p.stdout)


if __name__ == "__main__":
    unittest.main()
