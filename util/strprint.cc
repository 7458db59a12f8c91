// Printing of untrusted bytes: control characters, delimiters and (on
// request) bytes that are not printable text come out escaped.
#include <cstring>

#include "escape.h"
#include "util.h"

namespace {

// Turns byte strings into printable text, written to a stream or returned as an allocated C
// string. One predicate serves the stream functions and lets bytes from 0x80 up through; the other
// serves make_printable_string and also escapes 0x80 to 0x9F. A delimiter of 0 means none, and a
// backslash is escaped only when a delimiter is given. UTF-8 printing takes the plain byte path as
// long as the text is pure ASCII.
bool escape_for_print(byte c, int delim, int delim2) {
  return c < 0x20 || c == 0x7F || c == delim || c == delim2 || ((delim || delim2) && c == '\\');
}

bool escape_for_string(byte c, int delim) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == delim || (delim && c == '\\');
}

}  // namespace

void print_string2(FILE *fp, const byte *p, size_t n, int delim, int delim2) {
  // Runs of plain bytes go out in one write.
  size_t start = 0;
  for (size_t i = 0; i < n; i++) {
    if (!escape_for_print(p[i], delim, delim2)) {
      continue;
    }
    std::fwrite(p + start, 1, i - start, fp);
    char e[ESCAPE_MAX];
    std::fwrite(e, 1, escape_byte(p[i], e), fp);
    start = i + 1;
  }
  std::fwrite(p + start, 1, n - start, fp);
}

void print_string(FILE *fp, const byte *p, size_t n, int delim) { print_string2(fp, p, n, delim, 0); }

void print_utf8_string2(FILE *fp, const byte *p, size_t n, int delim) {
  size_t i = 0;
  while (i < n && p[i] < 0x80) {
    i++;
  }
  if (i == n) {
    print_string(fp, p, n, delim);
    return;
  }
  char *buf = utf8_to_native(reinterpret_cast<const char *>(p), n, delim);
  std::fputs(buf, fp);
  xfree(buf);
}

void print_utf8_string(FILE *fp, const byte *p, size_t n) { print_utf8_string2(fp, p, n, 0); }

// Measures in a first pass and fills in a second. Both passes must use the same predicate and
// delimiter, or the buffer would not fit. The caller owns the result.
char *make_printable_string(const byte *p, size_t n, int delim) {
  size_t len = 1;
  for (size_t i = 0; i < n; i++) {
    if (!escape_for_string(p[i], delim)) {
      len++;
    } else {
      char e[ESCAPE_MAX];
      len += escape_byte(p[i], e);
    }
  }
  char *buffer = static_cast<char *>(xmalloc(len));
  char *d = buffer;
  for (size_t i = 0; i < n; i++) {
    if (escape_for_string(p[i], delim)) {
      d += escape_byte(p[i], d);
    } else {
      *d++ = static_cast<char>(p[i]);
    }
  }
  *d = 0;
  return buffer;
}
