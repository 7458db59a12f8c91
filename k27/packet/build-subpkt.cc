// Building the subpacket areas of version-4 signatures (RFC 4880, 5.2.3.1)
// and the subpackets of attribute packets (5.12).
#include <cstring>

#include "cursor.h"
#include "packet.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// A subpacket length header: one byte below 192, two below 8384, else 255
// and four bytes. Returns the header's size.
size_t encode_subpkt_length(byte *hdr, size_t n) {
  if (n < 192) {
    hdr[0] = static_cast<byte>(n);
    return 1;
  }
  if (n < 8384) {
    n -= 192;
    hdr[0] = static_cast<byte>((n >> 8) + 192);
    hdr[1] = static_cast<byte>(n);
    return 2;
  }
  hdr[0] = 0xff;
  hdr[1] = static_cast<byte>(n >> 24);
  hdr[2] = static_cast<byte>(n >> 16);
  hdr[3] = static_cast<byte>(n >> 8);
  hdr[4] = static_cast<byte>(n);
  return 5;
}

// Reads one subpacket header: *hdrlen gets the bytes of the length field,
// *n the length (type byte included). False when the header or the
// subpacket runs past the area, or the length is 0 (not even a type byte).
bool next_subpkt(byte_cursor *c, size_t *hdrlen, size_t *n) {
  const size_t before = c->left();
  byte b;
  if (!c->get_u8(&b)) {
    return false;
  }
  if (b < 192) {
    *n = b;
  } else if (b < 255) {
    byte b2;
    if (!c->get_u8(&b2)) {
      return false;
    }
    *n = (static_cast<size_t>(b - 192) << 8) + b2 + 192;
  } else {
    u32 len;
    if (!c->get_u32(&len)) {
      return false;
    }
    *n = len;
  }
  *hdrlen = before - c->left();
  return *n && *n <= c->left();
}

subpktarea_t *alloc_area(size_t size) {
  auto *area = static_cast<subpktarea_t *>(xmalloc(sizeof(subpktarea_t) - 1 + size));
  area->size = size;
  area->len = 0;
  return area;
}

// Room for need more bytes; the area grows to exactly what it holds then.
subpktarea_t *grow_area(subpktarea_t *area, size_t need) {
  if (!area) {
    return alloc_area(need);
  }
  if (area->size - area->len < need) {
    const size_t size = area->len + need;
    area = static_cast<subpktarea_t *>(xrealloc(area, sizeof(subpktarea_t) - 1 + size));
    area->size = size;
  }
  return area;
}

u32 buf32_to_u32(const byte *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

void u32_to_buf(byte *p, u32 v) {
  p[0] = static_cast<byte>(v >> 24);
  p[1] = static_cast<byte>(v >> 16);
  p[2] = static_cast<byte>(v >> 8);
  p[3] = static_cast<byte>(v);
}

// The trust expression and the designated revokers point into the hashed
// area; after the area was changed (moved or shifted) they are found again.
void repoint_into_hashed(PKT_signature *sig, bool had_regexp) {
  if (had_regexp) {
    size_t n = 0;
    const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_REGEXP, &n);
    sig->trust_regexp = p && n ? p : nullptr;
  }
  if (sig->revkey) {
    xfree(sig->revkey);
    sig->revkey = nullptr;
    sig->numrevkeys = 0;
    parse_revkeys(sig);
  }
}

}  // namespace

int delete_sig_subpkt(subpktarea_t *area, sigsubpkttype_t reqtype) {
  if (!area) {
    return 0;
  }
  const int type = reqtype & ~SIGSUBPKT_FLAG_CRITICAL;
  int removed = 0;
  size_t off = 0;
  while (off < area->len) {
    byte_cursor c(area->data + off, area->len - off);
    size_t hdrlen, n;
    if (!next_subpkt(&c, &hdrlen, &n)) {
      k27_log_error("delete_subpkt: buffer shorter than subpacket\n");
      break;
    }
    const size_t total = hdrlen + n;
    if ((area->data[off + hdrlen] & ~SIGSUBPKT_FLAG_CRITICAL) == type) {
      std::memmove(area->data + off, area->data + off + total, area->len - off - total);
      area->len -= total;
      removed = 1;
    } else {
      off += total;
    }
  }
  return removed;
}

