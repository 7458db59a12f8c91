// A bounds-checked reader over bytes that came from outside (packets, armor
// headers, keyrings, the trust database, server replies). Every read checks
// what remains first and consumes nothing when it fails; numbers are
// big-endian and assembled byte by byte, whatever the host's order.
#ifndef ORVIX_CURSOR_H
#define ORVIX_CURSOR_H

#include <cstddef>
#include <cstring>

#include "types.h"

struct byte_cursor {
  const byte *p = nullptr;  // read position
  size_t n = 0;             // bytes left from p

  constexpr byte_cursor() = default;
  constexpr byte_cursor(const byte *data, size_t len) : p(data), n(len) {}

  size_t left() const { return n; }
  bool empty() const { return n == 0; }
  const byte *data() const { return p; }

  bool skip(size_t len) {
    if (len > n) {
      return false;
    }
    p += len;
    n -= len;
    return true;
  }
  bool get_u8(byte *v) {
    if (n < 1) {
      return false;
    }
    *v = p[0];
    return skip(1);
  }
  bool get_u16(u16 *v) {
    if (n < 2) {
      return false;
    }
    *v = static_cast<u16>(p[0] << 8 | p[1]);
    return skip(2);
  }
  bool get_u32(u32 *v) {
    if (n < 4) {
      return false;
    }
    *v = static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[2]) << 8 | p[3];
    return skip(4);
  }
  // Copies len bytes out.
  bool get_bytes(byte *dst, size_t len) {
    if (len > n) {
      return false;
    }
    if (len) {
      std::memcpy(dst, p, len);
    }
    return skip(len);
  }
  // Splits off the next len bytes as a cursor of their own.
  bool get_sub(size_t len, byte_cursor *sub) {
    if (len > n) {
      return false;
    }
    *sub = byte_cursor(p, len);
    return skip(len);
  }
};

#endif
