// Signature subpackets: walking an area, lookups with their minimum lengths,
// the listing of every subpacket, the critical-bit test and the designated
// revokers of a direct-key signature.
#include <cstring>

#include "cursor.h"
#include "runtime/options.h"
#include "packet.h"
#include "parse-packet-local.h"
#include "util.h"

namespace {

// Notations that may be marked critical, compared over exactly their
// length: the preferred e-mail encoding and the PKA address notation.
constexpr char kPrefEmailEncoding[] = "preferred-email-encoding@pgp.com";
// The size of a literal counts its closing zero byte, which the comparisons leave out, hence the
// minus one here and in the critical test.
static_assert(sizeof(kPrefEmailEncoding) - 1 == 32);
static_assert(sizeof(PKA_NOTATION_NAME) - 1 == 21);

// What the critical test returns when the area passes: any non-null value.
constexpr byte kNothingUnhandled = 0;

// Each byte is widened before its shift, so a first byte of 0x80 or more never lands in the sign
// bit of an int. The bytes 00 01 51 80 give 86400. There is no length check here; the caller must
// know that four bytes are there.
u32 be32(const byte *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Big-endian, so 01 02 gives 258. Callers first make sure that the subpacket has the eight bytes
// of a notation header.
unsigned be16(const byte *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// Lists one subpacket: hashed flag, type (critical bit stripped), its data
// and their length n, and left, the data bytes the area still holds.
void print_subpkt(bool hashed, int type, bool critical, const byte *buffer, size_t left, size_t n) {
  FILE *fp = packet_listfp();
  // Closing text for the final print. Cases that write their own output leave it null, and the
  // last line then adds only the parenthesis.
  const char *p = nullptr;
  if (type == SIGSUBPKT_ARR && !hashed) {
    std::fprintf(fp,
                 "\tsubpkt %d len %u (additional recipient request)\n"
                 "WARNING: PGP versions > 5.0 and < 6.5.8 will automagically encrypt to "
                 "this key and thereby reveal the plaintext to the owner of this ARR key. "
                 "Detailed info follows:\n",
                 type, static_cast<unsigned>(n + 1));
  }
  std::fprintf(fp, "\t%s%ssubpkt %d len %u (", critical ? "critical " : "", hashed ? "hashed " : "", type,
               static_cast<unsigned>(n));
  if (n > left) {
    std::fprintf(fp, "too short: buffer is only %u)\n", static_cast<unsigned>(left));
    return;
  }
  // The listing does not go through parse_one_sig_subpkt, so a case that reads fixed positions has
  // to check n for itself. A field that is too short is reported or leaves the parentheses empty.
  switch (type) {
    case SIGSUBPKT_SIG_CREATED:
      if (n >= 4) {
        std::fprintf(fp, "sig created %s", strtimestamp(be32(buffer)));
      }
      break;
    case SIGSUBPKT_SIG_EXPIRE:
      if (n >= 4) {
        // An interval of zero stands for no expiry, not for one that is over at once.
        if (be32(buffer)) {
          std::fprintf(fp, "sig expires after %s", strtimevalue(be32(buffer)));
        } else {
          std::fprintf(fp, "sig does not expire");
        }
      }
      break;
    case SIGSUBPKT_EXPORTABLE:
      if (n) {
        std::fprintf(fp, "%sexportable", *buffer ? "" : "not ");
      }
      break;
    case SIGSUBPKT_TRUST:
      if (n != 2) {
        p = "[invalid trust subpacket]";
      } else {
        std::fprintf(fp, "trust signature of depth %d, value %d", buffer[0], buffer[1]);
      }
      break;
    case SIGSUBPKT_REGEXP:
      if (!n) {
        p = "[invalid regexp subpacket]";
      } else {
        // The expression ends at its first zero byte, or with the data when there is none, so a
        // missing terminator cannot carry the print past n.
        const void *end = std::memchr(buffer, 0, n);
        size_t len = end ? static_cast<size_t>(static_cast<const byte *>(end) - buffer) : n;
        // Control bytes are escaped; the expression itself is shown as is.
        std::fputs("regular expression: \"", fp);
        print_string(fp, buffer, len, 0);
        std::fputs("\"", fp);
      }
      break;
    case SIGSUBPKT_REVOCABLE:
      if (n) {
        std::fprintf(fp, "%srevocable", *buffer ? "" : "not ");
      }
      break;
    case SIGSUBPKT_KEY_EXPIRE:
      if (n >= 4) {
        if (be32(buffer)) {
          std::fprintf(fp, "key expires after %s", strtimevalue(be32(buffer)));
        } else {
          std::fprintf(fp, "key does not expire");
        }
      }
      break;
    case SIGSUBPKT_ARR:
    case SIGSUBPKT_REV_KEY:
      std::fputs(type == SIGSUBPKT_ARR ? "Big Brother's key (ignored): " : "revocation key: ", fp);
      // The smallest record is a class byte, an algorithm byte and a 20-byte fingerprint. The loop
      // prints whatever follows the first two bytes, so a longer record shows more digits.
      if (n < 22) {
        p = "[too short]";
      } else {
        std::fprintf(fp, "c=%02x a=%d f=", buffer[0], buffer[1]);
        for (size_t i = 2; i < n; i++) {
          std::fprintf(fp, "%02X", buffer[i]);
        }
      }
      break;
    case SIGSUBPKT_PREF_SYM:
    case SIGSUBPKT_PREF_HASH:
    case SIGSUBPKT_PREF_COMPR:
      std::fputs(type == SIGSUBPKT_PREF_SYM    ? "pref-sym-algos:"
                 : type == SIGSUBPKT_PREF_HASH ? "pref-hash-algos:"
                                               : "pref-zip-algos:",
                 fp);
      for (size_t i = 0; i < n; i++) {
        std::fprintf(fp, " %d", buffer[i]);
      }
      break;
    case SIGSUBPKT_KS_FLAGS:
    case SIGSUBPKT_KEY_FLAGS:
      std::fputs(type == SIGSUBPKT_KS_FLAGS ? "key server preferences:" : "key flags:", fp);
      for (size_t i = 0; i < n; i++) {
        std::fprintf(fp, " %02X", buffer[i]);
      }
      break;
    case SIGSUBPKT_FEATURES:
      std::fputs("features:", fp);
      for (size_t i = 0; i < n; i++) {
        std::fprintf(fp, " %02x", buffer[i]);
      }
      break;
    case SIGSUBPKT_ISSUER:
      if (n >= 8) {
        std::fprintf(fp, "issuer key ID %08lX%08lX", static_cast<unsigned long>(be32(buffer)),
                     static_cast<unsigned long>(be32(buffer + 4)));
      }
      break;
    case SIGSUBPKT_NOTATION: {
      std::fputs("notation: ", fp);
      if (n < 8) {
        p = "[too short]";
        break;
      }
      // Four flag bytes come first, then the two lengths, then name and value. They must fill the
      // data exactly: a name of 5 and a value of 3 need n to be 16, and any other n is an error.
      size_t n1 = be16(buffer + 4);
      size_t n2 = be16(buffer + 6);
      if (8 + n1 + n2 != n) {
        p = "[error]";
        break;
      }
      print_string(fp, buffer + 8, n1, ')');
      std::putc('=', fp);
      // The top bit of the first flag byte marks the value as text; without it only the name is
      // printed.
      if (*buffer & 0x80) {
        print_string(fp, buffer + 8 + n1, n2, ')');
      } else {
        p = "[not human readable]";
      }
      break;
    }
    case SIGSUBPKT_PREF_KS:
      std::fputs("preferred key server: ", fp);
      print_string(fp, buffer, n, ')');
      break;
    case SIGSUBPKT_POLICY:
      std::fputs("policy: ", fp);
      print_string(fp, buffer, n, ')');
      break;
    case SIGSUBPKT_PRIMARY_UID:
      p = "primary user ID";
      break;
    case SIGSUBPKT_SIGNERS_UID:
      p = "signer's user ID";
      break;
    case SIGSUBPKT_REVOC_REASON:
      // The first byte is the code and the rest is free text, empty when n is 1. The text sits in
      // its own parentheses, which p closes before the last line closes the outer pair.
      if (n) {
        std::fprintf(fp, "revocation reason 0x%02x (", *buffer);
        print_string(fp, buffer + 1, n - 1, ')');
        p = ")";
      }
      break;
    case SIGSUBPKT_SIGNATURE:
      std::fputs("signature: ", fp);
      // In a version 3 signature the last byte read is at index 16, so 17 bytes are needed. The
      // other layout reads only the first four and is covered by the same check.
      if (n < 17) {
        p = "[too short]";
      } else if (buffer[0] == 3) {
        std::fprintf(fp, "v%d, class 0x%02X, algo %d, digest algo %d", buffer[0], buffer[2], buffer[15],
                     buffer[16]);
      } else {
        std::fprintf(fp, "v%d, class 0x%02X, algo %d, digest algo %d", buffer[0], buffer[1], buffer[2],
                     buffer[3]);
      }
      break;
    default:
      if (type >= 100 && type <= 110) {
        p = "experimental / private subpacket";
      } else {
        p = "?";
      }
      break;
  }
  std::fprintf(fp, "%s)\n", p ? p : "");
}

// Reads a subpacket length in the signature-subpacket form; false when the
// area ends inside it.
bool get_subpkt_length(byte_cursor *cur, size_t *ret) {
  // The first byte selects the form: below 192 it is the length itself, 192 to 254 start a
  // two-byte length, and 255 is followed by four big-endian bytes. The result counts the type byte
  // as well as the data.
  byte c;
  if (!cur->get_u8(&c)) {
    return false;
  }
  if (c == 255) {
    u32 v;
    if (cur->left() < 4 || !cur->get_u32(&v)) {
      return false;
    }
    *ret = v;
  } else if (c >= 192) {
    // The second length byte and at least the type byte must follow.
    byte c2;
    // The bytes 193 and 10 give (1 << 8) + 10 + 192 = 458. The offset of 192 makes this form begin
    // where the one-byte form ends.
    if (cur->left() < 2 || !cur->get_u8(&c2)) {
      return false;
    }
    *ret = (static_cast<size_t>(c - 192) << 8) + c2 + 192;
  } else {
    *ret = c;
  }
  return true;
}

}  // namespace

// Gives 0 when the data length suits the type and -2 when it does not; enum_sig_subpkt tests for a
// negative result. Here n excludes the type byte. Types without a case pass at any length, so
// their readers must check n themselves.
int parse_one_sig_subpkt(const byte *buffer, size_t n, int type) {
  switch (type) {
    case SIGSUBPKT_SIG_CREATED:
    case SIGSUBPKT_SIG_EXPIRE:
    case SIGSUBPKT_KEY_EXPIRE:
      return n < 4 ? -2 : 0;
    case SIGSUBPKT_EXPORTABLE:
    case SIGSUBPKT_REVOCABLE:
    case SIGSUBPKT_REVOC_REASON:
    case SIGSUBPKT_SIGNATURE:
      return n < 1 ? -2 : 0;
    case SIGSUBPKT_TRUST:
      return n != 2 ? -2 : 0;
    case SIGSUBPKT_REV_KEY:
      return n < 22 ? -2 : 0;
    case SIGSUBPKT_ISSUER:
      return n < 8 ? -2 : 0;
    case SIGSUBPKT_NOTATION:
      if (n < 8) {
        return -2;
      }
      // Both lengths are at most 65535, so the sum cannot overflow. Equality also rejects spare
      // bytes after the value.
      return 8 + be16(buffer + 4) + be16(buffer + 6) != n ? -2 : 0;
    case SIGSUBPKT_PRIMARY_UID:
      return n != 1 ? -2 : 0;
    default:
      return 0;
  }
}

// The lengths are compared first, so memcmp stays inside both strings and a name that merely
// begins like a known one does not match. The name needs no closing zero byte.
int can_handle_critical_notation(const byte *name, size_t len) {
  if (len == sizeof(kPrefEmailEncoding) - 1 && !std::memcmp(name, kPrefEmailEncoding, len)) {
    return 1;
  }
  if (len == sizeof(PKA_NOTATION_NAME) - 1 && !std::memcmp(name, PKA_NOTATION_NAME, len)) {
    return 1;
  }
  return 0;
}

// Decides by type alone whether a critical subpacket is acceptable, except for notations, where
// the name decides. Adding a type here lets signatures that mark it critical pass the test, so its
// meaning must be honoured elsewhere.
int can_handle_critical(const byte *buffer, size_t n, int type) {
  switch (type) {
    case SIGSUBPKT_NOTATION: {
      // This must come before the subtraction below, since n - 8 would wrap around for a smaller
      // n.
      if (n < 8) {
        return 0;
      }
      size_t namelen = be16(buffer + 4);
      // A name running past the subpacket cannot be one of ours.
      if (namelen > n - 8) {
        return 0;
      }
      return can_handle_critical_notation(buffer + 8, namelen);
    }
    case SIGSUBPKT_SIGNATURE:
    case SIGSUBPKT_SIG_CREATED:
    case SIGSUBPKT_SIG_EXPIRE:
    case SIGSUBPKT_KEY_EXPIRE:
    case SIGSUBPKT_EXPORTABLE:
    case SIGSUBPKT_REVOCABLE:
    case SIGSUBPKT_REV_KEY:
    case SIGSUBPKT_ISSUER:
    case SIGSUBPKT_PREF_SYM:
    case SIGSUBPKT_PREF_HASH:
    case SIGSUBPKT_PREF_COMPR:
    case SIGSUBPKT_KEY_FLAGS:
    case SIGSUBPKT_PRIMARY_UID:
    case SIGSUBPKT_FEATURES:
    case SIGSUBPKT_TRUST:
    case SIGSUBPKT_REGEXP:
    case SIGSUBPKT_POLICY:
    case SIGSUBPKT_PREF_KS:
      return 1;
    case SIGSUBPKT_REVOC_REASON:
      // Read and shown with every revocation; a revocation that marks it
      // critical (OpenPGP.js does) must not lose its effect for that.
      return 1;
    // Additional recipient requests, key server flags and the signer's user ID also end here,
    // although the listing knows them.
    default:
      return 0;
  }
}

// Walks the area from its beginning on every call. The caller's *start counts the subpackets
// already dealt with, so passing it back resumes the search, and -1 means that nothing is left.
// The request type selects a lookup, a listing or the critical test. A found result points into
// the area itself and is valid only as long as that is.
const byte *enum_sig_subpkt(const subpktarea_t *pktbuf, sigsubpkttype_t reqtype, size_t *ret_n,
                            int *start, int *critical) {
  const int reqseq = start ? *start : 0;
  if (!pktbuf || reqseq == -1) {
    // The critical test reports success by a non-null pointer, so a missing area passes it, while
    // a lookup finds nothing.
    return reqtype == SIGSUBPKT_TEST_CRITICAL ? &kNothingUnhandled : nullptr;
  }
  byte_cursor cur(pktbuf->data, pktbuf->len);
  int seq = 0;
  while (!cur.empty()) {
    size_t n;
    // A zero length has no room for the type byte: as malformed as a
    // length that runs past the area.
    if (!get_subpkt_length(&cur, &n) || n > cur.left() || !n) {
      if (opt.verbose) {
        k27_log_info("buffer shorter than subpacket\n");
      }
      if (start) {
        *start = -1;
      }
      return nullptr;
    }
    // The cursor sub takes the whole subpacket and cur moves on to the next. As n is not zero the
    // type byte is there, and afterwards sub holds just the n - 1 data bytes.
    byte_cursor sub;
    cur.get_sub(n, &sub);
    byte typebyte;
    sub.get_u8(&typebyte);
    const bool is_critical = typebyte & SIGSUBPKT_FLAG_CRITICAL;
    const int type = typebyte & ~SIGSUBPKT_FLAG_CRITICAL;
    if (critical) {
      *critical = is_critical;
    }
    // With *start at 2 the first two subpackets are skipped and the third is looked at.
    if (++seq <= reqseq) {
      continue;
    }
    if (reqtype == SIGSUBPKT_TEST_CRITICAL) {
      if (is_critical && !can_handle_critical(sub.data(), sub.left(), type)) {
        if (opt.verbose) {
          k27_log_info("subpacket of type %d has critical bit set\n", type);
        }
        if (start) {
          *start = seq;
        }
        return nullptr;
      }
    } else if (reqtype == SIGSUBPKT_LIST_HASHED || reqtype == SIGSUBPKT_LIST_UNHASHED) {
      print_subpkt(reqtype == SIGSUBPKT_LIST_HASHED, type, is_critical, sub.data(), sub.left() + cur.left(),
                   sub.left());
    } else if (type == reqtype) {
      if (ret_n) {
        *ret_n = sub.left();
      }
      // Checked before the pointer is handed out, so that callers may read the type's fixed fields
      // without a length test of their own.
      if (parse_one_sig_subpkt(sub.data(), sub.left(), type) < 0) {
        k27_log_error("subpacket of type %d too short\n", type);
        return nullptr;
      }
      if (start) {
        *start = seq;
      }
      return sub.data();
    }
  }
  // Getting here means that each critical subpacket looked at was acceptable. For the listings,
  // null is the normal end.
  if (reqtype == SIGSUBPKT_TEST_CRITICAL) {
    return &kNothingUnhandled;
  }
  if (start) {
    *start = -1;
  }
  return nullptr;
}

const byte *parse_sig_subpkt(const subpktarea_t *buffer, sigsubpkttype_t reqtype, size_t *ret_n) {
  return enum_sig_subpkt(buffer, reqtype, ret_n, nullptr, nullptr);
}

// The hashed area takes precedence; the unhashed one is searched only when the first lookup gives
// null. The result does not tell which area it came from.
const byte *parse_sig_subpkt2(PKT_signature *sig, sigsubpkttype_t reqtype, size_t *ret_n) {
  const byte *p = parse_sig_subpkt(sig->hashed, reqtype, ret_n);
  if (!p) {
    p = parse_sig_subpkt(sig->unhashed, reqtype, ret_n);
  }
  return p;
}

// Only signatures of class 0x1F are searched, and only their hashed area. Entries are appended to
// the list, so a second call on the same signature would add them again.
void parse_revkeys(PKT_signature *sig) {
  if (sig->sig_class != 0x1F) {
    return;
  }
  int seq = 0;
  size_t len;
  const byte *revkey;
  // The counter seq carries the position from one call to the next, so several revokers are found
  // in order.
  while ((revkey = enum_sig_subpkt(sig->hashed, SIGSUBPKT_REV_KEY, &len, &seq, nullptr))) {
    // The lookup guarantees only a minimum of 22 bytes, so the exact size is tested here; records
    // without the 0x80 class bit are passed over.
    if (len == sizeof(struct revocation_key) && (revkey[0] & 0x80)) {
      // The array grows by one pointer per record. The pointers lead into sig->hashed, so that
      // area must not be moved or freed while the list is in use.
      sig->revkey = static_cast<struct revocation_key **>(
          xrealloc(sig->revkey, sizeof(struct revocation_key *) * static_cast<size_t>(sig->numrevkeys + 1)));
      // The record is the subpacket's own 22 bytes, viewed in place.
      sig->revkey[sig->numrevkeys++] =
          reinterpret_cast<struct revocation_key *>(const_cast<byte *>(revkey));
    }
  }
}
