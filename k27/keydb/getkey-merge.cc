// Self-signature merging: what the valid self-signatures of a key block say
// about its keys and user IDs (validity, revocation, usage, expiry, the
// primary user ID, preferences and features, back-signatures) written into
// the key and user-ID records; and the merge of a secret key block into its
// public block.
#include <cstring>
#include <utility>

#include "getkey-local.h"
#include "keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "sig-check.h"
#include "util.h"

namespace {

bool is_uid_sig(const PKT_signature *s) { return s->sig_class >= 0x10 && s->sig_class <= 0x13; }
bool is_uid_rev(const PKT_signature *s) { return s->sig_class == 0x30; }
bool is_key_sig(const PKT_signature *s) { return s->sig_class == 0x1f; }
bool is_key_rev(const PKT_signature *s) { return s->sig_class == 0x20; }
bool is_subkey_sig(const PKT_signature *s) { return s->sig_class == 0x18; }
bool is_subkey_rev(const PKT_signature *s) { return s->sig_class == 0x28; }

bool issued_by(const PKT_signature *sig, const u32 *kid) {
  return sig->keyid[0] == kid[0] && sig->keyid[1] == kid[1];
}

// Creation time plus the signature's key-expiration value, or 0 when it has
// none (or none but zero).
u32 key_expiry_from(PKT_signature *sig, u32 created) {
  size_t n;
  const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_KEY_EXPIRE, &n);
  if (!p || n < 4) {
    return 0;
  }
  const u32 secs = buffer_to_u32(p);
  return secs ? created + secs : 0;
}

void sig_to_revoke_info(const PKT_signature *sig, struct revoke_info *rinfo) {
  rinfo->date = sig->timestamp;
  rinfo->algo = sig->pubkey_algo;
  rinfo->keyid[0] = sig->keyid[0];
  rinfo->keyid[1] = sig->keyid[1];
}

// Key flags limited to what the algorithm can do (when it can do anything);
// without key flags, the algorithm's usage.
// The unknown-flags mark is no capability and is kept, so that such a key
// is not taken for one without key flags.
unsigned algo_limited_usage(unsigned usage, int algo) {
  const unsigned algo_usage = static_cast<unsigned>(openpgp_pk_algo_usage(algo));
  if (!usage) {
    return algo_usage;
  }
  return algo_usage ? usage & (algo_usage | USAGE_UNKNOWN) : usage;
}

// The preference items of one subpacket appended at out.
size_t add_prefs(prefitem_t *out, byte type, const byte *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    out[i].type = type;
    out[i].value = p[i];
  }
  return n;
}

// A user ID takes its properties from its chosen self-signature.
void fixup_uidnode(KBNODE uidnode, KBNODE signode, u32 keycreated) {
  PKT_user_id *uid = uidnode->pkt->pkt.user_id;
  PKT_signature *sig = signode->pkt->pkt.signature;
  sig->flags.chosen_selfsig = 1;
  uid->created = 0;  // not valid until shown otherwise
  if (is_uid_rev(sig)) {
    uid->is_revoked = 1;
    return;
  }
  uid->is_revoked = 0;
  uid->expiredate = sig->expiredate;
  if (sig->flags.expired) {
    uid->is_expired = 1;
    return;
  }
  uid->is_expired = 0;
  uid->created = sig->timestamp;
  uid->selfsigversion = sig->version;

  uid->help_key_usage = parse_key_usage(sig);
  uid->help_key_expire = key_expiry_from(sig, keycreated);
  size_t n;
  const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_PRIMARY_UID, &n);
  uid->is_primary = p && n && *p ? 2 : 0;

  // Preferences only from the hashed area: nobody else may change the
  // algorithms a key accepts.
  size_t nsym = 0, nhash = 0, nzip = 0;
  const byte *sym = parse_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_SYM, &nsym);
  const byte *hash = parse_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_HASH, &nhash);
  const byte *zip = parse_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_COMPR, &nzip);
  nsym = sym ? nsym : 0;
  nhash = hash ? nhash : 0;
  nzip = zip ? nzip : 0;
  xfree(uid->prefs);
  uid->prefs = nullptr;
  if (const size_t total = nsym + nhash + nzip) {
    uid->prefs = static_cast<prefitem_t *>(xmalloc(sizeof(prefitem_t) * (total + 1)));
    size_t i = add_prefs(uid->prefs, PREFTYPE_SYM, sym, nsym);
    i += add_prefs(uid->prefs + i, PREFTYPE_HASH, hash, nhash);
    i += add_prefs(uid->prefs + i, PREFTYPE_ZIP, zip, nzip);
    uid->prefs[i].type = PREFTYPE_NONE;
    uid->prefs[i].value = 0;
  }

  p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_FEATURES, &n);
  uid->flags.mdc = p && n && (p[0] & 0x01);
  p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_KS_FLAGS, &n);
  uid->flags.ks_modify = !(p && n && (p[0] & 0x80));
}

