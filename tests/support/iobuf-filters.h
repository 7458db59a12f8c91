// Small filters shared by the I/O buffer tests and benchmarks (no test
// framework needed).
#ifndef ORVIX_TESTS_IOBUF_FILTERS_H
#define ORVIX_TESTS_IOBUF_FILTERS_H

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

}  // namespace iobuf_test

#endif
