// File names with "~" expansion, base and directory names, the same-file
// test and the compressed-content test.
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tempdir.h"
#include "util.h"

namespace {

// Copies the allocated result and frees it, which keeps the comparisons below free of leaks. p
// must not be null.
std::string take(char *p) {
  std::string s(p);
  xfree(p);
  return s;
}

// Runs a test body with HOME set to a value (or unset), restoring it after.
class HomeEnv {
 public:
  explicit HomeEnv(const char *value) {
    if (const char *old = std::getenv("HOME")) {
      // Copied before HOME is changed, since setenv may invalidate the pointer from getenv.
      saved_ = old;
      had_ = true;
    }
    // Null removes the variable, while "" sets it to an empty value. The tests rely on the
    // difference.
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeEnv() {
    // had_ is needed because an empty saved_ could mean either an unset or an empty HOME.
    if (had_) {
      ::setenv("HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(FilenameTest, JoinsPartsAndExpandsTilde) {
  HomeEnv env("/home/u");
  EXPECT_EQ(take(make_filename("~/x", nullptr)), "/home/u/x");
  EXPECT_EQ(take(make_filename("~", nullptr)), "/home/u");
  EXPECT_EQ(take(make_filename("~", ".orvix", "pubring.ovx", nullptr)), "/home/u/.orvix/pubring.ovx");
  // A user that can't be found leaves the name unchanged instead of failing.
  EXPECT_EQ(take(make_filename("~nosuchuser-orvix/x", nullptr)), "~nosuchuser-orvix/x");
  EXPECT_EQ(take(make_filename("a", "b", "c", nullptr)), "a/b/c");
  EXPECT_EQ(take(make_filename("a/", "b", nullptr)), "a//b");  // nothing collapsed
  EXPECT_EQ(take(make_filename("x~", nullptr)), "x~");
  // An empty first part still gets its separator, which turns a relative name into an absolute
  // one.
  EXPECT_EQ(take(make_filename("", "b", nullptr)), "/b");
}

TEST(FilenameTest, TildeUserAndMissingHome) {
  const struct passwd *pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied because getpwuid returns static storage that a later password lookup may overwrite.
  const std::string name = pw->pw_name;
  const std::string dir = pw->pw_dir;
  {
    // HOME points elsewhere to show that "~name" is resolved through the password entry.
    HomeEnv env("/elsewhere");
    EXPECT_EQ(take(make_filename(("~" + name + "/k").c_str(), nullptr)), dir + "/k");
    EXPECT_EQ(take(make_filename(("~" + name).c_str(), "k", nullptr)), dir + "/k");
  }
  {
    HomeEnv env(nullptr);  // falls back to the password entry
    EXPECT_EQ(take(make_filename("~/k", nullptr)), dir + "/k");
  }
  {
    HomeEnv env("");  // an empty HOME is still taken
    EXPECT_EQ(take(make_filename("~/k", nullptr)), "/k");
  }
}

TEST(FilenameTest, BaseAndDirNames) {
  // The split is at the last slash. Without one the directory is ".", while "/file" gives an empty
  // directory, not "/".
  const struct {
    const char *path, *base, *dir;
  } cases[] = {
      {"a/b/c", "c", "a/b"}, {"file", "file", "."}, {"/file", "file", ""}, {"a/", "", "a"}, {"", "", "."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(take(make_basename(c.path, nullptr)), c.base) << c.path;
    EXPECT_EQ(take(make_dirname(c.path)), c.dir) << c.path;
  }
  EXPECT_EQ(compare_filenames("a", "a"), 0);
  EXPECT_NE(compare_filenames("a", "A"), 0);
  EXPECT_STREQ(print_fname_stdin(nullptr), "[stdin]");
  EXPECT_STREQ(print_fname_stdin("-"), "[stdin]");
  EXPECT_STREQ(print_fname_stdout("-"), "[stdout]");
  EXPECT_STREQ(print_fname_stdout("out"), "out");
}

class FileutilFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("orvix-fileutil");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_temp_dir(dir_); }

  std::string write(const std::string &name, const std::string &content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is used.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(FileutilFiles, SameFile) {
  const std::string a = write("a", "x");
  const std::string b = write("b", "x");
  const std::string link = dir_ + "/link";
  // A hard link gives one file a second name, so equality has to come from the file's identity.
  ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
  EXPECT_EQ(same_file_p(a.c_str(), a.c_str()), 1);
  EXPECT_EQ(same_file_p(a.c_str(), link.c_str()), 1);
  EXPECT_EQ(same_file_p(a.c_str(), (dir_ + "/./a").c_str()), 1);
  // The contents are equal, which must not be enough.
  EXPECT_EQ(same_file_p(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(same_file_p(a.c_str(), (dir_ + "/missing").c_str()), 0);
  EXPECT_EQ(same_file_p("missing-1", "missing-1"), 1);  // equal names
}

TEST_F(FileutilFiles, CompressedMagics) {
  // The binary entries pass an explicit length, because a plain literal would end at its first
  // zero byte. The two near misses share their first two bytes with gzip and zip and differ after
  // them.
  const struct {
    const char *name;
    std::string content;
    int result;
  } cases[] = {
      {"bz", "BZh91AY", 1},
      {"gz", std::string("\x1f\x8b\x08\x00", 4), 1},
      {"zip", std::string("PK\x03\x04rest", 8), 1},
      {"gz-store", std::string("\x1f\x8b\x07\x00", 4), 0},
      {"pk-other", std::string("PK\x05\x06", 4), 0},
      {"text", "hello world", 0},
  };
  for (const auto &c : cases) {
    // 77 is a marker that shows whether the function wrote to rc at all.
    int rc = 77;
    EXPECT_EQ(is_file_compressed(write(c.name, c.content).c_str(), &rc), c.result) << c.name;
    EXPECT_EQ(rc, c.result ? 0 : 77) << c.name;  // no match keeps the value
  }
  int rc = 77;
  EXPECT_EQ(is_file_compressed(write("short", "BZh").c_str(), &rc), 0);  // below 4 bytes
  // A file that is too short sets rc to 0, unlike a longer file without a match, which leaves it
  // alone.
  EXPECT_EQ(rc, 0);
  rc = 77;
  EXPECT_EQ(is_file_compressed((dir_ + "/missing").c_str(), &rc), 0);
  EXPECT_EQ(rc, K27ERR_FILE_OPEN_ERROR);
  rc = 77;
  // Standard input, given as "-" or null, is not examined, and rc keeps its marker.
  EXPECT_EQ(is_file_compressed("-", &rc), 0);
  EXPECT_EQ(is_file_compressed(nullptr, &rc), 0);
  EXPECT_EQ(rc, 77);
  // The content would match, but without a place for the status the answer is 0.
  EXPECT_EQ(is_file_compressed(write("bz2", "BZh9").c_str(), nullptr), 0);
}

}  // namespace
