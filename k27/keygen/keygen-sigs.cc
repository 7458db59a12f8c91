// The signatures that bind a new key together, each made with its own
// primary key: the user-ID self-signature, the direct-key signature naming
// a designated revoker, and the subkey binding signature with, for a
// signing subkey, the back-signature embedded in it.
#include "keydb/keydb.h"
#include "keygen.h"
#include "runtime/options.h"
#include "message/sign.h"
#include "util.h"

namespace {

// The pointer is borrowed from the tree. A tree without a primary key is a programming error, not
// a runtime failure.
PKT_public_key *primary_key(KBNODE pub_root) {
  KBNODE node = find_kbnode(pub_root, PKT_PUBLIC_KEY);
  if (!node) {
    BUG();
  }
  return node->pkt->pkt.public_key;
}

// Hands sig over to the tree; the caller must not free it or append it to a second tree.
void append_signature(KBNODE root, PKT_signature *sig) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = PKT_SIGNATURE;
  pkt->pkt.signature = sig;
  add_kbnode(root, new_kbnode(pkt));
}

// The body of a serialized packet: its header stripped, for any header
// form our writer chooses with a definite length.
void packet_body(const byte *buf, size_t len, const byte **body, size_t *bodylen) {
  if (len < 2) {
    BUG();
  }
  size_t hdrlen, n;
  // Bit 6 of the first byte marks the new header format, where the length follows in one, two or
  // five bytes. Otherwise the two lowest bits give the size of the length field.
  if (buf[0] & 0x40) {
    const byte b = buf[1];
    if (b < 192) {
      hdrlen = 2;
      n = b;
    } else if (b < 224) {
      if (len < 3) {
        BUG();
      }
      hdrlen = 3;
      // Two-byte lengths start at 192: with b = 193 and a next byte of 10 this gives 256 + 10 +
      // 192 = 458.
      n = (static_cast<size_t>(b - 192) << 8) + buf[2] + 192;
    } else if (b == 255) {
      if (len < 6) {
        BUG();
      }
      hdrlen = 6;
      n = static_cast<size_t>(buf[2]) << 24 | static_cast<size_t>(buf[3]) << 16 |
          static_cast<size_t>(buf[4]) << 8 | buf[5];
    } else {
      BUG();  // a partial length
    }
  } else {
    switch (buf[0] & 3) {
      case 0:
        hdrlen = 2;
        n = buf[1];
        break;
      case 1:
        if (len < 3) {
          BUG();
        }
        hdrlen = 3;
        n = static_cast<size_t>(buf[1]) << 8 | buf[2];
        break;
      case 2:
        if (len < 5) {
          BUG();
        }
        hdrlen = 5;
        n = static_cast<size_t>(buf[1]) << 24 | static_cast<size_t>(buf[2]) << 16 |
            static_cast<size_t>(buf[3]) << 8 | buf[4];
        break;
      default:
        BUG();  // an indeterminate length
    }
  }
  // The buffer must hold exactly one packet, so header and body together have to account for every
  // byte.
  if (n != len - hdrlen) {
    BUG();
  }
  *body = buf + hdrlen;
  *bodylen = n;
}

}  // namespace

int make_backsig(PKT_signature *sig, PKT_public_key *pk, PKT_public_key *sub_pk, PKT_secret_key *sub_sk,
                 u32 timestamp) {
  cache_public_key(sub_pk);
  PKT_signature *backsig = nullptr;
  // Class 0x19 is signed by the subkey over the primary key and itself, the reverse direction of
  // the 0x18 binding.
  int rc = make_keysig_packet(&backsig, pk, nullptr, sub_pk, sub_sk, 0x19, 0, 0, timestamp, 0, nullptr, nullptr);
  if (rc) {
    k27_log_error(_("make_keysig_packet failed for backsig: %s\n"), k27_errstr(rc));
    return rc;
  }

  IOBUF out = iobuf_temp();
  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_SIGNATURE;
  pkt.pkt.signature = backsig;
  rc = build_packet(out, &pkt);
  // Frees backsig along with the packet, whether or not the build worked; only the serialized
  // bytes in out are needed now.
  free_packet(&pkt);
  if (rc) {
    k27_log_error(_("build_packet failed for backsig: %s\n"), k27_errstr(rc));
  } else {
    const byte *body;
    size_t n;
    // A signature subpacket embeds the packet body without its header. body points into the
    // stream's buffer, so out must stay open until build_sig_subpkt has run.
    packet_body(out->d.buf, out->d.len, &body, &n);
    build_sig_subpkt(sig, SIGSUBPKT_SIGNATURE, body, n);
  }
  (void)iobuf_close(out);  // a memory stream, already read
  return rc;
}

