// Secret key blocks, lone key revocation certificates and card key stubs
// on their way into the keyrings. Secret blocks are stored as read (and,
// when asked, their public half imported too); a revocation certificate is
// checked against the stored key before it is added; a card's keys get
// stubs in the secret keyring that carry the card's serial number.
#include <cstdio>
#include <cstring>
#include <string>

#include "card/app-common.h"
#include "import-local.h"
#include "import.h"
#include "keydb/keydb.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "packet/packet.h"
#include "keydb/sig-check.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// The highest protection cipher number we accept in a secret key.
constexpr int kMaxProtectCipher = 110;

// A card serial number's length as hex text.
constexpr size_t kSerialnoHexLen = 32;

PACKET *new_key_packet(pkttype_t type) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = type;
  return pkt;
}

void release_packet(PACKET *pkt) {
  free_packet(pkt);
  xfree(pkt);
}

bool is_secret_key_type(int type) { return type == PKT_SECRET_KEY || type == PKT_SECRET_SUBKEY; }

// Appends node to the block in *root, which it starts when empty.
void append_node(kb_ptr &root, KBNODE node) {
  if (!root) {
    root.reset(node);
  } else {
    add_kbnode(root.get(), node);
  }
}

// The serial number's bytes, two hex digits at a time, at most 16; the
// count.
size_t serialno_bytes(const char *s, byte *out) {
  size_t n = 0;
  for (int b; n < 16 && s[0] && s[1] && (b = hextobyte(s)) >= 0; n++, s += 2) {
    out[n] = static_cast<byte>(b);
  }
  return n;
}

// Imports the public block derived from a secret one (convert-sk-to-pk):
// 0 when the keyring now holds that public key, -1 when it was refused
// (said here), or the import's error.
int import_public_half(const char *fname, KBNODE sec_keyblock, u32 *keyid, struct stats_s *stats,
                       unsigned int options) {
  kb_ptr pub_keyblock(sec_to_pub_keyblock(sec_keyblock));
  if (pub_keyblock) {
    const int rc = import_one(fname, pub_keyblock.get(), stats, nullptr, nullptr, options, 1, nullptr);
    if (rc) {
      return rc;
    }
    pk_ptr stored = new_pk();
    if (!get_pubkey_fast(stored.get(), keyid) &&
        !cmp_public_keys(stored.get(), pub_keyblock->pkt->pkt.public_key)) {
      return 0;
    }
  }
  k27_log_error(_("key %s: secret key without public key - skipped\n"), keystr(keyid));
  return -1;
}

}  // namespace

