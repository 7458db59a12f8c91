// Radix-64 strings and groups (RFC 4648, section 4).
#include "radix64.h"

#include "util.h"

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
