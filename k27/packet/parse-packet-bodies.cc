// Readers of the message-level packet bodies: session keys, one-pass
// signatures, marker, user IDs and attributes, comments, ring trust,
// literal, compressed and encrypted data, MDC and our control packets.
#include <cstring>

#include "cursor.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet.h"
#include "parse-packet-bodies.h"
#include "parse-packet-local.h"
#include "util.h"

namespace {

// Image format 1 is JPEG; every other is shown as unknown data.
constexpr byte kImageJpeg = 1;

// Longest user ID and comment we accept.
constexpr unsigned long kMaxUserIdLength = 2048;
constexpr unsigned long kMaxCommentLength = 65536;
// The body of a symmetric-key session-key packet after its version byte.
constexpr unsigned long kMaxSymkeyRest = 200;
// A control packet carries at most this much after the session marker.
constexpr unsigned long kMaxControlRest = 4096;
// Room for the description of an attribute packet, terminator included.
constexpr size_t kAttribNameRoom = 71;

void list_mpi(FILE *fp, const char *label, MPI a, int mode) {
  std::fputs(label, fp);
  mpi_print(fp, a, mode);
  std::putc('\n', fp);
}

}  // namespace

// The body hangs on packet before anything is checked, so after an error the caller still finds it
// there, zeroed apart from the fields already read. Each read lowers pktlen, and the shared exit
// uses what is left of it to drop the rest of the packet.
int parse_pubkeyenc(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet) {
  int rc = 0;
  FILE *fp = packet_listfp();
  PKT_pubkey_enc *k = static_cast<PKT_pubkey_enc *>(xmalloc_clear(sizeof(*k)));
  packet->pkt.pubkey_enc = k;
  // Version, eight bytes of key ID and the algorithm make 10; the other two are the bit count that
  // starts an MPI. The fixed fields below can therefore be subtracted without pktlen wrapping.
  if (pktlen < 12) {
    k27_log_error("packet(%d) too short\n", pkttype);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  k->version = static_cast<byte>(iobuf_get_noeof(inp));
  pktlen--;
  if (k->version != 2 && k->version != 3) {
    k27_log_error("packet(%d) with unknown version %d\n", pkttype, k->version);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  k->keyid[0] = read_32(inp);
  k->keyid[1] = read_32(inp);
  pktlen -= 8;
  k->pubkey_algo = static_cast<byte>(iobuf_get_noeof(inp));
  pktlen--;
  k->throw_keyid = 0;
  if (packet_list_mode()) {
    std::fprintf(fp, ":pubkey enc packet: version %d, algo %d, keyid %08lX%08lX\n", k->version, k->pubkey_algo,
                 static_cast<unsigned long>(k->keyid[0]), static_cast<unsigned long>(k->keyid[1]));
  }
  {
    // The inner block keeps ndata out of scope at the leave label: C++ does not let a goto jump
    // past an initialised variable into its scope.
    int ndata = pubkey_get_nenc(k->pubkey_algo);
    // An algorithm we have no MPI count for is not an error. The packet is returned with rc 0 and
    // a null data[0], and its undecoded bytes are skipped at the end.
    if (!ndata) {
      if (packet_list_mode()) {
        std::fprintf(fp, "\tunsupported algorithm %d\n", k->pubkey_algo);
      }
      unknown_pubkey_warning(k->pubkey_algo);
      k->data[0] = nullptr;
    } else {
      for (int i = 0; i < ndata; i++) {
        // pktlen goes in by address, so the reader counts down the bytes it takes.
        k->data[i] = read_body_mpi(inp, &pktlen, 0, pkttype);
        if (packet_list_mode()) {
          list_mpi(fp, "\tdata: ", k->data[i], packet_mpi_print_mode());
        }
        // One missing MPI marks the packet invalid, but the loop still goes through the remaining
        // slots; rc is not reset by a later success.
        if (!k->data[i]) {
          rc = K27ERR_INVALID_PACKET;
        }
      }
    }
  }
leave:
  iobuf_skip_rest(inp, pktlen, 0);
  return rc;
}

// Nothing is attached to packet until the S2K mode and the lengths have been checked, so the early
// exits leave packet->pkt untouched.
int parse_symkeyenc(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet) {
  int rc = 0;
  // Declared without initialisers because the gotos below jump over the places where these get
  // their values.
  int version, cipher_algo, s2kmode, hash_algo;
  unsigned long minlen, seskeylen;
  PKT_symkey_enc *k;
  FILE *fp = packet_listfp();
  // Version, cipher, S2K mode and hash take one byte each and are present in every such packet.
  if (pktlen < 4) {
    k27_log_error("packet(%d) too short\n", pkttype);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  version = iobuf_get_noeof(inp);
  pktlen--;
  if (version != 4) {
    k27_log_error("packet(%d) with unknown version %d\n", pkttype, version);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  // This limit also keeps the session key length within a byte: 200 less the three bytes read next
  // leaves at most 197, which fits k->seskeylen.
  if (pktlen > kMaxSymkeyRest) {
    k27_log_error("packet(%d) too large\n", pkttype);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  cipher_algo = iobuf_get_noeof(inp);
  s2kmode = iobuf_get_noeof(inp);
  hash_algo = iobuf_get_noeof(inp);
  pktlen -= 3;
  // minlen is what the S2K mode adds after the fixed bytes: nothing for mode 0, eight bytes of
  // salt for mode 1, salt and a count byte for mode 3.
  switch (s2kmode) {
    case 0:
      minlen = 0;
      break;
    case 1:
      minlen = 8;
      break;
    case 3:
      minlen = 9;
      break;
    default:
      // No body: the packet driver reports the packet as invalid.
      k27_log_error("unknown S2K %d\n", s2kmode);
      goto leave;
  }
  // Must come before the subtraction below, which would wrap for a short packet. With mode 3 and
  // 12 bytes left, 12 - 9 gives a 3-byte session key; with 8 left we stop here.
  if (minlen > pktlen) {
    k27_log_error("packet with S2K %d too short\n", s2kmode);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  seskeylen = pktlen - minlen;
  // The encrypted session key is stored in line at the end of the structure, hence the extra room.
  // A length of zero is valid and means the packet carries no session key.
  k = static_cast<PKT_symkey_enc *>(xmalloc_clear(sizeof(*k) + seskeylen));
  packet->pkt.symkey_enc = k;
  k->version = static_cast<byte>(version);
  k->cipher_algo = static_cast<byte>(cipher_algo);
  k->s2k.mode = s2kmode;
  k->s2k.hash_algo = static_cast<byte>(hash_algo);
  if (s2kmode == 1 || s2kmode == 3) {
    read_body_bytes(inp, k->s2k.salt, 8);
    pktlen -= 8;
  }
  if (s2kmode == 3) {
    // The count is kept in its one-byte coded form; only the listing below expands it.
    k->s2k.count = static_cast<u32>(iobuf_get_noeof(inp));
    pktlen--;
  }
  k->seskeylen = static_cast<byte>(seskeylen);
  if (seskeylen) {
    read_body_bytes(inp, k->seskey, seskeylen);
    pktlen -= seskeylen;
    // Only mode 0 gets here, as the switch let no other unsalted mode through. Without a salt the
    // same passphrase gives the same key each time. It is a warning only, and the packet is still
    // accepted.
    if (s2kmode != 1 && s2kmode != 3) {
      k27_log_info(_("WARNING: potentially insecure symmetrically encrypted session key\n"));
    }
  }
  if (packet_list_mode()) {
    std::fprintf(fp, ":symkey enc packet: version %d, cipher %d, s2k %d, hash %d", version, cipher_algo, s2kmode,
                 hash_algo);
    if (seskeylen) {
      // The first encrypted byte names the cipher and is not part of the key, so 33 bytes are
      // shown as 256 bits.
      std::fprintf(fp, ", seskey %d bits", static_cast<int>(seskeylen - 1) * 8);
    }
    std::putc('\n', fp);
    if (s2kmode == 1 || s2kmode == 3) {
      std::fputs("\tsalt ", fp);
      for (int i = 0; i < 8; i++) {
        std::fprintf(fp, "%02x", k->s2k.salt[i]);
      }
      if (s2kmode == 3) {
        unsigned long c = k->s2k.count;
        // The low four bits are a mantissa and the high four an exponent. For c = 96 that is (16 +
        // 0) << (6 + 6) = 65536.
        std::fprintf(fp, ", count %lu (%lu)", (16 + (c & 15)) << ((c >> 4) + 6), c);
      }
      std::putc('\n', fp);
    }
  }
leave:
  iobuf_skip_rest(inp, pktlen, 0);
  return rc;
}

// Fills a structure supplied by the caller and allocates nothing. Up to a failed length or version
// check *ops has not been written.
int parse_onepass_sig(IOBUF inp, int pkttype, unsigned long pktlen, PKT_onepass_sig *ops) {
  int rc = 0;
  int version;
  // Four single bytes, the eight-byte key ID and the final flag make 13. Anything longer is
  // accepted and the surplus skipped.
  if (pktlen < 13) {
    k27_log_error("packet(%d) too short\n", pkttype);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  version = iobuf_get_noeof(inp);
  pktlen--;
  if (version != 3) {
    k27_log_error("onepass_sig with unknown version %d\n", version);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  ops->sig_class = static_cast<byte>(iobuf_get_noeof(inp));
  ops->digest_algo = static_cast<byte>(iobuf_get_noeof(inp));
  ops->pubkey_algo = static_cast<byte>(iobuf_get_noeof(inp));
  ops->keyid[0] = read_32(inp);
  ops->keyid[1] = read_32(inp);
  ops->last = static_cast<byte>(iobuf_get_noeof(inp));
  // Three single bytes, the key ID and the last flag; the version byte was already counted.
  pktlen -= 12;
  if (packet_list_mode()) {
    std::fprintf(packet_listfp(),
                 ":onepass_sig packet: keyid %08lX%08lX\n"
                 "\tversion %d, sigclass 0x%02x, digest %d, pubkey %d, last=%d\n",
                 static_cast<unsigned long>(ops->keyid[0]), static_cast<unsigned long>(ops->keyid[1]), version,
                 ops->sig_class, ops->digest_algo, ops->pubkey_algo, ops->last);
  }
leave:
  iobuf_skip_rest(inp, pktlen, 0);
  return rc;
}

// Accepts exactly the three bytes "PGP" and stores nothing; any other length or content is
// invalid.
int parse_marker(IOBUF inp, int pkttype, unsigned long pktlen) {
  (void)pkttype;
  if (pktlen == 3) {
    static const char kMarker[] = "PGP";
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
      ok = iobuf_get_byte(inp) == kMarker[i];
      // Counted for a mismatching byte too, since it has been consumed. For "PXP" the loop ends
      // after two bytes and the skip below drops the one that is left.
      pktlen--;
    }
    if (ok) {
      if (packet_list_mode()) {
        std::fputs(":marker packet: PGP\n", packet_listfp());
      }
      return 0;
    }
  }
  k27_log_error("invalid marker packet\n");
  iobuf_skip_rest(inp, pktlen, 0);
  return K27ERR_INVALID_PACKET;
}

int parse_user_id(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet) {
  if (pktlen > kMaxUserIdLength) {
    k27_log_error("packet(%d) too large\n", pkttype);
    iobuf_skip_rest(inp, pktlen, 0);
    return K27ERR_INVALID_PACKET;
  }
  // The structure already includes the start of name, so pktlen extra bytes leave room for the
  // terminator at name[pktlen].
  PKT_user_id *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(*uid) + pktlen));
  packet->pkt.user_id = uid;
  uid->ref = 1;
  // The length comes from the packet, not from the terminator: a user ID may hold zero bytes, and
  // for those strlen would give a smaller value.
  uid->len = static_cast<int>(pktlen);
  read_body_bytes(inp, reinterpret_cast<byte *>(uid->name), pktlen);
  uid->name[pktlen] = 0;
  if (packet_list_mode()) {
    FILE *fp = packet_listfp();
    std::fputs(":user ID packet: \"", fp);
    list_quoted_bytes(fp, reinterpret_cast<const byte *>(uid->name), pktlen);
    std::fputs("\"\n", fp);
  }
  return 0;
}

// Splits uid->attrib_data into an array of attributes and returns their number. The old array is
// freed first, so it can be run again on the same uid. The entries point into attrib_data and copy
// nothing, so that buffer must live as long as they are used.
int parse_attribute_subpkts(PKT_user_id *uid) {
  xfree(uid->attribs);
  uid->attribs = nullptr;
  uid->numattribs = 0;
  byte_cursor cur(uid->attrib_data, uid->attrib_len);
  int count = 0;
  size_t room = 0;
  struct user_attribute *attribs = nullptr;
  while (!cur.empty()) {
    byte c;
    size_t n;
    cur.get_u8(&c);
    bool ok = true;
    // Lengths come in three forms: 255 followed by four bytes, 192 to 254 with one more byte, and
    // smaller values as they stand.
    if (c == 255) {
      u32 v;
      ok = cur.get_u32(&v);
      n = v;
    } else if (c >= 192) {
      byte c2;
      ok = cur.get_u8(&c2);
      // For example, the bytes 193 and 5 give (1 << 8) + 5 + 192 = 453.
      n = (static_cast<size_t>(c - 192) << 8) + c2 + 192;
    } else {
      n = c;
    }
    // A zero length has no room for the type byte.
    if (!ok || !n || n > cur.left()) {
      if (opt.verbose) {
        k27_log_info("buffer shorter than attribute subpacket\n");
      }
      // Only the scan ends here; the subpackets already found are kept and returned.
      break;
    }
    // The array starts with 4 entries and doubles when full. Growing may move it, so attr below is
    // good for the current pass only.
    if (static_cast<size_t>(count) == room) {
      room = room ? room * 2 : 4;
      attribs = static_cast<struct user_attribute *>(xrealloc(attribs, room * sizeof(*attribs)));
    }
    struct user_attribute *attr = &attribs[count++];
    cur.get_u8(&attr->type);
    attr->data = cur.data();
    // The subpacket length counts the type byte, which is not part of the data. A length of 1
    // gives an attribute with no data.
    attr->len = static_cast<u32>(n - 1);
    cur.skip(n - 1);
  }
  uid->attribs = attribs;
  uid->numattribs = count;
  return count;
}

// Returns 1 and the size of the image after its header, or 0 if the header does not fit or no
// image follows it. type may be null, len may not. When the header does not fit, *len is left
// unset.
int parse_image_header(const struct user_attribute *attr, byte *type, u32 *len) {
  if (type) {
    *type = 0;
  }
  if (attr->len < 3) {
    return 0;
  }
  // The header length is little-endian and counts the header itself.
  const u32 headerlen = static_cast<u32>(attr->data[1]) << 8 | attr->data[0];
  // Keeps the subtraction below from wrapping. Header bytes 10 00 (hex) mean 16, so an attribute
  // of 1016 bytes holds an image of 1000.
  if (headerlen > attr->len) {
    return 0;
  }
  // The format byte is believed only under header version 1. With another version, or only three
  // bytes of data, the type stays 0, which is shown as unknown.
  if (type && attr->len >= 4) {
    *type = attr->data[2] == 1 ? attr->data[3] : 0;
  }
  *len = attr->len - headerlen;
  return *len ? 1 : 0;
}

// Style 0 gives a file name extension, style 1 a short name for display, and any other style a
// MIME type. The strings are constants and must not be freed.
const char *image_type_to_string(byte type, int style) {
  switch (style) {
    case 0:
      return type == kImageJpeg ? "jpg" : "bin";
    case 1:
      return type == kImageJpeg ? "jpeg" : "unknown";
    default:
      return type == kImageJpeg ? "image/jpeg" : "image/x-unknown";
  }
}

// Gives an attribute packet a printable name in the field that holds the text of an ordinary user
// ID. It relies on the counts set by parse_attribute_subpkts, so that must run first.
void make_attribute_uidname(PKT_user_id *uid, size_t max_namelen) {
  k27_assert(max_namelen >= kAttribNameRoom);
  if (uid->numattribs <= 0) {
    std::snprintf(uid->name, max_namelen, "[bad attribute packet of size %lu]", uid->attrib_len);
  } else if (uid->numattribs > 1) {
    std::snprintf(uid->name, max_namelen, "[%d attributes of size %lu]", uid->numattribs, uid->attrib_len);
  } else {
    const struct user_attribute *attr = uid->attribs;
    byte type = 0;
    u32 len = 0;
    if (attr->type == 1 && parse_image_header(attr, &type, &len)) {
      // This size is the image alone; the other descriptions give the size of the whole packet or
      // attribute.
      std::snprintf(uid->name, max_namelen, "[%.20s image of size %lu]", image_type_to_string(type, 1),
                    static_cast<unsigned long>(len));
    } else if (attr->type == 1) {
      std::snprintf(uid->name, max_namelen, "[invalid image]");
    } else {
      std::snprintf(uid->name, max_namelen, "[unknown attribute of size %lu]",
                    static_cast<unsigned long>(attr->len));
    }
  }
  uid->len = static_cast<int>(std::strlen(uid->name));
}

int parse_attribute(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet) {
  if (pktlen > kMaxKeptBody) {
    k27_log_error("packet(%d) too large\n", pkttype);
    iobuf_skip_rest(inp, pktlen, 0);
    return K27ERR_INVALID_PACKET;
  }
  // One byte less than the name needs, because the structure itself already has the first byte of
  // name.
  PKT_user_id *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(*uid) + kAttribNameRoom - 1));
  packet->pkt.user_id = uid;
  uid->ref = 1;
  uid->attrib_data = read_rest(inp, pktlen, 0);
  uid->attrib_len = pktlen;
  // The result is not checked: a body without a usable subpacket is still returned as a packet,
  // and gets the "bad attribute packet" name below.
  parse_attribute_subpkts(uid);
  make_attribute_uidname(uid, kAttribNameRoom);
  if (packet_list_mode()) {
    std::fprintf(packet_listfp(), ":attribute packet: %s\n", uid->name);
  }
  return 0;
}

int parse_comment(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet) {
  if (pktlen > kMaxCommentLength) {
    k27_log_error("packet(%d) too large\n", pkttype);
    iobuf_skip_rest(inp, pktlen, 0);
    return K27ERR_INVALID_PACKET;
  }
  // Unlike a user ID, the text gets no terminator, so it must be read by len and not as a C
  // string.
  PKT_comment *c = static_cast<PKT_comment *>(xmalloc(sizeof(*c) + pktlen));
  packet->pkt.comment = c;
  c->len = static_cast<int>(pktlen);
  read_body_bytes(inp, reinterpret_cast<byte *>(c->data), pktlen);
  if (packet_list_mode()) {
    FILE *fp = packet_listfp();
    std::fprintf(fp, ":%scomment packet: \"", pkttype == PKT_OLD_COMMENT ? "OpenPGP draft " : "Orvix ");
    list_quoted_bytes(fp, reinterpret_cast<const byte *>(c->data), pktlen);
    std::fputs("\"\n", fp);
  }
  return 0;
}

// Cannot fail. For an empty body nothing is allocated and packet->pkt is left as it was.
void parse_trust(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet) {
  (void)pkttype;
  if (!pktlen) {
    if (packet_list_mode()) {
      std::fputs(":trust packet: empty\n", packet_listfp());
    }
    return;
  }
  int c = iobuf_get_noeof(inp);
  pktlen--;
  PKT_ring_trust *rt = static_cast<PKT_ring_trust *>(xmalloc(sizeof(*rt)));
  packet->pkt.ring_trust = rt;
  rt->trustval = static_cast<unsigned>(c);
  rt->sigcache = 0;
  // pktlen no longer counts the trust byte, so this takes bodies of exactly two bytes.
  if (pktlen == 1 && !c) {
    // A zero trust value may be followed by the signature-cache byte.
    c = iobuf_get_noeof(inp);
    pktlen--;
    // A cache byte with its top bit set is ignored. The body 00 03 gives sigcache 3, while 00 83
    // leaves it 0.
    if (!(c & 0x80)) {
      rt->sigcache = static_cast<unsigned>(c);
    }
  }
  if (packet_list_mode()) {
    std::fprintf(packet_listfp(), ":trust packet: flag=%02x sigcache=%02x\n", rt->trustval, rt->sigcache);
  }
  iobuf_skip_rest(inp, pktlen, 0);
}

// Reads only the header: mode, name and timestamp. The data stays in the stream, and the caller
// takes it from pt->buf, pt->len bytes of it or, for a partial packet, up to its end.
int parse_plaintext(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb, int partial) {
  // Mode, name length and the four-byte timestamp are the least a definite packet can hold.
  if (!partial && pktlen < 6) {
    k27_log_error("packet(%d) too short (%lu)\n", pkttype, pktlen);
    return K27ERR_INVALID_PACKET;
  }
  int mode = iobuf_get_noeof(inp);
  // With a partial body pktlen may be 0 for unknown. It has to stay 0 here and below, as wrapping
  // would turn it into a huge definite length.
  if (pktlen) {
    pktlen--;
  }
  int namelen = iobuf_get_noeof(inp);
  if (pktlen) {
    pktlen--;
  }
  // Zeroed, so that a name the packet does not supply in full holds no
  // stale bytes.
  PKT_plaintext *pt = static_cast<PKT_plaintext *>(xmalloc_clear(sizeof(*pt) + static_cast<size_t>(namelen)));
  packet->pkt.plaintext = pt;
  pt->new_ctb = static_cast<byte>(new_ctb);
  pt->mode = mode;
  pt->namelen = namelen;
  pt->is_partial = static_cast<byte>(partial);
  int i;
  if (pktlen) {
    // The last four bytes are kept for the timestamp even if the name claims more. In a 10-byte
    // body with a name length of 20, four characters are read and the other 16 stay zero.
    for (i = 0; pktlen > 4 && i < namelen; pktlen--, i++) {
      pt->name[i] = static_cast<char>(iobuf_get_noeof(inp));
    }
  } else {
    for (i = 0; i < namelen; i++) {
      // There is no count to stop at here, so the end of the stream must be noticed.
      int c = iobuf_get_byte(inp);
      if (c == -1) {
        break;
      }
      pt->name[i] = static_cast<char>(c);
    }
  }
  pt->timestamp = read_32(inp);
  // The loop above left at least four bytes, so this cannot wrap.
  if (pktlen) {
    pktlen -= 4;
  }
  pt->len = static_cast<u32>(pktlen);
  pt->buf = inp;
  if (packet_list_mode()) {
    FILE *fp = packet_listfp();
    std::fprintf(fp, ":literal data packet:\n\tmode %c (%X), created %lu, name=\"",
                 mode >= ' ' && mode < 'z' ? mode : '?', static_cast<unsigned>(mode),
                 static_cast<unsigned long>(pt->timestamp));
    list_quoted_bytes(fp, reinterpret_cast<const byte *>(pt->name), static_cast<size_t>(namelen));
    std::fputs("\",\n\traw data: ", fp);
    if (partial) {
      std::fputs("unknown length\n", fp);
    } else {
      std::fprintf(fp, "%lu bytes\n", static_cast<unsigned long>(pt->len));
    }
  }
  return 0;
}

// Takes only the algorithm byte. The compressed data stays in the stream for whoever reads
// zd->buf.
int parse_compressed(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb, int partial) {
  if (!partial && !pktlen) {
    // Not even the algorithm byte: what follows is the next packet.
    k27_log_error("packet(%d) too short\n", pkttype);
    return K27ERR_INVALID_PACKET;
  }
  PKT_compressed *zd = static_cast<PKT_compressed *>(xmalloc(sizeof(*zd)));
  packet->pkt.compressed = zd;
  zd->algorithm = static_cast<byte>(iobuf_get_noeof(inp));
  zd->has_len = static_cast<byte>(!partial);
  // The algorithm byte is not counted. For a partial body has_len is 0 and len says nothing.
  zd->len = partial ? 0 : static_cast<u32>(pktlen - 1);
  zd->new_ctb = static_cast<byte>(new_ctb);
  zd->buf = inp;
  if (packet_list_mode()) {
    std::fprintf(packet_listfp(), ":compressed packet: algo=%d\n", zd->algorithm);
  }
  return 0;
}

// Checks the start of the packet and leaves the encrypted data in the stream.
int parse_encrypted(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb, int partial) {
  const unsigned long orig_pktlen = pktlen;
  PKT_encrypted *ed = static_cast<PKT_encrypted *>(xmalloc(sizeof(*ed)));
  packet->pkt.encrypted = ed;
  ed->len = static_cast<u32>(pktlen);
  ed->extralen = 0;
  ed->new_ctb = static_cast<byte>(new_ctb);
  ed->is_partial = static_cast<byte>(partial);
  ed->mdc_method = 0;
  // Stays null until all checks have passed, so a non-null buf marks a body whose data can be
  // read.
  ed->buf = nullptr;
  if (pkttype == PKT_ENCRYPTED_MDC) {
    // An empty definite body has no version byte to read.
    if (!partial && !pktlen) {
      k27_log_error("packet(%d) too short\n", pkttype);
      return K27ERR_INVALID_PACKET;
    }
    int version = iobuf_get_noeof(inp);
    if (pktlen) {
      pktlen--;
    }
    if (version != 1) {
      k27_log_error("encrypted_mdc packet with unknown version %d\n", version);
      return K27ERR_INVALID_PACKET;
    }
    ed->mdc_method = DIGEST_ALGO_SHA1;
    // What follows the version byte: reading or draining len bytes then
    // ends exactly at the end of the packet.
    ed->len = static_cast<u32>(pktlen);
  }
  // An eight-byte block plus its two repeated bytes. For the MDC type the version byte is already
  // off, so such a packet needs at least 11 bytes in all.
  if (!partial && pktlen < 10) {
    // Not even the random prefix of the smallest block size.
    k27_log_error("packet(%d) too short\n", pkttype);
    iobuf_skip_rest(inp, pktlen, 0);
    return K27ERR_INVALID_PACKET;
  }
  if (packet_list_mode()) {
    FILE *fp = packet_listfp();
    // The full body length is shown, version byte included: an MDC packet of 100 bytes is listed
    // as 100 while ed->len is 99. Zero can only be a partial body here, as short definite ones
    // were refused above.
    if (orig_pktlen) {
      std::fprintf(fp, ":encrypted data packet:\n\tlength: %lu\n", orig_pktlen);
    } else {
      std::fputs(":encrypted data packet:\n\tlength: unknown\n", fp);
    }
    if (ed->mdc_method) {
      std::fprintf(fp, "\tmdc_method: %d\n", ed->mdc_method);
    }
  }
  ed->buf = inp;
  return 0;
}

int parse_mdc(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb) {
  (void)pkttype;
  PKT_mdc *mdc = static_cast<PKT_mdc *>(xmalloc(sizeof(*mdc)));
  packet->pkt.mdc = mdc;
  if (packet_list_mode()) {
    std::fprintf(packet_listfp(), ":mdc packet: length=%lu\n", pktlen);
  }
  // Only a new-style header and the 20 bytes of a SHA-1 digest are accepted. On failure the
  // structure stays attached to packet, with its hash not filled in.
  if (!new_ctb || pktlen != 20) {
    k27_log_error("mdc_packet with invalid encoding\n");
    return K27ERR_INVALID_PACKET;
  }
  read_body_bytes(inp, mdc->hash, 20);
  return 0;
}

// Accepts the packet only if it starts with our session marker. Every other packet of this type is
// listed if asked for, and reported as invalid.
int parse_ovx_control(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int partial) {
  (void)pkttype;
  FILE *fp = packet_listfp();
  if (packet_list_mode()) {
    std::fprintf(fp, ":packet 63: length %lu ", pktlen);
  }
  size_t marklen;
  const byte *mark = get_session_marker(&marklen);
  // The extra byte is the control code after the marker. An unknown length of 0 fails this test,
  // so such a packet is never taken as ours.
  bool ours = pktlen >= marklen + 1;
  for (size_t i = 0; ours && i < marklen; i++) {
    ours = iobuf_get_noeof(inp) == mark[i];
    // Also counts the byte that did not match, so pktlen stays the number of unread bytes that the
    // listing prints and the final skip drops.
    pktlen--;
  }
  // Checked before the allocation, which is sized from pktlen. The control byte is still included
  // in the count.
  if (ours && pktlen > kMaxControlRest) {
    ours = false;
  }
  if (ours) {
    if (packet_list_mode()) {
      std::fputs("- ovx control packet\n", fp);
    }
    PKT_ovx_control *ctrl = static_cast<PKT_ovx_control *>(xmalloc(sizeof(*ctrl) + pktlen));
    packet->pkt.ovx_control = ctrl;
    ctrl->control = iobuf_get_noeof(inp);
    pktlen--;
    ctrl->datalen = pktlen;
    read_body_bytes(inp, reinterpret_cast<byte *>(ctrl->data), pktlen);
    return 0;
  }
  if (packet_list_mode()) {
    int c, i = 0;
    std::fprintf(fp, "- private (rest length %lu)\n", pktlen);
    if (partial) {
      // No usable count for a partial body, so the dump runs to the end of the stream.
      while ((c = iobuf_get_byte(inp)) != -1) {
        dump_hex_byte(fp, c, &i);
      }
    } else {
      // Counts pktlen itself down, so after a full dump the skip below has nothing left to drop.
      for (; pktlen; pktlen--) {
        dump_hex_byte(fp, c = iobuf_get_byte(inp), &i);
        if (c == -1) {
          break;
        }
      }
    }
    std::putc('\n', fp);
  }
  iobuf_skip_rest(inp, pktlen, 0);
  return K27ERR_INVALID_PACKET;
}
