// The session-key packets of a message encrypted to public keys (and
// perhaps also to a passphrase), and the output filter that writes them
// and starts the encrypted packet on the first data, for signing and
// encrypting in one pass.
#include <cstring>

#include "cipher.h"
#include "encode.h"
#include "encode-local.h"
#include "keydb/keydb.h"
#include "keylists.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "packet/seskey.h"
#include "session-key.h"
#include "util.h"

namespace {

// On the first flush, encrypt_filter picks a cipher and makes a session key;
// write_pubkey_enc_from_list then encrypts that key to the recipients, and write_symkey_enc once
// more under a passphrase key that setup_symkey prepared beforehand. These packets go out before
// cipher_filter is pushed, so they stay outside the encryption that covers the data after them.
// The state lives in the caller's encrypt_filter_context_t, where header_okay keeps a completed
// start from running again.
bool compliance_forbids_hiding() { return pgp2_mode() || pgp6_mode() || pgp7_mode() || pgp8_mode(); }

// The session key of one recipient, encrypted to its key.
int encrypt_session_key(PKT_public_key *pk, DEK *dek, PKT_pubkey_enc *enc) {
  // The frame is sized to the recipient's key, so it is built anew for each one although the
  // session key is the same.
  MPI frame = encode_session_key(dek, nbits_from_pk(pk));
  if (!frame) {
    return K27ERR_BAD_PUBLIC_KEY;  // too small a key for the frame
  }
  const int rc = pubkey_encrypt(pk->pubkey_algo, enc->data, frame, pk->pkey);
  mpi_free(frame);
  return rc;
}

}  // namespace

// Stops at the first recipient that fails; packets already written for earlier ones stay in out.
// An empty list writes nothing and returns 0.
int write_pubkey_enc_from_list(PK_LIST pk_list, DEK *dek, IOBUF out) {
  for (PK_LIST r = pk_list; r; r = r->next) {
    PKT_public_key *pk = r->pk;
    print_pubkey_algo_note(pk->pubkey_algo);
    auto *enc = static_cast<PKT_pubkey_enc *>(xmalloc_clear(sizeof(PKT_pubkey_enc)));
    enc->pubkey_algo = pk->pubkey_algo;
    // enc holds the real key ID even for a hidden recipient, so the verbose message below can look
    // up the user ID; throw_keyid alone marks the packet as hidden.
    keyid_from_pk(pk, enc->keyid);
    enc->throw_keyid = opt.throw_keyid || (r->flags & 1);
    if (opt.throw_keyid && compliance_forbids_hiding()) {
      k27_log_info(_("you may not use %s while in %s mode\n"), "--throw-keyid", compliance_option_string());
      compliance_failure();
    }
    int rc = encrypt_session_key(pk, dek, enc);
    if (rc) {
      k27_log_error(_("pubkey_encrypt failed: %s\n"), k27_errstr(rc));
    } else {
      if (opt.verbose) {
        char *ustr = get_user_id_string_native(enc->keyid);
        k27_log_info(_("%s/%s encrypted for: \"%s\"\n"), pubkey_algo_to_string(enc->pubkey_algo),
                     cipher_algo_to_string(dek->algo), ustr);
        xfree(ustr);
      }
      PACKET pkt;
      init_packet(&pkt);
      pkt.pkttype = PKT_PUBKEY_ENC;
      pkt.pkt.pubkey_enc = enc;
      if ((rc = build_packet(out, &pkt))) {
        k27_log_error("build_packet(pubkey_enc) failed: %s\n", k27_errstr(rc));
      }
    }
    free_pubkey_enc(enc);
    if (rc) {
      return rc;
    }
  }
  return 0;
}

// On success the caller owns both objects; on failure neither pointer is set. The specifier must
// stay with the key, since a reader needs it to derive the same key from the passphrase.
int setup_symkey(STRING2KEY **symkey_s2k, DEK **symkey_dek) {
  auto *s2k = static_cast<STRING2KEY *>(xmalloc_clear(sizeof(STRING2KEY)));
  s2k->mode = opt.s2k_mode;
  s2k->hash_algo = static_cast<byte>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
  DEK *dek = passphrase_to_dek(nullptr, 0, opt.s2k_cipher_algo, s2k, 2, nullptr, nullptr);
  // A key of length 0 counts as a failure, just like a null one.
  if (!dek || !dek->keylen) {
    release_dek(dek);
    xfree(s2k);
    return K27ERR_INVALID_PASSPHRASE;
  }
  *symkey_s2k = s2k;
  *symkey_dek = dek;
  return 0;
}

