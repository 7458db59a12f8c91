// One imported public key block: checked, cleaned and then inserted as a
// new key or merged into the stored key, with its report (messages, status
// lines, counters). Afterwards designated revokers that are missing are
// named, and keys whose secret key is here are checked for preferences
// this program cannot honour.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "export.h"
#include "import-local.h"
#include "import.h"
#include "keydb/keydb.h"
#include "keylist.h"
#include "keyserver.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "packet/packet.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

// The primary user ID of a new key, taken from the block itself (the
// keyring may not hold the key yet): the one the key lookup would show.
char *primary_uid_of(KBNODE keyblock) {
  merge_keys_and_selfsig(keyblock);
  const PKT_user_id *first = nullptr;
  for (KBNODE n = keyblock; n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID || n->pkt->pkt.user_id->attrib_data) {
      continue;
    }
    const PKT_user_id *uid = n->pkt->pkt.user_id;
    if (uid->is_primary) {
      first = uid;
      break;
    }
    if (!first) {
      first = uid;
    }
  }
  if (!first) {
    return xstrdup("");
  }
  char *p = static_cast<char *>(xmalloc(static_cast<size_t>(first->len) + 1));
  std::memcpy(p, first->name, static_cast<size_t>(first->len));
  p[first->len] = 0;
  return p;
}

// A new key written: its report (message, status lines, counters) and the
// trust database's notes of it.
void report_new_key(PKT_public_key *pk, const char *uid, int non_self, struct stats_s *stats, unsigned char **fpr,
                    size_t *fpr_len) {
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  clear_ownertrusts(pk);
  if (non_self) {
    revalidation_mark();
  }
  if (!opt.quiet) {
    char *p = utf8_to_native(uid, std::strlen(uid), 0);
    k27_log_info(_("key %s: public key \"%s\" imported\n"), keystr(keyid), p);
    xfree(p);
  }
  if (is_status_enabled()) {
    char *us = xasprintf("%08lX%08lX %s", static_cast<unsigned long>(keyid[0]),
                         static_cast<unsigned long>(keyid[1]), uid);
    write_status_text(STATUS_IMPORTED, us);
    xfree(us);
    print_import_ok(pk, nullptr, 1);
  }
  stats->imported++;
  if (is_rsa(pk->pubkey_algo)) {
    stats->imported_rsa++;
  }
  if (fpr) {
    xfree(*fpr);
    *fpr = nullptr;
    if (stats->imported == 1) {
      *fpr = static_cast<unsigned char *>(xmalloc(MAX_FINGERPRINT_LEN));
      fingerprint_from_pk(pk, *fpr, fpr_len);
    }
  }
}

// New keys of one input written together: the keyring is rewritten once
// for all of them instead of once per key. Their reports wait until the
// keyring holds them, so that a failed write reports no key as imported.
struct pending_key {
  pk_ptr pk;
  char *uid;
  int non_self;
};

struct insert_batch {
  bool enabled = false;
  keydb_ptr hd;
  struct keyring_batch *batch = nullptr;
  bool started = false;
  std::vector<pending_key> keys;
  std::unordered_set<unsigned long long> keyids;
  // Written, their reports still to come: they are given once the keyring
  // locks are given back, as a report notes the key in the trust database,
  // whose lock is never taken under them.
  std::vector<pending_key> written;
};

insert_batch the_batch;

// The keyring locks of one key's import. The new keys of the batch that
// were written under them are reported once they are given back.
class import_locks {
 public:
  import_locks(struct stats_s *stats, unsigned char **fpr, size_t *fpr_len)
      : stats_(stats), fpr_(fpr), fpr_len_(fpr_len) {}
  ~import_locks() { give_back(); }
  int take() { return locks_.take(); }
  void give_back() {
    locks_.give_back();
    import_batch_report(stats_, fpr_, fpr_len_);
  }

 private:
  keyring_locks locks_;
  struct stats_s *stats_;
  unsigned char **fpr_;
  size_t *fpr_len_;
};

