"""ovx start-up as a user meets it: how commands combine, usage errors and
exit statuses, the options that act before the options file, the options
file itself (its errors, its name, its place between command-line options),
permission warnings, and the fatal-signal and broken-pipe handling."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ovxrun import OVX, DRIVERS, Home  # noqa: E402

PROMPT_TOOL = os.path.join(DRIVERS, "prompt-tool")

USAGE = "usage: ovx [options] "


class Commands(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_command_combinations(self):
        # Two file arguments make every single-file command show which
        # command the flags combined into.
        cases = [
            (["-se"], "--sign --encrypt [filename]"),
            (["-es"], "--sign --encrypt [filename]"),
            (["-sc"], "--sign --symmetric [filename]"),
            (["-cs"], "--sign --symmetric [filename]"),
            (["-ec"], "--symmetric --encrypt [filename]"),
            (["-sec"], "--symmetric --sign --encrypt [filename]"),
            (["-ces"], "--symmetric --sign --encrypt [filename]"),
            (["-esc"], "--symmetric --sign --encrypt [filename]"),
            (["-s", "--clearsign"], "--clearsign [filename]"),
            (["--clearsign", "-s"], "--clearsign [filename]"),
            (["--sign"], "--sign [filename]"),
            (["-t", "--armor", "--sign"], "--clearsign [filename]"),
            (["-c"], "--symmetric [filename]"),
            (["--store"], "--store [filename]"),
            (["--decrypt"], "--decrypt [filename]"),
            (["--encrypt"], "--encrypt [filename]"),
        ]
        for flags, usage in cases:
            with self.subTest(flags=flags):
                p = self.home.ovx(*flags, "a", "b")
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stderr.decode(), USAGE + usage + "\n")

    def test_argument_counts_of_every_command(self):
        """(command and arguments, usage text) for each command whose number
        of arguments is checked, with a count it refuses."""
        cases = [
            (["--sign-key"], "--sign-key user-id"),
            (["--sign-key", "a", "b"], "--sign-key user-id"),
            (["--lsign-key"], "--lsign-key user-id"),
            (["--edit-key"], "--edit-key user-id [commands]"),
            (["-k", "a", "b", "c"], "-k[v][v][v][c] [user-id] [keyring]"),
            (["--gen-key", "a", "b"], "--gen-key [parameterfile]"),
            (["--no-batch", "--gen-key", "a"], "--gen-key"),
            (["--gen-revoke"], "--gen-revoke user-id"),
            (["--desig-revoke", "a", "b"], "--desig-revoke user-id"),
            (["--dearmor", "a", "b"], "--dearmor [file]"),
            (["--enarmor", "a", "b"], "--enarmor [file]"),
            (["--update-trustdb", "a"], "--update-trustdb"),
            (["--export-ownertrust", "a"], "--export-ownertrust"),
            (["--list-ownertrust", "a"], "--export-ownertrust"),
            (["--import-ownertrust", "a", "b"], "--import-ownertrust [file]"),
            (["--pipemode", "a"], "--pipemode"),
            (["--rebuild-keydb-caches", "a"], "--rebuild-keydb-caches"),
            (["--card-status", "a"], "--card-status"),
            (["--change-pin", "1", "2"], "--change-pin [no]"),
            (["--list-packets", "a", "b"], "[filename]"),
            (["a", "b"], "[filename]"),
        ]
        for args, usage in cases:
            with self.subTest(args=args):
                p = self.home.ovx(*args)
                self.assertEqual(p.returncode, 2)
                self.assertTrue(p.stderr.decode().endswith(USAGE + usage + "\n"), p.stderr)
        # The many-file forms take any number of files, which reach the
        # command (and fail there: no key, no such file).
        for args, message in ((["--encrypt-files", "-r", "x"], "x: skipped"),
                              (["--detach-sign"], "signing failed: secret key not available"),
                              (["--decrypt-files"], "b: unknown suffix"),
                              (["--verify-files"], "can't open `a'")):
            with self.subTest(args=args):
                p = self.home.ovx(*args, "a", "b")
                self.assertNotIn(USAGE, p.stderr.decode())
                self.assertIn(message, p.stderr.decode())

    def test_k_mode_and_conflicts(self):
        p = self.home.ovx("-k", "-c", "a", "b", "c")
        self.assertIn(USAGE + "-k[v][v][v][c] [user-id] [keyring]", p.stderr.decode())
        for flags in (["--encrypt", "--decrypt"], ["-c", "-k"], ["--list-keys", "--import"],
                      ["--clearsign", "--encrypt"]):
            with self.subTest(flags=flags):
                p = self.home.ovx(*flags)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stderr.decode(), "ovx: conflicting commands\n")

    def test_validation_errors_end_before_the_command(self):
        cases = [
            (["--s2k-mode", "2"], "invalid S2K mode; must be 0, 1 or 3"),
            # Integer options read decimal only: "0x5" is 0.
            (["--completes-needed", "0x5"], "completes-needed must be greater than 0"),
            (["--marginals-needed", "1"], "marginals-needed must be greater than 1"),
            (["--max-cert-depth", "256"], "max-cert-depth must be in the range from 1 to 255"),
            (["--cipher-algo", "nonesuch"], "selected cipher algorithm is invalid"),
            (["--compress-algo", "7"], "selected compression algorithm is invalid"),
            (["--no-literal", "--textmode"], "--textmode not allowed with --no-literal!"),
            (["--personal-digest-preferences", "H8 H8"], "invalid personal digest preferences"),
            (["--trust-model", "external"], "unknown trust model `external'"),
            (["--keyid-format", "medium"], "unknown keyid-format `medium'"),
            (["--group", "nobody"], "no = sign found in group definition `nobody'"),
            (["--list-options", "show-sig-subpackets=128"], "invalid list options"),
            (["--verify-options", "show-s"], "invalid verify options"),
            (["--set-policy-url", "http://x/\x01"], "the given signature policy URL is invalid"),
            (["--bogus-option"], 'Invalid option "--bogus-option"'),
        ]
        for opts, message in cases:
            with self.subTest(opts=opts):
                p = self.home.ovx(*opts, "--print-md", "md5", input=b"")
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr.decode())
                self.assertEqual(p.stdout, b"")
        # A policy URL with a control character is reported for both kinds.
        p = self.home.ovx("--set-policy-url", "!x\x02", "--print-md", "md5", input=b"")
        self.assertIn("the given certification policy URL is invalid", p.stderr.decode())
        # The same numbers in decimal are fine.
        p = self.home.ovx("--completes-needed", "5", "--print-md", "md5", input=b"")
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_numbers_with_base_prefix(self):
        # --debug takes 0x prefixes; bit 0x80 prints the memory statistics.
        for value in ("0x80", "128", "0200"):
            with self.subTest(value=value):
                p = self.home.ovx("--debug", value, "--print-md", "md5", input=b"")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(b"random usage: poolsize=600", p.stderr)
                self.assertIn(b"secmem usage:", p.stderr)

    def test_pgp2_symmetric_from_a_pipe_falls_back(self):
        p = self.home.ovx("--pgp2", "--symmetric", input=b"")
        err = p.stderr.decode()
        self.assertIn("you must use files (and not a pipe) when working with --pgp2 enabled.", err)
        self.assertIn("this message may not be usable by PGP 2.x", err)
        self.assertEqual(p.returncode, 2)

    def test_recipients_without_public_key_encryption(self):
        p = self.home.ovx("-r", "bob", "--symmetric", input=b"")
        self.assertIn("WARNING: recipients (-r) given without using public key encryption",
                      p.stderr.decode())
        p = self.home.ovx("-q", "-r", "bob", "--symmetric", input=b"")
        self.assertNotIn("WARNING: recipients", p.stderr.decode())

    def test_multifile_refusals(self):
        for cmd, name in ((["--sign"], "--sign"), (["--detach-sign"], "--sign"),
                          (["--clearsign"], "--clearsign"), (["--store"], "--store"),
                          (["-c", "-e"], "--symmetric --encrypt")):
            with self.subTest(cmd=cmd):
                p = self.home.ovx("--multifile", *cmd)
                self.assertEqual(p.returncode, 2)
                self.assertIn("%s does not yet work with --multifile" % name, p.stderr.decode())

    def test_exit_3_when_a_closed_descriptor_cannot_be_reopened(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to hide /dev/null")
        # In a private mount namespace /dev/null is a read-only file, so the
        # reopen of a closed standard output fails.
        script = ('mount --bind "$1" /dev/null && mount -o remount,bind,ro /dev/null && '
                  'exec "$2" --version >&-')
        empty = self.home.file("empty")
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", empty, OVX],
                           capture_output=True, timeout=60)
        if p.returncode != 3 and b"mount" in p.stderr:
            self.skipTest("cannot bind-mount here: %r" % p.stderr)
        self.assertEqual(p.returncode, 3)
        self.assertEqual(p.stderr, b"ovx: fatal: unable to reopen standard input, output, or error\n")
        # A closed descriptor that can be reopened is reported and the run goes on.
        p = subprocess.run([OVX, "--homedir", self.home.path, "--no-options", "--print-md", "md5"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                           preexec_fn=lambda: os.close(0))
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"ovx: WARNING: standard input reopened\n")
        self.assertEqual(p.stdout, b"D4 1D 8C D9 8F 00 B2 04  E9 80 09 98 EC F8 42 7E\n")


class OptionsFile(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def conflist(self, *args):
        p = self.home.ovx(*args, "--ovxconf-list", options=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        first = p.stdout.decode().splitlines()[0]
        self.assertTrue(first.startswith('ovxconf-ovx.conf:16:"'), first)
        return first[len('ovxconf-ovx.conf:16:"'):], p

    def test_errors_name_file_and_line_and_parsing_goes_on(self):
        conf = self.home.file("ovx.conf", "# comment\nbogus-option\n\nstatus-fd\narmor yes\n"
                              "with-colons\n")
        p = self.home.ovx("--list-config", "version", options=True)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.decode().splitlines(), [
            "ovx: %s:2: invalid option" % conf,
            "ovx: %s:4: missing argument" % conf,
            "ovx: %s:5: argument not expected" % conf,
        ])
        self.assertEqual(p.stdout, b"")

    def test_name_search(self):
        path = self.home.path
        self.assertEqual(self.conflist()[0], os.path.join(path, "ovx.conf"))
        self.home.file("options", "")
        self.assertEqual(self.conflist()[0], os.path.join(path, "options"))
        self.home.file("ovx.conf", "")
        name, p = self.conflist()
        self.assertEqual(name, os.path.join(path, "ovx.conf"))
        self.assertIn("NOTE: old default options file `%s' ignored" % os.path.join(path, "options"),
                      p.stderr.decode())
        for versioned in ("ovx.conf-1", "ovx.conf-1.4", "ovx.conf-1.4.10"):
            self.home.file(versioned, "")
            self.assertEqual(self.conflist()[0], os.path.join(path, versioned))

    def test_missing_files(self):
        p = self.home.ovx("--print-md", "md5", options=True, input=b"")
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        p = self.home.ovx("--debug", "0", "--print-md", "md5", options=True, input=b"")
        self.assertIn("NOTE: no default option file `%s'" % os.path.join(self.home.path, "ovx.conf"),
                      p.stderr.decode())
        missing = os.path.join(self.home.path, "missing.conf")
        p = self.home.ovx("--options", missing, "--print-md", "md5", input=b"")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.decode(),
                         "ovx: option file `%s': No such file or directory\n" % missing)

    def test_options_file_is_read_at_its_place(self):
        conf = self.home.file("extra.conf", "armor\noptions /nonexistent\n")
        armored = self.home.ovx("--no-armor", "--options", conf, "--gen-random", "0", "3")
        raw = self.home.ovx("--options", conf, "--no-armor", "--gen-random", "0", "3")
        self.assertEqual(armored.returncode, 0, armored.stderr)
        self.assertEqual(len(armored.stdout), 5)  # four radix-64 characters and a line feed
        self.assertEqual(raw.returncode, 0, raw.stderr)
        self.assertEqual(len(raw.stdout), 3)

    def test_homedir_only_from_the_command_line(self):
        elsewhere = os.path.join(self.home.path, "elsewhere")
        self.home.file("ovx.conf", "homedir %s\n" % elsewhere)
        p = self.home.ovx("--version", options=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("\nHome: %s\n" % self.home.path, p.stdout.decode())
        env_home = os.path.join(self.home.path, "env")
        os.mkdir(env_home, 0o700)
        p = subprocess.run([OVX, "--version"], capture_output=True, env=dict(os.environ, ORVIXHOME=env_home))
        self.assertIn("\nHome: %s\n" % env_home, p.stdout.decode())

    def test_permission_warnings(self):
        self.home.file("ovx.conf", "")
        os.chmod(self.home.path, 0o755)
        p = self.home.ovx("--print-md", "md5", options=True, input=b"")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.decode(),
                         "ovx: WARNING: unsafe permissions on homedir `%s'\n" % self.home.path)
        p = self.home.ovx("--no-permission-warning", "--print-md", "md5", options=True, input=b"")
        self.assertEqual(p.stderr, b"")

    def test_ovxconf_list_and_test(self):
        conf = self.home.file("ovx.conf", "")
        p = self.home.ovx("--ovxconf-list", options=True)
        self.assertEqual(p.stdout.decode(), 'ovxconf-ovx.conf:16:"%s\nverbose:0:\nquiet:0:\n'
                                            'keyserver:0:\nreader-port:0:\n' % conf)
        p = self.home.ovx("--ovxconf-test", options=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))


class HomeDirectory(unittest.TestCase):
    """The default home directory is made on first need, with an options file
    copied from the installed skeleton. The skeleton is put in place inside a
    private mount namespace, so nothing outside the test changes."""

    SKELETON = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "..", "k27", "cli", "options.skel")

    def make_home(self, skeleton):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private data directory")
        home = Home()
        self.addCleanup(home.cleanup)
        skel = home.file("skel", skeleton)
        target = os.path.join(home.path, ".orvix")
        script = ('mount -t tmpfs tmpfs /usr/local/share && mkdir /usr/local/share/orvix && '
                  'cp "$1" /usr/local/share/orvix/options.skel && exec "$2" mkhome:"$3" mkhome:"$4"')
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", skel, PROMPT_TOOL, target,
                            os.path.join(home.path, "other")], capture_output=True, timeout=60)
        if p.returncode and b"mount" in p.stderr:
            self.skipTest("cannot mount here: %r" % p.stderr)
        return target, p

    def test_skeleton_copy(self):
        with open(self.SKELETON, "rb") as f:
            skeleton = f.read()
        target, p = self.make_home(skeleton)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o700)
        conf = os.path.join(target, "ovx.conf")
        self.assertEqual(stat.S_IMODE(os.stat(conf).st_mode), 0o600)
        with open(conf, "rb") as f:
            self.assertEqual(f.read(), skeleton.split(b"\n", 3)[3])
        self.assertEqual(p.stderr.decode().splitlines(), [
            "prompt-tool: directory `%s' created" % target,
            "prompt-tool: new configuration file `%s' created" % conf])
        # Only a directory named .orvix is ever created.
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(target), "other")))

    def test_active_option_warning(self):
        for body, warned in ((b"#a\n\n  # b\n", False), (b"armor\n", False),
                             (b"# a\n\t armor\n", True)):
            with self.subTest(body=body):
                target, p = self.make_home(b"1\n2\n3\n" + body)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(b"not yet active during this run" in p.stderr, warned, p.stderr)


class Descriptors(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_status_file_is_private(self):
        path = os.path.join(self.home.path, "status")
        p = self.home.ovx("--status-file", path, "--gen-prime", "1", "32")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[-1], b"[ORVIX:] PROGRESS primegen X 100 100")

    def test_exit_on_status_write_error(self):
        for extra, rc in (([], 0), (["--exit-on-status-write-error"], 2)):
            with self.subTest(extra=extra):
                r, w = os.pipe()
                os.close(r)
                p = self.home.ovx("--status-fd", str(w), *extra, "--gen-prime", "1", "64",
                                  pass_fds=(w,))
                os.close(w)
                self.assertEqual(p.returncode, rc, p.stderr)
                if rc:
                    self.assertIn(b"error writing to the status stream: Broken pipe", p.stderr)
                    self.assertEqual(p.stdout, b"")

    def test_bad_status_descriptor_is_fatal(self):
        p = self.home.ovx("--status-fd", "57", "--print-md", "md5")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"fatal: can't open fd 57 for status output: Bad file descriptor", p.stderr)


class Signals(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def endless(self, preexec=None):
        p = subprocess.Popen([OVX, "--homedir", self.home.path, "--no-options", "--gen-random", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        p.stdout.read(4096)
        return p

    def test_fatal_signal_and_ignored_interrupt(self):
        p = self.endless(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        try:
            p.send_signal(signal.SIGINT)
            time.sleep(0.2)
            p.stdout.read(4096)
            self.assertIsNone(p.poll(), "an interrupt ignored at start must stay ignored")
            p.send_signal(signal.SIGTERM)
            p.stdout.close()
            self.assertEqual(p.wait(timeout=30), -signal.SIGTERM)
            self.assertEqual(p.stderr.read(), b"\novx: signal %d caught ... exiting\n" % signal.SIGTERM)
        finally:
            if p.poll() is None:
                p.kill()
            p.stderr.close()

    def test_broken_pipe_is_an_error_not_a_signal(self):
        p = self.endless()
        p.stdout.close()
        self.assertEqual(p.wait(timeout=30), 2)
        self.assertIn(b"error writing to standard output: Broken pipe", p.stderr.read())
        p.stderr.close()


if __name__ == "__main__":
    unittest.main()
