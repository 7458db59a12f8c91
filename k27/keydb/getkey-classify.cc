// Key specifiers as users type them, turned into search descriptors.
#include <cstring>

#include "keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Valid only for characters that passed is_hex. Setting bit 0x20 folds upper case to lower: 'B'
// (0x42) becomes 'b' (0x62) and yields 11.
int nibble(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

// The value of the 8 hex digits at s.
u32 hex_word(const char *s) {
  u32 v = 0;
  for (int i = 0; i < 8; i++) {
    v = v << 4 | static_cast<u32>(nibble(s[i]));
  }
  return v;
}

// n bytes from the 2n hex digits at s.
void hex_bytes(const char *s, byte *out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    out[i] = static_cast<byte>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  }
}

}  // namespace

// Returns the search mode, or 0 when the text is no usable specifier. For the name modes the
// descriptor points into the caller's text, which must therefore outlive it.
int classify_user_id(const char *name, KEYDB_SEARCH_DESC *desc) {
  KEYDB_SEARCH_DESC dummy;
  if (!desc) {
    desc = &dummy;
  }
  // Clearing also covers the fingerprint field, so a 32-digit value leaves its last four bytes
  // zero.
  std::memset(desc, 0, sizeof *desc);

  const char *s = name;
  while (is_blank(*s)) {
    s++;
  }
  KeydbSearchMode mode = KEYDB_SEARCH_MODE_NONE;
  switch (*s) {
    case 0:
    case '#':
      return 0;
    case '*':
      mode = KEYDB_SEARCH_MODE_SUBSTR;
      desc->u.name = s + 1;
      break;
    case '=':
      mode = KEYDB_SEARCH_MODE_EXACT;
      desc->u.name = s + 1;
      break;
    case '<':
      mode = KEYDB_SEARCH_MODE_MAIL;
      // Unlike the other prefixes, the opening angle bracket stays part of the name.
      desc->u.name = s;
      break;
    case '@':
      mode = KEYDB_SEARCH_MODE_MAILSUB;
      desc->u.name = s + 1;
      break;
    case ':': {
      // ":" and 32 or 40 hex digits and ":"; what follows is ignored.
      const char *digits = s + 1;
      const char *end = std::strchr(digits, ':');
      if (!end) {
        return 0;
      }
      const size_t n = static_cast<size_t>(end - digits);
      for (size_t i = 0; i < n; i++) {
        if (!is_hex(digits[i])) {
          return 0;
        }
      }
      if (n != 32 && n != 40) {
        return 0;
      }
      hex_bytes(digits, desc->u.fpr, n / 2);
      mode = KEYDB_SEARCH_MODE_FPR;
      break;
    }
    default: {
      const char *p = s;
      const bool hexprefix = p[0] == '0' && p[1] == 'x';
      if (hexprefix) {
        p += 2;
      }
      long count = 0;
      while (is_hex(p[count])) {
        count++;
      }
      // The mark is counted for a moment so that the next check looks at the character behind it;
      // the count is corrected further down.
      if (count >= 8 && p[count] == '!') {
        desc->exact = 1;
        count++;
      }
      // A number must end the text or be followed by a blank.
      if (count && p[count] && !is_blank(p[count])) {
        if (hexprefix) {
          return 0;
        }
        // Text that only starts like a number is searched as a name: "deadbeefs" has eight hex
        // digits, but the "s" sets the count to 0. With an exclamation mark, as in "12345678!x",
        // the count ends at -1, which matches no length either.
        count = 0;
      }
      if (desc->exact) {
        count--;
      }
      // Without a prefix one extra leading zero is allowed.
      const bool zero = !hexprefix && *p == '0';
      // "012345678" has nine digits, so p moves on by one and the ID is 12345678. With the 0x
      // prefix the same nine digits are refused.
      if (count == 8 || (zero && count == 9)) {
        p += count - 8;
        desc->u.kid[0] = 0;
        desc->u.kid[1] = hex_word(p);
        mode = KEYDB_SEARCH_MODE_SHORT_KID;
      } else if (count == 16 || (zero && count == 17)) {
        p += count - 16;
        desc->u.kid[0] = hex_word(p);
        desc->u.kid[1] = hex_word(p + 8);
        mode = KEYDB_SEARCH_MODE_LONG_KID;
      } else if (count == 32 || (zero && count == 33)) {
        p += count - 32;
        hex_bytes(p, desc->u.fpr, 16);
        mode = KEYDB_SEARCH_MODE_FPR16;
      } else if (count == 40 || (zero && count == 41)) {
        p += count - 40;
        hex_bytes(p, desc->u.fpr, 20);
        mode = KEYDB_SEARCH_MODE_FPR20;
      } else if (hexprefix) {
        return 0;
      } else {
        // An exclamation mark asks for an exact key only behind a number, so a name search must
        // not keep the flag.
        desc->exact = 0;
        desc->u.name = s;
        mode = KEYDB_SEARCH_MODE_SUBSTR;
      }
      break;
    }
  }
  desc->mode = mode;
  return mode;
}

// ---- Automatic key location ------------------------------------------------------

const char *keystr_from_desc(struct keydb_search_desc *desc) {
  switch (desc->mode) {
    case KEYDB_SEARCH_MODE_SHORT_KID:
    case KEYDB_SEARCH_MODE_LONG_KID:
      return keystr(desc->u.kid);
    case KEYDB_SEARCH_MODE_FPR20: {
      // The key ID of a version 4 key is the last eight bytes of its 20-byte fingerprint: bytes 12
      // to 15 and 16 to 19.
      u32 keyid[2] = {buffer_to_u32(desc->u.fpr + 12), buffer_to_u32(desc->u.fpr + 16)};
      return keystr(keyid);
    }
    case KEYDB_SEARCH_MODE_FPR16:
      // A version 3 fingerprint is a hash from which the key ID cannot be derived, so a fixed text
      // is returned.
      return "?v3 fpr?";
    default:
      BUG();
  }
}
