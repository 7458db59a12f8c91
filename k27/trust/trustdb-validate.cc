// Web-of-trust validation: from the ultimately trusted keys outward, depth
// by depth. At each depth the signers are the keys found fully valid at
// the depth before; a user ID becomes valid through certifications by
// signers whose ownertrust is high enough, and under the PGP model trust
// signatures hand trust on along a chain, within their domain restriction.
// The results go to the validity records, one key block at a time.
//
// The whole validation is one update of the database: it holds the lock
// from start to end, so two validations never interleave their writes, and
// it marks the database due for validation before it resets anything, so
// a validation that is killed or fails half-way is done again by the next
// run instead of leaving half the results in place. Only a question to a
// person (--update-trustdb) gives the lock up while it waits; when another
// process wrote in the meantime, the results so far may rest on records
// that have changed, and the validation starts over with the answers given.
#include <cstring>
#include <unordered_map>

#include "keydb/keydb.h"
#include "runtime/options.h"
#include "trustdb-local.h"
#include "util.h"

namespace {

// Room of the collected key blocks, and its growth.
constexpr size_t kKeyArrayStep = 1000;

// The front end's question for signers without an ownertrust, or null.
ownertrust_asker_fn ownertrust_asker;

void mark_keyblock_seen(KeyHashTable tbl, KBNODE node) {
  for (; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_KEY || node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      u32 aki[2];
      keyid_from_pk(node->pkt->pkt.public_key, aki);
      add_key_hash_table(tbl, aki);
    }
  }
}

int search_skipfnc(void *opaque, u32 *kid, PKT_user_id *) {
  return test_key_hash_table(static_cast<KeyHashTable>(opaque), kid);
}

