// Memory streams for the filter tests: a source that hands out a string in
// pieces through a layer buffer of a chosen size (the block size the filter
// above it is offered), a reader that collects everything, and a collector
// of what a writing filter produced.
#ifndef ORVIX_TESTS_K27_FILTER_HELPERS_H
#define ORVIX_TESTS_K27_FILTER_HELPERS_H

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "iobuf.h"
#include "util.h"

namespace filter_test {

// The random pool and the key parameters live in secure memory.
inline const int secure_pool_ready = secmem_init(32768);

struct Source {
  std::string data;
  size_t pos;
  size_t piece;
};

inline int source_filter(void *opaque, int control, IOBUF, byte *buf, size_t *ret_len) {
  auto *s = static_cast<Source *>(opaque);
  if (control == IOBUFCTRL_UNDERFLOW) {
    size_t n = s->data.size() - s->pos;
    n = n < *ret_len ? n : *ret_len;
    n = n < s->piece ? n : s->piece;
    if (!n) {
      *ret_len = 0;
      return -1;
    }
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    *ret_len = n;
  } else if (control == IOBUFCTRL_FREE) {
    delete s;
  } else if (control == IOBUFCTRL_DESC) {
    *reinterpret_cast<const char **>(buf) = "source_filter";
  }
  return 0;
}

// An input stream over data: filters pushed on it are offered blocks of
// bufsize bytes; the data arrive in pieces of at most piece bytes.
inline IOBUF source(const std::string &data, size_t bufsize = 8192, size_t piece = SIZE_MAX) {
  IOBUF a = iobuf_alloc(1, bufsize);
  a->filter = source_filter;
  a->filter_ov = new Source{data, 0, piece};
  return a;
}

// Everything that can be read from a.
inline std::string read_all(IOBUF a) {
  std::string out;
  char buf[3000];
  int n;
  while ((n = iobuf_read(a, buf, sizeof buf)) != -1) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Everything written to a temporary stream, its filters popped first.
inline std::string temp_contents(IOBUF temp) {
  EXPECT_EQ(iobuf_flush_temp(temp), 0);
  return std::string(reinterpret_cast<const char *>(temp->d.buf), temp->d.len);
}

inline std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) {
    s += static_cast<char>(c);
  }
  return s;
}

}  // namespace filter_test

#endif
