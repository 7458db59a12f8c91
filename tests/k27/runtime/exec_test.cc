// The runner of outside programs: pipe mode with a program or a command
// line, temporary-file mode with its private files kept or removed, exit
// statuses, the choice of the temporary directory, the percent sequences,
// paths that must reach the program as one word whatever bytes they hold,
// the disabled state and the search path.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exec.h"
#include "runtime/options.h"
#include "tempdir.h"
#include "util.h"

namespace {

void spit(const std::string &path, const std::string &data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
        out.push_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  return out;
}

std::string read_all(IOBUF in) {
  std::string out;
  char buf[256];
  int n;
  while (in && (n = iobuf_read(in, buf, sizeof buf)) != -1) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The outcome of one run through the three calls.
struct run_result {
  int write_rc = -1;
  int read_rc = -1;
  int status = -1;
  std::string output;
};

class ExecTest : public ::testing::Test {
 protected:
  std::string dir, base, oldcwd;

  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    dir = make_temp_dir("exec-test");
    ASSERT_FALSE(dir.empty());
    base = dir + "/base";
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    oldcwd = cwd;
    // Commands that a hostile path could inject would write here.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    opt.temp_dir = base.c_str();
    // Records its arguments, one per line, and its input (standard input,
    // or the file its first argument names) into files beside it.
    spit(dir + "/rec", "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > \"" + dir + "/args\"\n"
                       "if [ \"$1\" = - ]; then cat; elif [ -f \"$1\" ]; then cat \"$1\"; fi > \"" + dir + "/data\"\n"
                       "ls -ld \"$(dirname \"$1\")\" \"$1\" > \"" + dir + "/modes\" 2>/dev/null\n"
                       "exit ${REC_STATUS:-0}\n",
         0700);
  }

  void TearDown() override {
    opt.temp_dir = nullptr;
    opt.exec_disable = 0;
    opt.no_perm_warn = 0;
    ASSERT_EQ(::chdir(oldcwd.c_str()), 0);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }

  run_result run(const char *program, const char *args, const char *name, int writeonly, int binary,
                 const std::string &input, exec_info **keep = nullptr) {
    run_result r;
    exec_info *info = nullptr;
    r.write_rc = exec_write(&info, program, args, name, writeonly, binary);
    if (!r.write_rc) {
      EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), info->tochild), input.size());
      r.read_rc = exec_read(info);
      if (!r.read_rc && !writeonly) {
        r.output = read_all(info->fromchild);
      }
    }
    if (keep) {
      *keep = info;
    } else {
      r.status = exec_finish(info);
    }
    return r;
  }

  std::string rec() const { return dir + "/rec"; }
};

TEST_F(ExecTest, PipeModeRunsProgramOrShellAndReadsTheReply) {
  // A program by name gets the request on its standard input.
  run_result r = run("cat", nullptr, nullptr, 0, 0, "request\n");
  EXPECT_EQ(r.write_rc, 0);
  EXPECT_EQ(r.read_rc, 0);
  EXPECT_EQ(r.output, "request\n");
  EXPECT_EQ(r.status, 0);

  // A command line without sequences runs through the shell in pipe mode.
  r = run(nullptr, "tr a-z A-Z; echo done", nullptr, 0, 1, "abc\n");
  EXPECT_EQ(r.output, "ABC\ndone\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(entries(base).empty());

  // A write-only run has no reply stream; the image goes to the program.
  r = run(nullptr, (rec() + " -").c_str(), nullptr, 1, 1, std::string("\xff\xd8\0img", 6));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir + "/data"), std::string("\xff\xd8\0img", 6));
  EXPECT_TRUE(entries(base).empty());
}

