// BER-TLV search, BER headers and canonical S-expression tokens. The bytes
// come from the card or from a caller's key data, so every length is
// checked against what remains before it is used.
#include "tlv.h"

#include <algorithm>

#include "cursor.h"
#include "util.h"

namespace {

// How deep the search follows constructed objects below the top.
constexpr int MAX_TLV_NESTING = 100;

}  // namespace

const unsigned char *do_find_tlv(const unsigned char *buffer, size_t length, int tag,
                                 size_t *nbytes, int nestlevel) {
  byte_cursor c(buffer, length);
  while (c.left() >= 2) {
    const byte first = c.data()[0];
    if (first == 0x00 || first == 0xff) {
      c.skip(1);  // padding between objects
      continue;
    }
    const bool constructed = first & 0x20;
    int this_tag = first;
    if ((first & 0x1f) == 0x1f) {
      c.skip(1);
      // Tags of three or more bytes are not supported.
      if (c.left() < 2 || (c.data()[0] & 0x1f) == 0x1f) {
        return nullptr;
      }
      this_tag = first << 8 | (c.data()[0] & 0x7f);
    }
    c.skip(1);  // the last tag byte; the length byte follows (checked above)
    byte lenbyte = 0;
    c.get_u8(&lenbyte);
    size_t len;
    if (lenbyte < 0x80) {
      len = lenbyte;
    } else if (lenbyte == 0x81) {
      byte b;
      if (!c.get_u8(&b)) {
        return nullptr;
      }
      len = b;
    } else if (lenbyte == 0x82) {
      u16 v;
      if (!c.get_u16(&v)) {
        return nullptr;
      }
      len = v;
    } else {
      return nullptr;
    }
    if (constructed && nestlevel < MAX_TLV_NESTING) {
      const unsigned char *inner = do_find_tlv(c.data(), std::min(len, c.left()), tag, nbytes,
                                               nestlevel + 1);
      if (inner) {
        return inner;
      }
    }
    if (this_tag == tag) {
      *nbytes = len;
      return c.data();
    }
    if (!c.skip(len)) {
      return nullptr;
    }
  }
  return nullptr;
}

const unsigned char *find_tlv_unchecked(const unsigned char *buffer, size_t length, int tag,
                                        size_t *nbytes) {
  return do_find_tlv(buffer, length, tag, nbytes, 0);
}

const unsigned char *find_tlv(const unsigned char *buffer, size_t length, int tag,
                              size_t *nbytes) {
  const unsigned char *p = do_find_tlv(buffer, length, tag, nbytes, 0);
  if (p && *nbytes > static_cast<size_t>(buffer + length - p)) {
    return nullptr;  // the value would run past the end
  }
  return p;
}

int parse_ber_header(const unsigned char **buffer, size_t *size, int *r_class,
                     unsigned long *r_tag, int *r_constructed, int *r_ndef, size_t *r_length,
                     size_t *r_nhdr) {
  *r_ndef = 0;
  *r_length = 0;
  *r_nhdr = 0;
  byte_cursor c(*buffer, *size);
  byte b;
  if (!c.get_u8(&b)) {
    return K27ERR_EOF;
  }
  ++*r_nhdr;
  *r_class = (b & 0xc0) >> 6;
  *r_constructed = (b & 0x20) ? 1 : 0;
  unsigned long tag = b & 0x1f;
  if (tag == 0x1f) {
    // High tag number form: seven bits per byte until one with bit 7 clear.
    tag = 0;
    do {
      tag <<= 7;
      if (!c.get_u8(&b)) {
        return K27ERR_EOF;
      }
      ++*r_nhdr;
      tag |= b & 0x7f;
    } while (b & 0x80);
  }
  *r_tag = tag;
  if (!c.get_u8(&b)) {
    return K27ERR_EOF;
  }
  ++*r_nhdr;
  if (b < 0x80) {
    *r_length = b;
  } else if (b == 0x80) {
    *r_ndef = 1;
  } else if (b == 0xff) {
    return K27ERR_GENERAL_ERROR;
  } else {
    const unsigned count = b & 0x7f;
    if (count > 4) {
      return K27ERR_GENERAL_ERROR;
    }
    size_t len = 0;
    for (unsigned i = 0; i < count; i++) {
      if (!c.get_u8(&b)) {
        return K27ERR_EOF;
      }
      ++*r_nhdr;
      len = len << 8 | b;
    }
    *r_length = len;
  }
  if (*r_class == 0 && !*r_tag) {
    *r_length = 0;  // end-of-contents
  }
  *buffer = c.data();
  *size = c.left();
  return 0;
}

int parse_sexp(const unsigned char **buf, size_t *buflen, int *depth, const unsigned char **tok,
               size_t *toklen) {
  *tok = nullptr;
  *toklen = 0;
  byte_cursor c(*buf, *buflen);
  if (c.empty()) {
    return *depth ? K27ERR_INVALID_ARGUMENT : 0;
  }
  const byte first = c.data()[0];
  if (first == '(') {
    ++*depth;
    c.skip(1);
  } else if (first == ')') {
    if (!*depth) {
      return K27ERR_INVALID_ARGUMENT;
    }
    --*depth;
    *toklen = 1;
    c.skip(1);
  } else {
    u32 len = 0;
    while (!c.empty() && c.data()[0] >= '0' && c.data()[0] <= '9') {
      const u32 digit = c.data()[0] - '0';
      // A length beyond 32 bits cannot be satisfied; do not let it wrap.
      if (len > (0xffffffffu - digit) / 10) {
        return K27ERR_INVALID_ARGUMENT;
      }
      len = len * 10 + digit;
      c.skip(1);
    }
    if (c.empty() || c.data()[0] != ':') {
      return K27ERR_INVALID_ARGUMENT;
    }
    c.skip(1);
    if (len > c.left()) {
      return K27ERR_INVALID_ARGUMENT;
    }
    *tok = c.data();
    *toklen = len;
    c.skip(len);
  }
  *buf = c.data();
  *buflen = c.left();
  return 0;
}
