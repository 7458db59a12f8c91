// The subpacket builders that the signing code calls while it makes a key
// signature: key flags and expiry, the preferences and features of new
// self-signatures, the preferred keyserver, notations and revocation keys.
#include <cstring>

#include "keygen.h"
#include "runtime/options.h"
#include "util.h"

namespace {

void u32_to_bytes(byte *p, u32 v) {
  p[0] = static_cast<byte>(v >> 24);
  p[1] = static_cast<byte>(v >> 16);
  p[2] = static_cast<byte>(v >> 8);
  p[3] = static_cast<byte>(v);
}

void do_add_key_flags(PKT_signature *sig, unsigned use) {
  byte flags = 0;
  // Only the primary key certifies; a subkey binding never carries it.
  if (sig->sig_class != 0x18) {
    flags |= KEYFLAG_CERTIFY;
  }
  if (use & USAGE_SIGN) {
    flags |= KEYFLAG_SIGN;
  }
  if (use & USAGE_ENCRYPT) {
    flags |= KEYFLAG_ENCRYPT;
  }
  if (use & USAGE_AUTH) {
    flags |= KEYFLAG_AUTH;
  }
  if (flags) {
    build_sig_subpkt(sig, SIGSUBPKT_KEY_FLAGS, &flags, 1);
  }
}

// Sets or clears bit in the first byte of a flag subpacket (features,
// keyserver preferences), keeping any further bytes; a subpacket that ends
// up all zero is removed.
void set_flag_subpkt(PKT_signature *sig, sigsubpkttype_t type, byte bit, bool set) {
  size_t n = 0;
  const byte *s = parse_sig_subpkt(sig->hashed, type, &n);
  if (s && n && static_cast<bool>(s[0] & bit) == set) {
    return;
  }
  const size_t len = s && n ? n : 1;
  byte *buf = static_cast<byte *>(xmalloc_clear(len));
  if (s && n) {
    std::memcpy(buf, s, n);
  }
  if (set) {
    buf[0] |= bit;
  } else {
    buf[0] &= static_cast<byte>(~bit);
  }
  bool all_zero = true;
  for (size_t i = 0; i < len; i++) {
    all_zero = all_zero && !buf[i];
  }
  if (all_zero) {
    delete_sig_subpkt(sig->hashed, type);
  } else {
    build_sig_subpkt(sig, type, buf, len);
  }
  xfree(buf);
}

void add_feature_mdc(PKT_signature *sig, int enabled) { set_flag_subpkt(sig, SIGSUBPKT_FEATURES, 0x01, enabled); }

// The keyserver-preferences bit says no-modify.
void add_keyserver_modify(PKT_signature *sig, int enabled) {
  set_flag_subpkt(sig, SIGSUBPKT_KS_FLAGS, 0x80, !enabled);
}

void set_pref_subpkt(PKT_signature *sig, sigsubpkttype_t type, const byte *list, int n) {
  if (n) {
    build_sig_subpkt(sig, type, list, static_cast<size_t>(n));
  } else {
    delete_sig_subpkt(sig->hashed, type);
    delete_sig_subpkt(sig->unhashed, type);
  }
}

}  // namespace

int keygen_add_key_expire(PKT_signature *sig, void *opaque) {
  auto *pk = static_cast<PKT_public_key *>(opaque);
  if (pk->expiredate) {
    byte buf[4];
    u32_to_bytes(buf, pk->expiredate > pk->timestamp ? pk->expiredate - pk->timestamp : 1);
    build_sig_subpkt(sig, SIGSUBPKT_KEY_EXPIRE, buf, 4);
  } else {
    delete_sig_subpkt(sig->hashed, SIGSUBPKT_KEY_EXPIRE);
  }
  return 0;
}

int keygen_add_key_flags_and_expire(PKT_signature *sig, void *opaque) {
  auto *oduap = static_cast<struct opaque_data_usage_and_pk *>(opaque);
  do_add_key_flags(sig, oduap->usage);
  return keygen_add_key_expire(sig, oduap->pk);
}

int keygen_add_keyserver_url(PKT_signature *sig, void *opaque) {
  const char *url = opaque ? static_cast<const char *>(opaque) : opt.def_keyserver_url;
  if (url) {
    build_sig_subpkt(sig, SIGSUBPKT_PREF_KS, reinterpret_cast<const byte *>(url), std::strlen(url));
  } else {
    delete_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS);
  }
  return 0;
}

int keygen_upd_std_prefs(PKT_signature *sig, void *) {
  const struct keygen_prefs_view prefs = keygen_current_prefs();
  set_pref_subpkt(sig, SIGSUBPKT_PREF_SYM, prefs.sym, prefs.nsym);
  set_pref_subpkt(sig, SIGSUBPKT_PREF_HASH, prefs.hash, prefs.nhash);
  set_pref_subpkt(sig, SIGSUBPKT_PREF_COMPR, prefs.zip, prefs.nzip);
  add_feature_mdc(sig, prefs.mdc_available);
  add_keyserver_modify(sig, prefs.ks_modify);
  return keygen_add_keyserver_url(sig, nullptr);
}

int keygen_add_std_prefs(PKT_signature *sig, void *opaque) {
  auto *pk = static_cast<PKT_public_key *>(opaque);
  do_add_key_flags(sig, pk->pubkey_usage);
  keygen_add_key_expire(sig, pk);
  keygen_upd_std_prefs(sig, nullptr);
  return keygen_add_keyserver_url(sig, nullptr);
}

int keygen_add_revkey(PKT_signature *sig, void *opaque) {
  auto *revkey = static_cast<struct revocation_key *>(opaque);
  byte buf[2 + MAX_FINGERPRINT_LEN];
  buf[0] = revkey->rclass;
  buf[1] = revkey->algid;
  std::memcpy(buf + 2, revkey->fpr, MAX_FINGERPRINT_LEN);
  build_sig_subpkt(sig, SIGSUBPKT_REV_KEY, buf, sizeof buf);

  // A key with a designated revoker must not lose it by a revocation of
  // this signature.
  sig->flags.revocable = 0;
  const byte zero = 0;
  build_sig_subpkt(sig, SIGSUBPKT_REVOCABLE, &zero, 1);

  xfree(sig->revkey);
  sig->revkey = nullptr;
  sig->numrevkeys = 0;
  parse_revkeys(sig);
  return 0;
}