// Designated revokers without repeats, the first of each kept.
void remove_duplicate_revkeys(PKT_public_key *pk) {
  int kept = 0;
  for (int i = 0; i < pk->numrevkeys; i++) {
    bool dupe = false;
    for (int j = 0; j < kept && !dupe; j++) {
      dupe = !std::memcmp(&pk->revkey[i], &pk->revkey[j], sizeof(struct revocation_key));
    }
    if (!dupe) {
      pk->revkey[kept++] = pk->revkey[i];
    }
  }
  pk->numrevkeys = kept;
}

// Of the user IDs before the first subkey, those that pass take: the latest
// created wins; on equal times the later one in the block when it compares
// greater.
template <typename Pred>
KBNODE pick_user_id(KBNODE keyblock, Pred pass) {
  KBNODE best = nullptr;
  u32 best_date = 0;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype != PKT_USER_ID || k->pkt->pkt.user_id->attrib_data) {
      continue;
    }
    PKT_user_id *uid = k->pkt->pkt.user_id;
    if (!pass(uid)) {
      continue;
    }
    if (uid->created > best_date) {
      best_date = uid->created;
      best = k;
    } else if (best && uid->created == best_date && cmp_user_ids(uid, best->pkt->pkt.user_id) > 0) {
      best = k;
    }
  }
  return best;
}

void choose_primary_user_id(KBNODE keyblock) {
  KBNODE flagged = pick_user_id(keyblock, [](const PKT_user_id *u) { return u->is_primary != 0; });
  if (flagged) {
    for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
      if (k != flagged && k->pkt->pkttype == PKT_USER_ID && !k->pkt->pkt.user_id->attrib_data) {
        k->pkt->pkt.user_id->is_primary = 0;
      }
    }
    return;
  }
  if (KBNODE valid = pick_user_id(keyblock, [](const PKT_user_id *) { return true; })) {
    valid->pkt->pkt.user_id->is_primary = 1;
    return;
  }
  // Nothing is self-signed: the greatest user ID, so that everybody with
  // the same block picks the same one.
  KBNODE best = nullptr;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype != PKT_USER_ID || k->pkt->pkt.user_id->attrib_data) {
      continue;
    }
    PKT_user_id *uid = k->pkt->pkt.user_id;
    if (!best || cmp_user_ids(uid, best->pkt->pkt.user_id) > 0) {
      if (best) {
        best->pkt->pkt.user_id->is_primary = 0;
      }
      best = k;
      uid->is_primary = 1;
    } else {
      uid->is_primary = 0;
    }
  }
}

// The latest created user ID that carries a value, whose value is taken.
u32 latest_uid_value(KBNODE keyblock, u32 PKT_user_id::*field) {
  u32 value = 0, date = 0;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype == PKT_USER_ID) {
      const PKT_user_id *uid = k->pkt->pkt.user_id;
      if (uid->*field && uid->created > date) {
        value = uid->*field;
        date = uid->created;
      }
    }
  }
  return value;
}

unsigned latest_uid_usage(KBNODE keyblock) {
  unsigned usage = 0;
  u32 date = 0;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype == PKT_USER_ID) {
      const PKT_user_id *uid = k->pkt->pkt.user_id;
      if (uid->help_key_usage && uid->created > date) {
        usage = static_cast<unsigned>(uid->help_key_usage);
        date = uid->created;
      }
    }
  }
  return usage;
}