TEST_F(ExecTest, ExitStatusesOfBothModes) {
  struct {
    const char *program;
    const char *args;
    int read_rc;
    int status;
    const char *message;  // on standard output (pipe mode) or error
  } cases[] = {
      {nullptr, "exit 3", 0, 3, nullptr},
      {nullptr, "kill -9 $$", 0, 127, "unnatural exit of external program"},
      {"orvix-no-such-program", nullptr, 0, 127, "unable to execute program `orvix-no-such-program'"},
      {nullptr, "cat %i > %o; exit 3", 0, 3, nullptr},
      {nullptr, "kill -9 $$ # %i %o", K27ERR_GENERAL_ERROR, 127, "unnatural exit of external program"},
      {nullptr, "orvix-no-such-program %i", K27ERR_GENERAL_ERROR, 127, "unable to execute external program"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args ? c.args : c.program);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const run_result r = run(c.program, c.args, nullptr, 0, 0, "x");
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.write_rc, 0);
    EXPECT_EQ(r.read_rc, c.read_rc);
    EXPECT_EQ(r.status, c.status);
    if (c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_TRUE(entries(base).empty());
  }
}

TEST_F(ExecTest, TemporaryFilesAreUsedThenRemovedOrKept) {
  // A helper named with -o "%o" "%i": the request in tempin.txt, the reply
  // read back from tempout.txt, the directory private and removed at the end.
  const std::string helper = dir + "/helper";
  spit(helper, "#!/bin/sh\n[ \"$1\" = -o ] || exit 9\n"
               "ls -ld \"$(dirname \"$3\")\" \"$3\" | cut -c1-10 > \"" + dir + "/modes\"\n"
               "{ echo \"reply to $(basename \"$3\") in $(basename \"$2\")\"; cat \"$3\"; } > \"$2\"\n",
       0700);
  run_result r = run(nullptr, (helper + " -o \"%o\" \"%i\"").c_str(), nullptr, 0, 0, "request\n");
  EXPECT_EQ(r.write_rc, 0);
  EXPECT_EQ(r.read_rc, 0);
  EXPECT_EQ(r.output, "reply to tempin.txt in tempout.txt\nrequest\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir + "/modes"), "drwx------\n-rw-------\n");
  EXPECT_TRUE(entries(base).empty());

  // Binary runs name their files .bin; "%O" and "%I" keep them and the
  // directory.
  r = run(nullptr, (helper + " -o \"%O\" \"%I\"").c_str(), nullptr, 0, 1, "kept\n");
  EXPECT_EQ(r.output, "reply to tempin.bin in tempout.bin\nkept\n");
  const std::vector<std::string> made = entries(base);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind("ovx-", 0), 0u);
  const std::string kept = base + "/" + made[0];
  EXPECT_EQ(read_file(kept + "/tempin.bin"), "kept\n");
  EXPECT_EQ(read_file(kept + "/tempout.bin"), "reply to tempin.bin in tempout.bin\nkept\n");

  // A viewer with "%i" and a name gets the image in a file of that name.
  ASSERT_EQ(std::system(("rm -rf '" + kept + "'").c_str()), 0);
  r = run(nullptr, (rec() + " %i").c_str(), "00000000DEADBEEF.jpg", 1, 1, "jpeg bytes");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir + "/data"), "jpeg bytes");
  const std::string args = read_file(dir + "/args");
  EXPECT_EQ(args.substr(args.size() - 22), "/00000000DEADBEEF.jpg\n");
  EXPECT_TRUE(entries(base).empty());

  // A program that leaves a file of its own keeps the directory, with a
  // warning, and the result stands.
  testing::internal::CaptureStderr();
  r = run(nullptr, "touch \"$(dirname %i)/stray\"", nullptr, 1, 0, "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(err.find("WARNING: unable to remove temp directory"), std::string::npos) << err;
}

