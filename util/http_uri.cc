// URLs for the HTTP client: parsing "http" URLs into their parts, percent
// escapes both ways, the relative path sent on the request line, and the
// redaction of credentials in URLs shown.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "http.h"
#include "util.h"

namespace {

// The characters a URL may hold as they are, besides letters and digits.
constexpr char kUrlChars[] = "@!\"#$%&'()*+,-./:;<=>?[\\]^_{|}~";

bool is_url_char(byte c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c && std::strchr(kUrlChars, c));
}

// Unescapes in place; fails for a bad escape or, unless allowed, a byte
// that would end the string.
bool unescape_text(char *s, bool allow_nul, size_t *r_len) {
  const int n = remove_escapes(s);
  if (n < 0 || (!allow_nul && std::strlen(s) != static_cast<size_t>(n))) {
    return false;
  }
  if (r_len) {
    *r_len = static_cast<size_t>(n);
  }
  return true;
}

// A host name goes into the request line and the Host header unescaped, so
// a decoded control byte or blank would let the URL add header lines.
bool host_is_clean(const char *host) {
  for (const byte *p = reinterpret_cast<const byte *>(host); *p; p++) {
    if (*p <= ' ' || *p == 0x7f) {
      return false;
    }
  }
  return true;
}

// The authority (user information, host, port) after "//".
int parse_authority(PARSED_URI uri, char *p) {
  char *at = std::strchr(p, '@');
  if (at) {
    uri->auth = p;
    *at = 0;
    p = at + 1;
  }
  strlwr(p);
  char *portpos = p;
  char *close;
  if (*p == '[' && (close = std::strchr(p, ']'))) {
    *close = 0;
    p++;
    portpos = close + 1;
  }
  char *colon = std::strchr(portpos, ':');
  if (colon) {
    *colon = 0;
    // atoi's reading: digits up to the first other character, none gives 0.
    long port = 0;
    for (const char *d = colon + 1; *d >= '0' && *d <= '9'; d++) {
      port = port * 10 + (*d - '0');
      if (port > 65535) {
        return K27ERR_BAD_URI;
      }
    }
    uri->port = static_cast<unsigned short>(port);
  }
  uri->host = p;
  if (!unescape_text(uri->host, false, nullptr) || !host_is_clean(uri->host)) {
    return K27ERR_BAD_URI;
  }
  return 0;
}

int do_parse_uri(PARSED_URI uri) {
  char *p = uri->buffer;
  for (const byte *c = reinterpret_cast<const byte *>(p); *c; c++) {
    if (!is_url_char(*c)) {
      return K27ERR_BAD_URI;
    }
  }
  char *colon = std::strchr(p, ':');
  if (!colon || colon == p) {
    return K27ERR_BAD_URI;
  }
  *colon = 0;
  strlwr(p);
  uri->scheme = p;
  if (std::strcmp(uri->scheme, "http")) {
    return K27ERR_UNSUPPORTED_URI;
  }
  uri->port = 80;
  p = colon + 1;
  if (*p != '/') {
    return K27ERR_UNSUPPORTED_URI;
  }
  p++;
  if (*p == '/') {
    p++;
    char *slash = std::strchr(p, '/');
    if (slash) {
      *slash = 0;
    }
    const int rc = parse_authority(uri, p);
    if (rc) {
      return rc;
    }
    p = slash ? slash + 1 : nullptr;
  }
  if (!p || !*p) {
    return 0;
  }
  char *query = std::strchr(p, '?');
  if (query) {
    *query++ = 0;
  }
  uri->path = p;
  if (!unescape_text(uri->path, false, nullptr)) {
    return K27ERR_BAD_URI;
  }
  if (!query) {
    return 0;
  }
  URI_TUPLE *tail = &uri->query;
  while (query) {
    char *amp = std::strchr(query, '&');
    if (amp) {
      *amp++ = 0;
    }
    URI_TUPLE t = parse_tuple(query);
    if (!t) {
      return K27ERR_BAD_URI;
    }
    *tail = t;
    tail = &t->next;
    query = amp;
  }
  return 0;
}

}  // namespace

