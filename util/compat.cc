// ASCII-only case functions, the hex-digit pair reader and the
// concatenation of many strings: small helpers that do not depend on the
// locale, shared even by the programs that use little else of the library.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

// s1 and at most 46 more strings.
constexpr int MAX_CONCAT_ARGS = 47;

// errno selects the message, so the caller that finds too many strings sets EINVAL first.
[[noreturn]] void concat_failed() {
  std::fputs(errno == EINVAL ? "\nfatal: too many args for xstrconcat\n" : "\nfatal: out of memory\n", stderr);
  ::exit(2);
}

// Gives 0 to 15, or -1 for other characters, the terminating NUL included.
int hexdigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

int ascii_isupper(int c) { return c >= 'A' && c <= 'Z'; }

int ascii_islower(int c) { return c >= 'a' && c <= 'z'; }

int ascii_toupper(int c) { return ascii_islower(c) ? c & ~0x20 : c; }

int ascii_tolower(int c) { return ascii_isupper(c) ? c | 0x20 : c; }

int ascii_strcasecmp(const char *a, const char *b) {
  if (a == b) {
    return 0;
  }
  const byte *p = reinterpret_cast<const byte *>(a);
  const byte *q = reinterpret_cast<const byte *>(b);
  // Stops at the first difference or at the end of a; if b ends first, its NUL is itself the
  // difference.
  for (; *p && ascii_tolower(*p) == ascii_tolower(*q); p++, q++) {
  }
  return ascii_tolower(*p) - ascii_tolower(*q);
}

int ascii_strncasecmp(const char *a, const char *b, size_t n) {
  if (a == b || !n) {
    return 0;
  }
  const byte *p = reinterpret_cast<const byte *>(a);
  const byte *q = reinterpret_cast<const byte *>(b);
  // Counting down before the test leaves the last permitted byte to the return below, so at most n
  // bytes of each string are read.
  for (; --n && *p && ascii_tolower(*p) == ascii_tolower(*q); p++, q++) {
  }
  return ascii_tolower(*p) - ascii_tolower(*q);
}

int ascii_memcasecmp(const char *a, const char *b, size_t n) {
  if (a == b) {
    return 0;
  }
  for (size_t i = 0; i < n; i++) {
    // Unlike the string versions this goes on past NUL bytes and compares signed, upper-cased
    // values: 0x80 sorts below "A", and "_" above "a".
    const int d = ascii_toupper(static_cast<signed char>(a[i])) - ascii_toupper(static_cast<signed char>(b[i]));
    if (d) {
      return d;
    }
  }
  return 0;
}

int hextobyte(const char *s) {
  // Checked before s[1] is read, so an empty string is never overrun. "7F" gives 7 * 16 + 15 =
  // 127.
  const int hi = hexdigit(s[0]);
  if (hi < 0) {
    return -1;
  }
  const int lo = hexdigit(s[1]);
  return lo < 0 ? -1 : hi * 16 + lo;
}

// The list must end with a null pointer. A null s1 gives an empty string, and the result is a new
// buffer.
char *xstrconcat(const char *s1, ...) {
  const char *parts[MAX_CONCAT_ARGS];
  int count = 0;
  size_t total = 0;
  if (s1) {
    va_list ap;
    va_start(ap, s1);
    for (const char *s = s1; s; s = va_arg(ap, const char *)) {
      // Tested before storing, so 47 strings fit and the 48th ends the process.
      if (count == MAX_CONCAT_ARGS) {
        va_end(ap);
        errno = EINVAL;
        concat_failed();
      }
      parts[count++] = s;
      total += std::strlen(s);
    }
    va_end(ap);
  }
  char *buf = static_cast<char *>(xtrymalloc(total + 1));
  if (!buf) {
    concat_failed();
  }
  char *p = buf;
  for (int i = 0; i < count; i++) {
    const size_t n = std::strlen(parts[i]);
    std::memcpy(p, parts[i], n);
    p += n;
  }
  *p = 0;
  return buf;
}
