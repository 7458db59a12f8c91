// Readers of the key packet bodies (public and secret keys and subkeys, with
// the protection header of secret keys) and of signature packets, with the
// values a signature takes from its subpackets.
#include <cstring>

#include "runtime/options.h"
#include "packet.h"
#include "parse-packet-local.h"
#include "util.h"

namespace {

// Subpacket areas of a signature are at most this long each.
constexpr unsigned kMaxSubpktArea = 10000;
// The rest of a signature whose algorithm we do not know is kept only up to
// this size.
constexpr unsigned long kMaxOpaqueSignature = 10240;
// Our private S2K mode: a marker and an extension byte follow.
constexpr int kS2kPrivate = 101;
// The marker is three letters, but sizeof would count its closing zero too, so the comparison in
// parse_secret_parts gives the length 3 outright. The fourth byte read there is the extension, not
// part of the marker.
constexpr char kS2kPrivateMarker[] = "ZYN";
// What stands in for the secret parameters that are not in the packet.
constexpr char kDummyData[] = "dummydata";

// Big-endian value of four bytes. The casts come before the shifts because a byte of 128 or more,
// promoted to int and shifted left by 24, would not fit an int. No length is passed, so the
// caller's pointer must have four readable bytes behind it.
u32 be32(const byte *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Decides only whether verbose mode remarks on a version 4 signature that lacks a creation time or
// an issuer; for these algorithms the absence is passed over in silence.
bool is_private_algo(int algo) { return algo >= 100 && algo <= 110; }

// A whole subpacket area of n bytes from the stream; null on a short read.
subpktarea_t *read_area(IOBUF inp, unsigned n) {
  // Header and data share one block, so a single xfree releases the area. The caller bounds n by
  // kMaxSubpktArea before coming here, and does not call at all for an empty area.
  subpktarea_t *area = static_cast<subpktarea_t *>(xmalloc(offsetof(subpktarea_t, data) + n));
  area->size = n;
  area->len = n;
  // A short count and the -1 for the end of the stream both differ from n, so either way the block
  // is freed and the caller has nothing to release.
  if (iobuf_read(inp, area->data, n) != static_cast<int>(n)) {
    xfree(area);
    return nullptr;
  }
  return area;
}

// The buffer is handed over to the opaque MPI and so is not freed here. sizeof counts the closing
// zero, which makes the value 10 bytes long.
MPI dummy_secret() {
  byte *p = static_cast<byte *>(xmalloc(sizeof(kDummyData)));
  std::memcpy(p, kDummyData, sizeof(kDummyData));
  return mpi_set_opaque(nullptr, p, sizeof(kDummyData));
}

void list_hex(FILE *fp, const char *label, const byte *p, size_t n) {
  std::fputs(label, fp);
  for (size_t i = 0; i < n; i++) {
    std::fprintf(fp, " %02x", p[i]);
  }
  std::putc('\n', fp);
}

// Reads the protection header of a secret key (from its usage byte on) and
// its secret parameters. *pktlen is what is left of the body.
int parse_secret_parts(IOBUF inp, int pkttype, unsigned long *pktlen, PKT_secret_key *sk, int npkey,
                       int nskey) {
  FILE *fp = packet_listfp();
  const int list = packet_list_mode();
  // A reference to the caller's counter: whatever an early return leaves unread stays counted in
  // it, and parse_key skips just that much to reach the next packet.
  unsigned long &left = *pktlen;
  if (!left) {
    k27_log_error("packet(%d) too short\n", pkttype);
    return K27ERR_INVALID_PACKET;
  }
  int usage = iobuf_get_noeof(inp);
  left--;
  sk->protect.sha1chk = 0;
  // With usage 0 the secret numbers are in the clear, and control goes straight to the MPI loop
  // near the end.
  sk->is_protected = usage ? 1 : 0;
  if (usage) {
    sk->protect.s2k.count = 0;
    // 254 and 255 announce three more bytes: cipher, S2K mode and hash. They differ in how the
    // secret data is verified, 254 by a SHA-1 hash and 255 by a 16-bit sum. Other nonzero values
    // are themselves the cipher: usage 3 gives algo 3 with no S2K bytes to read.
    if (usage == 254 || usage == 255) {
      if (left < 3) {
        return K27ERR_INVALID_PACKET;
      }
      sk->protect.sha1chk = usage == 254;
      sk->protect.algo = static_cast<byte>(iobuf_get_noeof(inp));
      sk->protect.s2k.mode = iobuf_get_noeof(inp);
      sk->protect.s2k.hash_algo = static_cast<byte>(iobuf_get_noeof(inp));
      left -= 3;
      // Only keys of version 4 may use the private mode. In an older key mode 101 stays as it is
      // and is refused by the switch below.
      if (sk->version >= 4 && sk->protect.s2k.mode == kS2kPrivate) {
        byte temp[4];
        int i;
        for (i = 0; i < 4 && left; i++, left--) {
          temp[i] = static_cast<byte>(iobuf_get_noeof(inp));
        }
        // The count is tested first, because a body that ended early leaves part of temp unset and
        // it must not be compared.
        if (i < 4 || std::memcmp(temp, kS2kPrivateMarker, 3)) {
          if (list) {
            std::fprintf(fp, "\tunknown S2K %d\n", sk->protect.s2k.mode);
          }
          return K27ERR_INVALID_PACKET;
        }
        // Adding 1000 moves the private modes out of the range of a mode byte (0 to 255), so they
        // cannot clash with standard ones: extension 7 becomes mode 1007. The listing below tells
        // the two kinds apart by the same limit.
        sk->protect.s2k.mode = 1000 + temp[3];
      }
      const int mode = sk->protect.s2k.mode;
      if (mode == 1 || mode == 3) {
        int i;
        // A body that ends inside the salt is not refused here but further down: mode 3 then finds
        // no count byte, and mode 1 has nothing left for its IV of at least 8 bytes.
        for (i = 0; i < 8 && left; i++, left--) {
          sk->protect.s2k.salt[i] = static_cast<byte>(iobuf_get_noeof(inp));
        }
      }
      const char *name;
      // An unknown mode must stop the reading, since the length of what follows depends on the
      // mode. The name is only printed later, once the salt has been read.
      switch (mode) {
        case 0:
          name = "\tsimple S2K";
          break;
        case 1:
          name = "\tsalted S2K";
          break;
        case 3:
          name = "\titer+salt S2K";
          break;
        case S2K_MODE_NO_SECRET_PARTS:
          name = "\tzyn-dummy S2K";
          break;
        case S2K_MODE_ON_CARD:
          name = "\tzyn-divert-to-card S2K";
          break;
        default:
          if (list) {
            std::fprintf(fp, "\tunknown %sS2K %d\n", mode < 1000 ? "" : "ZYN ", mode);
          }
          return K27ERR_INVALID_PACKET;
      }
      if (list) {
        std::fprintf(fp, "%s, algo: %d,%s hash: %d", name, sk->protect.algo,
                     sk->protect.sha1chk ? " SHA1 protection," : " simple checksum,", sk->protect.s2k.hash_algo);
        if (mode == 1 || mode == 3) {
          std::fputs(", salt: ", fp);
          for (int i = 0; i < 8; i++) {
            std::fprintf(fp, "%02x", sk->protect.s2k.salt[i]);
          }
        }
        std::putc('\n', fp);
      }
      if (mode == 3) {
        if (!left) {
          return K27ERR_INVALID_PACKET;
        }
        // The count is stored in its coded form and not expanded: byte 96 is kept and listed as
        // 96, though in OpenPGP it stands for 65536 bytes to be hashed. Users of this field have
        // to decode it.
        sk->protect.s2k.count = static_cast<u32>(iobuf_get_noeof(inp));
        left--;
        if (list) {
          std::fprintf(fp, "\tprotect count: %lu\n", static_cast<unsigned long>(sk->protect.s2k.count));
        }
      } else if (mode == S2K_MODE_ON_CARD) {
        // The card's serial number takes the place of the IV.
        if (!left) {
          return K27ERR_INVALID_PACKET;
        }
        int snlen = iobuf_get_byte(inp);
        left--;
        // The end of the stream is told apart before the cast, as -1 is no length. A serial number
        // longer than the rest of the body is refused even where only 16 bytes of it would be
        // kept.
        if (snlen == -1 || static_cast<unsigned long>(snlen) > left) {
          return K27ERR_INVALID_PACKET;
        }
        // At most 16 bytes are kept, to be read by the IV loop below. Of a 20-byte serial number
        // the last 4 stay unread and go with the dropped rest of the body.
        sk->protect.ivlen = static_cast<byte>(snlen < 16 ? snlen : 16);
      }
    } else {
      // The legacy form: the usage byte is the cipher, with simple MD5 S2K.
      sk->protect.algo = static_cast<byte>(usage);
      // The mode has to be set here too, because the IV length below is chosen by it; mode 0 leads
      // to an IV of the cipher's block size.
      sk->protect.s2k.mode = 0;
      sk->protect.s2k.hash_algo = DIGEST_ALGO_MD5;
      if (list) {
        std::fprintf(fp, "\tprotect algo: %d  (hash algo: %d)\n", sk->protect.algo, sk->protect.s2k.hash_algo);
      }
    }
    const int mode = sk->protect.s2k.mode;
    if (mode == S2K_MODE_NO_SECRET_PARTS) {
      // No IV was written for such a key, so the loop below reads nothing and the listing shows
      // the label alone. On a card key ivlen already holds the serial number's length and must not
      // be replaced.
      sk->protect.ivlen = 0;
    } else if (mode != S2K_MODE_ON_CARD) {
      // The IV is one cipher block long: 16 bytes for the numbers from AES to Camellia-256, and 8
      // for the rest, unknown ciphers included.
      sk->protect.ivlen = sk->protect.algo >= CIPHER_ALGO_AES && sk->protect.algo <= CIPHER_ALGO_CAMELLIA256 ? 16 : 8;
    }
    // The loop does not look at the remaining length itself. Without this test the unsigned
    // counter would wrap below zero, and parse_key would then skip far too much.
    if (left < sk->protect.ivlen) {
      return K27ERR_INVALID_PACKET;
    }
    for (int i = 0; i < sk->protect.ivlen; i++, left--) {
      sk->protect.iv[i] = static_cast<byte>(iobuf_get_noeof(inp));
    }
    if (list) {
      list_hex(fp, mode == S2K_MODE_ON_CARD ? "\tserial-number: " : "\tprotect IV: ", sk->protect.iv, sk->protect.ivlen);
    }
    if (mode == S2K_MODE_NO_SECRET_PARTS || mode == S2K_MODE_ON_CARD) {
      // The secret parameters are not here: the rest of the body is dropped.
      sk->skey[npkey] = dummy_secret();
      return 0;
    }
  }

  if (sk->is_protected && sk->version >= 4) {
    // All secret parameters as one encrypted block.
    if (left > kMaxKeptBody) {
      k27_log_error("packet(%d) too large\n", pkttype);
      return K27ERR_INVALID_PACKET;
    }
    byte *p = read_rest(inp, left, 0);
    // From version 4 on even the lengths of the numbers are encrypted, so they cannot be split
    // before decryption. The whole block, with its hash or sum at the end, goes into the first
    // secret slot; the later slots stay null and csum is not filled in.
    sk->skey[npkey] = mpi_set_opaque(nullptr, p, static_cast<unsigned>(left));
    // The body is used up. Left as it was, the counter would make parse_key skip the same number
    // of bytes again, into the next packet.
    left = 0;
    if (list) {
      std::fputs("\tencrypted stuff follows\n", fp);
    }
    return 0;
  }

  int rc = 0;
  // Slots below npkey hold the public numbers, so nskey is the total and not the number of secret
  // ones. RSA has 2 public and 4 secret numbers, which fill slots 2 to 5.
  for (int i = npkey; i < nskey; i++) {
    if (sk->is_protected) {
      // In old keys just the bytes of each number are encrypted and its bit count is readable, so
      // the numbers can be separated here. pktlen is the counter that left refers to.
      sk->skey[i] = read_protected_v3_mpi(inp, pktlen);
      if (list) {
        std::fprintf(fp, "\tskey[%d]: [encrypted]\n", i);
      }
    } else {
      sk->skey[i] = read_body_mpi(inp, &left, 1, pkttype);
      if (list) {
        // Secret values are never shown, whatever the print mode.
        std::fprintf(fp, "\tskey[%d]: ", i);
        mpi_print(fp, sk->skey[i], 0);
        std::putc('\n', fp);
      }
    }
    // A failed number does not end the loop; the remaining ones are still tried, and the error is
    // returned before the checksum is read.
    if (!sk->skey[i]) {
      rc = K27ERR_INVALID_PACKET;
    }
  }
  if (rc) {
    return rc;
  }
  if (left < 2) {
    k27_log_error("packet(%d) too short\n", pkttype);
    return K27ERR_INVALID_PACKET;
  }
  // The sum is stored, not compared here, as for a protected key it can be tested only after
  // decryption.
  sk->csum = read_16(inp);
  left -= 2;
  if (list) {
    std::fprintf(fp, "\tchecksum: %04hx\n", sk->csum);
  }
  return 0;
}

}  // namespace

// Reads one number whose bit count is in the clear but whose bytes are encrypted. It returns an
// opaque MPI holding the two count bytes followed by the data, so that the length is still there
// at decryption. *length drops with each byte taken, on failure too, which keeps the caller's
// count right.
MPI read_protected_v3_mpi(IOBUF inp, unsigned long *length) {
  if (*length < 2) {
    k27_log_error("mpi too small\n");
    return nullptr;
  }
  int c = iobuf_get_byte(inp);
  if (c == -1) {
    return nullptr;
  }
  --*length;
  unsigned nbits = static_cast<unsigned>(c) << 8;
  if ((c = iobuf_get_byte(inp)) == -1) {
    return nullptr;
  }
  --*length;
  nbits |= static_cast<unsigned>(c);
  if (nbits > MAX_EXTERN_MPI_BITS) {
    k27_log_error("mpi too large (%u bits)\n", nbits);
    return nullptr;
  }
  // Rounds the bits up to whole bytes: 9 bits give (9 + 7) / 8 = 2, so with the count bytes the
  // buffer has 4.
  const unsigned nbytes = (nbits + 7) / 8;
  byte *buf = static_cast<byte *>(xmalloc(2 + nbytes));
  buf[0] = static_cast<byte>(nbits >> 8);
  buf[1] = static_cast<byte>(nbits);
  unsigned i;
  for (i = 0; i < nbytes && *length; i++, --*length) {
    buf[2 + i] = static_cast<byte>(iobuf_get_noeof(inp));
  }
  // The body ended inside the number. The buffer is freed here because no MPI has taken it over
  // yet.
  if (i != nbytes) {
    k27_log_error("packet shorter tham mpi\n");
    xfree(buf);
    return nullptr;
  }
  return mpi_set_opaque(nullptr, buf, 2 + nbytes);
}

// Reads the public part for all four key types, then passes secret keys on to parse_secret_parts.
// The key structure must already be allocated, cleared and attached to pkt. Of the header only
// hdrlen is used. Errors found after the version byte go through the label at the end, so that the
// stream stands behind the packet even for a rejected key.
int parse_key(IOBUF inp, int pkttype, unsigned long pktlen, byte *hdr, int hdrlen, PACKET *pkt) {
  (void)hdr;
  int rc = 0;
  FILE *fp = packet_listfp();
  const int list = packet_list_mode();
  // Declared without values up here because C++ forbids a goto that jumps forward past an
  // initialised variable, and the error paths jump to leave.
  int version, algorithm, npkey, nskey;
  unsigned long timestamp, expiredate, max_expiredate;
  const bool is_secret = pkttype == PKT_SECRET_KEY || pkttype == PKT_SECRET_SUBKEY;
  MPI *mpis;

  // An empty body has no version byte to read.
  if (!pktlen) {
    k27_log_error("packet(%d) too short\n", pkttype);
    return K27ERR_INVALID_PACKET;
  }
  version = iobuf_get_noeof(inp);
  pktlen--;
  // '#' is 35, which no key version uses. The result is success although no key was read: the
  // structure stays as parse cleared it, with version 0.
  if (pkttype == PKT_PUBLIC_SUBKEY && version == '#') {
    // An old-style comment packet, read as a subkey by type number.
    if (list) {
      std::fputs(":rfc1991 comment packet: \"", fp);
      // Up to the end of the body or of the stream, whichever comes first.
      for (int c; pktlen && (c = iobuf_get_byte(inp)) != -1; pktlen--) {
        byte b = static_cast<byte>(c);
        list_quoted_bytes(fp, &b, 1);
      }
      std::fputs("\"\n", fp);
    }
    iobuf_skip_rest(inp, pktlen, 0);
    return 0;
  }
  if (version != 2 && version != 3 && version != 4) {
    k27_log_error("packet(%d) with unknown version %d\n", pkttype, version);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  // The fixed fields still to come take 5 bytes in version 4 (time and algorithm) and 7 in the
  // older ones (also the validity days), so 11 covers both and the subtractions below cannot wrap.
  if (pktlen < 11) {
    k27_log_error("packet(%d) too short\n", pkttype);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  timestamp = read_32(inp);
  pktlen -= 4;
  if (version == 4) {
    // A version 4 packet has no expiry field; the time limit of such a key comes from its
    // self-signatures.
    expiredate = 0;
    max_expiredate = 0;
  } else {
    unsigned long days = read_16(inp);
    pktlen -= 2;
    // The field counts days from creation: 30 days after 1000000000 is 1000000000 + 2592000 =
    // 1002592000. Zero days means no expiry and must stay 0 rather than become the creation time.
    // The sum is cut to 32 bits.
    expiredate = days ? static_cast<u32>(timestamp + days * 86400ul) : 0;
    max_expiredate = expiredate;
  }
  algorithm = iobuf_get_noeof(inp);
  pktlen--;
  if (list) {
    std::fprintf(fp, ":%s key packet:\n\tversion %d, algo %d, created %lu, expires %lu\n",
                 pkttype == PKT_PUBLIC_KEY   ? "public"
                 : pkttype == PKT_SECRET_KEY ? "secret"
                 : pkttype == PKT_PUBLIC_SUBKEY ? "public sub"
                                                : "secret sub",
                 version, algorithm, timestamp, expiredate);
  }
  if (is_secret) {
    PKT_secret_key *sk = pkt->pkt.secret_key;
    sk->timestamp = static_cast<u32>(timestamp);
    sk->expiredate = static_cast<u32>(expiredate);
    sk->max_expiredate = static_cast<u32>(max_expiredate);
    sk->hdrbytes = static_cast<byte>(hdrlen);
    sk->version = static_cast<byte>(version);
    sk->is_primary = pkttype == PKT_SECRET_KEY;
    sk->pubkey_algo = static_cast<byte>(algorithm);
    sk->req_usage = 0;
    sk->pubkey_usage = 0;
    // Both branches point mpis at the key's own array, so the code below fills public and secret
    // keys alike.
    mpis = sk->skey;
  } else {
    PKT_public_key *pk = pkt->pkt.public_key;
    pk->timestamp = static_cast<u32>(timestamp);
    pk->expiredate = static_cast<u32>(expiredate);
    pk->max_expiredate = static_cast<u32>(max_expiredate);
    pk->hdrbytes = static_cast<byte>(hdrlen);
    pk->version = static_cast<byte>(version);
    pk->is_primary = pkttype == PKT_PUBLIC_KEY;
    pk->pubkey_algo = static_cast<byte>(algorithm);
    pk->req_usage = 0;
    pk->pubkey_usage = 0;
    pk->is_revoked = 0;
    pk->is_disabled = 0;
    pk->keyid[0] = 0;
    pk->keyid[1] = 0;
    mpis = pk->pkey;
  }

  npkey = pubkey_get_npkey(algorithm);
  nskey = pubkey_get_nskey(algorithm);
  if (!npkey) {
    if (list) {
      std::fprintf(fp, "\tunknown algorithm %d\n", algorithm);
    }
    unknown_pubkey_warning(algorithm);
    // The key material of an algorithm we cannot use is kept as it is, so
    // that the key still gets its fingerprint.
    if (pktlen > kMaxKeptBody) {
      k27_log_error("packet(%d) too large\n", pkttype);
      rc = K27ERR_INVALID_PACKET;
      goto leave;
    }
    // For a secret key this one value also takes in the protection header and the secret part,
    // since the border between them cannot be found without knowing the algorithm.
    mpis[0] = mpi_set_opaque(nullptr, read_rest(inp, pktlen, 0), static_cast<unsigned>(pktlen));
    pktlen = 0;
    goto leave;
  }

  for (int i = 0; i < npkey; i++) {
    mpis[i] = read_body_mpi(inp, &pktlen, 0, pkttype);
    if (list) {
      std::fprintf(fp, "\t%ckey[%d]: ", is_secret ? 's' : 'p', i);
      mpi_print(fp, mpis[i], packet_mpi_print_mode());
      std::putc('\n', fp);
    }
    if (!mpis[i]) {
      rc = K27ERR_INVALID_PACKET;
    }
  }
  // A secret part is read only behind complete public numbers, as it begins where the last of them
  // ends.
  if (rc || !is_secret) {
    goto leave;
  }
  rc = parse_secret_parts(inp, pkttype, &pktlen, pkt->pkt.secret_key, npkey, nskey);

leave:
  iobuf_skip_rest(inp, pktlen, 0);
  return rc;
}

// Fills a structure that the caller allocated and cleared; fields not set here rely on those
// zeros. Versions 2 and 3 carry time and key ID as fixed fields, while version 4 takes them from
// its subpackets, so both areas must be read before any value is looked up.
int parse_signature(IOBUF inp, int pkttype, unsigned long pktlen, PKT_signature *sig) {
  int rc = 0;
  FILE *fp = packet_listfp();
  const int list = packet_list_mode();
  int md5_len = 0;
  int is_v4 = 0;
  int ndata;

  if (pktlen < 16) {
    k27_log_error("packet(%d) too short\n", pkttype);
    goto leave;
  }
  sig->version = static_cast<byte>(iobuf_get_noeof(inp));
  pktlen--;
  if (sig->version == 4) {
    is_v4 = 1;
  } else if (sig->version != 2 && sig->version != 3) {
    k27_log_error("packet(%d) with unknown version %d\n", pkttype, sig->version);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  // The fixed fields of versions 2 and 3 take 16 more bytes, which a body
  // of exactly 16 does not have.
  if (!is_v4 && pktlen < 16) {
    k27_log_error("packet(%d) too short\n", pkttype);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  if (!is_v4) {
    md5_len = iobuf_get_noeof(inp);
    pktlen--;
  }
  sig->sig_class = static_cast<byte>(iobuf_get_noeof(inp));
  pktlen--;
  if (!is_v4) {
    sig->timestamp = read_32(inp);
    sig->keyid[0] = read_32(inp);
    sig->keyid[1] = read_32(inp);
    pktlen -= 12;
  }
  sig->pubkey_algo = static_cast<byte>(iobuf_get_noeof(inp));
  sig->digest_algo = static_cast<byte>(iobuf_get_noeof(inp));
  pktlen -= 2;
  // Both rights hold unless a subpacket with value 0 takes them away below.
  sig->flags.exportable = 1;
  sig->flags.revocable = 1;
  if (is_v4) {
    static const struct {
      const char *too_long;
      const char *premature;
    } kAreaText[2] = {
        {"signature packet: hashed data too long\n", "premature eof while reading hashed signature data\n"},
        {"signature packet: unhashed data too long\n", "premature eof while reading unhashed signature data\n"},
    };
    for (int which = 0; which < 2; which++) {
      unsigned n = read_16(inp);
      pktlen -= 2;
      // An area may neither pass its limit nor run past the packet.
      if (n > kMaxSubpktArea || n > pktlen) {
        k27_log_error("%s", kAreaText[which].too_long);
        rc = K27ERR_INVALID_PACKET;
        goto leave;
      }
      // An empty area gets no block, and its pointer stays null.
      if (n) {
        subpktarea_t *area = read_area(inp, n);
        if (!area) {
          k27_log_error("%s", kAreaText[which].premature);
          rc = -1;
          goto leave;
        }
        (which ? sig->unhashed : sig->hashed) = area;
        pktlen -= n;
      }
      // The hashed area may have used nearly the whole body. With 1 byte left there is no room for
      // the second length, and reading it would wrap the counter; the test after the loop then
      // rejects the packet.
      if (!which && pktlen < 2) {
        break;
      }
    }
  }
  // Two bytes are the start of the digest, and at least three must remain for the signature value.
  if (pktlen < 5) {
    k27_log_error("packet(%d) too short\n", pkttype);
    rc = K27ERR_INVALID_PACKET;
    goto leave;
  }
  sig->digest_start[0] = static_cast<byte>(iobuf_get_noeof(inp));
  sig->digest_start[1] = static_cast<byte>(iobuf_get_noeof(inp));
  pktlen -= 2;

  if (is_v4 && sig->pubkey_algo) {
    const byte *p;
    size_t len;
    // A null result from either area means that it has a critical subpacket that is not
    // understood. The signature is still parsed and just marked.
    if (!enum_sig_subpkt(sig->hashed, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr) ||
        !enum_sig_subpkt(sig->unhashed, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr)) {
      sig->flags.unknown_critical = 1;
    }
    // Creation time, expiry and most limits are looked up in the hashed area alone, since only
    // that is covered by the signature. Issuer and exportability go through parse_sig_subpkt2,
    // which is given the whole signature.
    p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_SIG_CREATED, nullptr);
    if (p) {
      sig->timestamp = be32(p);
    } else if (!is_private_algo(sig->pubkey_algo) && opt.verbose) {
      k27_log_info("signature packet without timestamp\n");
    }
    p = parse_sig_subpkt2(sig, SIGSUBPKT_ISSUER, nullptr);
    if (p) {
      sig->keyid[0] = be32(p);
      sig->keyid[1] = be32(p + 4);
    } else if (!is_private_algo(sig->pubkey_algo) && opt.verbose) {
      k27_log_info("signature packet without keyid\n");
    }
    p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_SIG_EXPIRE, nullptr);
    // The subpacket holds seconds after creation, not a date: created at 1000000 with 86400 gives
    // 1086400. Zero means no expiry and leaves expiredate at 0. The timestamp must be set before
    // this.
    if (p && be32(p)) {
      sig->expiredate = sig->timestamp + be32(p);
    }
    if (sig->expiredate && sig->expiredate <= make_timestamp()) {
      sig->flags.expired = 1;
    }
    if (parse_sig_subpkt(sig->hashed, SIGSUBPKT_POLICY, nullptr)) {
      sig->flags.policy_url = 1;
    }
    if (parse_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS, nullptr)) {
      sig->flags.pref_ks = 1;
    }
    if (parse_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION, nullptr)) {
      sig->flags.notation = 1;
    }
    p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_REVOCABLE, nullptr);
    if (p && *p == 0) {
      sig->flags.revocable = 0;
    }
    p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_TRUST, &len);
    if (p && len == 2) {
      sig->trust_depth = p[0];
      sig->trust_value = p[1];
      p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_REGEXP, &len);
      // The pointer from the lookup is stored without a copy. A regular expression is looked for
      // only next to a well-formed trust subpacket, whose two values it restricts.
      sig->trust_regexp = p && len ? p : nullptr;
    }
    p = parse_sig_subpkt2(sig, SIGSUBPKT_EXPORTABLE, nullptr);
    if (p && *p == 0) {
      sig->flags.exportable = 0;
    }
    if (sig->sig_class == 0x1F) {
      parse_revkeys(sig);
    }
  }

  if (list) {
    std::fprintf(fp,
                 ":signature packet: algo %d, keyid %08lX%08lX\n"
                 "\tversion %d, created %lu, md5len %d, sigclass 0x%02x\n"
                 "\tdigest algo %d, begin of digest %02x %02x\n",
                 sig->pubkey_algo, static_cast<unsigned long>(sig->keyid[0]),
                 static_cast<unsigned long>(sig->keyid[1]), sig->version, static_cast<unsigned long>(sig->timestamp),
                 md5_len, sig->sig_class, sig->digest_algo, sig->digest_start[0], sig->digest_start[1]);
    if (is_v4) {
      // Called for the listing alone; the result is not used.
      parse_sig_subpkt(sig->hashed, SIGSUBPKT_LIST_HASHED, nullptr);
      parse_sig_subpkt(sig->unhashed, SIGSUBPKT_LIST_UNHASHED, nullptr);
    }
  }

  ndata = pubkey_get_nsig(sig->pubkey_algo);
  if (!ndata) {
    if (list) {
      std::fprintf(fp, "\tunknown algorithm %d\n", sig->pubkey_algo);
    }
    unknown_pubkey_warning(sig->pubkey_algo);
    if (pktlen > kMaxOpaqueSignature) {
      k27_log_error("signature packet: too much data\n");
      rc = K27ERR_INVALID_PACKET;
    } else {
      // Kept unread as one opaque value; pktlen is then cleared so that the skip at the end does
      // not run into the next packet.
      sig->data[0] = mpi_set_opaque(nullptr, read_rest(inp, pktlen, 0), static_cast<unsigned>(pktlen));
      pktlen = 0;
    }
  } else {
    for (int i = 0; i < ndata; i++) {
      sig->data[i] = read_body_mpi(inp, &pktlen, 0, pkttype);
      if (list) {
        std::fputs("\tdata: ", fp);
        mpi_print(fp, sig->data[i], packet_mpi_print_mode());
        std::putc('\n', fp);
      }
      if (!sig->data[i]) {
        rc = K27ERR_INVALID_PACKET;
      }
    }
  }

leave:
  iobuf_skip_rest(inp, pktlen, 0);
  return rc;
}