// An input file that could not be written whole is not handed to the
// program: it would act on a request or image cut short.
TEST_F(ExecTest, ShortInputFileIsAnError) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 1024;
  exec_info *info = nullptr;
  ASSERT_EQ(exec_write(&info, nullptr, (rec() + " %i").c_str(), nullptr, 1, 1), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string input(8192, 'x');
  std::fwrite(input.data(), 1, input.size(), info->tochild);
  testing::internal::CaptureStderr();
  const int rc = exec_read(info);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(rc, K27ERR_FILE_WRITE_ERROR);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("can't write `"), std::string::npos);
  EXPECT_EQ(exec_finish(info), 127);
  EXPECT_EQ(::access((dir + "/args").c_str(), F_OK), -1);
  EXPECT_TRUE(entries(base).empty());
}

TEST_F(ExecTest, PercentSequences) {
  struct {
    const char *args;
    const char *output;
    bool makes_dir;
  } cases[] = {
      {"echo %%i 100%%", "%i 100%\n", false},     // a doubled percent sign is one, and no file
      {"echo a%xb%", "ab\n", false},              // unknown sequences and a trailing "%" vanish
      {"true %o", "", true},                        // write-only: no output file to name
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    exec_info *info = nullptr;
    const bool writeonly = c.makes_dir;
    ASSERT_EQ(exec_write(&info, nullptr, c.args, nullptr, writeonly, 0), 0);
    EXPECT_EQ(info->flags.madedir, c.makes_dir ? 1u : 0u);
    EXPECT_EQ(exec_read(info), 0);
    if (!writeonly) {
      EXPECT_EQ(read_all(info->fromchild), c.output);
    }
    EXPECT_EQ(exec_finish(info), 0);
  }
}

