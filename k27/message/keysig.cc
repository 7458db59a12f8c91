// Signatures over keys and user IDs (RFC 4880, 5.2.4): certifications,
// self-signatures, subkey and primary-key bindings, direct-key signatures
// and revocations, new or renewed, for key generation and the key editor.
#include <unistd.h>

#include <cstring>

#include "cipher.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "sign.h"
#include "util.h"

namespace {

bool is_uid_certification(int sigclass) { return sigclass >= 0x10 && sigclass <= 0x13; }

// The classes that cover a subkey after the primary key.
bool covers_subkey(int sigclass) { return sigclass == 0x18 || sigclass == 0x19 || sigclass == 0x28; }

bool is_keysig_class(int sigclass) {
  return is_uid_certification(sigclass) || covers_subkey(sigclass) || sigclass == 0x1f || sigclass == 0x20 ||
         sigclass == 0x30;
}

int default_cert_digest(const PKT_public_key *pk, const PKT_secret_key *sk, int sigversion) {
  if (opt.cert_digest_algo) {
    return opt.cert_digest_algo;
  }
  // Version 3 keys of PGP 2 know no other digest.
  if (sk->pubkey_algo == PUBKEY_ALGO_RSA && pk->version < 4 && sigversion < 4) {
    return DIGEST_ALGO_MD5;
  }
  return default_digest_for(sk);
}

// Adds the caller's subpackets, then the trailer, and signs; the signature
// goes to *ret_sig, or is freed on error. md is closed.
int finish_keysig(PKT_signature **ret_sig, PKT_signature *sig, PKT_secret_key *sk, MD_HANDLE md,
                  keysig_subpkt_fn mksubpkt, void *opaque) {
  int rc = sig->version >= 4 && mksubpkt ? mksubpkt(sig, opaque) : 0;
  if (!rc) {
    hash_sigversion_to_magic(md, sig);
    md_final(md);
    rc = complete_sig(sig, sk, md);
  }
  md_close(md);
  if (rc) {
    free_seckey_enc(sig);
  } else {
    *ret_sig = sig;
  }
  return rc;
}

}  // namespace

void hash_uid(MD_HANDLE md, int sigversion, const PKT_user_id *uid) {
  const bool attribute = uid->attrib_data;
  const u32 len = attribute ? static_cast<u32>(uid->attrib_len) : static_cast<u32>(uid->len);
  if (sigversion >= 4) {
    md_putc(md, attribute ? 0xd1 : 0xb4);
    md_putc(md, len >> 24);
    md_putc(md, len >> 16);
    md_putc(md, len >> 8);
    md_putc(md, len);
  }
  md_write(md, attribute ? uid->attrib_data : reinterpret_cast<const byte *>(uid->name), len);
}

int make_keysig_packet(PKT_signature **ret_sig, PKT_public_key *pk, PKT_user_id *uid, PKT_public_key *subpk,
                       PKT_secret_key *sk, int sigclass, int digest_algo, int sigversion, u32 timestamp,
                       u32 duration, keysig_subpkt_fn mksubpkt, void *opaque) {
  if (!is_keysig_class(sigclass)) {
    k27_log_bug("make_keysig_packet: class %02x is none of 0x10-0x13, 0x18, 0x19, 0x1F, 0x20, 0x28, 0x30\n",
                sigclass);
  }
  if (opt.force_v4_certs) {
    sigversion = 4;
  }
  // A signature is never older than the keys it comes from or covers.
  if (sigversion < sk->version) {
    sigversion = sk->version;
  }
  if (sigversion < pk->version) {
    sigversion = pk->version;
  }
  if (!digest_algo) {
    digest_algo = default_cert_digest(pk, sk, sigversion);
  }

  MD_HANDLE md = md_open(digest_algo, 0);
  hash_public_key(md, pk);
  if (covers_subkey(sigclass)) {
    hash_public_key(md, subpk);
  } else if (sigclass != 0x1f && sigclass != 0x20) {
    hash_uid(md, sigversion, uid);
  }

  auto *sig = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
  sig->version = static_cast<byte>(sigversion);
  sig->flags.exportable = 1;
  sig->flags.revocable = 1;
  keyid_from_sk(sk, sig->keyid);
  sig->pubkey_algo = sk->pubkey_algo;
  sig->digest_algo = static_cast<byte>(digest_algo);
  sig->timestamp = timestamp ? timestamp : make_timestamp();
  if (duration) {
    sig->expiredate = sig->timestamp + duration;
  }
  sig->sig_class = static_cast<byte>(sigclass);
  if (sig->version >= 4) {
    build_sig_subpkt_from_sig(sig);
    mk_notation_policy_etc(sig, pk, sk);
  }
  return finish_keysig(ret_sig, sig, sk, md, mksubpkt, opaque);
}

int update_keysig_packet(PKT_signature **ret_sig, PKT_signature *orig_sig, PKT_public_key *pk, PKT_user_id *uid,
                         PKT_public_key *subpk, PKT_secret_key *sk, keysig_subpkt_fn mksubpkt, void *opaque) {
  // A binding covers the subkey, anything else the user ID.
  if (!orig_sig || !pk || !sk || (orig_sig->sig_class == 0x18 ? !subpk : !uid)) {
    return K27ERR_GENERAL_ERROR;
  }
  // The renewal signs with today's choice, not the old signature's digest:
  // renewing is how an old key gets away from a digest no longer trusted.
  const int digest_algo = default_cert_digest(pk, sk, orig_sig->version);
  MD_HANDLE md = md_open(digest_algo, 0);
  hash_public_key(md, pk);
  if (orig_sig->sig_class == 0x18) {
    hash_public_key(md, subpk);
  } else {
    hash_uid(md, orig_sig->version, uid);
  }

  PKT_signature *sig = copy_signature(nullptr, orig_sig);
  sig->digest_algo = static_cast<byte>(digest_algo);
  // The old values go; entries the copy did not duplicate are shared.
  const int nsig = pubkey_get_nsig(sig->pubkey_algo);
  for (int i = 0; i < PUBKEY_MAX_NSIG; i++) {
    if (i < nsig) {
      mpi_free(sig->data[i]);
    }
    sig->data[i] = nullptr;
  }
  sig->flags.checked = 0;
  sig->flags.valid = 0;
  // The new signature must be newer than the old one to replace it.
  sig->timestamp = make_timestamp();
  while (sig->timestamp <= orig_sig->timestamp) {
    ::sleep(1);
    sig->timestamp = make_timestamp();
  }
  if (sig->version >= 4) {
    build_sig_subpkt_from_sig(sig);
  }
  return finish_keysig(ret_sig, sig, sk, md, mksubpkt, opaque);
}