int import_secret_one(const char *fname, KBNODE keyblock, struct stats_s *stats, unsigned int options) {
  KBNODE uidnode;
  PKT_secret_key *sk = import_primary(keyblock, PKT_SECRET_KEY, &uidnode)->pkt->pkt.secret_key;
  u32 keyid[2];
  keyid_from_sk(sk, keyid);

  if (opt.verbose) {
    k27_log_info("sec  %4u%c/%s %s   ", nbits_from_sk(sk), pubkey_letter(sk->pubkey_algo), keystr_from_sk(sk),
                 datestr_from_sk(sk));
    end_key_line(uidnode);
  }
  stats->secret_read++;

  if (check_pubkey_algo(sk->pubkey_algo)) {
    // The key ID of a key of an unknown algorithm cannot be computed (the
    // public part's end is not known): its user ID names it then.
    std::string who = keystr_from_sk(sk);
    if (keyid[0] == 0xFFFFFFFF && keyid[1] == 0xFFFFFFFF && uidnode) {
      char *user = utf8_to_native(uidnode->pkt->pkt.user_id->name,
                                  static_cast<size_t>(uidnode->pkt->pkt.user_id->len), 0);
      who = std::string("\"") + user + "\"";
      xfree(user);
    }
    refused_unsupported_algo(who.c_str(), sk->pubkey_algo, stats);
    return 0;
  }
  if (!uidnode) {
    k27_log_error(_("key %s: no user ID\n"), keystr_from_sk(sk));
    return 0;
  }
  if (sk->protect.algo > kMaxProtectCipher) {
    k27_log_error(_("key %s: secret key with invalid cipher %d - skipped\n"), keystr_from_sk(sk), sk->protect.algo);
    return 0;
  }

  clear_kbnode_flags(keyblock);
  int rc = seckey_available(keyid);
  keyring_locks locks;
  if (rc == K27ERR_SECRET_KEY_NOT_AVAILABLE && !(options & IMPORT_MERGE_ONLY)) {
    if (options & IMPORT_SK2PK) {
      // The public half first: a secret key whose public key is refused is
      // not stored either. It is imported under locks of its own.
      if ((rc = import_public_half(fname, keyblock, keyid, stats, options))) {
        return rc == -1 ? 0 : rc;
      }
    }
    // Asked again under the keyring locks, which the insert keeps: of two
    // imports of the key at once, the later finds it stored.
    if ((rc = locks.take())) {
      return rc;
    }
    rc = seckey_available(keyid);
  }
  if (rc == K27ERR_SECRET_KEY_NOT_AVAILABLE && !(options & IMPORT_MERGE_ONLY)) {
    keydb_ptr hd(keydb_new(1));
    rc = keydb_locate_writable(hd.get(), nullptr);
    if (rc) {
      keydb_report_not_writable(_("no default secret keyring: %s\n"), rc);
      return K27ERR_GENERAL_ERROR;
    }
    if ((rc = report_keyring_write(hd.get(), keydb_insert_keyblock(hd.get(), keyblock)))) {
      // Nothing was stored: no report of an import.
      return rc;
    }
    hd.reset();
    locks.give_back();
    if (!opt.quiet) {
      k27_log_info(_("key %s: secret key imported\n"), keystr_from_sk(sk));
    }
    stats->secret_imported++;
    if (is_status_enabled()) {
      print_import_ok(nullptr, sk, 1 | 16);
    }

    if (KBNODE pub = get_pubkeyblock(keyid)) {
      check_prefs(pub);
      release_kbnode(pub);
    }
  } else if (!rc) {
    k27_log_error(_("key %s: already in secret keyring\n"), keystr_from_sk(sk));
    stats->secret_dups++;
    if (is_status_enabled()) {
      print_import_ok(nullptr, sk, 16);
    }
  } else if (rc == K27ERR_SECRET_KEY_NOT_AVAILABLE) {
    // merge-only takes no new keys, secret ones included: this one is left
    // out and the rest of the input is still read.
    if (!opt.quiet) {
      k27_log_info(_("key %s: new secret key - skipped\n"), keystr_from_sk(sk));
    }
    stats->not_imported++;
    rc = 0;
  } else {
    k27_log_error(_("key %s: secret key not found: %s\n"), keystr_from_sk(sk), k27_errstr(rc));
  }
  return rc;
}

int import_revoke_cert(const char *, KBNODE node, struct stats_s *stats) {
  k27_assert(!node->next);
  k27_assert(node->pkt->pkttype == PKT_SIGNATURE);
  k27_assert(node->pkt->pkt.signature->sig_class == 0x20);
  PKT_signature *sig = node->pkt->pkt.signature;
  u32 keyid[2] = {sig->keyid[0], sig->keyid[1]};

  // The stored block is read, checked and written back under the keyring
  // locks, so that a change another process makes to the key at the same
  // time is in the block this one writes.
  keyring_locks locks;
  int rc = locks.take();
  if (rc) {
    return rc;
  }
  pk_ptr pk = new_pk();
  rc = get_pubkey(pk.get(), keyid);
  if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND) {
    k27_log_error(_("key %s: no public key - can't apply revocation certificate\n"), keystr(keyid));
    return 0;
  }
  if (rc) {
    k27_log_error(_("key %s: public key not found: %s\n"), keystr(keyid), k27_errstr(rc));
    return rc;
  }

  keydb_ptr hd(keydb_new(0));
  KBNODE stored = nullptr;
  if ((rc = read_stored_keyblock(hd.get(), pk.get(), keyid, &stored))) {
    return rc;
  }
  kb_ptr keyblock(stored);

  rc = check_key_signature(keyblock.get(), node, nullptr);
  if (rc) {
    k27_log_error(_("key %s: invalid revocation certificate: %s - rejected\n"), keystr(keyid), k27_errstr(rc));
    return rc;
  }

  for (KBNODE onode = keyblock->next; onode && onode->pkt->pkttype != PKT_USER_ID; onode = onode->next) {
    if (onode->pkt->pkttype == PKT_SIGNATURE && !cmp_signatures(onode->pkt->pkt.signature, sig)) {
      return 0;  // already there
    }
  }

  insert_kbnode(keyblock.get(), clone_kbnode(node), 0);
  if ((rc = report_keyring_write(hd.get(), keydb_update_keyblock(hd.get(), keyblock.get())))) {
    return rc;
  }
  hd.reset();
  locks.give_back();

  if (!opt.quiet) {
    char *p = get_user_id_native(keyid);
    k27_log_info(_("key %s: \"%s\" revocation certificate imported\n"), keystr(keyid), p);
    xfree(p);
  }
  stats->n_revoc++;
  if (get_ownertrust(pk.get()) == TRUST_ULTIMATE) {
    clear_ownertrusts(pk.get());
  }
  revalidation_mark();
  return 0;
}

