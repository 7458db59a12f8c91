// The input of a fuzz target as a memory stream, able to take the
// partial-length filter (a plain memory stream cannot). Filters pushed on
// it get blocks of the stream's buffer size: min_block gives room to those
// that need large blocks (the armor filter takes at least 513 bytes).
#ifndef ORVIX_TESTS_FUZZ_FUZZ_INPUT_H
#define ORVIX_TESTS_FUZZ_FUZZ_INPUT_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iobuf.h"

inline IOBUF fuzz_mem_input(const byte *data, size_t size, size_t min_block = 1) {
  IOBUF a = iobuf_alloc(1, size > min_block ? size : min_block);
  std::memcpy(a->d.buf, data, size);
  a->d.len = size;
  return a;
}

// The path of a file named name in a fresh directory of its own, which goes
// at exit with the file (a target writes each input there). Traps when no
// directory can be made: the target cannot run without it.
inline std::string fuzz_scratch_file(const char *name) {
  static std::string dir;
  static std::string path;
  char tmpl[] = "/tmp/ovx-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    __builtin_trap();
  }
  dir = tmpl;
  path = dir + "/" + name;
  std::atexit([] {
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  });
  return path;
}

#endif
