// Radix-64 strings and groups (RFC 4648, section 4), their decoding, and
// the armor's CRC-24 (RFC 4880, 6.1).
#include "radix64.h"

#include <array>

#include "util.h"

namespace {

// CRC-24 with the generator 0x864CFB, one table step per byte.
constexpr std::array<u32, 256> kCrcTable = [] {
  std::array<u32, 256> t{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i << 16;
    for (int k = 0; k < 8; k++) {
      c = c & 0x800000 ? (c << 1) ^ 0x864CFB : c << 1;
    }
    t[i] = c & 0xFFFFFF;
  }
  return t;
}();

bool skipped(byte c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

u32 crc24_update(u32 crc, const byte *data, size_t n) {
  for (size_t i = 0; i < n; i++) {
    crc = (crc << 8) ^ kCrcTable[((crc >> 16) & 0xff) ^ data[i]];
  }
  return crc & 0xFFFFFF;
}

radix64_step radix64_decode(radix64_decoder *d, const byte *in, size_t n, byte *out, size_t room) {
  size_t i = 0;
  size_t made = 0;
  while (i < n && made < room) {
    if (!d->count) {
      // Whole groups of four, the body of every armor line.
      while (n - i >= 4 && room - made >= 3) {
        const byte v0 = kRadix64Values[in[i]], v1 = kRadix64Values[in[i + 1]], v2 = kRadix64Values[in[i + 2]],
                   v3 = kRadix64Values[in[i + 3]];
        if ((v0 | v1 | v2 | v3) & 0x80) {
          break;
        }
        out[made] = static_cast<byte>(v0 << 2 | v1 >> 4);
        out[made + 1] = static_cast<byte>(v1 << 4 | v2 >> 2);
        out[made + 2] = static_cast<byte>(v2 << 6 | v3);
        made += 3;
        i += 4;
      }
      if (i == n || made == room) {
        break;
      }
    }
    const byte c = in[i];
    if (skipped(c)) {
      i++;
      continue;
    }
    const byte v = kRadix64Values[c];
    if (v == kRadix64Invalid) {
      return {i, made, c == '=' ? RADIX64_PADDING : RADIX64_INVALID};
    }
    i++;
    d->bits = d->bits << 6 | v;
    // The second, third and fourth character of a group complete a byte.
    if (d->count) {
      out[made++] = static_cast<byte>(d->bits >> (2 * (3 - d->count)));
    }
    d->count = (d->count + 1) & 3;
    if (!d->count) {
      d->bits = 0;
    }
  }
  return {i, made, RADIX64_MORE};
}

void radix64_encode_group(const byte *in, size_t n, char *out) {
  char group[4];
  radix64_encode_triple(group, in[0], n > 1 ? in[1] : 0, n > 2 ? in[2] : 0);
  out[0] = group[0];
  out[1] = group[1];
  out[2] = n > 1 ? group[2] : '=';
  out[3] = n > 2 ? group[3] : '=';
}

char *make_radix64_string(const byte *data, size_t len, bool pad) {
  char *buffer = static_cast<char *>(xmalloc((len + 2) / 3 * 4 + 1));
  char *p = buffer;
  for (; len >= 3; len -= 3, data += 3) {
    p = radix64_encode_triple(p, data[0], data[1], data[2]);
  }
  if (len) {
    radix64_encode_group(data, len, p);
    // One byte gives two characters, two bytes three.
    p += pad ? 4 : len + 1;
  }
  *p = 0;
  return buffer;
}