KBNODE sec_to_pub_keyblock(KBNODE sec_keyblock) {
  kb_ptr pub_keyblock;
  KBNODE ctx = nullptr, secnode;
  while ((secnode = walk_kbnode(sec_keyblock, &ctx, 0))) {
    const int type = secnode->pkt->pkttype;
    if (!is_secret_key_type(type)) {
      append_node(pub_keyblock, clone_kbnode(secnode));
      continue;
    }
    const PKT_secret_key *sk = secnode->pkt->pkt.secret_key;
    const int n = pubkey_get_npkey(sk->pubkey_algo);
    if (!n) {
      return nullptr;
    }
    PACKET *pkt = new_key_packet(type == PKT_SECRET_KEY ? PKT_PUBLIC_KEY : PKT_PUBLIC_SUBKEY);
    auto *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    pkt->pkt.public_key = pk;
    pk->version = sk->version;
    pk->timestamp = sk->timestamp;
    pk->expiredate = sk->expiredate;
    pk->pubkey_algo = sk->pubkey_algo;
    for (int i = 0; i < n; i++) {
      if (!sk->skey[i]) {
        release_packet(pkt);
        return nullptr;
      }
      pk->pkey[i] = mpi_copy(sk->skey[i]);
    }
    append_node(pub_keyblock, new_kbnode(pkt));
  }
  return pub_keyblock.release();
}

KBNODE pub_to_sec_keyblock(KBNODE pub_keyblock) {
  kb_ptr sec_keyblock;
  KBNODE ctx = nullptr, pubnode;
  while ((pubnode = walk_kbnode(pub_keyblock, &ctx, 0))) {
    const int type = pubnode->pkt->pkttype;
    if (type != PKT_PUBLIC_KEY && type != PKT_PUBLIC_SUBKEY) {
      append_node(sec_keyblock, clone_kbnode(pubnode));
      continue;
    }
    PKT_public_key *pk = pubnode->pkt->pkt.public_key;
    PACKET *pkt = new_key_packet(type == PKT_PUBLIC_KEY ? PKT_SECRET_KEY : PKT_SECRET_SUBKEY);
    auto *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
    pkt->pkt.secret_key = sk;
    copy_public_parts_to_secret_key(pk, sk);
    sk->version = pk->version;
    sk->timestamp = pk->timestamp;
    int n = pubkey_get_npkey(pk->pubkey_algo);
    if (!n) {
      n = 1;  // an unknown algorithm keeps its opaque parameters
    }
    for (int i = 0; i < n && i < PUBKEY_MAX_NSKEY; i++) {
      sk->skey[i] = pk->pkey[i] ? mpi_copy(pk->pkey[i]) : nullptr;
    }
    sk->is_protected = 1;
    sk->protect.s2k.mode = S2K_MODE_NO_SECRET_PARTS;
    append_node(sec_keyblock, new_kbnode(pkt));
  }
  return sec_keyblock.release();
}

