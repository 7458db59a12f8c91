// Radix-64, the base64 of RFC 4648 (section 4) that OpenPGP armor, status
// lines and HTTP Basic authentication use: the alphabet, the value of each
// character, the encoding of groups and whole strings, an incremental
// decoder, and the CRC-24 of the armor checksum (RFC 4880, 6.1).
#ifndef ORVIX_RADIX64_H
#define ORVIX_RADIX64_H

#include <array>
#include <cstddef>

#include "types.h"

inline constexpr char kRadix64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a byte outside the alphabet ("=" included).
inline constexpr byte kRadix64Invalid = 255;

// The 6-bit value of each byte, kRadix64Invalid for one outside the alphabet.
inline constexpr std::array<byte, 256> kRadix64Values = [] {
  std::array<byte, 256> t{};
  for (auto &v : t) {
    v = kRadix64Invalid;
  }
  for (int i = 0; i < 64; i++) {
    t[static_cast<byte>(kRadix64Alphabet[i])] = static_cast<byte>(i);
  }
  return t;
}();

// Writes the four characters of three bytes at p; returns p + 4.
inline char *radix64_encode_triple(char *p, byte a, byte b, byte c) {
  p[0] = kRadix64Alphabet[a >> 2];
  p[1] = kRadix64Alphabet[((a << 4) & 060) | (b >> 4)];
  p[2] = kRadix64Alphabet[((b << 2) & 074) | (c >> 6)];
  p[3] = kRadix64Alphabet[c & 077];
  return p + 4;
}

// Writes the base64 of 1 to 3 bytes as four characters ("=" padded).
void radix64_encode_group(const byte *in, size_t n, char *out);

// A new string (xmalloc) with the base64 of the bytes; with pad the last
// group is filled up with "=", without it the string ends after the last
// character that carries bits (as status lines want it).
char *make_radix64_string(const byte *data, size_t len, bool pad);

// The CRC-24 of RFC 4880, 6.1: crc24_update(CRC24_INIT, data, n) for a
// whole block, or over its pieces in turn.
inline constexpr u32 CRC24_INIT = 0xB704CE;
u32 crc24_update(u32 crc, const byte *data, size_t n);

// An incremental decoder: the input may come in pieces of any size, and a
// group of four characters may be split between them. Zero-initialised it
// starts a new text.
struct radix64_decoder {
  u32 bits;   // the bits of the group so far, the oldest highest
  int count;  // characters of the group so far, 0 to 3
};

// Why radix64_decode stopped.
enum radix64_stop {
  RADIX64_MORE,     // the input is used up, or the output is full
  RADIX64_PADDING,  // at a "=": the end of the data (not used)
  RADIX64_INVALID,  // at a byte outside the alphabet (not used)
};

struct radix64_step {
  size_t used;  // input bytes consumed
  size_t made;  // output bytes written
  radix64_stop stop;
};

// Decodes in[0..n) into out (room bytes), skipping blanks, tabs, CRs and
// LFs; stops at the first other byte outside the alphabet and leaves it to
// the caller, who decides what a "=" or a stray byte means there. Each
// input byte gives at most one output byte.
radix64_step radix64_decode(radix64_decoder *d, const byte *in, size_t n, byte *out, size_t room);

#endif
