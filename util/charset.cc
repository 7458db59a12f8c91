// The native character set and the conversions between it and UTF-8.
// Characters the native set cannot show come out as the escaped bytes of
// their UTF-8 form, so nothing is lost or silently replaced; so do C1
// control characters and sequences that are not valid UTF-8 although they
// look complete (overlong forms, surrogates, values above U+10FFFF), since
// those would otherwise reach a terminal or a colon listing as controls or
// as a disguised delimiter.
#include <algorithm>
#include <cstring>
#include <langinfo.h>

#include "escape.h"
#include "util.h"

namespace {

// Bytes 0x80 to 0xFF of ISO/IEC 8859-2, from the Unicode consortium's
// mapping (0x80 to 0x9F are the C1 controls).
constexpr u16 latin2_unicode[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087,
    0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D, 0x008E, 0x008F,
    0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F,
    0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7,
    0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD, 0x017D, 0x017B,
    0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7,
    0x00B8, 0x0161, 0x015F, 0x0165, 0x017A, 0x02DD, 0x017E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Bytes 0x80 to 0xFF of KOI8-R (RFC 1489).
constexpr u16 koi8_unicode[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524,
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590,
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7,
    0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555, 0x2556,
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565,
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9,
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

// Process-wide; set at start-up and by the character-set option.
const char *active_charset_name = "iso-8859-1";
const u16 *active_charset;  // NULL for ISO-8859-1, which maps byte b to U+00b
int no_translation;         // 1 when the native set is UTF-8

// Counts the output, and writes it too when given a buffer.
struct out_buf {
  char *p;
  size_t n;

  void put(const char *s, size_t k) {
    if (p) {
      std::memcpy(p + n, s, k);
    }
    n += k;
  }
  void put(char c) { put(&c, 1); }
  void put_hex(byte c) {
    char e[ESCAPE_MAX];
    put(e, hex_escape(c, e));
  }
};

// Encodes native bytes as UTF-8, with the table for bytes of 0x80 and up,
// or the bytes themselves as code points when there is none.
char *to_utf8(const char *string, const u16 *table) {
  const byte *s = reinterpret_cast<const byte *>(string);
  size_t length = 0;
  for (const byte *p = s; *p; p++) {
    length += *p < 0x80 ? 1 : table ? 3 : 2;
  }
  char *buffer = static_cast<char *>(xmalloc(length + 1));
  char *q = buffer;
  for (; *s; s++) {
    if (*s < 0x80) {
      *q++ = static_cast<char>(*s);
      continue;
    }
    const unsigned cp = table ? table[*s - 0x80] : *s;
    if (cp < 0x800) {
      *q++ = static_cast<char>(0xC0 | (cp >> 6));
    } else {
      *q++ = static_cast<char>(0xE0 | (cp >> 12));
      *q++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *q++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  *q = 0;
  return buffer;
}

// Whether an ASCII byte must be escaped for the delimiter (see
// utf8_to_native).
bool needs_escape(byte c, int delim) {
  return delim != -1 && (c < 0x20 || c == 0x7F || c == delim || (c == '\\' && delim));
}

// A complete sequence of len bytes that decodes to val but is no valid
// UTF-8: the shortest form is required, surrogates are not characters, and
// nothing lies beyond U+10FFFF (so 5- and 6-byte forms never qualify).
bool invalid_utf8(u32 val, size_t len) {
  switch (len) {
    case 2:
      return val < 0x80;
    case 3:
      return val < 0x800 || (val >= 0xD800 && val <= 0xDFFF);
    case 4:
      return val < 0x10000 || val > 0x10FFFF;
    default:
      return true;
  }
}

// The C1 controls U+0080 to U+009F (0x9B is the 8-bit CSI of terminals),
// escaped whenever ASCII controls are.
bool c1_control(u32 val, int delim) { return delim != -1 && val >= 0x80 && val <= 0x9F; }

// One pass of the UTF-8 to native conversion; see utf8_to_native.
void convert_utf8(const byte *s, size_t length, int delim, out_buf *out) {
  int nleft = 0;
  byte encbuf[8];
  size_t encidx = 0;
  u32 val = 0;
  bool resync = false;

  auto escape_sequence = [&] {
    for (size_t i = 0; i < encidx; i++) {
      out->put_hex(encbuf[i]);
    }
  };

  for (size_t i = 0; i < length; i++) {
    const byte c = s[i];
    if (resync) {
      if ((c >= 0x80 && c <= 0xBF) || c == 0xFE || c == 0xFF) {
        out->put_hex(c);
        continue;
      }
      resync = false;
    }
    if (!nleft) {
      if (c < 0x80) {
        if (needs_escape(c, delim)) {
          char e[ESCAPE_MAX];
          out->put(e, escape_byte(c, e));
        } else {
          out->put(static_cast<char>(c));
        }
        continue;
      }
      if ((c & 0xE0) == 0xC0) {
        nleft = 1;
        val = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        nleft = 2;
        val = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        nleft = 3;
        val = c & 0x07;
      } else if ((c & 0xFC) == 0xF8) {
        nleft = 4;
        val = c & 0x03;
      } else if ((c & 0xFE) == 0xFC) {
        nleft = 5;
        val = c & 0x01;
      } else {
        out->put_hex(c);
        resync = true;
        continue;
      }
      encbuf[0] = c;
      encidx = 1;
      continue;
    }
    if ((c & 0xC0) != 0x80) {
      // A broken sequence: its bytes and the breaking byte are shown.
      escape_sequence();
      out->put_hex(c);
      nleft = 0;
      resync = true;
      continue;
    }
    encbuf[encidx++] = c;
    val = (val << 6) | (c & 0x3F);
    if (--nleft) {
      continue;
    }
    if (invalid_utf8(val, encidx) || c1_control(val, delim)) {
      escape_sequence();
    } else if (no_translation) {
      out->put(reinterpret_cast<const char *>(encbuf), encidx);
    } else if (active_charset) {
      const u16 *hit = std::find(active_charset, active_charset + 128, val);
      if (hit != active_charset + 128) {
        out->put(static_cast<char>(0x80 + (hit - active_charset)));
      } else {
        escape_sequence();
      }
    } else if (val >= 0x80 && val <= 0xFF) {
      out->put(static_cast<char>(val));
    } else {
      escape_sequence();
    }
  }
}

bool is_lead_byte(byte c) {
  return (c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0 || (c & 0xFC) == 0xF8 ||
         (c & 0xFE) == 0xFC;
}

}  // namespace

int set_native_charset(const char *newset) {
  if (!newset) {
    newset = ::nl_langinfo(CODESET);
  }
  if (std::strlen(newset) > 3 && !ascii_strncasecmp(newset, "iso", 3)) {
    newset += 3;
    if (*newset == '-' || *newset == '_') {
      newset++;
    }
  }
  if (!*newset || !ascii_strcasecmp(newset, "8859-1") || !ascii_strcasecmp(newset, "646") ||
      !ascii_strcasecmp(newset, "ASCII") || !ascii_strcasecmp(newset, "ANSI_X3.4-1968")) {
    active_charset_name = "iso-8859-1";
    active_charset = nullptr;
    no_translation = 0;
  } else if (!ascii_strcasecmp(newset, "utf8") || !ascii_strcasecmp(newset, "utf-8")) {
    active_charset_name = "utf-8";
    active_charset = nullptr;
    no_translation = 1;
  } else if (!ascii_strcasecmp(newset, "8859-2")) {
    active_charset_name = "iso-8859-2";
    active_charset = latin2_unicode;
    no_translation = 0;
  } else if (!ascii_strcasecmp(newset, "koi8-r")) {
    active_charset_name = "koi8-r";
    active_charset = koi8_unicode;
    no_translation = 0;
  } else {
    return 1;
  }
  return 0;
}

const char *get_native_charset(void) { return active_charset_name; }

char *native_to_utf8(const char *string) {
  if (no_translation) {
    return xstrdup(string);
  }
  return to_utf8(string, active_charset);
}

char *utf8_to_native(const char *string, size_t length, int delim) {
  const byte *s = reinterpret_cast<const byte *>(string);
  out_buf count{nullptr, 0};
  convert_utf8(s, length, delim, &count);
  out_buf out{static_cast<char *>(xmalloc(count.n + 1)), 0};
  convert_utf8(s, length, delim, &out);
  out.p[out.n] = 0;
  return out.p;
}

char *string_to_utf8(const char *string) {
  if (!string) {
    return nullptr;
  }
  const byte *s = reinterpret_cast<const byte *>(string);
  const byte *high = s;
  while (*high && !(*high & 0x80)) {
    high++;
  }
  if (!*high) {
    return xstrdup(string);
  }
  if ((high[1] & 0xC0) == 0x80 && is_lead_byte(high[0])) {
    return xstrdup(string);  // already UTF-8
  }
  if (std::strchr(string, 0xC3)) {
    return xstrdup(string);
  }
  return to_utf8(string, nullptr);  // Latin-1
}