// A certification by a key that is ultimately trusted makes a key valid
// that has no valid self-signature.
bool has_ultimately_trusted_cert(KBNODE keyblock, const u32 *kid) {
  KBNODE uidnode = nullptr;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype == PKT_USER_ID) {
      uidnode = k;
    }
    if (k->pkt->pkttype != PKT_SIGNATURE || !uidnode || issued_by(k->pkt->pkt.signature, kid)) {
      continue;
    }
    // The issuer's raw key: a full lookup could lead back here.
    PKT_public_key *ultimate = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    const bool trusted = !get_pubkey_fast(ultimate, k->pkt->pkt.signature->keyid) &&
                         !check_key_signature2(keyblock, k, ultimate, nullptr, nullptr, nullptr, nullptr) &&
                         lookup_ownertrust(ultimate) == TRUST_ULTIMATE;
    free_public_key(ultimate);
    if (trusted) {
      return true;
    }
  }
  return false;
}

void merge_selfsigs_main(KBNODE keyblock, int *r_revoked, struct revoke_info *rinfo) {
  *r_revoked = 0;
  std::memset(rinfo, 0, sizeof(*rinfo));
  if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY) {
    BUG();
  }
  PKT_public_key *pk = keyblock->pkt->pkt.public_key;
  const u32 keytimestamp = pk->timestamp;
  const u32 curtime = make_timestamp();
  u32 kid[2];
  keyid_from_pk(pk, kid);
  pk->main_keyid[0] = kid[0];
  pk->main_keyid[1] = kid[1];

  u32 key_expire = 0;
  bool key_expire_seen = false;
  if (pk->version < 4) {
    // Older key packets carry their own validity period, which nothing can
    // change.
    key_expire = pk->max_expiredate;
    key_expire_seen = true;
  }
  xfree(pk->revkey);
  pk->revkey = nullptr;
  pk->numrevkeys = 0;

  // Direct-key signatures, before the first user ID: the newest unexpired
  // one says what the key may do; each names designated revokers.
  byte sigversion = 0;
  KBNODE signode = nullptr;
  u32 sigdate = 0;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_USER_ID; k = k->next) {
    if (k->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    PKT_signature *sig = k->pkt->pkt.signature;
    if (!issued_by(sig, kid) || check_key_signature(keyblock, k, nullptr)) {
      continue;
    }
    if (is_key_rev(sig)) {
      // Nothing overrides a revocation; the rest is still gathered.
      *r_revoked = 1;
      sig_to_revoke_info(sig, rinfo);
    } else if (is_key_sig(sig)) {
      if (sig->numrevkeys) {
        pk->revkey = static_cast<struct revocation_key *>(
            xrealloc(pk->revkey, sizeof(struct revocation_key) * static_cast<size_t>(pk->numrevkeys + sig->numrevkeys)));
        for (int i = 0; i < sig->numrevkeys; i++) {
          pk->revkey[pk->numrevkeys++] = *sig->revkey[i];
        }
      }
      if (sig->timestamp >= sigdate && !sig->flags.expired) {
        sigdate = sig->timestamp;
        signode = k;
        if (sig->version > sigversion) {
          sigversion = sig->version;
        }
      }
    }
  }
  remove_duplicate_revkeys(pk);

  unsigned key_usage = 0;
  if (signode) {
    PKT_signature *sig = signode->pkt->pkt.signature;
    key_usage = static_cast<unsigned>(parse_key_usage(sig));
    if (const u32 e = key_expiry_from(sig, keytimestamp)) {
      key_expire = e;
      key_expire_seen = true;
    }
    pk->is_valid = 1;
  }

  // A revocation by one of the designated revokers.
  if (!*r_revoked && pk->numrevkeys) {
    for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_USER_ID; k = k->next) {
      if (k->pkt->pkttype != PKT_SIGNATURE) {
        continue;
      }
      PKT_signature *sig = k->pkt->pkt.signature;
      if (!is_key_rev(sig) || issued_by(sig, kid)) {
        continue;
      }
      const int rc = check_revocation_keys(pk, sig);
      if (!rc) {
        *r_revoked = 2;
        sig_to_revoke_info(sig, rinfo);
        break;
      }
      if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND) {
        pk->maybe_revoked = 1;  // the revoker's key is not here to tell
      }
    }
  }

  // User IDs: each takes its newest self-signature; a later one of equal
  // time replaces an earlier. A newer certification may undo a user-ID
  // revocation (an address can become valid again).
  KBNODE uidnode = nullptr;
  signode = nullptr;
  sigdate = 0;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype == PKT_USER_ID) {
      if (uidnode && signode) {
        fixup_uidnode(uidnode, signode, keytimestamp);
        pk->is_valid = 1;
      }
      uidnode = k;
      signode = nullptr;
      sigdate = 0;
    } else if (k->pkt->pkttype == PKT_SIGNATURE && uidnode) {
      PKT_signature *sig = k->pkt->pkt.signature;
      if (!issued_by(sig, kid) || !(is_uid_sig(sig) || is_uid_rev(sig)) ||
          check_key_signature(keyblock, k, nullptr)) {
        continue;
      }
      sig->flags.chosen_selfsig = 0;
      if (sig->timestamp >= sigdate) {
        sigdate = sig->timestamp;
        signode = k;
        if (sig->version > sigversion) {
          sigversion = sig->version;
        }
      }
    }
  }
  if (uidnode && signode) {
    fixup_uidnode(uidnode, signode, keytimestamp);
    pk->is_valid = 1;
  }

  if (!pk->is_valid && opt.allow_non_selfsigned_uid) {
    if (opt.verbose) {
      k27_log_info(_("Invalid key %s made valid by --allow-non-selfsigned-uid\n"), keystr_from_pk(pk));
    }
    pk->is_valid = 1;
  }
  if (!pk->is_valid && has_ultimately_trusted_cert(keyblock, kid)) {
    pk->is_valid = 1;
  }

  pk->selfsigversion = sigversion;

  if (!key_usage) {
    key_usage = latest_uid_usage(keyblock);
  }
  // A primary key can always certify.
  pk->pubkey_usage = static_cast<byte>(algo_limited_usage(key_usage, pk->pubkey_algo) | USAGE_CERTIFY);

  if (!key_expire_seen) {
    key_expire = latest_uid_value(keyblock, &PKT_user_id::help_key_expire);
  }
  if (!key_expire || (pk->max_expiredate && key_expire > pk->max_expiredate)) {
    key_expire = pk->max_expiredate;
  }
  pk->has_expired = key_expire && key_expire < curtime ? key_expire : 0;
  pk->expiredate = key_expire;

  choose_primary_user_id(keyblock);
}