void build_sig_subpkt(PKT_signature *sig, sigsubpkttype_t reqtype, const byte *buffer, size_t buflen) {
  const bool critical = reqtype & SIGSUBPKT_FLAG_CRITICAL;
  const auto type = static_cast<sigsubpkttype_t>(reqtype & ~SIGSUBPKT_FLAG_CRITICAL);
  if (parse_one_sig_subpkt(buffer, buflen, type) < 0) {
    k27_log_bug("build_sig_subpkt: data of subpacket type %d too short\n", type);
  }
  const bool had_regexp = sig->trust_regexp;

  switch (type) {
    case SIGSUBPKT_REV_KEY:
    case SIGSUBPKT_NOTATION:
    case SIGSUBPKT_POLICY:
    case SIGSUBPKT_SIGNATURE:
      // These may occur more than once.
      break;
    default:
      delete_sig_subpkt(sig->hashed, type);
      delete_sig_subpkt(sig->unhashed, type);
      break;
  }

  const bool to_unhashed = type == SIGSUBPKT_ISSUER || type == SIGSUBPKT_SIGNATURE;
  subpktarea_t *&area = to_unhashed ? sig->unhashed : sig->hashed;
  byte hdr[5];
  const size_t hdrlen = encode_subpkt_length(hdr, buflen + 1);
  area = grow_area(area, hdrlen + 1 + buflen);
  byte *p = area->data + area->len;
  std::memcpy(p, hdr, hdrlen);
  p[hdrlen] = static_cast<byte>(type | (critical ? SIGSUBPKT_FLAG_CRITICAL : 0));
  if (buflen) {
    std::memcpy(p + hdrlen + 1, buffer, buflen);
  }
  area->len += hdrlen + 1 + buflen;
  const byte *data = p + hdrlen + 1;

  repoint_into_hashed(sig, had_regexp && type != SIGSUBPKT_REGEXP);

  switch (type) {
    case SIGSUBPKT_SIG_EXPIRE: {
      // A value of 0 means that the signature does not expire.
      const u32 value = buf32_to_u32(buffer);
      sig->flags.expired = value && static_cast<u64>(sig->timestamp) + value <= make_timestamp();
      break;
    }
    case SIGSUBPKT_EXPORTABLE:
      sig->flags.exportable = buffer[0] != 0;
      break;
    case SIGSUBPKT_TRUST:
      sig->trust_depth = buffer[0];
      sig->trust_value = buffer[1];
      break;
    case SIGSUBPKT_REGEXP:
      sig->trust_regexp = data;
      break;
    case SIGSUBPKT_REVOCABLE:
      sig->flags.revocable = buffer[0] != 0;
      break;
    case SIGSUBPKT_NOTATION:
      sig->flags.notation = 1;
      break;
    case SIGSUBPKT_PREF_KS:
      sig->flags.pref_ks = 1;
      break;
    case SIGSUBPKT_POLICY:
      sig->flags.policy_url = 1;
      break;
    default:
      break;
  }
}

void build_sig_subpkt_from_sig(PKT_signature *sig) {
  byte buf[8];
  u32_to_buf(buf, sig->keyid[0]);
  u32_to_buf(buf + 4, sig->keyid[1]);
  build_sig_subpkt(sig, SIGSUBPKT_ISSUER, buf, 8);

  u32_to_buf(buf, sig->timestamp);
  build_sig_subpkt(sig, SIGSUBPKT_SIG_CREATED, buf, 4);

  if (sig->expiredate) {
    // An expiry not after the creation becomes one second: 0 would be never.
    u32_to_buf(buf, sig->expiredate > sig->timestamp ? sig->expiredate - sig->timestamp : 1);
    build_sig_subpkt(sig, static_cast<sigsubpkttype_t>(SIGSUBPKT_SIG_EXPIRE | SIGSUBPKT_FLAG_CRITICAL), buf, 4);
  }
}

int keygen_add_notations(PKT_signature *sig, void *opaque) {
  delete_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION);
  delete_sig_subpkt(sig->unhashed, SIGSUBPKT_NOTATION);
  sig->flags.notation = 0;

  for (auto *n = static_cast<struct notation *>(opaque); n; n = n->next) {
    if (n->flags.ignore) {
      continue;
    }
    const byte *value;
    size_t vlen;
    if (n->altvalue) {
      value = reinterpret_cast<const byte *>(n->altvalue);
      vlen = std::strlen(n->altvalue);
    } else if (n->bdat) {
      value = n->bdat;
      vlen = n->blen;
    } else {
      value = reinterpret_cast<const byte *>(n->value);
      vlen = std::strlen(n->value);
    }
    const size_t nlen = std::strlen(n->name);
    // Both lengths are 16-bit fields of the subpacket: a longer notation
    // cannot be written and is left out.
    if (nlen > 0xffff || vlen > 0xffff) {
      k27_log_error(_("notation `%s' is too long\n"), n->name);
      continue;
    }
    byte *buf = static_cast<byte *>(xmalloc(8 + nlen + vlen));
    buf[0] = n->bdat ? 0 : 0x80;
    buf[1] = buf[2] = buf[3] = 0;
    buf[4] = static_cast<byte>(nlen >> 8);
    buf[5] = static_cast<byte>(nlen);
    buf[6] = static_cast<byte>(vlen >> 8);
    buf[7] = static_cast<byte>(vlen);
    std::memcpy(buf + 8, n->name, nlen);
    std::memcpy(buf + 8 + nlen, value, vlen);
    build_sig_subpkt(sig,
                     static_cast<sigsubpkttype_t>(SIGSUBPKT_NOTATION | (n->flags.critical ? SIGSUBPKT_FLAG_CRITICAL : 0)),
                     buf, 8 + nlen + vlen);
    xfree(buf);
  }
  return 0;
}

void build_attribute_subpkt(PKT_user_id *uid, byte type, const void *buf, u32 buflen, const void *header,
                            u32 headerlen) {
  byte hdr[5];
  const size_t n = static_cast<size_t>(buflen) + headerlen + 1;
  const size_t hdrlen = encode_subpkt_length(hdr, n);
  const size_t old = uid->attrib_len;
  uid->attrib_data = static_cast<byte *>(xrealloc(uid->attrib_data, old + hdrlen + n));
  byte *p = uid->attrib_data + old;
  std::memcpy(p, hdr, hdrlen);
  p[hdrlen] = type;
  if (headerlen) {
    std::memcpy(p + hdrlen + 1, header, headerlen);
  }
  if (buflen) {
    std::memcpy(p + hdrlen + 1 + headerlen, buf, buflen);
  }
  uid->attrib_len = old + hdrlen + n;
  // A split list points into the old block: split the grown data again.
  if (uid->attribs) {
    parse_attribute_subpkts(uid);
  }
}
