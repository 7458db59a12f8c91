// The escape forms of bytes that must not be shown as they are.
#include "escape.h"

size_t hex_escape(byte c, char *out) {
  static constexpr char digits[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = digits[c >> 4];
  out[3] = digits[c & 15];
  return 4;
}

size_t escape_byte(byte c, char *out) {
  char letter;
  switch (c) {
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\f':
      letter = 'f';
      break;
    case '\v':
      letter = 'v';
      break;
    case '\b':
      letter = 'b';
      break;
    case 0:
      letter = '0';
      break;
    default:
      return hex_escape(c, out);
  }
  out[0] = '\\';
  out[1] = letter;
  return 2;
}