// The domain restriction that a key block's primary key took from a trust
// signature, copied from the subpacket that holds it: the text ends at its
// first zero byte or at the end of the subpacket, whichever comes first.
char *copy_trust_regexp(KBNODE kb, const byte *regexp) {
  for (KBNODE node = kb; node; node = node->next) {
    if (node->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    size_t n;
    const byte *p = parse_sig_subpkt(node->pkt->pkt.signature->hashed, SIGSUBPKT_REGEXP, &n);
    if (p == regexp) {
      const void *nul = std::memchr(p, 0, n);
      const size_t len = nul ? static_cast<size_t>(static_cast<const byte *>(nul) - p) : n;
      char *s = static_cast<char *>(xmalloc(len + 1));
      std::memcpy(s, p, len);
      s[len] = 0;
      return s;
    }
  }
  return nullptr;
}

void dump_key_array(int depth, key_array keys) {
  for (key_array kar = keys; *kar; kar++) {
    KBNODE kb = *kar;
    u32 kid[2];
    keyid_from_pk(kb->pkt->pkt.public_key, kid);
    std::printf("%d:%08lX%08lX:K::%c::::\n", depth, static_cast<unsigned long>(kid[0]),
                static_cast<unsigned long>(kid[1]), '?');
    for (KBNODE node = kb; node; node = node->next) {
      if (node->pkt->pkttype != PKT_USER_ID) {
        continue;
      }
      const int f = node->flag;
      const int len = node->pkt->pkt.user_id->len;
      std::printf("%d:%08lX%08lX:U:::%c:::", depth, static_cast<unsigned long>(kid[0]),
                  static_cast<unsigned long>(kid[1]),
                  f & kUidFull ? 'f' : f & kUidMarginal ? 'm' : f & kUidSigned ? 'q' : '-');
      print_string(stdout, reinterpret_cast<const byte *>(node->pkt->pkt.user_id->name),
                   static_cast<size_t>(len > 30 ? 30 : len), ':');
      std::putchar(':');
      std::putchar('\n');
    }
  }
}

void reset_trust_records() {
  int count = 0, nreset = 0;
  TRUSTREC rec;
  for (unsigned long recnum = 1; !tdbio_read_record(recnum, &rec, 0); recnum++) {
    if (rec.rectype == TDBREC_TRUST) {
      count++;
      if (rec.r.trust.min_ownertrust) {
        rec.r.trust.min_ownertrust = 0;
        write_record(&rec);
      }
    } else if (rec.rectype == TDBREC_VALID &&
               ((rec.r.valid.validity & TRUST_MASK) || rec.r.valid.marginal_count || rec.r.valid.full_count)) {
      rec.r.valid.validity &= ~TRUST_MASK;
      rec.r.valid.marginal_count = rec.r.valid.full_count = 0;
      nreset++;
      write_record(&rec);
    }
  }
  if (opt.verbose) {
    k27_log_info(_("%d keys processed (%d validity counts cleared)\n"), count, nreset);
  }
}

// Sets the user-ID flags from the counts gathered for it.
void close_uid(KBNODE uidnode, bool issigned, bool *any_signed) {
  if (!uidnode || !issigned) {
    return;
  }
  PKT_user_id *uid = uidnode->pkt->pkt.user_id;
  if (uid->help_full_count >= opt.completes_needed || uid->help_marginal_count >= opt.marginals_needed) {
    uidnode->flag |= kUidFull;
  } else if (uid->help_full_count || uid->help_marginal_count) {
    uidnode->flag |= kUidMarginal;
  }
  uidnode->flag |= kUidSigned;
  *any_signed = true;
}

bool validate_one_keyblock(KBNODE kb, struct key_item *klist, u32 curtime, u32 *next_expire) {
  PKT_public_key *pk = kb->pkt->pkt.public_key;
  u32 main_kid[2];
  keyid_from_pk(pk, main_kid);
  KBNODE uidnode = nullptr;
  bool issigned = false, any_signed = false;
  for (KBNODE node = kb; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID) {
      PKT_user_id *uid = node->pkt->pkt.user_id;
      if (uid->is_revoked || uid->is_expired) {
        continue;
      }
      close_uid(uidnode, issigned, &any_signed);
      uidnode = node;
      issigned = false;
      if (uid->expiredate && uid->expiredate < *next_expire) {
        *next_expire = uid->expiredate;
      }
      get_validity_counts(pk, uid);
      mark_usable_uid_certs(kb, uidnode, main_kid, klist, curtime, next_expire);
    } else if (node->pkt->pkttype == PKT_SIGNATURE && (node->flag & kSigCounts) && uidnode) {
      PKT_signature *sig = node->pkt->pkt.signature;
      PKT_user_id *uid = uidnode->pkt->pkt.user_id;
      struct key_item *kr = is_in_klist(klist, sig);
      if (!kr || (kr->trust_regexp && opt.trust_model == TM_PGP && !check_regexp(kr->trust_regexp, uid->name))) {
        continue;
      }
      if (opt.trust_model == TM_PGP && sig->trust_depth) {
        const int depth = sig->trust_depth < kr->trust_depth || kr->ownertrust == TRUST_ULTIMATE
                              ? sig->trust_depth
                              : kr->trust_depth;
        if (depth) {
          if (trust_debug()) {
            k27_log_debug("trust sig on %s, sig depth is %d, kr depth is %d\n", uid->name, sig->trust_depth,
                          kr->trust_depth);
            k27_log_debug("replacing trust value %d with %d and depth %d with %d\n", pk->trust_value,
                          sig->trust_value, pk->trust_depth, depth - 1);
          }
          pk->trust_value = sig->trust_value;
          pk->trust_depth = static_cast<byte>(depth - 1);
          if (sig->trust_regexp) {
            pk->trust_regexp = sig->trust_regexp;
          }
        }
      }
      if (kr->ownertrust == TRUST_ULTIMATE) {
        uid->help_full_count = opt.completes_needed;
      } else if (kr->ownertrust == TRUST_FULLY) {
        uid->help_full_count++;
      } else if (kr->ownertrust == TRUST_MARGINAL) {
        uid->help_marginal_count++;
      }
      issigned = true;
    }
  }
  close_uid(uidnode, issigned, &any_signed);
  return any_signed;
}