int update_sec_keyblock_with_cardinfo(KBNODE sec_keyblock, const byte *fpr1, const byte *fpr2, const byte *fpr3,
                                      const char *serialnostr) {
  byte sn[16];
  const size_t snlen = serialno_bytes(serialnostr, sn);
  int result = 0;
  KBNODE ctx = nullptr, node;
  while ((node = walk_kbnode(sec_keyblock, &ctx, 0))) {
    if (!is_secret_key_type(node->pkt->pkttype)) {
      continue;
    }
    PKT_secret_key *sk = node->pkt->pkt.secret_key;
    byte array[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_from_sk(sk, array, &n);
    if (n != 20) {
      continue;
    }
    if (!(fpr1 && !std::memcmp(array, fpr1, 20)) && !(fpr2 && !std::memcmp(array, fpr2, 20)) &&
        !(fpr3 && !std::memcmp(array, fpr3, 20))) {
      continue;
    }
    if (sk->is_protected == 1 && sk->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS) {
      sk->protect.s2k.mode = S2K_MODE_ON_CARD;
      std::memcpy(sk->protect.iv, sn, snlen);
      sk->protect.ivlen = static_cast<byte>(snlen);
      result = 1;
    } else if (sk->is_protected == 1 && sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
      if (sk->protect.ivlen != snlen || std::memcmp(sk->protect.iv, sn, snlen)) {
        k27_log_info(_("NOTE: a key's S/N does not match the card's one\n"));
      }
    } else if (node->pkt->pkttype == PKT_SECRET_KEY) {
      k27_log_info(_("NOTE: primary key is online and stored on card\n"));
    } else {
      k27_log_info(_("NOTE: secondary key is online and stored on card\n"));
    }
  }
  return result;
}

int auto_create_card_key_stub(const char *serialnostr, const byte *fpr1, const byte *fpr2, const byte *fpr3) {
  if (!serialnostr || std::strncmp(serialnostr, OPENPGP_AID_HEX, OPENPGP_AID_HEX_LEN) ||
      std::strlen(serialnostr) != kSerialnoHexLen) {
    return K27ERR_GENERAL_ERROR;
  }
  KBNODE found = nullptr;
  const byte *fprs[3] = {fpr1, fpr2, fpr3};
  for (const byte *fpr : fprs) {
    if (fpr && !get_keyblock_byfprint(&found, fpr, 20)) {
      break;
    }
    found = nullptr;
  }
  if (!found) {
    return K27ERR_GENERAL_ERROR;
  }
  kb_ptr pub_keyblock(found);
  PKT_public_key *pk = pub_keyblock->pkt->pkt.public_key;

  // The stub is looked for, and made or changed, under the keyring locks.
  keyring_locks locks;
  int rc = locks.take();
  if (rc) {
    return rc;
  }
  keydb_ptr hd(keydb_new(1));
  byte afp[MAX_FINGERPRINT_LEN];
  padded_fingerprint(pk, afp);
  rc = keydb_search_fpr(hd.get(), afp);
  if (!rc) {
    KBNODE stored = nullptr;
    rc = keydb_get_keyblock(hd.get(), &stored);
    if (rc) {
      k27_log_error(_("error reading keyblock: %s\n"), k27_errstr(rc));
      return K27ERR_GENERAL_ERROR;
    }
    kb_ptr sec_keyblock(stored);
    merge_keys_and_selfsig(sec_keyblock.get());
    if (update_sec_keyblock_with_cardinfo(sec_keyblock.get(), fpr1, fpr2, fpr3, serialnostr)) {
      rc = report_keyring_write(hd.get(), keydb_update_keyblock(hd.get(), sec_keyblock.get()));
    }
    return rc;
  }

  // The stubs share packets with the public block, which outlives them.
  kb_ptr sec_keyblock(pub_to_sec_keyblock(pub_keyblock.get()));
  update_sec_keyblock_with_cardinfo(sec_keyblock.get(), fpr1, fpr2, fpr3, serialnostr);
  rc = keydb_locate_writable(hd.get(), nullptr);
  if (rc) {
    keydb_report_not_writable(_("no default secret keyring: %s\n"), rc);
    return K27ERR_GENERAL_ERROR;
  }
  return report_keyring_write(hd.get(), keydb_insert_keyblock(hd.get(), sec_keyblock.get()));
}
