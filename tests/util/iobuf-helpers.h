// Small filters and helpers shared by the I/O buffer tests.
#ifndef ORVIX_TESTS_IOBUF_HELPERS_H
#define ORVIX_TESTS_IOBUF_HELPERS_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iobuf-filters.h"
#include "iobuf.h"
#include "util.h"

namespace iobuf_test {

inline std::string as_string(const byte *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// The bytes collected in a temporary stream after its filters are popped.
inline std::string temp_contents(IOBUF temp) {
  EXPECT_EQ(iobuf_flush_temp(temp), 0);
  return as_string(temp->d.buf, temp->d.len);
}

// Reads everything up to the next end of input in blocks of the given size.
inline std::string read_to_eof(IOBUF a, unsigned block = 1000) {
  std::string out;
  std::vector<byte> buf(block);
  int n;
  while ((n = iobuf_read(a, buf.data(), block)) > 0) {
    out += as_string(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// What f writes to standard error (the logger's stream).
template <typename F>
std::string stderr_of(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace iobuf_test

#endif