// The key blocks certified by the signers of klist, skipping those in
// full_trust; null when the key database fails.
key_array validate_key_list(KEYDB_HANDLE hd, KeyHashTable full_trust, struct key_item *klist, u32 curtime,
                            u32 *next_expire) {
  size_t maxkeys = kKeyArrayStep, nkeys = 0;
  auto keys = static_cast<key_array>(xmalloc((maxkeys + 1) * sizeof(KBNODE)));
  keys[0] = nullptr;
  int rc = keydb_search_reset(hd);
  if (rc) {
    k27_log_error("keydb_search_reset failed: %s\n", k27_errstr(rc));
    xfree(keys);
    return nullptr;
  }
  KEYDB_SEARCH_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.mode = KEYDB_SEARCH_MODE_FIRST;
  desc.skipfnc = search_skipfnc;
  desc.skipfncvalue = full_trust;
  rc = keydb_search(hd, &desc, 1);
  if (rc == -1) {
    return keys;
  }
  if (rc) {
    k27_log_error("keydb_search_first failed: %s\n", k27_errstr(rc));
    xfree(keys);
    return nullptr;
  }
  desc.mode = KEYDB_SEARCH_MODE_NEXT;
  do {
    KBNODE keyblock;
    rc = keydb_get_keyblock(hd, &keyblock);
    if (rc) {
      k27_log_error("keydb_get_keyblock failed: %s\n", k27_errstr(rc));
      keys[nkeys] = nullptr;
      release_key_array(keys);
      return nullptr;
    }
    if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY) {
      k27_log_debug("ooops: invalid pkttype %d encountered\n", keyblock->pkt->pkttype);
      dump_kbnode(keyblock);
      release_kbnode(keyblock);
      continue;
    }
    merge_keys_and_selfsig(keyblock);
    clear_kbnode_flags(keyblock);
    PKT_public_key *pk = keyblock->pkt->pkt.public_key;
    if (pk->has_expired || pk->is_revoked) {
      mark_keyblock_seen(full_trust, keyblock);
    } else if (validate_one_keyblock(keyblock, klist, curtime, next_expire)) {
      if (pk->expiredate && pk->expiredate >= curtime && pk->expiredate < *next_expire) {
        *next_expire = pk->expiredate;
      }
      if (nkeys == maxkeys) {
        maxkeys += kKeyArrayStep;
        keys = static_cast<key_array>(xrealloc(keys, (maxkeys + 1) * sizeof(KBNODE)));
      }
      keys[nkeys++] = keyblock;
      bool all_full = true;
      for (KBNODE node = keyblock; node; node = node->next) {
        if (node->pkt->pkttype == PKT_USER_ID && !(node->flag & kUidFull)) {
          all_full = false;
          break;
        }
      }
      if (all_full) {
        mark_keyblock_seen(full_trust, keyblock);
      }
      keyblock = nullptr;
    }
    release_kbnode(keyblock);
  } while (!(rc = keydb_search(hd, &desc, 1)));
  keys[nkeys] = nullptr;
  if (rc != -1) {
    k27_log_error("keydb_search_next failed: %s\n", k27_errstr(rc));
    release_key_array(keys);
    return nullptr;
  }
  return keys;
}

void store_validation_status(int depth, KBNODE keyblock) {
  PKT_public_key *pk = keyblock->pkt->pkt.public_key;
  bool any = false;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    const int status = node->flag & kUidFull       ? TRUST_FULLY
                       : node->flag & kUidMarginal ? TRUST_MARGINAL
                       : node->flag & kUidSigned   ? TRUST_UNDEFINED
                                                   : 0;
    if (status) {
      update_validity(pk, node->pkt->pkt.user_id, depth, status);
      any = true;
    }
  }
  if (any) {
    do_sync();
  }
}

// The answers of a person in this run, by key ID: a validation that starts
// over asks nobody twice (a skipped key has no stored ownertrust).
using ownertrust_answers = std::unordered_map<unsigned long long, int>;

unsigned long long kid_key(const u32 *kid) { return static_cast<unsigned long long>(kid[0]) << 32 | kid[1]; }

