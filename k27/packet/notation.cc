// Notations (RFC 4880, 5.2.3.16): parsed from their option text
// "[-][!]name=value", and read back from a signature's hashed area.
#include <cstring>

#include "runtime/options.h"
#include "packet.h"
#include "util.h"

namespace {

// Turns notation option text into a record and signature subpackets into a list of such records.
// Both builders start from a zeroed record and fill it with heap strings, so one release function
// serves finished lists and half-built records alike. The text parser rejects bad input with a
// logged error and null, while the signature reader logs a malformed subpacket and goes on to the
// next.
bool is_name_char(byte c) { return (c >= 0x20 && c < 0x7f) || (c >= '\t' && c <= '\r'); }

bool is_control(byte c) { return c < 0x20 || c == 0x7f; }

char *copy_bytes_as_string(const byte *p, size_t n) {
  char *s = static_cast<char *>(xmalloc(n + 1));
  if (n) {
    std::memcpy(s, p, n);
  }
  s[n] = 0;
  return s;
}

}  // namespace

void free_notation(struct notation *notation) {
  while (notation) {
    // The link must be read before the record that holds it is freed.
    struct notation *next = notation->next;
    xfree(notation->name);
    xfree(notation->value);
    xfree(notation->altvalue);
    xfree(notation->bdat);
    xfree(notation);
    notation = next;
  }
}

struct notation *string_to_notation(const char *string, int is_utf8) {
  auto *notation = static_cast<struct notation *>(xmalloc_clear(sizeof(struct notation)));
  if (*string == '-') {
    // A notation to be removed; it may name no value.
    notation->flags.ignore = 1;
    string++;
  }
  // Tested after the dash, so "-!a@b" sets both flags, while in "!-a@b=c" the dash becomes part of
  // the name.
  if (*string == '!') {
    notation->flags.critical = 1;
    string++;
  }

  int saw_at = 0;
  const char *s = string;
  for (; *s != '='; s++) {
    // Only a removal may end without '='; s then rests on the terminator, and value stays null.
    if (!*s && notation->flags.ignore) {
      break;
    }
    const byte c = static_cast<byte>(*s);
    if (!c || !is_name_char(c)) {
      k27_log_error("%s", _("a notation name must have only printable characters or spaces, and end with an '='\n"));
      free_notation(notation);
      return nullptr;
    }
    if (c == '@') {
      saw_at++;
    }
  }
  notation->name = copy_bytes_as_string(reinterpret_cast<const byte *>(string), static_cast<size_t>(s - string));

  if (!saw_at && !opt.expert) {
    k27_log_error("%s", _("a user notation name must contain the '@' character\n"));
    free_notation(notation);
    return nullptr;
  }
  // Unlike the missing '@', this is refused in expert mode too.
  if (saw_at > 1) {
    k27_log_error("%s", _("a notation name must not contain more than one '@' character\n"));
    free_notation(notation);
    return nullptr;
  }

  if (*s) {
    const char *value = s + 1;
    bool highbit = false;
    for (const char *i = value; *i; i++) {
      const byte c = static_cast<byte>(*i);
      if (c & 0x80) {
        highbit = true;
      } else if (is_control(c)) {
        k27_log_error("%s", _("a notation value must not use any control characters\n"));
        free_notation(notation);
        return nullptr;
      }
    }
    // Pure ASCII reads the same in UTF-8, so only high-bit text not already UTF-8 is converted.
    notation->value = !highbit || is_utf8 ? xstrdup(value) : native_to_utf8(value);
  }
  return notation;
}

struct notation *sig_to_notation(PKT_signature *sig) {
  struct notation *list = nullptr;
  int seq = 0;
  int crit = 0;
  size_t len = 0;
  const byte *p;
  while ((p = enum_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION, &len, &seq, &crit))) {
    if (len < 8) {
      k27_log_info(_("WARNING: invalid notation data found\n"));
      continue;
    }
    const size_t n1 = static_cast<size_t>(p[4]) << 8 | p[5];
    const size_t n2 = static_cast<size_t>(p[6]) << 8 | p[7];
    // The lengths must fill the subpacket exactly: bytes 0, 5, 1, 2 give n1 = 5 and n2 = 258, so
    // len must be 271. This also keeps the copies below within the data.
    if (8 + n1 + n2 != len) {
      k27_log_info(_("WARNING: invalid notation data found\n"));
      continue;
    }
    auto *n = static_cast<struct notation *>(xmalloc_clear(sizeof(struct notation)));
    n->name = copy_bytes_as_string(p + 8, n1);
    if (p[0] & 0x80) {
      n->value = copy_bytes_as_string(p + 8 + n1, n2);
    } else {
      // At least one byte is allocated, so bdat is non-null even for an empty binary value.
      n->bdat = static_cast<byte *>(xmalloc(n2 ? n2 : 1));
      if (n2) {
        std::memcpy(n->bdat, p + 8 + n1, n2);
      }
      n->blen = n2;
      n->value = xstrconcat("[ ", _("not human readable"), " ]", nullptr);
    }
    n->flags.critical = crit ? 1 : 0;
    // Prepending leaves the list in reverse subpacket order.
    n->next = list;
    list = n;
  }
  return list;
}
