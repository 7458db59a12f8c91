// Text from outside: user IDs and other strings through the character-set
// conversions in every native set, and date strings through the date
// parsers and printers. The converted text never carries a raw control
// character, delimiter or C1 control, and in UTF-8 it is valid UTF-8.
#include <cstring>
#include <string>

#include "util.h"

namespace {

// A valid, shortest-form UTF-8 string without C1 controls.
bool valid_utf8(const byte *s, size_t n) {
  for (size_t i = 0; i < n;) {
    const byte c = s[i];
    size_t len;
    unsigned cp;
    if (c < 0x80) {
      i++;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) {
      return false;
    }
    for (size_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xc0) != 0x80) {
        return false;
      }
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f)) {
      return false;
    }
    i += len;
  }
  return true;
}

void convert(const byte *data, size_t size, const char *set) {
  if (set_native_charset(set)) {
    __builtin_trap();
  }
  const bool utf8 = !std::strcmp(get_native_charset(), "utf-8");
  for (const int delim : {static_cast<int>(':'), 0, -1}) {
    char *out = utf8_to_native(reinterpret_cast<const char *>(data), size, delim);
    const size_t n = std::strlen(out);
    for (size_t i = 0; delim != -1 && i < n; i++) {
      const byte c = static_cast<byte>(out[i]);
      if (c < 0x20 || c == 0x7f || (delim && c == delim)) {
        __builtin_trap();
      }
    }
    if (utf8 && delim != -1 && !valid_utf8(reinterpret_cast<const byte *>(out), n)) {
      __builtin_trap();
    }
    // Back to UTF-8: always a complete string.
    char *back = native_to_utf8(out);
    xfree(back);
    xfree(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  for (const char *set : {"iso-8859-1", "iso-8859-2", "koi8-r", "utf-8"}) {
    convert(data, size, set);
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  char *s = string_to_utf8(text.c_str());
  xfree(s);
  char *p = make_printable_string(data, size, ':');
  for (const char *q = p; *q; q++) {
    if (static_cast<byte>(*q) < 0x20 || *q == ':') {
      __builtin_trap();
    }
  }
  xfree(p);

  const u32 stamp = scan_isodatestr(text.c_str());
  const u32 seconds = isotime2seconds(text.c_str());
  for (const u32 t : {stamp, seconds}) {
    static_cast<void>(strtimevalue(t));
    static_cast<void>(strtimestamp(t));
    static_cast<void>(isotimestamp(t));
    static_cast<void>(asctimestamp(t));
  }
  return 0;
}
