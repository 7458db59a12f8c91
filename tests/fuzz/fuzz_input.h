// The input of a fuzz target as a memory stream, able to take the
// partial-length filter (a plain memory stream cannot). Filters pushed on
// it get blocks of the stream's buffer size: min_block gives room to those
// that need large blocks (the armor filter takes at least 513 bytes).
#ifndef ORVIX_TESTS_FUZZ_FUZZ_INPUT_H
#define ORVIX_TESTS_FUZZ_FUZZ_INPUT_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "iobuf.h"

inline IOBUF fuzz_mem_input(const byte *data, size_t size, size_t min_block = 1) {
  IOBUF a = iobuf_alloc(1, size > min_block ? size : min_block);
  std::memcpy(a->d.buf, data, size);
  a->d.len = size;
  return a;
}

// The secure pool of a target whose rounds may end by one of ovx's exits:
// such a round cannot free what it held there, and the pool cannot be
// renewed under the blocks that live across rounds (the passphrase slots,
// RSA's blinding pairs), so it is made large enough for a long campaign.
constexpr size_t kFuzzSecurePool = 64u << 20;

// A fresh directory of the target's own (its home, or where it writes each
// input), removed with all it holds at exit. Traps when none can be made:
// the target cannot run without it.
inline const std::string &fuzz_home_dir() {
  static std::string dir;
  if (dir.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovx-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      __builtin_trap();
    }
    dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}

// The path of a file named name in that directory.
inline std::string fuzz_scratch_file(const char *name) { return fuzz_home_dir() + "/" + name; }

#endif