// An embedded signature parsed as a signature packet body; null when it
// does not parse.
PKT_signature *buf_to_sig(const byte *buf, size_t len) {
  PKT_signature *sig = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
  IOBUF iobuf = iobuf_temp_with_content(reinterpret_cast<const char *>(buf), len);
  const int save_mode = set_packet_list_mode(0);
  const int rc = parse_signature(iobuf, PKT_SIGNATURE, len, sig);
  set_packet_list_mode(save_mode);
  (void)iobuf_close(iobuf);
  if (rc) {
    free_seckey_enc(sig);
    return nullptr;
  }
  return sig;
}

bool is_backsig(const byte *p, size_t n) {
  return n > 3 && ((p[0] == 3 && p[2] == 0x19) || (p[0] == 4 && p[1] == 0x19));
}

// The newest primary-key binding embedded in a subkey's binding signature,
// from the hashed area and then the unhashed one: it sits there for
// convenience, the binding itself is what is signed.
PKT_signature *newest_backsig(PKT_signature *sig) {
  PKT_signature *best = nullptr;
  for (const subpktarea_t *area : {sig->hashed, sig->unhashed}) {
    int seq = 0;
    size_t n;
    const byte *p;
    while ((p = enum_sig_subpkt(area, SIGSUBPKT_SIGNATURE, &n, &seq, nullptr))) {
      if (!is_backsig(p, n)) {
        continue;
      }
      PKT_signature *tmp = buf_to_sig(p, n);
      if (!tmp) {
        continue;
      }
      if (!best || tmp->timestamp > best->timestamp) {
        std::swap(best, tmp);
      }
      if (tmp) {
        free_seckey_enc(tmp);
      }
    }
  }
  return best;
}

