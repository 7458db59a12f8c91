// The input of a fuzz target as a memory stream, able to take the
// partial-length filter (a plain memory stream cannot). Filters pushed on
// it get blocks of the stream's buffer size: min_block gives room to those
// that need large blocks (the armor filter takes at least 513 bytes).
#ifndef ORVIX_TESTS_FUZZ_FUZZ_INPUT_H
#define ORVIX_TESTS_FUZZ_FUZZ_INPUT_H

#include <cstring>

#include "iobuf.h"

inline IOBUF fuzz_mem_input(const byte *data, size_t size, size_t min_block = 1) {
  IOBUF a = iobuf_alloc(1, size > min_block ? size : min_block);
  std::memcpy(a->d.buf, data, size);
  a->d.len = size;
  return a;
}

#endif
