// Word helpers shared by the digests and block ciphers of this folder:
// little- and big-endian loads and stores at any alignment, and rotations.
#ifndef ORVIX_CIPHER_BITOPS_H
#define ORVIX_CIPHER_BITOPS_H

#include <bit>
#include <cstring>

#include "types.h"

// Converts between bytes in a fixed order and native words. Each load or store goes through
// memcpy, which permits any alignment, and swaps bytes only where the host's order differs from
// the named one; that choice is made at compile time.
inline u32 load_le32(const byte *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline u32 load_be32(const byte *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline u64 load_be64(const byte *p) {
  u64 v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  return v;
}

inline void store_le32(byte *p, u32 v) {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, 4);
}

// Low half first: 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
inline void store_le64(byte *p, u64 v) {
  store_le32(p, static_cast<u32>(v));
  store_le32(p + 4, static_cast<u32>(v >> 32));
}

inline void store_be32(byte *p, u32 v) {
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, 4);
}

inline void store_be64(byte *p, u64 v) {
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  std::memcpy(p, &v, 8);
}

// std::rotl and std::rotr accept any count, including 0, where a hand-written pair of shifts would
// shift by the full width, which is undefined.
constexpr u32 rol32(u32 x, int n) { return std::rotl(x, n); }
constexpr u32 ror32(u32 x, int n) { return std::rotr(x, n); }
constexpr u64 ror64(u64 x, int n) { return std::rotr(x, n); }

#endif