void merge_selfsigs_subkey(KBNODE keyblock, KBNODE subnode) {
  if (subnode->pkt->pkttype != PKT_PUBLIC_SUBKEY) {
    BUG();
  }
  PKT_public_key *mainpk = keyblock->pkt->pkt.public_key;
  if (mainpk->version < 4) {
    return;  // subkeys need a version 4 primary key
  }
  u32 mainkid[2];
  keyid_from_pk(mainpk, mainkid);
  PKT_public_key *subpk = subnode->pkt->pkt.public_key;
  const u32 keytimestamp = subpk->timestamp;
  const u32 curtime = make_timestamp();
  subpk->is_valid = 0;
  subpk->main_keyid[0] = mainpk->main_keyid[0];
  subpk->main_keyid[1] = mainpk->main_keyid[1];

  KBNODE signode = nullptr;
  u32 sigdate = 0;
  for (KBNODE k = subnode->next; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    PKT_signature *sig = k->pkt->pkt.signature;
    if (!issued_by(sig, mainkid) || check_key_signature(keyblock, k, nullptr)) {
      continue;
    }
    if (is_subkey_rev(sig)) {
      // Whatever its date, a revocation stands.
      subpk->is_revoked = 1;
      sig_to_revoke_info(sig, &subpk->revoked);
    } else if (is_subkey_sig(sig) && sig->timestamp >= sigdate && !sig->flags.expired) {
      sigdate = sig->timestamp;
      signode = k;
      sig->flags.chosen_selfsig = 0;
    }
  }
  if (!signode) {
    return;  // no valid binding
  }
  PKT_signature *sig = signode->pkt->pkt.signature;
  sig->flags.chosen_selfsig = 1;

  subpk->pubkey_usage =
      static_cast<byte>(algo_limited_usage(static_cast<unsigned>(parse_key_usage(sig)), subpk->pubkey_algo));
  const u32 key_expire = key_expiry_from(sig, keytimestamp);
  subpk->has_expired = key_expire && key_expire < curtime ? key_expire : 0;
  subpk->expiredate = key_expire;

  const bool elgamal_exempt = subpk->pubkey_algo == PUBKEY_ALGO_ELGAMAL && rfc2440_mode();
  if (!elgamal_exempt && check_pubkey_algo(subpk->pubkey_algo)) {
    return;
  }
  subpk->is_valid = 1;

  if (!subpk->backsig) {
    if (PKT_signature *backsig = newest_backsig(sig)) {
      subpk->backsig = check_backsig(mainpk, subpk, backsig) ? 1 : 2;
      free_seckey_enc(backsig);
    }
  }
}

bool is_pubkey_node(KBNODE k) {
  return k->pkt->pkttype == PKT_PUBLIC_KEY || k->pkt->pkttype == PKT_PUBLIC_SUBKEY;
}