// The own keys of the run whose preferences are outdated, by fingerprint
// (hex), in the order they were met; taken by the front end.
STRLIST outdated_prefs;

unsigned long long keyid_key(const u32 *keyid) {
  return static_cast<unsigned long long>(keyid[0]) << 32 | keyid[1];
}

// Forgets the pending keys; when they were lost, they no longer count as
// processed either.
void drop_pending(struct stats_s *lost_from) {
  if (lost_from) {
    lost_from->count -= std::min<unsigned long>(lost_from->count, the_batch.keys.size());
  }
  for (pending_key &k : the_batch.keys) {
    xfree(k.uid);
  }
  the_batch.keys.clear();
  the_batch.keyids.clear();
}

// Adds a new key to the batch, which starts on the first one.
int batch_insert(KBNODE keyblock, int non_self, struct stats_s *stats) {
  if (!the_batch.started) {
    the_batch.hd.reset(keydb_new(0));
    int rc = keydb_locate_writable(the_batch.hd.get(), nullptr);
    if (rc) {
      keydb_report_not_writable(_("no writable keyring found: %s\n"), rc);
      the_batch.hd.reset();
      return K27ERR_GENERAL_ERROR;
    }
    if ((rc = report_keyring_write(the_batch.hd.get(),
                                   keydb_insert_batch_begin(the_batch.hd.get(), &the_batch.batch)))) {
      the_batch.hd.reset();
      return rc;
    }
    if (opt.verbose > 1) {
      k27_log_info(_("writing to `%s'\n"), keydb_get_resource_name(the_batch.hd.get()));
    }
    the_batch.started = true;
  }
  int rc = report_keyring_write(the_batch.hd.get(), keydb_insert_batch_add(the_batch.batch, keyblock));
  if (rc) {
    keydb_insert_batch_end(the_batch.hd.get(), the_batch.batch, 0);
    the_batch.batch = nullptr;
    the_batch.hd.reset();
    the_batch.started = false;
    drop_pending(stats);
    return rc;
  }
  PKT_public_key *pk = keyblock->pkt->pkt.public_key;
  pending_key k{new_pk(), primary_uid_of(keyblock), non_self};
  copy_public_key(k.pk.get(), pk);
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  the_batch.keyids.insert(keyid_key(keyid));
  the_batch.keys.push_back(std::move(k));
  return 0;
}

// The key summary shown before the question of an interactive import,
// with the user ID of the block itself: the keyring may not know the key.
void show_key_summary(KBNODE keyblock, const PKT_user_id *uid) {
  PKT_public_key *pk = keyblock->pkt->pkt.public_key;
  tty_printf("pub  %4u%c/%s %s  ", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr_from_pk(pk),
             datestr_from_pk(pk));
  tty_print_utf8_string(reinterpret_cast<const byte *>(uid->name), static_cast<size_t>(uid->len));
  tty_printf("\n");
  print_fingerprint(pk, nullptr, 3);
}

// One line per counter that is not zero.
void report_merge(u32 *keyid, int n_uids, int n_sigs, int n_subk, int n_sigs_cleaned, int n_uids_cleaned) {
  char *p = get_user_id_native(keyid);
  char key[32];
  std::snprintf(key, sizeof key, "%s", keystr(keyid));
  if (n_uids == 1) {
    k27_log_info(_("key %s: \"%s\" 1 new user ID\n"), key, p);
  } else if (n_uids) {
    k27_log_info(_("key %s: \"%s\" %d new user IDs\n"), key, p, n_uids);
  }
  if (n_sigs == 1) {
    k27_log_info(_("key %s: \"%s\" 1 new signature\n"), key, p);
  } else if (n_sigs) {
    k27_log_info(_("key %s: \"%s\" %d new signatures\n"), key, p, n_sigs);
  }
  if (n_subk == 1) {
    k27_log_info(_("key %s: \"%s\" 1 new subkey\n"), key, p);
  } else if (n_subk) {
    k27_log_info(_("key %s: \"%s\" %d new subkeys\n"), key, p, n_subk);
  }
  if (n_sigs_cleaned == 1) {
    k27_log_info(_("key %s: \"%s\" %d signature cleaned\n"), key, p, n_sigs_cleaned);
  } else if (n_sigs_cleaned) {
    k27_log_info(_("key %s: \"%s\" %d signatures cleaned\n"), key, p, n_sigs_cleaned);
  }
  if (n_uids_cleaned == 1) {
    k27_log_info(_("key %s: \"%s\" %d user ID cleaned\n"), key, p, n_uids_cleaned);
  } else if (n_uids_cleaned) {
    k27_log_info(_("key %s: \"%s\" %d user IDs cleaned\n"), key, p, n_uids_cleaned);
  }
  xfree(p);
}

