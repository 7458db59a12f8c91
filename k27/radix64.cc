// Radix-64 (RFC 4880, 6.3) of a byte string, without line breaks, padding
// or checksum.
#include "services.h"
#include "util.h"

namespace {

constexpr char kBintoasc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

char *make_radix64_string(const byte *data, size_t len) {
  // Four characters for each started group of three bytes, plus the zero byte. Four input bytes
  // reserve 9, of which 7 are used because no padding is written.
  char *buffer = static_cast<char *>(xmalloc((len + 2) / 3 * 4 + 1));
  char *p = buffer;
  for (; len >= 3; len -= 3, data += 3) {
    *p++ = kBintoasc[(data[0] >> 2) & 077];
    *p++ = kBintoasc[(((data[0] << 4) & 060) | ((data[1] >> 4) & 017)) & 077];
    *p++ = kBintoasc[(((data[1] << 2) & 074) | ((data[2] >> 6) & 03)) & 077];
    *p++ = kBintoasc[data[2] & 077];
  }
  // Two bytes left over give three characters, one gives two, with the unused low bits zero: a
  // lone 0x4D becomes "TQ".
  if (len == 2) {
    *p++ = kBintoasc[(data[0] >> 2) & 077];
    *p++ = kBintoasc[(((data[0] << 4) & 060) | ((data[1] >> 4) & 017)) & 077];
    *p++ = kBintoasc[((data[1] << 2) & 074)];
  } else if (len == 1) {
    *p++ = kBintoasc[(data[0] >> 2) & 077];
    *p++ = kBintoasc[((data[0] << 4) & 060)];
  }
  *p = 0;
  return buffer;
}
