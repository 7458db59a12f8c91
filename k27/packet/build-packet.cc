// The packet writer: picks the header form and length encoding of a packet
// and writes its body in the wire layout of RFC 4880 (sections 4 and 5).
// Bodies of known length are assembled in a temporary stream first, so that
// the header can carry their length; literal, compressed and encrypted data
// get only their header and fixed fields here, the data follow from the
// caller or from a filter.
#include "runtime/options.h"
#include "packet.h"
#include "util.h"

namespace {

// The largest piece of literal data copied at a time.
constexpr unsigned kPlaintextPiece = 1000;

// The 22 bytes after the data of an encrypted packet with MDC (its MDC
// packet) and the version byte before them.
constexpr u32 kMdcOverhead = 23;

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

bool ctb_new_format(int ctb) { return ctb & 0x40; }

int put_or_fail(IOBUF out, byte c) { return iobuf_put(out, c) ? -1 : 0; }

int write_raw(IOBUF out, const void *p, size_t n) {
  return n && iobuf_write(out, p, n) ? K27ERR_FILE_WRITE_ERROR : 0;
}

// The bytes of an opaque MPI exactly as they were read.
int write_opaque(IOBUF out, MPI a) {
  if (!a) {
    return 0;
  }
  unsigned n = 0;
  const void *p = mpi_get_opaque(a, &n);
  return p ? write_raw(out, p, n) : 0;
}

int write_mpis(IOBUF out, MPI *a, int from, int to) {
  for (int i = from; i < to; i++) {
    if (mpi_write(out, a[i])) {
      return K27ERR_FILE_WRITE_ERROR;
    }
  }
  return 0;
}

// A new-format header: one, two or five length bytes, or the partial-length
// mode of the block filter when the length is 0.
int write_new_header(IOBUF out, int ctb, u32 len, int hdrlen) {
  if (hdrlen) {
    k27_log_bug("can't cope with hdrlen yet\n");
  }
  if (iobuf_put(out, static_cast<byte>(ctb))) {
    return -1;
  }
  if (!len) {
    return iobuf_set_partial_block_mode(out, OP_MIN_PARTIAL_CHUNK) ? -1 : 0;
  }
  if (len < 192) {
    return put_or_fail(out, static_cast<byte>(len));
  }
  if (len < 8384) {
    len -= 192;
    if (iobuf_put(out, static_cast<byte>((len >> 8) + 192))) {
      return -1;
    }
    return put_or_fail(out, static_cast<byte>(len));
  }
  if (iobuf_put(out, 0xff)) {
    return -1;
  }
  return write_32(out, len);
}

// Any header. An old-format header takes its length form from the hint
// hdrlen (the total header bytes wanted; 0 for none): without a hint the
// shortest form, and no length at all (indeterminate) for length 0.
int write_header2(IOBUF out, int ctb, u32 len, int hdrlen) {
  if (ctb_new_format(ctb)) {
    return write_new_header(out, ctb, len, hdrlen);
  }
  int form;  // 0: one length byte, 1: two, 2: four, 3: none
  if (hdrlen) {
    form = hdrlen == 2 && len < 256 ? 0 : hdrlen == 3 && len < 65536 ? 1 : 2;
  } else {
    form = !len ? 3 : len < 256 ? 0 : len < 65536 ? 1 : 2;
  }
  if (iobuf_put(out, static_cast<byte>(ctb | form))) {
    return -1;
  }
  switch (form) {
    case 0:
      return put_or_fail(out, static_cast<byte>(len));
    case 1:
      return write_16(out, static_cast<u16>(len));
    case 2:
      return write_32(out, len);
    default:
      return 0;
  }
}

int write_header(IOBUF out, int ctb, u32 len) { return write_header2(out, ctb, len, 0); }

// Writes a header for the assembled body and then the body.
int write_packet(IOBUF out, int ctb, IOBUF body, int hdrlen) {
  u32 len = static_cast<u32>(body->d.len);
  if (write_header2(out, ctb, len, hdrlen) || iobuf_write_temp(out, body)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

// Version 2 and 3 RSA signatures always carry the old-format header 0x89
// with a two-byte length, as the programs that made them expect.
int write_v3_rsa_sig(IOBUF out, IOBUF body) {
  u32 len = static_cast<u32>(body->d.len);
  if (iobuf_put(out, 0x89) || write_16(out, static_cast<u16>(len)) || iobuf_write_temp(out, body)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

// The fields shared by public and secret keys, up to the algorithm byte.
int write_key_head(IOBUF a, byte version, u32 timestamp, u32 expiredate, byte algo) {
  if (iobuf_put(a, version ? version : 3) || write_32(a, timestamp)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (version < 4) {
    u16 ndays = expiredate ? static_cast<u16>((expiredate - timestamp) / 86400L) : 0;
    if (write_16(a, ndays)) {
      return K27ERR_FILE_WRITE_ERROR;
    }
  }
  return iobuf_put(a, algo) ? K27ERR_FILE_WRITE_ERROR : 0;
}

int do_public_key(IOBUF out, int ctb, PKT_public_key *pk) {
  iobuf_ptr a(iobuf_temp());
  int rc = write_key_head(a.get(), pk->version, pk->timestamp, pk->expiredate, pk->pubkey_algo);
  if (rc) {
    return rc;
  }
  int npkey = pubkey_get_npkey(pk->pubkey_algo);
  rc = npkey ? write_mpis(a.get(), pk->pkey, 0, npkey) : write_opaque(a.get(), pk->pkey[0]);
  return rc ? rc : write_packet(out, ctb, a.get(), pk->hdrbytes);
}

// The protection header: usage byte, cipher and S2K specifier, IV.
int write_protection(IOBUF a, PKT_secret_key *sk) {
  const STRING2KEY &s2k = sk->protect.s2k;
  if (!sk->is_protected) {
    return iobuf_put(a, 0) ? K27ERR_FILE_WRITE_ERROR : 0;
  }
  if (is_rsa(sk->pubkey_algo) && sk->version < 4 && !s2k.mode) {
    // The legacy form: only the cipher id, then the IV.
    if (iobuf_put(a, sk->protect.algo)) {
      return K27ERR_FILE_WRITE_ERROR;
    }
    return write_raw(a, sk->protect.iv, sk->protect.ivlen);
  }
  if (iobuf_put(a, sk->protect.sha1chk ? 254 : 255) || iobuf_put(a, sk->protect.algo)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (s2k.mode >= 1000) {
    // Our private modes: S2K 101, the hash, "ZYN" and the mode's extension.
    if (iobuf_put(a, 101) || iobuf_put(a, s2k.hash_algo) || iobuf_write(a, "ZYN", 3) ||
        iobuf_put(a, static_cast<byte>(s2k.mode - 1000))) {
      return K27ERR_FILE_WRITE_ERROR;
    }
  } else if (iobuf_put(a, static_cast<byte>(s2k.mode)) || iobuf_put(a, s2k.hash_algo)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if ((s2k.mode == 1 || s2k.mode == 3) && iobuf_write(a, s2k.salt, 8)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (s2k.mode == 3 && iobuf_put(a, static_cast<byte>(s2k.count))) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (s2k.mode == S2K_MODE_NO_SECRET_PARTS || s2k.mode == S2K_MODE_ON_CARD) {
    return 0;
  }
  return write_raw(a, sk->protect.iv, sk->protect.ivlen);
}

int do_secret_key(IOBUF out, int ctb, PKT_secret_key *sk) {
  iobuf_ptr tmp(iobuf_temp());
  IOBUF a = tmp.get();
  int rc = write_key_head(a, sk->version, sk->timestamp, sk->expiredate, sk->pubkey_algo);
  if (rc) {
    return rc;
  }
  int npkey = pubkey_get_npkey(sk->pubkey_algo);
  int nskey = pubkey_get_nskey(sk->pubkey_algo);
  if (!npkey) {
    rc = write_opaque(a, sk->skey[0]);
    return rc ? rc : write_packet(out, ctb, a, sk->hdrbytes);
  }
  k27_assert(npkey < nskey);
  rc = write_mpis(a, sk->skey, 0, npkey);
  if (!rc) {
    rc = write_protection(a, sk);
  }
  if (rc) {
    return rc;
  }
  const int mode = sk->is_protected ? sk->protect.s2k.mode : 0;
  if (mode == S2K_MODE_NO_SECRET_PARTS) {
    // No secret parameters are present.
  } else if (mode == S2K_MODE_ON_CARD) {
    // The secret parameters are on a card: its serial number instead.
    if (iobuf_put(a, sk->protect.ivlen)) {
      return K27ERR_FILE_WRITE_ERROR;
    }
    rc = write_raw(a, sk->protect.iv, sk->protect.ivlen);
  } else if (sk->is_protected && sk->version >= 4) {
    // One encrypted block, checksum or hash included.
    k27_assert(mpi_is_opaque(sk->skey[npkey]));
    rc = write_opaque(a, sk->skey[npkey]);
  } else {
    for (int i = npkey; i < nskey && !rc; i++) {
      if (sk->is_protected) {
        // Each parameter as read: its bit count in clear, encrypted bytes.
        k27_assert(mpi_is_opaque(sk->skey[i]));
        rc = write_opaque(a, sk->skey[i]);
      } else if (mpi_write(a, sk->skey[i])) {
        rc = K27ERR_FILE_WRITE_ERROR;
      }
    }
    if (!rc && write_16(a, sk->csum)) {
      rc = K27ERR_FILE_WRITE_ERROR;
    }
  }
  return rc ? rc : write_packet(out, ctb, a, sk->hdrbytes);
}

int do_symkey_enc(IOBUF out, int ctb, PKT_symkey_enc *enc) {
  const int mode = enc->s2k.mode;
  k27_assert(enc->version == 4);
  if (mode != 0 && mode != 1 && mode != 3) {
    k27_log_bug("do_symkey_enc: s2k=%d\n", mode);
  }
  iobuf_ptr tmp(iobuf_temp());
  IOBUF a = tmp.get();
  if (iobuf_put(a, enc->version) || iobuf_put(a, enc->cipher_algo) ||
      iobuf_put(a, static_cast<byte>(mode)) || iobuf_put(a, enc->s2k.hash_algo)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (mode == 1 || mode == 3) {
    if (iobuf_write(a, enc->s2k.salt, 8) || (mode == 3 && iobuf_put(a, static_cast<byte>(enc->s2k.count)))) {
      return K27ERR_FILE_WRITE_ERROR;
    }
  }
  int rc = write_raw(a, enc->seskey, enc->seskeylen);
  return rc ? rc : write_packet(out, ctb, a, 0);
}

int write_keyid(IOBUF a, const u32 *keyid, bool hidden) {
  if (write_32(a, hidden ? 0 : keyid[0]) || write_32(a, hidden ? 0 : keyid[1])) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

int do_pubkey_enc(IOBUF out, int ctb, PKT_pubkey_enc *enc) {
  iobuf_ptr tmp(iobuf_temp());
  IOBUF a = tmp.get();
  if (iobuf_put(a, 3) || write_keyid(a, enc->keyid, enc->throw_keyid) || iobuf_put(a, enc->pubkey_algo)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  int n = pubkey_get_nenc(enc->pubkey_algo);
  int rc = n ? write_mpis(a, enc->data, 0, n) : write_opaque(a, enc->data[0]);
  return rc ? rc : write_packet(out, ctb, a, 0);
}

int do_onepass_sig(IOBUF out, int ctb, PKT_onepass_sig *ops) {
  iobuf_ptr tmp(iobuf_temp());
  IOBUF a = tmp.get();
  if (iobuf_put(a, 3) || iobuf_put(a, ops->sig_class) || iobuf_put(a, ops->digest_algo) ||
      iobuf_put(a, ops->pubkey_algo) || write_keyid(a, ops->keyid, false) || iobuf_put(a, ops->last)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return write_packet(out, ctb, a, 0);
}

int write_area(IOBUF a, const subpktarea_t *area) {
  size_t n = area ? area->len : 0;
  // The length field has 16 bits: a longer area cannot be written.
  if (n > 0xffff) {
    k27_log_error("build_packet: signature subpacket area too long (%lu bytes)\n", static_cast<unsigned long>(n));
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (write_16(a, static_cast<u16>(n))) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return n ? write_raw(a, area->data, n) : 0;
}

int do_signature(IOBUF out, int ctb, PKT_signature *sig) {
  iobuf_ptr tmp(iobuf_temp());
  IOBUF a = tmp.get();
  if (iobuf_put(a, sig->version ? sig->version : 3)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  // Versions 2 and 3: five bytes of hashed material (class and creation
  // time) and the issuer; version 4 only the class here.
  if ((sig->version < 4 && iobuf_put(a, 5)) || iobuf_put(a, sig->sig_class)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (sig->version < 4 && (write_32(a, sig->timestamp) || write_keyid(a, sig->keyid, false))) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (iobuf_put(a, sig->pubkey_algo) || iobuf_put(a, sig->digest_algo)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  int rc = 0;
  if (sig->version >= 4) {
    rc = write_area(a, sig->hashed);
    if (!rc) {
      rc = write_area(a, sig->unhashed);
    }
  }
  if (!rc && (iobuf_put(a, sig->digest_start[0]) || iobuf_put(a, sig->digest_start[1]))) {
    rc = K27ERR_FILE_WRITE_ERROR;
  }
  if (!rc) {
    int n = pubkey_get_nsig(sig->pubkey_algo);
    rc = n ? write_mpis(a, sig->data, 0, n) : write_opaque(a, sig->data[0]);
  }
  if (rc) {
    return rc;
  }
  if (is_rsa(sig->pubkey_algo) && sig->version < 4) {
    return write_v3_rsa_sig(out, a);
  }
  return write_packet(out, ctb, a, 0);
}

int do_user_id(IOBUF out, int ctb, PKT_user_id *uid) {
  int rc;
  if (uid->attrib_data) {
    rc = write_header(out, ctb, static_cast<u32>(uid->attrib_len)) ||
         write_raw(out, uid->attrib_data, uid->attrib_len);
  } else {
    rc = write_header2(out, ctb, static_cast<u32>(uid->len), 2) ||
         write_raw(out, uid->name, static_cast<size_t>(uid->len));
  }
  return rc ? K27ERR_FILE_WRITE_ERROR : 0;
}

// The name length as written: the field has one byte.
int plaintext_namelen(const PKT_plaintext *pt) { return pt->namelen > 255 ? 255 : pt->namelen; }

u32 calc_plaintext(const PKT_plaintext *pt) {
  return pt->len ? 1 + 1 + static_cast<u32>(plaintext_namelen(pt)) + 4 + pt->len : 0;
}

int do_plaintext(IOBUF out, int ctb, PKT_plaintext *pt) {
  pt->namelen = plaintext_namelen(pt);
  if (write_header(out, ctb, calc_plaintext(pt)) || iobuf_put(out, static_cast<byte>(pt->mode)) ||
      iobuf_put(out, static_cast<byte>(pt->namelen)) ||
      write_raw(out, pt->name, static_cast<size_t>(pt->namelen)) || write_32(out, pt->timestamp)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  int rc = 0;
  u64 copied = 0;
  if (pt->buf) {
    byte piece[kPlaintextPiece];
    int n;
    while ((n = iobuf_read(pt->buf, piece, sizeof piece)) != -1) {
      if (iobuf_write(out, piece, static_cast<size_t>(n))) {
        rc = K27ERR_FILE_WRITE_ERROR;
        break;
      }
      copied += static_cast<u64>(n);
    }
    wipememory(piece, sizeof piece);
  }
  // Ending the partial-length mode writes the last, definite chunk.
  if (ctb_new_format(ctb) && !pt->len && iobuf_set_partial_block_mode(out, 0) && !rc) {
    rc = K27ERR_FILE_WRITE_ERROR;
  }
  if (pt->len && copied != pt->len) {
    k27_log_error("do_plaintext(): wrote %lu bytes but expected %lu bytes\n",
                  static_cast<unsigned long>(copied), static_cast<unsigned long>(pt->len));
  }
  return rc;
}

int do_encrypted(IOBUF out, int ctb, PKT_encrypted *ed) {
  u32 n = ed->len ? ed->len + static_cast<u32>(ed->extralen) : 0;
  return write_header(out, ctb, n) ? K27ERR_FILE_WRITE_ERROR : 0;
}

int do_encrypted_mdc(IOBUF out, int ctb, PKT_encrypted *ed) {
  k27_assert(ed->mdc_method);
  u32 n = ed->len ? ed->len + static_cast<u32>(ed->extralen) + kMdcOverhead : 0;
  if (write_header(out, ctb, n) || iobuf_put(out, 1)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

int do_compressed(IOBUF out, int ctb, PKT_compressed *cd) {
  // The compressed data run to the end of the stream: no length is known.
  if (write_header(out, ctb, 0) || iobuf_put(out, cd->algorithm)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

// The length of a header for a body of len bytes.
u32 calc_header_length(u32 len, bool new_ctb) {
  if (!len) {
    return 1;
  }
  if (new_ctb) {
    return len < 192 ? 2 : len < 8384 ? 3 : 6;
  }
  return len < 256 ? 2 : len < 65536 ? 3 : 5;
}

}  // namespace

int write_16(IOBUF out, u16 a) {
  if (iobuf_put(out, static_cast<byte>(a >> 8)) || iobuf_put(out, static_cast<byte>(a))) {
    return -1;
  }
  return 0;
}

int write_32(IOBUF out, u32 a) {
  if (iobuf_put(out, static_cast<byte>(a >> 24)) || iobuf_put(out, static_cast<byte>(a >> 16)) ||
      iobuf_put(out, static_cast<byte>(a >> 8)) || iobuf_put(out, static_cast<byte>(a))) {
    return -1;
  }
  return 0;
}

int build_packet(IOBUF out, PACKET *pkt) {
  if (opt.debug & DBG_PACKET_VALUE) {
    k27_log_debug("build_packet() type=%d\n", pkt->pkttype);
  }
  k27_assert(pkt->pkt.generic);

  int pkttype = pkt->pkttype;
  bool new_ctb = false;
  switch (pkttype) {
    case PKT_PLAINTEXT:
      new_ctb = pkt->pkt.plaintext->new_ctb;
      break;
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      new_ctb = pkt->pkt.encrypted->new_ctb;
      break;
    case PKT_COMPRESSED:
      new_ctb = pkt->pkt.compressed->new_ctb;
      break;
    case PKT_USER_ID:
      if (pkt->pkt.user_id->attrib_data) {
        pkttype = PKT_ATTRIBUTE;
      }
      break;
    default:
      break;
  }
  // Types above 15 do not fit the old format's four type bits.
  const int ctb = new_ctb || pkttype > 15 ? 0xc0 | (pkttype & 0x3f) : 0x80 | ((pkttype & 15) << 2);

  switch (pkttype) {
    case PKT_ATTRIBUTE:
    case PKT_USER_ID:
      return do_user_id(out, ctb, pkt->pkt.user_id);
    case PKT_PUBLIC_SUBKEY:
    case PKT_PUBLIC_KEY:
      return do_public_key(out, ctb, pkt->pkt.public_key);
    case PKT_SECRET_SUBKEY:
    case PKT_SECRET_KEY:
      return do_secret_key(out, ctb, pkt->pkt.secret_key);
    case PKT_SYMKEY_ENC:
      return do_symkey_enc(out, ctb, pkt->pkt.symkey_enc);
    case PKT_PUBKEY_ENC:
      return do_pubkey_enc(out, ctb, pkt->pkt.pubkey_enc);
    case PKT_PLAINTEXT:
      return do_plaintext(out, ctb, pkt->pkt.plaintext);
    case PKT_ENCRYPTED:
      return do_encrypted(out, ctb, pkt->pkt.encrypted);
    case PKT_ENCRYPTED_MDC:
      return do_encrypted_mdc(out, ctb, pkt->pkt.encrypted);
    case PKT_COMPRESSED:
      return do_compressed(out, ctb, pkt->pkt.compressed);
    case PKT_SIGNATURE:
      return do_signature(out, ctb, pkt->pkt.signature);
    case PKT_ONEPASS_SIG:
      return do_onepass_sig(out, ctb, pkt->pkt.onepass_sig);
    case PKT_RING_TRUST:
    case PKT_OLD_COMMENT:
    case PKT_COMMENT:
      // Keyring trust is written by the keyring code; comments never.
      return 0;
    default:
      k27_log_bug("invalid packet type in build_packet()\n");
  }
}

u32 calc_packet_length(PACKET *pkt) {
  k27_assert(pkt->pkt.generic);
  if (pkt->pkttype != PKT_PLAINTEXT) {
    k27_log_bug("invalid packet type in calc_packet_length()");
  }
  const PKT_plaintext *pt = pkt->pkt.plaintext;
  u32 n = calc_plaintext(pt);
  return n + calc_header_length(n, pt->new_ctb);
}
