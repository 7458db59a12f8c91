// Conversions between bytes and hexadecimal text. Hex text written here is
// upper-case; readers take either case and report malformed input by -1 or
// NULL without printing anything.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util.h"

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text after a hex field must end the string or be one blank, which
// counts as used; returns the characters used or -1.
int end_of_field(const char *string, const char *s) {
  if (*s && !is_ascii_space(*s)) {
    return -1;
  }
  return static_cast<int>(s - string) + (*s ? 1 : 0);
}

}  // namespace

int hex2bin(const char *string, void *buffer, size_t length) {
  byte *out = static_cast<byte *>(buffer);
  const char *s = string;
  for (size_t i = 0; i < length; i++, s += 2) {
    const int c = hextobyte(s);
    if (c < 0) {
      return -1;
    }
    out[i] = static_cast<byte>(c);
  }
  return end_of_field(string, s);
}

int hexcolon2bin(const char *string, void *buffer, size_t length) {
  byte *out = static_cast<byte *>(buffer);
  const char *s = string;
  bool colons = false;
  for (size_t i = 0; i < length; i++, s += 2) {
    if (i == 1 && *s == ':') {
      colons = true;
      s++;
    } else if (i && colons) {
      if (*s != ':') {
        return -1;
      }
      s++;
    }
    const int c = hextobyte(s);
    if (c < 0) {
      return -1;
    }
    out[i] = static_cast<byte>(c);
  }
  if (*s == ':') {
    return -1;
  }
  return end_of_field(string, s);
}

char *do_bin2hex(const void *buffer, size_t length, char *stringbuf, int with_colon) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const size_t per_byte = with_colon ? 3 : 2;
  if (!stringbuf) {
    if (length > (SIZE_MAX - 1) / per_byte) {
      errno = ENOMEM;
      return nullptr;
    }
    stringbuf = static_cast<char *>(xtrymalloc(per_byte * length + 1));
    if (!stringbuf) {
      return nullptr;
    }
  }
  const byte *p = static_cast<const byte *>(buffer);
  char *q = stringbuf;
  for (size_t i = 0; i < length; i++) {
    if (with_colon && i) {
      *q++ = ':';
    }
    *q++ = digits[p[i] >> 4];
    *q++ = digits[p[i] & 15];
  }
  *q = 0;
  return stringbuf;
}

char *bin2hex(const void *buffer, size_t length, char *stringbuf) {
  return do_bin2hex(buffer, length, stringbuf, 0);
}

char *bin2hexcolon(const void *buffer, size_t length, char *stringbuf) {
  return do_bin2hex(buffer, length, stringbuf, 1);
}

const char *hex2str(const char *hexstring, char *buffer, size_t bufsize, size_t *buflen) {
  if (buflen) {
    *buflen = 0;
  }
  const char *s = hexstring;
  size_t pairs = 0;
  while (hextobyte(s) >= 0) {
    s += 2;
    pairs++;
  }
  if (*s && !is_ascii_space(*s)) {
    return nullptr;
  }
  // A run ending in "00" carries its own terminator.
  const bool need_nul = !(pairs && s[-2] == '0' && s[-1] == '0');
  const size_t required = pairs + (need_nul ? 1 : 0);
  if (buffer) {
    if (required > bufsize) {
      return nullptr;
    }
    // Output byte i comes from input 2i: in-place conversion is safe.
    for (size_t i = 0; i < pairs; i++) {
      buffer[i] = static_cast<char>(hextobyte(hexstring + 2 * i));
    }
    if (need_nul) {
      buffer[pairs] = 0;
    }
  }
  if (buflen) {
    *buflen = required - 1;
  }
  return s;
}

char *hex2str_alloc(const char *hexstring, size_t *r_count) {
  size_t n;
  const char *end = hex2str(hexstring, nullptr, 0, &n);
  if (!end) {
    if (r_count) {
      *r_count = 0;
    }
    errno = EINVAL;
    return nullptr;
  }
  if (r_count) {
    *r_count = static_cast<size_t>(end - hexstring);
  }
  char *result = static_cast<char *>(xtrymalloc(n + 1));
  if (!result) {
    return nullptr;
  }
  if (!hex2str(hexstring, result, n + 1, nullptr)) {
    BUG();
  }
  return result;
}