TEST_F(ExecTest, TemporaryDirectoryBase) {
  const std::string tmpdir = dir + "/tmpdir", tmp = dir + "/tmp";
  ASSERT_EQ(::mkdir(tmpdir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const char *old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  struct {
    const char *temp_dir;
    const char *tmpdir_env;
    const char *tmp_env;
    std::string expect;
  } cases[] = {
      {base.c_str(), tmpdir.c_str(), tmp.c_str(), base},
      {nullptr, tmpdir.c_str(), tmp.c_str(), tmpdir},
      {nullptr, nullptr, tmp.c_str(), tmp},
      {nullptr, nullptr, nullptr, "/tmp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expect);
    opt.temp_dir = c.temp_dir;
    c.tmpdir_env ? ::setenv("TMPDIR", c.tmpdir_env, 1) : ::unsetenv("TMPDIR");
    c.tmp_env ? ::setenv("TMP", c.tmp_env, 1) : ::unsetenv("TMP");
    exec_info *info = nullptr;
    ASSERT_EQ(exec_write(&info, nullptr, "true %i", nullptr, 1, 0), 0);
    const std::string made = info->tempdir;
    EXPECT_EQ(made.substr(0, c.expect.size() + 5), c.expect + "/ovx-");
    EXPECT_EQ(made.size(), c.expect.size() + 11);
    EXPECT_EQ(exec_read(info), 0);
    EXPECT_EQ(exec_finish(info), 0);
    struct stat st;
    EXPECT_NE(::stat(made.c_str(), &st), 0);
  }
  ::unsetenv("TMP");
  old_tmpdir ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");

  // A base that does not exist: the directory cannot be made.
  opt.temp_dir = "/nonexistent-orvix-base";
  testing::internal::CaptureStderr();
  exec_info *info = nullptr;
  EXPECT_EQ(exec_write(&info, nullptr, "true %i", nullptr, 1, 0), K27ERR_GENERAL_ERROR);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("can't create directory `/nonexistent-orvix-base/ovx-XXXXXX'"),
            std::string::npos);
  EXPECT_EQ(exec_finish(info), 0);
}

// Whatever bytes the temporary path holds (its base comes from the
// environment or the options, its file name from the caller), it reaches
// the program as one argument, in every quoting context of the command
// line, and nothing in it runs.
TEST_F(ExecTest, HostilePathsStayOneWord) {
  const char *bases[] = {"plain", "two words", "it's", "say \"hi\"", "$(touch PWNED)", "`touch PWNED`",
                         "semi;touch PWNED", "back\\slash", "line\ntouch PWNED", "'$(touch PWNED)'",
                         "\"; touch PWNED; \""};
  const size_t bases_count = sizeof bases / sizeof bases[0];
  const char *names[] = {"0123456789ABCDEF.jpg", "$(touch PWNED).jpg", "x';touch PWNED;'.jpg",
                         "x\";touch PWNED;\".jpg", "`touch PWNED`"};
  struct {
    const char *tmpl;
    const char *prefix;  // what the shell puts before the path
  } contexts[] = {
      {" %i", ""}, {" '%i'", ""}, {" \"%i\"", ""}, {" 'KeyID 0x'%i", "KeyID 0x"}, {" \"at %i\"", "at "},
      {" \\%i", "\\"}, {" \"$(printf %%s %i)\"", ""},
  };
  const std::string bases_dir = dir + "/bases";
  ASSERT_EQ(::mkdir(bases_dir.c_str(), 0700), 0);
  auto check = [&](const char *b, const char *name) {
    const std::string hostile = bases_dir + "/" + b;
    ::mkdir(hostile.c_str(), 0700);
    opt.temp_dir = hostile.c_str();
    for (const auto &c : contexts) {
      SCOPED_TRACE(std::string(b) + " | " + (name ? name : "(none)") + " | " + c.tmpl);
      exec_info *info = nullptr;
      const run_result r = run(nullptr, (rec() + c.tmpl).c_str(), name, 1, 1, "image", &info);
      ASSERT_EQ(r.write_rc, 0);
      EXPECT_EQ(r.read_rc, 0);
      EXPECT_EQ(read_file(dir + "/args"), c.prefix + std::string(info->tempfile_in) + "\n");
      if (!*c.prefix) {
        EXPECT_EQ(read_file(dir + "/data"), "image");
      }
      EXPECT_EQ(exec_finish(info), 0);
      EXPECT_TRUE(entries(hostile).empty());
      EXPECT_EQ(::access((dir + "/PWNED").c_str(), F_OK), -1);
    }
  };
  for (const char *b : bases) {
    check(b, nullptr);
  }
  for (const char *name : names) {
    check(bases[bases_count - 1], name);
  }

  // A name that would leave the directory is refused before anything runs.
  opt.temp_dir = base.c_str();
  for (const char *name : {"", ".", "..", "../escape", "sub/file"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    exec_info *info = nullptr;
    EXPECT_EQ(exec_write(&info, nullptr, (rec() + " %i").c_str(), name, 1, 1), K27ERR_GENERAL_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid temporary file name"), std::string::npos);
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(entries(base).empty());
  }
}

TEST_F(ExecTest, DisabledByUnsafeOptionsFile) {
  opt.exec_disable = 1;
  testing::internal::CaptureStderr();
  exec_info *info = nullptr;
  EXPECT_EQ(exec_write(&info, "cat", nullptr, nullptr, 0, 0), K27ERR_GENERAL_ERROR);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "external program calls are disabled due to unsafe options file permissions"),
            std::string::npos);
  EXPECT_EQ(info, nullptr);
  // --no-permission-warning lets them run.
  opt.no_perm_warn = 1;
  EXPECT_EQ(run("cat", nullptr, nullptr, 0, 0, "ok").output, "ok");
}

TEST_F(ExecTest, ExecPathIsTheSearchPath) {
  const char *old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  const std::string bin = dir + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  spit(bin + "/orvix-test-helper", "#!/bin/sh\necho found\n", 0700);
  ASSERT_EQ(set_exec_path((bin + ":/usr/bin:/bin").c_str()), 0);
  EXPECT_EQ(std::string(std::getenv("PATH")), bin + ":/usr/bin:/bin");
  EXPECT_EQ(run("orvix-test-helper", nullptr, nullptr, 0, 0, "").output, "found\n");
  EXPECT_EQ(set_exec_path(saved.c_str()), 0);
}

}  // namespace
