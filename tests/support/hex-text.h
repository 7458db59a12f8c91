// Bytes as hex text, for the tests and the test drivers.
#ifndef ORVIX_TEST_HEX_TEXT_H
#define ORVIX_TEST_HEX_TEXT_H

#include <cstddef>
#include <string>

#include "types.h"

// The n bytes at p as hex text, upper-case unless `lower`.
inline std::string vec_hex(const byte *p, size_t n, bool lower = false) {
  const char *digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

#endif
