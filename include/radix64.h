// Radix-64, the base64 of RFC 4648 (section 4) that OpenPGP armor, status
// lines and HTTP Basic authentication use: the alphabet, the value of each
// character, and the encoding of groups and whole strings.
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

#endif