int remove_escapes(char *string) {
  int n = 0;
  byte *s = reinterpret_cast<byte *>(string);
  byte *d = s;
  for (; *s; s++, d++, n++) {
    if (*s == '%') {
      // hextobyte stops at the first byte that is no hex digit, the end too.
      const int v = hextobyte(reinterpret_cast<const char *>(s + 1));
      if (v < 0) {
        *d = 0;
        return -1;
      }
      *d = static_cast<byte>(v);
      s += 2;
    } else {
      *d = *s;
    }
  }
  *d = 0;
  return n;
}

size_t insert_escapes(char *buffer, const char *string, const char *special) {
  size_t n = 0;
  for (const byte *s = reinterpret_cast<const byte *>(string); *s; s++) {
    if (!is_url_char(*s) || std::strchr(special, *s)) {
      if (buffer) {
        std::snprintf(buffer + n, 4, "%%%02X", *s);
      }
      n += 3;
    } else {
      if (buffer) {
        buffer[n] = static_cast<char>(*s);
      }
      n++;
    }
  }
  return n;
}

URI_TUPLE parse_tuple(char *string) {
  char *eq = std::strchr(string, '=');
  if (eq) {
    *eq++ = 0;
  }
  size_t valuelen = 0;
  if (!unescape_text(string, false, nullptr) || (eq && !unescape_text(eq, true, &valuelen))) {
    return nullptr;
  }
  auto *t = static_cast<URI_TUPLE>(xmalloc_clear(sizeof(struct uri_tuple)));
  t->name = string;
  // Without "=" the value is the empty string at the end of the name.
  t->value = eq ? eq : string + std::strlen(string);
  t->valuelen = valuelen;
  return t;
}

int parse_uri(PARSED_URI *ret_uri, const char *uri) {
  *ret_uri = nullptr;
  const size_t len = std::strlen(uri);
  auto *u = static_cast<PARSED_URI>(xmalloc_clear(sizeof(struct parsed_uri) + len));
  std::memcpy(u->buffer, uri, len + 1);
  char *end = u->buffer + len;
  u->scheme = u->host = u->path = end;
  const int rc = do_parse_uri(u);
  if (rc) {
    release_parsed_uri(u);
    return rc;
  }
  *ret_uri = u;
  return 0;
}

void release_parsed_uri(PARSED_URI uri) {
  if (!uri) {
    return;
  }
  for (URI_TUPLE list : {uri->query, uri->params}) {
    while (list) {
      URI_TUPLE next = list->next;
      xfree(list);
      list = next;
    }
  }
  xfree(uri);
}

char *build_rel_path(PARSED_URI uri) {
  constexpr const char *kPathSpecial = "%;?&";
  constexpr const char *kQuerySpecial = "%;?&=";
  // The value is escaped up to its first zero byte, as a C string.
  size_t n = insert_escapes(nullptr, uri->path, kPathSpecial);
  for (URI_TUPLE t = uri->query; t; t = t->next) {
    n += 1 + insert_escapes(nullptr, t->name, kQuerySpecial) + 1 + insert_escapes(nullptr, t->value, kQuerySpecial);
  }
  char *rel = static_cast<char *>(xmalloc(n + 1));
  char *p = rel + insert_escapes(rel, uri->path, kPathSpecial);
  for (URI_TUPLE t = uri->query; t; t = t->next) {
    *p++ = t == uri->query ? '?' : '&';
    p += insert_escapes(p, t->name, kQuerySpecial);
    *p++ = '=';
    p += insert_escapes(p, t->value, kQuerySpecial);
  }
  *p = 0;
  return rel;
}

char *http_redact_url(const char *url) {
  // The authority follows "//"; a text without it may still start with one.
  const char *authority = std::strstr(url, "//");
  authority = authority ? authority + 2 : url;
  const size_t span = std::strcspn(authority, "/");
  const char *at = static_cast<const char *>(std::memchr(authority, '@', span));
  if (!at) {
    return xstrdup(url);
  }
  return xasprintf("%.*s<set>%s", static_cast<int>(authority - url), url, at);
}
