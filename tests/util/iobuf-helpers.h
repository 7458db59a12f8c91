// Small filters and helpers shared by the I/O buffer tests.
#ifndef ORVIX_TESTS_IOBUF_HELPERS_H
#define ORVIX_TESTS_IOBUF_HELPERS_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iobuf.h"
#include "util.h"

namespace iobuf_test {

// Copies bytes unchanged in either direction.
inline int copy_filter(void *, int control, IOBUF chain, byte *buf, size_t *ret_len) {
  if (control == IOBUFCTRL_UNDERFLOW) {
    int n = iobuf_read(chain, buf, static_cast<unsigned>(*ret_len));
    *ret_len = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 ? 0 : -1;
  }
  if (control == IOBUFCTRL_FLUSH) {
    return iobuf_write(chain, buf, *ret_len) ? K27ERR_FILE_WRITE_ERROR : 0;
  }
  if (control == IOBUFCTRL_DESC) {
    *reinterpret_cast<const char **>(buf) = "copy_filter";
  }
  return 0;
}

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
