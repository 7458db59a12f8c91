// The notation subpackets of a new signature: every notation of the list
// that is not marked for removal, as a hashed subpacket (RFC 4880, 5.2.3.16).
#include <cstring>

#include "keygen.h"
#include "options.h"
#include "util.h"

namespace {

// The name and value lengths have two bytes each.
constexpr size_t kMaxNotationPart = 0xffff;

}  // namespace

// Old notations leave both subpacket areas before the list is walked, so a null list, or one with
// every entry ignored, just clears them and the flag.
int keygen_add_notations(PKT_signature *sig, void *opaque) {
  delete_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION);
  delete_sig_subpkt(sig->unhashed, SIGSUBPKT_NOTATION);
  sig->flags.notation = 0;
  for (const struct notation *nd = static_cast<const struct notation *>(opaque); nd; nd = nd->next) {
    if (nd->flags.ignore) {
      continue;
    }
    const byte *value;
    size_t vlen;
    bool text = true;
    // The order decides: altvalue wins over bdat, and bdat over value. Only bdat brings its own
    // length, since binary data may contain zero bytes that would stop strlen.
    if (nd->altvalue) {
      value = reinterpret_cast<const byte *>(nd->altvalue);
      vlen = std::strlen(nd->altvalue);
    } else if (nd->bdat) {
      value = nd->bdat;
      vlen = nd->blen;
      text = false;
    } else {
      value = reinterpret_cast<const byte *>(nd->value);
      vlen = std::strlen(nd->value);
    }
    const size_t nlen = std::strlen(nd->name);
    // A longer part would lose its high bits in the two-byte length: 65536 would be written as 0.
    // Only this notation is skipped; the rest still go in.
    if (nlen > kMaxNotationPart || vlen > kMaxNotationPart) {
      k27_log_error(_("notation `%s' is too long\n"), nd->name);
      continue;
    }
    // Four flag bytes and two lengths of two bytes precede the data: name "a@b" with value "hi"
    // gives 8 + 3 + 2 = 13.
    const size_t n = 8 + nlen + vlen;
    byte *buf = static_cast<byte *>(xmalloc(n));
    buf[0] = text ? 0x80 : 0;  // human-readable
    buf[1] = buf[2] = buf[3] = 0;
    buf[4] = static_cast<byte>(nlen >> 8);
    buf[5] = static_cast<byte>(nlen);
    buf[6] = static_cast<byte>(vlen >> 8);
    buf[7] = static_cast<byte>(vlen);
    std::memcpy(buf + 8, nd->name, nlen);
    if (vlen) {
      std::memcpy(buf + 8 + nlen, value, vlen);
    }
    // Criticality travels in the subpacket type, not in the flag bytes of buf.
    const int type = SIGSUBPKT_NOTATION | (nd->flags.critical ? SIGSUBPKT_FLAG_CRITICAL : 0);
    build_sig_subpkt(sig, static_cast<sigsubpkttype_t>(type), buf, n);
    xfree(buf);
  }
  return 0;
}
