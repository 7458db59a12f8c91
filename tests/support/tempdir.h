// Temporary directories for the tests that work on files: each made fresh
// under $TMPDIR (or /tmp) and removed with everything in it.
#ifndef ORVIX_TEST_TEMPDIR_H
#define ORVIX_TEST_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

// A new empty directory whose name starts with `stem`; empty when none could
// be made.
inline std::string make_temp_dir(const char *stem) {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Removes dir and all below it; whether that worked.
inline bool remove_temp_dir(const std::string &dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
