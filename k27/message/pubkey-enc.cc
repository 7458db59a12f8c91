// Session keys sent to a public key (RFC 4880, 5.1): the secret key is
// found and unprotected, the encrypted values are decrypted (or sent to the
// card), and the type 2 frame is checked before its key is taken. A frame
// that does not check out only tells that this key was not the one used.
#include "secret/card.h"
#include "pubkey-enc.h"

#include <cstdio>
#include <cstring>

#include "cipher.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "pkclist-sigtrust.h"
#include "secret/seckey-cert.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Algorithm byte, at least one key byte and the two bytes of the sum.
constexpr size_t kMinFrameTail = 4;
// 02, at least one padding byte, 00 and the tail.
constexpr size_t kMinFrame = 7;

// A secret-key record asking for the packet's algorithm.
sk_ptr sk_for_algo(int algo) {
  sk_ptr sk = ::new_sk();
  sk->pubkey_algo = static_cast<byte>(algo);
  sk->req_algo = static_cast<byte>(algo);
  return sk;
}

// Wiped secure bytes.
struct frame_bytes {
  byte *p = nullptr;
  size_t n = 0;
  ~frame_bytes() {
    if (p) {
      wipememory(p, n);
      xfree(p);
    }
  }
};

// What a card returns: the frame without its padding.
int decrypt_on_card(PKT_pubkey_enc *k, PKT_secret_key *sk, frame_bytes *frame) {
  if (!k->data[0] || mpi_is_opaque(k->data[0])) {
    return K27ERR_BAD_MPI;
  }
  char *desc = serialno_and_fpr_from_sk(sk->protect.iv, sk->protect.ivlen, sk);
  if (!desc) {
    return K27ERR_NO_CARD;
  }
  unsigned n;
  byte *indata = mpi_get_buffer(k->data[0], &n, nullptr);
  size_t outlen = 0;
  const int rc = agent_pxr_pkdecrypt(desc, indata, n, &frame->p, &outlen);
  frame->n = outlen;
  xfree(indata);
  xfree(desc);
  return rc;
}

// The recipient checks, which only warn: a cipher outside the recipient's
// preferences, an expired or revoked key.
void check_recipient(const DEK *dek, u32 *keyid) {
  kb_ptr pkb(get_pubkeyblock(keyid));
  if (!pkb) {
    k27_log_error("oops: public key not found for preference check\n");
    return;
  }
  PKT_public_key *main_pk = pkb->pkt->pkt.public_key;
  if (main_pk->selfsigversion > 3 && dek->algo != CIPHER_ALGO_TRIPLEDES && !opt.quiet &&
      !is_algo_in_prefs(pkb.get(), PREFTYPE_SYM, dek->algo)) {
    k27_log_info(_("WARNING: cipher algorithm %s not found in recipient preferences\n"),
                 cipher_algo_to_string(dek->algo));
  }
  PKT_public_key *pk = nullptr;
  for (KBNODE k = pkb.get(); k; k = k->next) {
    if (k->pkt->pkttype == PKT_PUBLIC_KEY || k->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      u32 kid[2];
      keyid_from_pk(k->pkt->pkt.public_key, kid);
      if (kid[0] == keyid[0] && kid[1] == keyid[1]) {
        pk = k->pkt->pkt.public_key;
        break;
      }
    }
  }
  if (!pk) {
    return;
  }
  if (pk->expiredate && pk->expiredate <= make_timestamp()) {
    k27_log_info(_("NOTE: secret key %s expired at %s\n"), keystr_from_pk(pk), asctimestamp(pk->expiredate));
  }
  if (pk->is_revoked) {
    k27_log_info(_("NOTE: key has been revoked"));
    std::putc('\n', log_stream());
    show_revocation_reason(pk, 1);
  }
}