// The expiry of each key of a block that does not begin with a public key,
// from the newest self-signature of version 4 or later, unchecked.
void merge_expiry_only(KBNODE keyblock) {
  PKT_public_key *pk = nullptr;
  PKT_secret_key *sk = nullptr;
  u32 kid[2] = {0, 0};
  u32 sigdate = 0;
  for (KBNODE k = keyblock; k; k = k->next) {
    const int type = k->pkt->pkttype;
    if (type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY) {
      pk = k->pkt->pkt.public_key;
      sk = nullptr;
      if (pk->version < 4) {
        pk = nullptr;
      } else if (type == PKT_PUBLIC_KEY) {
        keyid_from_pk(pk, kid);
      }
      sigdate = 0;
    } else if (type == PKT_SECRET_KEY || type == PKT_SECRET_SUBKEY) {
      pk = nullptr;
      sk = k->pkt->pkt.secret_key;
      if (sk->version < 4) {
        sk = nullptr;
      } else if (type == PKT_SECRET_KEY) {
        keyid_from_sk(sk, kid);
      }
      sigdate = 0;
    } else if ((pk || sk) && type == PKT_SIGNATURE) {
      PKT_signature *sig = k->pkt->pkt.signature;
      if (sig->sig_class >= 0x10 && sig->sig_class <= 0x30 && sig->sig_class != 0x18 && sig->sig_class != 0x28 &&
          sig->version > 3 && issued_by(sig, kid) && sig->timestamp > sigdate) {
        const u32 created = pk ? pk->timestamp : sk->timestamp;
        (pk ? pk->expiredate : sk->expiredate) = key_expiry_from(sig, created);
        sigdate = sig->timestamp;
      }
    }
    if (pk && (!pk->expiredate || (pk->max_expiredate && pk->expiredate > pk->max_expiredate))) {
      pk->expiredate = pk->max_expiredate;
    }
    if (sk && (!sk->expiredate || (sk->max_expiredate && sk->expiredate > sk->max_expiredate))) {
      sk->expiredate = sk->max_expiredate;
    }
  }
}

}  // namespace

int parse_key_usage(PKT_signature *sig) {
  size_t n;
  const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_KEY_FLAGS, &n);
  if (!p || !n) {
    return 0;
  }
  const byte flags = p[0];
  int usage = 0;
  if (flags & KEYFLAG_CERTIFY) {
    usage |= USAGE_CERTIFY;
  }
  if (flags & KEYFLAG_SIGN) {
    usage |= USAGE_SIGN;
  }
  if (flags & KEYFLAG_ENCRYPT) {
    usage |= USAGE_ENCRYPT;
  }
  if (flags & KEYFLAG_AUTH) {
    usage |= USAGE_AUTH;
  }
  if (flags & ~(KEYFLAG_CERTIFY | KEYFLAG_SIGN | KEYFLAG_ENCRYPT | KEYFLAG_AUTH)) {
    usage |= USAGE_UNKNOWN;
  }
  return usage;
}

void merge_selfsigs(KBNODE keyblock) {
  if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY) {
    if (keyblock->pkt->pkttype == PKT_SECRET_KEY) {
      k27_log_error("expected public key but found secret key - must stop\n");
      k27_exit(1);
    }
    BUG();
  }
  int revoked;
  struct revoke_info rinfo;
  merge_selfsigs_main(keyblock, &revoked, &rinfo);
  for (KBNODE k = keyblock; k; k = k->next) {
    if (k->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      merge_selfsigs_subkey(keyblock, k);
    }
  }

  PKT_public_key *main_pk = keyblock->pkt->pkt.public_key;
  if (revoked || main_pk->has_expired || !main_pk->is_valid) {
    // What happened to the primary key happened to every key of the block.
    for (KBNODE k = keyblock; k; k = k->next) {
      if (!is_pubkey_node(k)) {
        continue;
      }
      PKT_public_key *pk = k->pkt->pkt.public_key;
      if (!main_pk->is_valid) {
        pk->is_valid = 0;
      }
      if (revoked && !pk->is_revoked) {
        pk->is_revoked = revoked;
        pk->revoked = rinfo;
      }
      if (main_pk->has_expired) {
        pk->has_expired = main_pk->has_expired;
      }
    }
    return;
  }

  // Every key gets the preferences of the primary user ID, used when it is
  // not known by which user ID the key was selected.
  const prefitem_t *prefs = nullptr;
  int mdc_feature = 0;
  for (KBNODE k = keyblock; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype == PKT_USER_ID && !k->pkt->pkt.user_id->attrib_data && k->pkt->pkt.user_id->is_primary) {
      prefs = k->pkt->pkt.user_id->prefs;
      mdc_feature = k->pkt->pkt.user_id->flags.mdc;
      break;
    }
  }
  for (KBNODE k = keyblock; k; k = k->next) {
    if (is_pubkey_node(k)) {
      PKT_public_key *pk = k->pkt->pkt.public_key;
      xfree(pk->prefs);
      pk->prefs = copy_prefs(prefs);
      pk->mdc_feature = mdc_feature;
    }
  }
}