int write_symkey_enc(STRING2KEY *symkey_s2k, DEK *symkey_dek, DEK *dek, IOBUF out) {
  const size_t seskeylen = static_cast<size_t>(dek->keylen) + 1;  // with the algorithm byte
  // Room for the algorithm byte and a key of up to 32 bytes; a 16-byte key makes seskeylen 17.
  byte enckey[33];
  // dek is already made, so encode_seskey encrypts the key the recipients also get instead of
  // making another.
  encode_seskey(symkey_dek, &dek, enckey);
  // The packet names the cipher setup_symkey derived the passphrase key for, so this option must
  // not change between the two calls.
  const int rc = write_symkey_packet(out, opt.s2k_cipher_algo, symkey_s2k, enckey, seskeylen);
  wipememory(enckey, sizeof enckey);
  if (rc) {
    k27_log_error("build symkey_enc packet failed: %s\n", k27_errstr(rc));
  }
  return rc;
}

int encrypt_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *efx = static_cast<encrypt_filter_context_t *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      k27_log_bug("encrypt_filter: underflow: this filter only writes\n");
    case IOBUFCTRL_FLUSH: {
      if (!efx->header_okay) {
        DEK *dek = static_cast<DEK *>(xmalloc_secure_clear(sizeof(DEK)));
        // Stored before any step that can fail, so the caller can free the key after an error too.
        efx->cfx.dek = dek;
        if (!opt.def_cipher_algo) {
          // The request of -1 asks for no particular cipher; a result of -1 means the recipients
          // have none in common.
          dek->algo = select_algo_from_prefs(efx->pk_list, PREFTYPE_SYM, -1, nullptr);
          if (dek->algo == -1) {
            dek->algo = CIPHER_ALGO_CAST5;
          }
        } else {
          // A cipher the recipients do not all accept only draws a message: the option still wins.
          // Expert mode skips the check.
          if (!opt.expert && select_algo_from_prefs(efx->pk_list, PREFTYPE_SYM, opt.def_cipher_algo, nullptr) !=
                                 opt.def_cipher_algo) {
            k27_log_info(_("forcing symmetric cipher %s (%d) violates recipient preferences\n"),
                         cipher_algo_to_string(opt.def_cipher_algo), opt.def_cipher_algo);
          }
          dek->algo = opt.def_cipher_algo;
        }
        // The algorithm must be settled by now, because use_mdc decides by it and the session key
        // is made for it.
        dek->use_mdc = use_mdc(efx->pk_list, dek->algo);
        make_session_key(dek);
        int rc = write_pubkey_enc_from_list(efx->pk_list, dek, a);
        if (!rc && efx->symkey_s2k && efx->symkey_dek) {
          rc = write_symkey_enc(efx->symkey_s2k, efx->symkey_dek, dek, a);
        }
        if (!rc) {
          // datalen stays 0: the encrypted packet gets partial lengths.
          rc = iobuf_push_filter(a, cipher_filter, &efx->cfx);
        }
        if (rc) {
          return rc;
        }
        efx->header_okay = 1;
      }
      return iobuf_write(a, buf, *ret_len) ? K27ERR_FILE_WRITE_ERROR : 0;
    }
    case IOBUFCTRL_FREE:
      release_dek(efx->symkey_dek);
      efx->symkey_dek = nullptr;
      xfree(efx->symkey_s2k);
      efx->symkey_s2k = nullptr;
      // The session key stays: the cipher filter below may still write its
      // packet header when it is flushed after us. The caller frees it.
      return 0;
    // Here buf is no data buffer but the address of a string pointer to fill in.
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "encrypt_filter";
      return 0;
    default:
      return 0;
  }
}