// The ownertrust of a signer without one: the earlier answer, or the
// person's answer, asked without holding the lock. *start_over is set when
// another process wrote to the database while the question was open.
int ask_unlocked(const u32 *kid, unsigned int min, ownertrust_answers *answers, bool *start_over) {
  const auto known = answers->find(kid_key(kid));
  if (known != answers->end()) {
    return known->second;
  }
  do_sync();
  tdbio_suspend_update();
  u32 ask_kid[2] = {kid[0], kid[1]};
  const int ot = ownertrust_asker(ask_kid, static_cast<int>(min));
  *start_over = tdbio_resume_update();
  if (ot != -1) {
    (*answers)[kid_key(kid)] = ot;
  }
  return ot;
}

// One pass of the validation; answers is null when nobody is asked.
int validate_pass(ownertrust_answers *answers, bool *start_over) {
  int rc = 0;
  bool quit = false;
  struct key_item *klist = utk_list;
  key_array keys = nullptr;

  keydb_rebuild_caches(0);
  const u32 start_time = make_timestamp();
  u32 next_expire = 0xFFFFFFFF;
  KeyHashTable full_trust = new_key_hash_table();
  KeyHashTable used = new_key_hash_table();
  KEYDB_HANDLE hd = keydb_new(0);

  tdbio_begin_update();
  if (tdbio_write_nextcheck(1)) {
    do_sync();
  }
  reset_trust_records();

  if (!utk_list) {
    if (!opt.quiet) {
      k27_log_info(_("no ultimately trusted keys found\n"));
    }
  } else {
    for (struct key_item *k = utk_list; k; k = k->next) {
      KBNODE keyblock = get_pubkeyblock(k->kid);
      if (!keyblock) {
        // Not yet imported, or deleted since: the key counts for nothing,
        // and the validation of the others goes on as a success.
        k27_log_info(_("public key of ultimately trusted key %s not found\n"), keystr(k->kid));
        continue;
      }
      mark_keyblock_seen(used, keyblock);
      mark_keyblock_seen(full_trust, keyblock);
      PKT_public_key *pk = keyblock->pkt->pkt.public_key;
      for (KBNODE node = keyblock; node; node = node->next) {
        if (node->pkt->pkttype == PKT_USER_ID) {
          update_validity(pk, node->pkt->pkt.user_id, 0, TRUST_ULTIMATE);
        }
      }
      if (pk->expiredate && pk->expiredate >= start_time && pk->expiredate < next_expire) {
        next_expire = pk->expiredate;
      }
      release_kbnode(keyblock);
      do_sync();
    }

    k27_log_info(_("%d marginal(s) needed, %d complete(s) needed, %s trust model\n"), opt.marginals_needed,
                 opt.completes_needed, trust_model_string());

    for (int depth = 0; depth < opt.max_cert_depth; depth++) {
      int valids = 0, key_count = 0;
      int ot_unknown = 0, ot_undefined = 0, ot_never = 0, ot_marginal = 0, ot_full = 0, ot_ultimate = 0;
      for (struct key_item *k = klist; k; k = k->next) {
        const unsigned int min = k->trust_value >= 120 ? TRUST_FULLY : k->trust_value >= 60 ? TRUST_MARGINAL : 0;
        if (min != k->min_ownertrust) {
          update_min_ownertrust(k->kid, min);
          k->min_ownertrust = min;
        }
        if (answers && ownertrust_asker && k->ownertrust == TRUST_UNKNOWN) {
          const int ot = ask_unlocked(k->kid, min, answers, start_over);
          if (ot == -1) {
            quit = true;
            goto leave;
          }
          if (*start_over) {
            goto leave;
          }
          k->ownertrust = static_cast<unsigned int>(ot);
        }
        if (k->ownertrust < min) {
          if (trust_debug()) {
            k27_log_debug("key %08lX%08lX: overriding ownertrust `%s' with `%s'\n",
                          static_cast<unsigned long>(k->kid[0]), static_cast<unsigned long>(k->kid[1]),
                          trust_value_to_string(k->ownertrust), trust_value_to_string(min));
          }
          k->ownertrust = min;
        }
        switch (k->ownertrust) {
          case TRUST_UNKNOWN:
            ot_unknown++;
            break;
          case TRUST_UNDEFINED:
            ot_undefined++;
            break;
          case TRUST_NEVER:
            ot_never++;
            break;
          case TRUST_MARGINAL:
            ot_marginal++;
            break;
          case TRUST_FULLY:
            ot_full++;
            break;
          case TRUST_ULTIMATE:
            ot_ultimate++;
            break;
          default:
            break;
        }
        valids++;
      }

      keys = validate_key_list(hd, full_trust, klist, start_time, &next_expire);
      if (!keys) {
        k27_log_error("validate_key_list failed\n");
        rc = K27ERR_GENERAL_ERROR;
        goto leave;
      }
      for (key_array kar = keys; *kar; kar++) {
        key_count++;
      }
      if (opt.verbose > 1) {
        dump_key_array(depth, keys);
      }
      for (key_array kar = keys; *kar; kar++) {
        store_validation_status(depth, *kar);
      }
      k27_log_info(_("depth: %d  valid: %3d  signed: %3d  trust: %d-, %dq, %dn, %dm, %df, %du\n"), depth, valids,
                   key_count, ot_unknown, ot_undefined, ot_never, ot_marginal, ot_full, ot_ultimate);

      if (klist != utk_list) {
        release_key_items(klist);
      }
      klist = nullptr;
      for (key_array kar = keys; *kar; kar++) {
        for (KBNODE node = *kar; node; node = node->next) {
          if (node->pkt->pkttype != PKT_USER_ID || !(node->flag & kUidFull)) {
            continue;
          }
          PKT_public_key *pk = (*kar)->pkt->pkt.public_key;
          u32 kid[2];
          keyid_from_pk(pk, kid);
          if (!test_key_hash_table(used, kid)) {
            add_key_hash_table(used, kid);
            struct key_item *k = new_key_item();
            k->kid[0] = kid[0];
            k->kid[1] = kid[1];
            k->ownertrust = get_ownertrust(pk) & TRUST_MASK;
            k->min_ownertrust = get_min_ownertrust(pk);
            k->trust_depth = pk->trust_depth;
            k->trust_value = pk->trust_value;
            if (pk->trust_regexp) {
              k->trust_regexp = copy_trust_regexp(*kar, pk->trust_regexp);
            }
            k->next = klist;
            klist = k;
          }
          break;
        }
      }
      release_key_array(keys);
      keys = nullptr;
      if (!klist) {
        break;
      }
    }
  }

leave:
  keydb_release(hd);
  release_key_array(keys);
  if (klist != utk_list) {
    release_key_items(klist);
  }
  release_key_hash_table(full_trust);
  release_key_hash_table(used);
  if (!rc && !quit && !*start_over) {
    if (next_expire == 0xFFFFFFFF || next_expire < start_time) {
      tdbio_write_nextcheck(0);
    } else {
      tdbio_write_nextcheck(next_expire);
      k27_log_info(_("next trustdb check due at %s\n"), strtimestamp(next_expire));
    }
    const int urc = tdbio_update_version_record();
    if (urc) {
      k27_log_error(_("unable to update trustdb version record: write failed: %s\n"), k27_errstr(urc));
      tdbio_invalid();
    }
    do_sync();
    trustdb_clear_pending();
  }
  do_end_update();
  return rc;
}

}  // namespace

void set_ownertrust_asker(ownertrust_asker_fn asker) { ownertrust_asker = asker; }

int validate_keys(int interactive) {
  ownertrust_answers answers;
  bool start_over;
  int rc;
  for (;;) {
    start_over = false;
    rc = validate_pass(interactive ? &answers : nullptr, &start_over);
    if (!start_over) {
      break;
    }
    k27_log_info(_("trustdb changed by another process - validating again\n"));
  }
  return rc;
}
