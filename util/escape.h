// The escape forms shared by the printers and the UTF-8 conversion: a
// backslash and a letter for six control characters, else a backslash, 'x'
// and two lower-case hex digits.
#ifndef ORVIX_UTIL_ESCAPE_H
#define ORVIX_UTIL_ESCAPE_H

#include <cstddef>

#include "types.h"

// The longest escape form, "\xNN".
constexpr size_t ESCAPE_MAX = 4;

// Writes "\xNN" for c into out; returns 4.
size_t hex_escape(byte c, char *out);

// Writes the escape form of c into out (ESCAPE_MAX bytes); returns its length.
size_t escape_byte(byte c, char *out);

#endif