void merge_keys_and_selfsig(KBNODE keyblock) {
  if (!keyblock) {
    return;
  }
  if (keyblock->pkt->pkttype == PKT_PUBLIC_KEY) {
    merge_selfsigs(keyblock);
  } else {
    merge_expiry_only(keyblock);
  }
}

void premerge_public_with_secret(KBNODE pubblock, KBNODE secblock) {
  k27_assert(pubblock->pkt->pkttype == PKT_PUBLIC_KEY);
  k27_assert(secblock->pkt->pkttype == PKT_SECRET_KEY);
  for (KBNODE pub = pubblock, last = nullptr; pub; last = pub, pub = pub->next) {
    pub->flag &= ~3;
    if (pub->pkt->pkttype != PKT_PUBLIC_SUBKEY) {
      continue;
    }
    PKT_public_key *pk = pub->pkt->pkt.public_key;
    KBNODE sec = secblock->next;
    for (; sec; sec = sec->next) {
      if (sec->pkt->pkttype == PKT_SECRET_SUBKEY && !cmp_public_secret_key(pk, sec->pkt->pkt.secret_key)) {
        break;
      }
    }
    if (sec) {
      if (sec->pkt->pkt.secret_key->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS) {
        // Without its secret parts the subkey cannot sign or authenticate.
        pk->pubkey_usage &= static_cast<byte>(~(USAGE_SIGN | USAGE_AUTH));
      }
      pub->flag |= sec->flag & 3;
      continue;
    }
    if (opt.verbose) {
      k27_log_info(_("no secret subkey for public subkey %s - ignoring\n"), keystr_from_pk(pk));
    }
    // The subkey goes, with everything up to the next subkey.
    k27_assert(last);
    KBNODE next = pub->next;
    while (next && next->pkt->pkttype != PKT_PUBLIC_SUBKEY && next->pkt->pkttype != PKT_SECRET_SUBKEY) {
      next = next->next;
    }
    last->next = next;
    for (KBNODE n = pub; n != next;) {
      KBNODE following = n->next;
      n->next = nullptr;
      release_kbnode(n);
      n = following;
    }
    pub = last;
  }
  pubblock->flag |= secblock->flag & 3;
}

void merge_public_with_secret(KBNODE pubblock, KBNODE secblock) {
  k27_assert(pubblock->pkt->pkttype == PKT_PUBLIC_KEY);
  k27_assert(secblock->pkt->pkttype == PKT_SECRET_KEY);
  for (KBNODE pub = pubblock; pub; pub = pub->next) {
    if (pub->pkt->pkttype == PKT_PUBLIC_KEY) {
      k27_assert(pub == pubblock);
      PKT_public_key *pk = pub->pkt->pkt.public_key;
      PKT_secret_key *sk = secblock->pkt->pkt.secret_key;
      copy_public_parts_to_secret_key(pk, sk);
      free_public_key(pk);
      pub->pkt->pkttype = PKT_SECRET_KEY;
      pub->pkt->pkt.secret_key = copy_secret_key(nullptr, sk);
    } else if (pub->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      PKT_public_key *pk = pub->pkt->pkt.public_key;
      KBNODE sec = secblock->next;
      for (; sec; sec = sec->next) {
        if (sec->pkt->pkttype == PKT_SECRET_SUBKEY && !cmp_public_secret_key(pk, sec->pkt->pkt.secret_key)) {
          break;
        }
      }
      if (!sec) {
        BUG();  // the pre-merge removed such subkeys
      }
      PKT_secret_key *sk = sec->pkt->pkt.secret_key;
      copy_public_parts_to_secret_key(pk, sk);
      free_public_key(pk);
      pub->pkt->pkttype = PKT_SECRET_SUBKEY;
      pub->pkt->pkt.secret_key = copy_secret_key(nullptr, sk);
    }
  }
}