// Warns when a key names a designated revoker whose key is missing and
// has a revocation by that revoker: the revocation cannot be checked.
void revocation_present(KBNODE keyblock) {
  for (KBNODE onode = keyblock->next; onode && onode->pkt->pkttype != PKT_USER_ID; onode = onode->next) {
    if (onode->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    PKT_signature *sig = onode->pkt->pkt.signature;
    if (sig->sig_class != 0x1F || !sig->revkey) {
      continue;
    }
    for (int idx = 0; idx < sig->numrevkeys; idx++) {
      const byte *fpr = sig->revkey[idx]->fpr;
      u32 keyid[2];
      keyid_from_fingerprint(fpr, MAX_FINGERPRINT_LEN, keyid);
      for (KBNODE inode = keyblock->next; inode && inode->pkt->pkttype != PKT_USER_ID; inode = inode->next) {
        if (inode->pkt->pkttype != PKT_SIGNATURE) {
          continue;
        }
        const PKT_signature *rev = inode->pkt->pkt.signature;
        if (rev->sig_class != 0x20 || rev->keyid[0] != keyid[0] || rev->keyid[1] != keyid[1]) {
          continue;
        }
        pk_ptr tmp = new_pk();
        int rc = get_pubkey_byfprint_fast(tmp.get(), fpr, MAX_FINGERPRINT_LEN);
        if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND || rc == K27ERR_UNUSABLE_PUBLIC_KEY) {
          char revoked[32];
          std::snprintf(revoked, sizeof revoked, "%s", keystr_from_pk(keyblock->pkt->pkt.public_key));
          if (opt.keyserver && (opt.keyserver_options.options & KEYSERVER_AUTO_KEY_RETRIEVE)) {
            k27_log_info(_("WARNING: key %s may be revoked: fetching revocation key %s\n"), revoked, keystr(keyid));
            keyserver_import_fprint(fpr, MAX_FINGERPRINT_LEN, opt.keyserver);
            tmp = new_pk();
            rc = get_pubkey_byfprint_fast(tmp.get(), fpr, MAX_FINGERPRINT_LEN);
          }
          if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND || rc == K27ERR_UNUSABLE_PUBLIC_KEY) {
            k27_log_info(_("WARNING: key %s may be revoked: revocation key %s not present.\n"), revoked,
                         keystr(keyid));
          }
        }
      }
    }
  }
}

void check_prefs_warning(PKT_public_key *pk) {
  k27_log_info(_("WARNING: key %s contains preferences for unavailable\n"), keystr_from_pk(pk));
  k27_log_info(_("         algorithms on these user IDs:\n"));
}

