// String lists, case-insensitive searching, trimming and formatting into
// newly allocated strings.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "util.h"
#include "velmora-printf.h"

namespace {

// The text is copied into the node's own allocation, so one xfree releases both, and the caller's
// string need not outlive the call.
STRLIST make_node(const char *string) {
  const size_t n = std::strlen(string);
  STRLIST sl = static_cast<STRLIST>(xmalloc(sizeof(struct string_list) + n));
  sl->next = nullptr;
  sl->flags = 0;
  std::memcpy(sl->d, string, n + 1);
  return sl;
}

// Makes a node holding the string, or its UTF-8 form when it is native.
STRLIST make_node2(const char *string, int is_utf8) {
  if (is_utf8) {
    return make_node(string);
  }
  // The converted text is only a temporary: make_node copies it, so it is freed here.
  char *utf8 = native_to_utf8(string);
  STRLIST sl = make_node(utf8);
  xfree(utf8);
  return sl;
}

STRLIST push(STRLIST *list, STRLIST sl) {
  sl->next = *list;
  *list = sl;
  return sl;
}

// Walks to the tail on each call, so building a long list this way takes quadratic time, while
// push takes constant time.
STRLIST append(STRLIST *list, STRLIST sl) {
  STRLIST last = strlist_last(*list);
  if (last) {
    last->next = sl;
  } else {
    *list = sl;
  }
  return sl;
}

// Both sides are folded with upper before comparing. buf needs no terminator, but sub does; an
// empty sub matches at buf at once, even when buflen is 0.
template <typename Upper>
const char *find_folded(const char *buf, size_t buflen, const char *sub, Upper upper) {
  const size_t n = std::strlen(sub);
  // Written as a sum because buflen - n would wrap when sub is the longer: with buflen 3 and n 5,
  // 0 + 5 <= 3 fails and nothing is read.
  for (size_t i = 0; i + n <= buflen; i++) {
    size_t k = 0;
    while (k < n && upper(static_cast<byte>(buf[i + k])) == upper(static_cast<byte>(sub[k]))) {
      k++;
    }
    if (k == n) {
      return buf + i;
    }
  }
  return nullptr;
}

constexpr const char trailing_ws[] = " \t\r\n";

}  // namespace

void free_strlist(STRLIST sl) {
  while (sl) {
    // The link must be read before xfree takes the node that holds it.
    STRLIST next = sl->next;
    xfree(sl);
    sl = next;
  }
}

STRLIST add_to_strlist(STRLIST *list, const char *string) { return push(list, make_node(string)); }

STRLIST add_to_strlist2(STRLIST *list, const char *string, int is_utf8) {
  return push(list, make_node2(string, is_utf8));
}

STRLIST append_to_strlist(STRLIST *list, const char *string) { return append(list, make_node(string)); }

STRLIST append_to_strlist2(STRLIST *list, const char *string, int is_utf8) {
  return append(list, make_node2(string, is_utf8));
}

// Gives null when node is the head or the list is empty; a null node yields the last element.
STRLIST strlist_prev(STRLIST head, STRLIST node) {
  // Stops at the node, or after the last one when the node is not listed.
  STRLIST prev = nullptr;
  for (STRLIST n = head; n && n != node; n = n->next) {
    prev = n;
  }
  return prev;
}

STRLIST strlist_last(STRLIST node) {
  if (node) {
    while (node->next) {
      node = node->next;
    }
  }
  return node;
}

char *pop_strlist(STRLIST *list) {
  STRLIST sl = *list;
  if (!sl) {
    return nullptr;
  }
  *list = sl->next;
  // The text lives inside the node, so it is duplicated before the node goes; the caller frees the
  // copy.
  char *str = xstrdup(sl->d);
  xfree(sl);
  return str;
}

const char *memistr(const char *buf, size_t buflen, const char *sub) {
  return find_folded(buf, buflen, sub, [](byte c) { return std::toupper(c); });
}

const char *ascii_memistr(const char *buf, size_t buflen, const char *sub) {
  return find_folded(buf, buflen, sub, [](byte c) { return ascii_toupper(c); });
}

// n counts the terminator: "abcdef" with n 4 gives "abc". With n 0 nothing is written and dest
// comes back as passed, null included.
char *mem2str(char *dest, const void *src, size_t n) {
  if (!n) {
    return dest;
  }
  if (!dest) {
    dest = static_cast<char *>(xmalloc(n));
  }
  const char *s = static_cast<const char *>(src);
  size_t i = 0;
  for (; i + 1 < n && s[i]; i++) {
    dest[i] = s[i];
  }
  dest[i] = 0;
  return dest;
}

// Works in place, so the pointer passed in stays valid for freeing. For "  ab ", p skips 2, n
// drops from 3 to 2, and "ab" moves to the front.
char *trim_spaces(char *str) {
  char *p = str;
  while (*p && std::isspace(static_cast<byte>(*p))) {
    p++;
  }
  size_t n = std::strlen(p);
  while (n && std::isspace(static_cast<byte>(p[n - 1]))) {
    n--;
  }
  std::memmove(str, p, n);
  str[n] = 0;
  return str;
}

unsigned check_trailing_chars(const byte *line, unsigned len, const char *trimchars) {
  // strchr finds the terminator for a NUL byte, so NULs count as trimmable.
  while (len && std::strchr(trimchars, line[len - 1])) {
    len--;
  }
  return len;
}

unsigned trim_trailing_chars(byte *line, unsigned len, const char *trimchars) {
  const unsigned n = check_trailing_chars(line, len, trimchars);
  // An untrimmed line gets no terminator, since line[len] may lie beyond the buffer.
  if (n < len) {
    line[n] = 0;
  }
  return n;
}

unsigned trim_trailing_ws(byte *line, unsigned len) { return trim_trailing_chars(line, len, trailing_ws); }

unsigned check_trailing_ws(const byte *line, unsigned len) {
  return check_trailing_chars(line, len, trailing_ws);
}

int string_count_chr(const char *string, int c) {
  int count = 0;
  for (; *string; string++) {
    // The cast lets a c such as 0xE9 match where char is signed.
    if (*string == static_cast<char>(c)) {
      count++;
    }
  }
  return count;
}

char *strlwr(char *s) {
  for (char *p = s; *p; p++) {
    *p = static_cast<char>(std::tolower(static_cast<byte>(*p)));
  }
  return s;
}

char *xtryasprintf(const char *fmt, ...) {
  va_list ap;
  char *buf;
  va_start(ap, fmt);
  const int rc = velmora_vasprintf(&buf, fmt, ap);
  va_end(ap);
  // buf is used only on success; failure becomes null here, whereas xasprintf treats it as fatal.
  return rc < 0 ? nullptr : buf;
}

char *xasprintf(const char *fmt, ...) {
  va_list ap;
  char *buf;
  va_start(ap, fmt);
  const int rc = velmora_vasprintf(&buf, fmt, ap);
  va_end(ap);
  if (rc < 0) {
    k27_log_fatal("velmora_asprintf failed: %s\n", std::strerror(errno));
  }
  return buf;
}