// The user ID must already be in pub_root. On failure neither tree has been changed.
int write_selfsigs(KBNODE sec_root, KBNODE pub_root, PKT_secret_key *sk, unsigned use, u32 timestamp) {
  if (opt.verbose) {
    k27_log_info(_("writing self signature\n"));
  }
  KBNODE node = find_kbnode(pub_root, PKT_USER_ID);
  if (!node) {
    BUG();
  }
  PKT_user_id *uid = node->pkt->pkt.user_id;
  PKT_public_key *pk = primary_key(pub_root);
  // Must be set before the signature is made: keygen_add_std_prefs runs inside make_keysig_packet
  // and takes the key flags from this field.
  pk->pubkey_usage = static_cast<byte>(use);
  cache_public_key(pk);

  PKT_signature *sig = nullptr;
  const int rc = make_keysig_packet(&sig, pk, uid, nullptr, sk, 0x13, 0, 0, timestamp, 0, keygen_add_std_prefs, pk);
  if (rc) {
    k27_log_error(_("make_keysig_packet failed: %s\n"), k27_errstr(rc));
    return rc;
  }
  append_signature(sec_root, sig);
  // Each tree frees its own packets, so the public one gets a copy.
  append_signature(pub_root, copy_signature(nullptr, sig));
  return 0;
}

// Unlike write_selfsigs, this adds the signature to root alone; pub_root only supplies the primary
// key.
int write_direct_sig(KBNODE root, KBNODE pub_root, PKT_secret_key *sk, struct revocation_key *revkey,
                     u32 timestamp) {
  if (opt.verbose) {
    k27_log_info(_("writing direct signature\n"));
  }
  PKT_public_key *pk = primary_key(pub_root);
  cache_public_key(pk);

  PKT_signature *sig = nullptr;
  const int rc = make_keysig_packet(&sig, pk, nullptr, nullptr, sk, 0x1F, 0, 0, timestamp, 0, keygen_add_revkey,
                                    revkey);
  if (rc) {
    k27_log_error(_("make_keysig_packet failed: %s\n"), k27_errstr(rc));
    return rc;
  }
  append_signature(root, sig);
  return 0;
}

int write_keybinding(KBNODE root, KBNODE pub_root, PKT_secret_key *pri_sk, PKT_secret_key *sub_sk,
                     unsigned use, u32 timestamp) {
  if (opt.verbose) {
    k27_log_info(_("writing key binding signature\n"));
  }
  PKT_public_key *pri_pk = primary_key(pub_root);
  cache_public_key(pri_pk);
  PKT_public_key *sub_pk = nullptr;
  // The loop does not stop at the first match, so the last subkey in the tree is bound. A new
  // subkey must therefore be appended before this call.
  for (KBNODE node = pub_root; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      sub_pk = node->pkt->pkt.public_key;
    }
  }
  if (!sub_pk) {
    BUG();
  }

  // Lives on the stack, which is enough because the callback uses it only during
  // make_keysig_packet.
  struct opaque_data_usage_and_pk oduap = {use, sub_pk};
  PKT_signature *sig = nullptr;
  int rc = make_keysig_packet(&sig, pri_pk, nullptr, sub_pk, pri_sk, 0x18, 0, 0, timestamp, 0,
                              keygen_add_key_flags_and_expire, &oduap);
  if (rc) {
    k27_log_error(_("make_keysig_packet failed: %s\n"), k27_errstr(rc));
    return rc;
  }
  if (use & USAGE_SIGN) {
    // The back-signature goes in before sig joins the tree. If it fails, sig still belongs to this
    // function and is freed here, so root never gets a signing subkey's binding without it.
    if ((rc = make_backsig(sig, pri_pk, sub_pk, sub_sk, timestamp))) {
      free_seckey_enc(sig);
      return rc;
    }
  }
  append_signature(root, sig);
  return 0;
}