// Whether a checked public block is one the filter takes: without key IDs
// or fingerprints among its descriptions every one, else one whose primary
// key or a subkey left in the block one of them names.
bool filter_takes(const struct import_filter *filter, KBNODE keyblock) {
  bool any = false;
  for (int i = 0; i < filter->ndesc; i++) {
    any |= ks_is_key_mode(filter->desc[i].mode);
  }
  if (!any) {
    return true;
  }
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_PUBLIC_KEY && node->pkt->pkttype != PKT_PUBLIC_SUBKEY) {
      continue;
    }
    for (int i = 0; i < filter->ndesc; i++) {
      if (ks_is_key_mode(filter->desc[i].mode) && desc_names_key(&filter->desc[i], node)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void import_batch_enable(int yes) { the_batch.enabled = yes; }

STRLIST import_take_outdated_prefs(void) {
  STRLIST taken = outdated_prefs;
  outdated_prefs = nullptr;
  return taken;
}

int import_batch_commit(struct stats_s *stats) {
  if (!the_batch.started) {
    return 0;
  }
  const int rc =
      report_keyring_write(the_batch.hd.get(), keydb_insert_batch_end(the_batch.hd.get(), the_batch.batch, 1));
  the_batch.batch = nullptr;
  the_batch.hd.reset();
  the_batch.started = false;
  if (!rc) {
    for (pending_key &k : the_batch.keys) {
      the_batch.written.push_back(std::move(k));
    }
    the_batch.keys.clear();
  }
  drop_pending(rc ? stats : nullptr);
  return rc;
}

void import_batch_report(struct stats_s *stats, unsigned char **fpr, size_t *fpr_len) {
  for (pending_key &k : the_batch.written) {
    report_new_key(k.pk.get(), k.uid, k.non_self, stats, fpr, fpr_len);
    xfree(k.uid);
  }
  the_batch.written.clear();
}

int import_batch_flush(struct stats_s *stats, unsigned char **fpr, size_t *fpr_len) {
  const int rc = import_batch_commit(stats);
  import_batch_report(stats, fpr, fpr_len);
  return rc;
}

void padded_fingerprint(PKT_public_key *pk, byte *afp) {
  size_t an = 0;
  fingerprint_from_pk(pk, afp, &an);
  while (an < MAX_FINGERPRINT_LEN) {
    afp[an++] = 0;
  }
}

int read_stored_keyblock(KEYDB_HANDLE hd, PKT_public_key *pk, u32 *keyid, KBNODE *ret_kb) {
  byte afp[MAX_FINGERPRINT_LEN];
  padded_fingerprint(pk, afp);
  int rc = keydb_search_fpr(hd, afp);
  if (rc) {
    // Never the end-of-input code: the caller would take it for the end.
    rc = rc == -1 ? K27ERR_PUBLIC_KEY_NOT_FOUND : rc;
    k27_log_error(_("key %s: can't locate original keyblock: %s\n"), keystr(keyid), k27_errstr(rc));
    return rc;
  }
  rc = keydb_get_keyblock(hd, ret_kb);
  if (rc) {
    rc = rc == -1 ? K27ERR_INVALID_KEYRING : rc;
    k27_log_error(_("key %s: can't read original keyblock: %s\n"), keystr(keyid), k27_errstr(rc));
  }
  return rc;
}

void check_prefs(KBNODE keyblock) {
  merge_keys_and_selfsig(keyblock);
  PKT_public_key *pk = keyblock->pkt->pkt.public_key;
  bool problem = false;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    PKT_user_id *uid = node->pkt->pkt.user_id;
    if (!uid->created || !uid->prefs) {
      continue;
    }
    char *user = utf8_to_native(uid->name, static_cast<size_t>(uid->len), 0);
    for (const prefitem_t *prefs = uid->prefs; prefs->type; prefs++) {
      const char *fmt = nullptr;
      const char *name = nullptr;
      if (prefs->type == PREFTYPE_SYM && check_cipher_algo(prefs->value)) {
        fmt = _("         \"%s\": preference for cipher algorithm %s\n");
        name = cipher_algo_to_string(prefs->value);
      } else if (prefs->type == PREFTYPE_HASH && check_digest_algo(prefs->value)) {
        fmt = _("         \"%s\": preference for digest algorithm %s\n");
        name = digest_algo_to_string(prefs->value);
      } else if (prefs->type == PREFTYPE_ZIP && check_compress_algo(prefs->value)) {
        fmt = _("         \"%s\": preference for compression algorithm %s\n");
        name = compress_algo_to_string(prefs->value);
      } else {
        continue;
      }
      if (!problem) {
        check_prefs_warning(pk);
        problem = true;
      }
      char num[12];
      if (!name) {
        std::snprintf(num, sizeof num, "%u", static_cast<unsigned>(prefs->value));
        name = num;
      }
      k27_log_info(fmt, user, name);
    }
    xfree(user);
  }
  if (!problem) {
    return;
  }
  k27_log_info(_("it is strongly suggested that you update your preferences and\n"));
  k27_log_info(_("re-distribute this key to avoid potential algorithm mismatch problems\n"));
  if (cpr_can_ask()) {
    // Flagged for the key editor, which the front end runs on the key
    // named by its fingerprint once the import is done. Without a way to
    // ask (batch mode, no terminal) the command is named instead.
    byte fpr[MAX_FINGERPRINT_LEN];
    size_t fprlen = 0;
    fingerprint_from_pk(pk, fpr, &fprlen);
    char name[2 * MAX_FINGERPRINT_LEN + 1];
    bin2hex(fpr, fprlen, name);
    bool flagged = false;
    for (STRLIST sl = outdated_prefs; sl && !flagged; sl = sl->next) {
      flagged = !std::strcmp(sl->d, name);
    }
    if (!flagged) {
      append_to_strlist(&outdated_prefs, name);
    }
  } else if (!opt.quiet) {
    k27_log_info(_("you can update your preferences with: ovx --edit-key %s updpref save\n"), keystr_from_pk(pk));
  }
}

KBNODE import_primary(KBNODE keyblock, int pkttype, KBNODE *uidnode) {
  KBNODE node = find_kbnode(keyblock, pkttype);
  if (!node) {
    BUG();
  }
  *uidnode = find_next_kbnode(keyblock, PKT_USER_ID);
  return node;
}

void end_key_line(KBNODE uidnode) {
  if (uidnode) {
    print_utf8_string(stderr, reinterpret_cast<const byte *>(uidnode->pkt->pkt.user_id->name),
                      static_cast<size_t>(uidnode->pkt->pkt.user_id->len));
  }
  std::putc('\n', stderr);
}

int report_keyring_write(KEYDB_HANDLE hd, int rc) {
  if (rc) {
    k27_log_error(_("error writing keyring `%s': %s\n"), keydb_get_resource_name(hd), k27_errstr(rc));
  }
  return rc;
}

bool refused_unsupported_algo(const char *who, int algo, struct stats_s *stats) {
  if (!check_pubkey_algo(algo)) {
    return false;
  }
  k27_log_error(_("key %s: unsupported public key algorithm (%d)\n"), who, algo);
  stats->not_imported++;
  return true;
}

int import_one(const char *fname, KBNODE keyblock, struct stats_s *stats, unsigned char **fpr, size_t *fpr_len,
               unsigned int options, int from_sk, const struct import_filter *filter) {
  KBNODE uidnode;
  PKT_public_key *pk = import_primary(keyblock, PKT_PUBLIC_KEY, &uidnode)->pkt->pkt.public_key;
  u32 keyid[2];
  keyid_from_pk(pk, keyid);

  if (opt.verbose && !opt.interactive) {
    k27_log_info("pub  %4u%c/%s %s  ", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr_from_pk(pk),
                 datestr_from_pk(pk));
    end_key_line(uidnode);
  }
  // Its self-signatures cannot be checked: saying so beats "no valid user IDs".
  if (refused_unsupported_algo(keystr_from_pk(pk), pk->pubkey_algo, stats)) {
    return 0;
  }
  if (!uidnode) {
    k27_log_error(_("key %s: no user ID\n"), keystr_from_pk(pk));
    return 0;
  }

  if (opt.interactive) {
    if (is_status_enabled()) {
      print_import_check(pk, uidnode->pkt->pkt.user_id);
    }
    merge_keys_and_selfsig(keyblock);
    tty_printf("\n");
    show_key_summary(keyblock, uidnode->pkt->pkt.user_id);
    tty_printf("\n");
    if (!cpr_get_answer_is_yes("import.okay", _("Do you want to import this key? (y/N) "))) {
      return 0;
    }
  }

  collapse_uids(&keyblock);

  if (options & IMPORT_CLEAN) {
    clean_key(keyblock, opt.verbose, options & IMPORT_MINIMAL, nullptr, nullptr);
  }
  clear_kbnode_flags(keyblock);

  if ((options & IMPORT_REPAIR_PKS_SUBKEY_BUG) && fix_pks_corruption(keyblock) && opt.verbose) {
    k27_log_info(_("key %s: PKS subkey corruption repaired\n"), keystr_from_pk(pk));
  }

  int non_self = 0;
  int rc = chk_self_sigs(fname, keyblock, pk, keyid, &non_self);
  if (rc) {
    return rc == -1 ? 0 : rc;
  }

  if (opt.allow_non_selfsigned_uid) {
    for (KBNODE n = keyblock; n; n = n->next) {
      if (n->pkt->pkttype == PKT_USER_ID && !(n->flag & NODE_FLAG_VALID)) {
        const PKT_user_id *uid = n->pkt->pkt.user_id;
        char *user = utf8_to_native(uid->name, static_cast<size_t>(uid->len), 0);
        n->flag |= NODE_FLAG_VALID;
        k27_log_info(_("key %s: accepted non self-signed user ID \"%s\"\n"), keystr_from_pk(pk), user);
        xfree(user);
      }
    }
  }

  if (!delete_inv_parts(fname, keyblock, keyid, options)) {
    k27_log_error(_("key %s: no valid user IDs\n"), keystr_from_pk(pk));
    if (!opt.quiet) {
      k27_log_info(_("this may be caused by a missing self-signature\n"));
    }
    stats->no_user_id++;
    return 0;
  }
  // Only the subkeys with a valid binding are left to name the block. A
  // key that was not asked for is passed over, as merge-only passes over
  // new keys; the request may still have been answered by another block.
  if (filter && !filter_takes(filter, keyblock)) {
    k27_log_info(_("key %s: not a key that was asked for - skipped\n"), keystr_from_pk(pk));
    stats->not_imported++;
    return 0;
  }

  // A key of the pending batch is in the keyring only once the batch is
  // written.
  if (the_batch.keyids.count(keyid_key(keyid)) && (rc = import_batch_flush(stats, fpr, fpr_len))) {
    return rc;
  }
  // Whether the key is new, and its insert or merge, under the keyring
  // locks: another process importing it at the same time either stored it
  // before (it is merged into) or waits until this one did.
  import_locks locks(stats, fpr, fpr_len);
  if ((rc = locks.take())) {
    return rc;
  }
  pk_ptr pk_orig = new_pk();
  rc = get_pubkey_fast(pk_orig.get(), keyid);
  if (rc && rc != K27ERR_PUBLIC_KEY_NOT_FOUND && rc != K27ERR_UNUSABLE_PUBLIC_KEY) {
    k27_log_error(_("key %s: public key not found: %s\n"), keystr(keyid), k27_errstr(rc));
    return rc;
  }
  // merge-only is read from the options of this call, so that a caller
  // with options of its own (the keyserver client) is honoured.
  if (rc && (options & IMPORT_MERGE_ONLY)) {
    if (opt.verbose) {
      k27_log_info(_("key %s: new key - skipped\n"), keystr(keyid));
    }
    stats->skipped_new_keys++;
    return 0;
  }

  if (rc) {
    // A new key. Its report follows only once the keyring holds it.
    const bool has_secret = !from_sk && !seckey_available(keyid);
    if (the_batch.enabled && !from_sk && !has_secret) {
      if ((rc = batch_insert(keyblock, non_self, stats))) {
        return rc;
      }
      locks.give_back();
      revocation_present(keyblock);
      return 0;
    }
    if ((rc = import_batch_commit(stats))) {
      return rc;
    }
    keydb_ptr hd(keydb_new(0));
    rc = keydb_locate_writable(hd.get(), nullptr);
    if (rc) {
      keydb_report_not_writable(_("no writable keyring found: %s\n"), rc);
      return K27ERR_GENERAL_ERROR;
    }
    if (opt.verbose > 1) {
      k27_log_info(_("writing to `%s'\n"), keydb_get_resource_name(hd.get()));
    }
    if ((rc = report_keyring_write(hd.get(), keydb_insert_keyblock(hd.get(), keyblock)))) {
      return rc;
    }
    hd.reset();
    locks.give_back();
    char *uid = primary_uid_of(keyblock);
    report_new_key(pk, uid, non_self, stats, fpr, fpr_len);
    xfree(uid);
    revocation_present(keyblock);
    if (has_secret) {
      check_prefs(keyblock);
    }
    return 0;
  }

  // A known key: what is new goes into the stored block, after the
  // pending new keys are written.
  if ((rc = import_batch_commit(stats))) {
    return rc;
  }
  if (cmp_public_keys(pk_orig.get(), pk)) {
    locks.give_back();
    k27_log_error(_("key %s: doesn't match our copy\n"), keystr(keyid));
    return 0;
  }
  keydb_ptr hd(keydb_new(0));
  KBNODE stored = nullptr;
  if ((rc = read_stored_keyblock(hd.get(), pk_orig.get(), keyid, &stored))) {
    return rc;
  }
  kb_ptr keyblock_orig(stored);

  clear_kbnode_flags(keyblock_orig.get());
  clear_kbnode_flags(keyblock);
  int n_uids = 0, n_sigs = 0, n_subk = 0, n_sigs_cleaned = 0, n_uids_cleaned = 0;
  merge_blocks(fname, keyblock_orig.get(), keyblock, keyid, &n_uids, &n_sigs, &n_subk);
  if (options & IMPORT_CLEAN) {
    clean_key(keyblock_orig.get(), opt.verbose, options & IMPORT_MINIMAL, &n_uids_cleaned, &n_sigs_cleaned);
  }

  const bool modified = n_uids || n_sigs || n_subk || n_sigs_cleaned || n_uids_cleaned;
  if (modified && (rc = report_keyring_write(hd.get(), keydb_update_keyblock(hd.get(), keyblock_orig.get())))) {
    return rc;
  }
  hd.reset();
  locks.give_back();
  if (modified) {
    if (non_self) {
      revalidation_mark();
    }
    if (!opt.quiet) {
      report_merge(keyid, n_uids, n_sigs, n_subk, n_sigs_cleaned, n_uids_cleaned);
    }
    stats->n_uids += n_uids;
    stats->n_sigs += n_sigs;
    stats->n_subk += n_subk;
    stats->n_sigs_cleaned += n_sigs_cleaned;
    stats->n_uids_cleaned += n_uids_cleaned;
    if (is_status_enabled()) {
      print_import_ok(pk, nullptr, (n_uids ? 2 : 0) | (n_sigs ? 4 : 0) | (n_subk ? 8 : 0));
    }
  } else {
    if (is_status_enabled()) {
      print_import_ok(pk, nullptr, 0);
    }
    if (!opt.quiet) {
      char *p = get_user_id_native(keyid);
      k27_log_info(_("key %s: \"%s\" not changed\n"), keystr(keyid), p);
      xfree(p);
    }
    stats->unchanged++;
  }

  if (modified) {
    revocation_present(keyblock_orig.get());
    if (!from_sk && !seckey_available(keyid)) {
      check_prefs(keyblock_orig.get());
    }
  }
  return 0;
}