// Decrypts the frame of k with sk and fills dek from it.
int get_it(PKT_pubkey_enc *k, DEK *dek, PKT_secret_key *sk, u32 *keyid) {
  frame_bytes frame;
  const bool card = sk->is_protected && sk->protect.s2k.mode == S2K_MODE_ON_CARD;
  int rc;
  if (card) {
    if ((rc = decrypt_on_card(k, sk, &frame))) {
      return rc;
    }
  } else {
    MPI plain = nullptr;
    if ((rc = pubkey_decrypt(sk->pubkey_algo, &plain, k->data, sk->skey))) {
      return rc;
    }
    unsigned n;
    frame.p = mpi_get_secure_buffer(plain, &n, nullptr);
    frame.n = n;
    mpi_free(plain);
  }
  const byte *p = frame.p;
  const size_t nframe = frame.n;
  size_t pos = 0;
  if (!card) {
    // Without its leading zero a frame begins with the type byte 2.
    if (nframe < kMinFrame) {
      return K27ERR_WRONG_SECRET_KEY_USED;
    }
    if (p[0] == 1 && p[nframe - 1] == 2) {
      k27_log_info(_("old encoding of the DEK is not supported\n"));
      return K27ERR_UNKNOWN_CIPHER_ALGORITHM;
    }
    if (p[0] != 2) {
      return K27ERR_WRONG_SECRET_KEY_USED;
    }
    for (pos = 1; pos < nframe && p[pos]; pos++) {
    }
    pos++;  // the zero byte after the padding
  }
  if (pos > nframe || nframe - pos < kMinFrameTail) {
    return K27ERR_WRONG_SECRET_KEY_USED;
  }
  const size_t keylen = nframe - pos - 3;
  dek->algo = p[pos++];
  if (dek->algo == CIPHER_ALGO_IDEA) {
    write_status(STATUS_RSA_OR_IDEA);
  }
  if ((rc = check_cipher_algo(dek->algo))) {
    if (rc == K27ERR_UNKNOWN_CIPHER_ALGORITHM && !opt.quiet) {
      k27_log_info(_("cipher algorithm %d%s is unknown or disabled\n"), dek->algo,
                   dek->algo == CIPHER_ALGO_IDEA ? " (IDEA)" : "");
      if (dek->algo == CIPHER_ALGO_IDEA) {
        idea_cipher_warn(0);
      }
    }
    dek->algo = 0;
    return rc;
  }
  if (keylen * 8 != cipher_get_keylen(dek->algo) || keylen > sizeof dek->key) {
    return K27ERR_WRONG_SECRET_KEY_USED;
  }
  dek->keylen = static_cast<int>(keylen);
  std::memcpy(dek->key, p + pos, keylen);
  pos += keylen;
  const u16 csum = static_cast<u16>(p[pos] << 8 | p[pos + 1]);
  if (csum != checksum(dek->key, keylen)) {
    return K27ERR_WRONG_SECRET_KEY_USED;
  }
  check_recipient(dek, keyid);
  return 0;
}

// Tries every secret key of the packet's algorithm; the passphrase typed
// for one is offered to the next, so that the user types it once.
int try_all_secret_keys(PKT_pubkey_enc *k, DEK *dek) {
  sk_ptr sk = sk_for_algo(k->pubkey_algo);
  void *enum_context = nullptr;
  int rc = K27ERR_SECRET_KEY_NOT_AVAILABLE;
  while (!enum_secret_keys(&enum_context, sk.get(), 1, 0)) {
    if (sk->pubkey_algo != k->pubkey_algo) {
      continue;
    }
    u32 keyid[2];
    keyid_from_sk(sk.get(), keyid);
    k27_log_info(_("anonymous recipient; trying secret key %s ...\n"), keystr(keyid));
    if (!opt.try_all_secrets && !is_status_enabled()) {
      char *p = get_last_passphrase();
      set_next_passphrase(p);
      if (p) {
        wipememory(p, std::strlen(p));
      }
      xfree(p);
    }
    rc = check_secret_key(sk.get(), opt.try_all_secrets ? 1 : -1);
    if (!rc) {
      rc = get_it(k, dek, sk.get(), keyid);
    }
    if (!rc) {
      k27_log_info(_("okay, we are the anonymous recipient.\n"));
      break;
    }
    // Not this key: what was offered goes back for the next one.
    next_to_last_passphrase();
    rc = K27ERR_SECRET_KEY_NOT_AVAILABLE;
  }
  enum_secret_keys(&enum_context, nullptr, 0, 0);
  return rc;
}

}  // namespace

int get_session_key(PKT_pubkey_enc *k, DEK *dek) {
  int rc = check_pubkey_algo2(k->pubkey_algo, USAGE_ENCRYPT);
  if (rc) {
    return rc;
  }
  const bool anonymous = !k->keyid[0] && !k->keyid[1];
  if (anonymous || opt.try_all_secrets) {
    return try_all_secret_keys(k, dek);
  }
  sk_ptr sk = sk_for_algo(k->pubkey_algo);
  if (!(rc = get_seckey_unprotected(sk.get(), k->keyid))) {
    rc = get_it(k, dek, sk.get(), k->keyid);
  }
  return rc;
}

int is_algo_in_prefs(KBNODE keyblock, int type, int algo) {
  for (KBNODE k = keyblock; k; k = k->next) {
    if (k->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    const PKT_user_id *uid = k->pkt->pkt.user_id;
    if (!uid->created || !uid->prefs || uid->is_revoked || uid->is_expired) {
      continue;
    }
    for (const prefitem_t *prefs = uid->prefs; prefs->type; prefs++) {
      if (prefs->type == type && prefs->value == algo) {
        return 1;
      }
    }
  }
  return 0;
}
