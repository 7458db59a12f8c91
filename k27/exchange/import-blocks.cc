// The checks of an imported public key block and its merge into the stored
// block: duplicate user IDs collapsed, a known keyserver corruption
// repaired, self-signatures checked, invalid and misplaced parts removed,
// and new user IDs, signatures and subkeys copied over. Lookups between
// the blocks go through hash indexes, so that a block with many thousands
// of user IDs or signatures costs linear time, not quadratic.
#include <cstring>
#include <unordered_map>

#include "import-local.h"
#include "import.h"
#include "keydb/keydb.h"
#include "runtime/options.h"
#include "packet/kbnode-index.h"
#include "packet/packet.h"
#include "secret/seckey-cert.h"
#include "keydb/sig-check.h"
#include "util.h"

namespace {

// Where the section of a user ID ends: at the next user ID or subkey.
bool ends_uid_section(KBNODE node) {
  const int type = node->pkt->pkttype;
  return type == PKT_USER_ID || is_subkey_type(type);
}

// A user ID in the native character set, for messages (a new string).
char *uid_native(KBNODE node) {
  const PKT_user_id *uid = node->pkt->pkt.user_id;
  return utf8_to_native(uid->name, static_cast<size_t>(uid->len), 0);
}

// A user ID that gained signatures from a double: they are checked for
// doubles too.
constexpr int kGainedSigs = 0x8000;

bool is_uid_sig_class(int c) { return (c >= 0x10 && c <= 0x13) || c == 0x30; }

// Links a clone of src behind where, marking both as copied.
KBNODE link_clone(KBNODE where, KBNODE src) {
  KBNODE n = clone_kbnode(src);
  n->flag |= NODE_FLAG_VALID;
  src->flag |= NODE_FLAG_VALID;
  n->next = where->next;
  where->next = n;
  return n;
}

// The last node of the run of signatures that directly follows node.
KBNODE end_of_sig_run(KBNODE node) {
  while (node->next && node->next->pkt->pkttype == PKT_SIGNATURE) {
    node = node->next;
  }
  return node;
}

void copy_top_sigs(KBNODE dst, KBNODE src, int sig_class, int *n_sigs, u32 *keyid) {
  node_index present = sig_index();
  for (KBNODE n = dst->next; n && n->pkt->pkttype != PKT_USER_ID; n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      present.add(n);
    }
  }
  for (KBNODE onode = src->next; onode && onode->pkt->pkttype != PKT_USER_ID; onode = onode->next) {
    if (onode->pkt->pkttype != PKT_SIGNATURE || onode->pkt->pkt.signature->sig_class != sig_class ||
        present.find(onode)) {
      continue;
    }
    present.add(link_clone(dst, onode));
    ++*n_sigs;
    if (opt.quiet) {
      continue;
    }
    if (sig_class == 0x20) {
      char *p = get_user_id_native(keyid);
      k27_log_info(_("key %s: \"%s\" revocation certificate added\n"), keystr(keyid), p);
      xfree(p);
    } else {
      k27_log_info(_("key %s: direct key signature added\n"), keystr(keyid));
    }
  }
}

// The signatures of the source user ID missing on the destination one.
void merge_sigs(KBNODE dst, KBNODE src, int *n_sigs) {
  node_index present = sig_index();
  for (KBNODE n = dst->next; n && !ends_uid_section(n); n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      present.add(n);
    }
  }
  KBNODE tail = end_of_sig_run(dst);
  for (KBNODE n = src->next; n && !ends_uid_section(n); n = n->next) {
    if (n->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    const int c = n->pkt->pkt.signature->sig_class;
    if (c == 0x18 || c == 0x28 || present.find(n)) {
      continue;
    }
    tail = link_clone(tail, n);
    present.add(tail);
    ++*n_sigs;
  }
}

// The signatures of the source subkey that the destination subkey lacks: a
// signature counts as present when one of the same issuer and class is at
// least as new.
void merge_keysigs(KBNODE dst, KBNODE src, int *n_sigs) {
  std::unordered_map<u64, u32> newest;
  auto slot = [](const PKT_signature *sig) {
    return kbnode_hash_mix(kbnode_hash_mix(sig->keyid[0], sig->keyid[1]), sig->sig_class);
  };
  auto note = [&](const PKT_signature *sig) {
    auto [it, fresh] = newest.emplace(slot(sig), sig->timestamp);
    if (!fresh && it->second < sig->timestamp) {
      it->second = sig->timestamp;
    }
  };
  // Issuer and class share a slot only when they are equal: the slot is a
  // hash, so a collision could only hide a signature, never duplicate one.
  for (KBNODE n = dst->next; n && !is_key_type(n->pkt->pkttype); n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      note(n->pkt->pkt.signature);
    }
  }
  KBNODE tail = end_of_sig_run(dst);
  for (KBNODE n = src->next; n && !is_key_type(n->pkt->pkttype); n = n->next) {
    if (n->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    const PKT_signature *sig = n->pkt->pkt.signature;
    auto it = newest.find(slot(sig));
    if (it != newest.end() && it->second >= sig->timestamp) {
      continue;
    }
    tail = link_clone(tail, n);
    note(sig);
    ++*n_sigs;
  }
}

// Clones node and the signatures directly following it behind where;
// returns the last clone.
KBNODE append_with_sigs(KBNODE where, KBNODE node, int *n_sigs) {
  where = link_clone(where, node);
  for (KBNODE n = node->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
    where = link_clone(where, n);
    ++*n_sigs;
  }
  return where;
}

}  // namespace

int collapse_uids(KBNODE *keyblock) {
  bool any = false;
  node_index seen = uid_index();
  for (KBNODE prev = *keyblock, uid1 = prev->next; uid1; prev = uid1, uid1 = uid1->next) {
    if (is_deleted_kbnode(uid1) || uid1->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    KBNODE first = seen.find(uid1);
    if (!first) {
      seen.add(uid1);
      continue;
    }
    // uid1 repeats an earlier user ID: its section moves behind the first
    // one, and uid1 itself goes.
    KBNODE last = uid1;
    while (last->next && !ends_uid_section(last->next)) {
      last = last->next;
    }
    prev->next = last->next;
    last->next = first->next;
    first->next = uid1;
    delete_kbnode(uid1);
    first->flag |= kGainedSigs;
    any = true;
    uid1 = prev;
  }
  if (!any) {
    return 0;
  }
  for (KBNODE uid = *keyblock; uid; uid = uid->next) {
    if (uid->pkt->pkttype != PKT_USER_ID || !(uid->flag & kGainedSigs)) {
      continue;
    }
    uid->flag &= ~kGainedSigs;
    node_index sigs = sig_index();
    for (KBNODE n = uid->next; n && (is_deleted_kbnode(n) || !ends_uid_section(n)); n = n->next) {
      if (is_deleted_kbnode(n) || n->pkt->pkttype != PKT_SIGNATURE) {
        continue;
      }
      if (sigs.find(n)) {
        delete_kbnode(n);
      } else {
        sigs.add(n);
      }
    }
  }
  commit_kbnode(keyblock);
  if (!opt.quiet) {
    const char *key = "???";
    KBNODE kn;
    if ((kn = find_kbnode(*keyblock, PKT_PUBLIC_KEY))) {
      key = keystr_from_pk(kn->pkt->pkt.public_key);
    } else if ((kn = find_kbnode(*keyblock, PKT_SECRET_KEY))) {
      key = keystr_from_sk(kn->pkt->pkt.secret_key);
    }
    k27_log_info(_("key %s: duplicated user ID detected - merged\n"), key);
  }
  return 1;
}

int fix_pks_corruption(KBNODE keyblock) {
  int subkey_count = 0;
  KBNODE first = nullptr, last = nullptr;
  for (KBNODE node = keyblock; node; last = node, node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      subkey_count++;
      if (!first) {
        first = node;
      }
      continue;
    }
    if (node->pkt->pkttype == PKT_SIGNATURE && node->pkt->pkt.signature->sig_class == 0x18 &&
        subkey_count > 1 && !node->next) {
      // Try the binding behind the first subkey.
      last->next = nullptr;
      node->next = first->next;
      first->next = node;
      if (!check_key_signature(keyblock, node, nullptr)) {
        first->flag |= NODE_FLAG_VALID;
        return 1;
      }
      first->next = node->next;
      last->next = node;
      node->next = nullptr;
      // The failed result belongs to the wrong place: the signature is
      // checked afresh where it stands.
      node->pkt->pkt.signature->flags.checked = 0;
      node->pkt->pkt.signature->flags.valid = 0;
      return 0;
    }
    subkey_count = 0;
  }
  return 0;
}

int chk_self_sigs(const char *, KBNODE keyblock, PKT_public_key *, u32 *keyid, int *non_self) {
  KBNODE knode = nullptr, bsnode = nullptr, rsnode = nullptr;
  KBNODE unode = nullptr;  // the last user ID so far
  u32 bsdate = 0, rsdate = 0;
  for (KBNODE n = keyblock->next; n; n = n->next) {
    if (n->pkt->pkttype == PKT_USER_ID) {
      unode = n;
      continue;
    }
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      knode = n;
      bsdate = rsdate = 0;
      bsnode = rsnode = nullptr;
      continue;
    }
    if (n->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    PKT_signature *sig = n->pkt->pkt.signature;
    if (sig->keyid[0] != keyid[0] || sig->keyid[1] != keyid[1]) {
      *non_self = 1;
      continue;
    }
    if (!opt.no_sig_cache) {
      // The result stays in the signature's cache bits for the checks below.
      check_key_signature(keyblock, n, nullptr);
    }
    const int c = sig->sig_class;
    if (is_uid_sig_class(c)) {
      if (!unode) {
        k27_log_error(_("key %s: no user ID for signature\n"), keystr(keyid));
        return -1;
      }
      if (unode->flag & NODE_FLAG_VALID) {
        continue;
      }
      const int rc = check_key_signature(keyblock, n, nullptr);
      if (!rc) {
        unode->flag |= NODE_FLAG_VALID;
      } else if (opt.verbose) {
        char *p = uid_native(unode);
        if (rc == K27ERR_UNKNOWN_PUBKEY_ALGORITHM) {
          k27_log_info(_("key %s: unsupported public key algorithm on user ID \"%s\"\n"), keystr(keyid), p);
        } else {
          k27_log_info(_("key %s: invalid self-signature on user ID \"%s\"\n"), keystr(keyid), p);
        }
        xfree(p);
      }
    } else if (c == 0x18 || c == 0x28) {
      const bool binding = c == 0x18;
      KBNODE &latest = binding ? bsnode : rsnode;
      u32 &latest_date = binding ? bsdate : rsdate;
      if (!knode) {
        if (opt.verbose) {
          k27_log_info(binding ? _("key %s: no subkey for key binding\n") : _("key %s: no subkey for key revocation\n"),
                       keystr(keyid));
        }
        n->flag |= NODE_FLAG_DROP;
        continue;
      }
      const int rc = check_key_signature(keyblock, n, nullptr);
      if (rc) {
        if (opt.verbose) {
          if (rc == K27ERR_UNKNOWN_PUBKEY_ALGORITHM) {
            k27_log_info(_("key %s: unsupported public key algorithm\n"), keystr(keyid));
          } else {
            k27_log_info(binding ? _("key %s: invalid subkey binding\n") : _("key %s: invalid subkey revocation\n"),
                         keystr(keyid));
          }
        }
        n->flag |= NODE_FLAG_DROP;
      } else if (!latest || sig->timestamp >= latest_date) {
        if (binding) {
          knode->flag |= NODE_FLAG_VALID;
        }
        if (latest) {
          latest->flag |= NODE_FLAG_DROP;
          if (opt.verbose) {
            k27_log_info(binding ? _("key %s: removed multiple subkey binding\n")
                                 : _("key %s: removed multiple subkey revocation\n"),
                         keystr(keyid));
          }
        }
        latest = n;
        latest_date = sig->timestamp;
      } else {
        n->flag |= NODE_FLAG_DROP;
      }
    }
  }
  return 0;
}

int delete_inv_parts(const char *, KBNODE keyblock, u32 *keyid, unsigned int options) {
  int nvalid = 0;
  bool uid_seen = false, subkey_seen = false;
  for (KBNODE node = keyblock->next; node; node = node->next) {
    const int type = node->pkt->pkttype;
    if (type == PKT_USER_ID) {
      uid_seen = true;
      if (node->flag & NODE_FLAG_VALID) {
        nvalid++;
        continue;
      }
      if (opt.verbose) {
        char *p = uid_native(node);
        k27_log_info(_("key %s: skipped user ID \"%s\"\n"), keystr(keyid), p);
        xfree(p);
      }
      delete_kbnode(node);
      while (node->next && !ends_uid_section(node->next)) {
        node = node->next;
        delete_kbnode(node);
      }
      continue;
    }
    if (is_subkey_type(type)) {
      if (node->flag & NODE_FLAG_VALID) {
        subkey_seen = true;
        continue;
      }
      if (opt.verbose) {
        k27_log_info(_("key %s: skipped subkey\n"), keystr(keyid));
      }
      delete_kbnode(node);
      while (node->next && node->next->pkt->pkttype == PKT_SIGNATURE) {
        node = node->next;
        delete_kbnode(node);
      }
      continue;
    }
    if (type == PKT_SIGNATURE) {
      PKT_signature *sig = node->pkt->pkt.signature;
      const int c = sig->sig_class;
      if (check_pubkey_algo(sig->pubkey_algo) && sig->pubkey_algo != PUBKEY_ALGO_RSA) {
        delete_kbnode(node);
        continue;
      }
      if (!sig->flags.exportable && !(options & IMPORT_LOCAL_SIGS) && seckey_available(sig->keyid)) {
        if (opt.verbose) {
          k27_log_info(_("key %s: non exportable signature (class 0x%02X) - skipped\n"), keystr(keyid), c);
        }
        delete_kbnode(node);
        continue;
      }
      if (c == 0x20) {
        if (uid_seen) {
          if (opt.verbose) {
            k27_log_info(_("key %s: revocation certificate at wrong place - skipped\n"), keystr(keyid));
          }
          delete_kbnode(node);
          continue;
        }
        if (sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1]) {
          const int rc = check_key_signature(keyblock, node, nullptr);
          if (rc) {
            if (opt.verbose) {
              k27_log_info(_("key %s: invalid revocation certificate: %s - skipped\n"), keystr(keyid),
                           k27_errstr(rc));
            }
            delete_kbnode(node);
            continue;
          }
        }
      } else if ((c == 0x18 || c == 0x28) && !subkey_seen) {
        if (opt.verbose) {
          k27_log_info(_("key %s: subkey signature in wrong place - skipped\n"), keystr(keyid));
        }
        delete_kbnode(node);
        continue;
      } else if (c != 0x1F && c != 0x18 && c != 0x28 && c != 0x20 && !is_uid_sig_class(c)) {
        if (opt.verbose) {
          k27_log_info(_("key %s: unexpected signature class (0x%02X) - skipped\n"), keystr(keyid), c);
        }
        delete_kbnode(node);
        continue;
      }
    }
    if (node->flag & NODE_FLAG_DROP) {
      delete_kbnode(node);
    }
  }
  commit_kbnode(&keyblock);
  return nvalid;
}

int merge_blocks(const char *, KBNODE keyblock_orig, KBNODE keyblock, u32 *keyid, int *n_uids, int *n_sigs,
                 int *n_subk) {
  // Key revocations and direct-key signatures stand behind the primary key.
  copy_top_sigs(keyblock_orig, keyblock, 0x20, n_sigs, keyid);
  copy_top_sigs(keyblock_orig, keyblock, 0x1F, n_sigs, keyid);

  // Signatures on known user IDs, then the new user IDs in front of the
  // first subkey.
  node_index src_uids = uid_index();
  for (KBNODE n = keyblock->next; n; n = n->next) {
    if (n->pkt->pkttype == PKT_USER_ID && !src_uids.find(n)) {
      src_uids.add(n);
    }
  }
  node_index dst_uids = uid_index();
  for (KBNODE n = keyblock_orig->next; n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    dst_uids.add(n);
    KBNODE src = n->flag & NODE_FLAG_VALID ? nullptr : src_uids.find(n);
    if (src) {
      merge_sigs(n, src, n_sigs);
    }
  }
  // Found only now: the signatures just merged into the last user ID stand
  // in front of the first subkey too, and a new user ID put ahead of them
  // would take them over.
  KBNODE before_subkeys = keyblock_orig;
  for (KBNODE n = keyblock_orig->next; n && !is_subkey_type(n->pkt->pkttype); n = n->next) {
    before_subkeys = n;
  }
  for (KBNODE n = keyblock->next; n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID || dst_uids.find(n)) {
      continue;
    }
    before_subkeys = append_with_sigs(before_subkeys, n, n_sigs);
    dst_uids.add(n);
    ++*n_uids;
  }

  // New subkeys go at the end; known ones gain the signatures they lack.
  node_index dst_keys = key_index();
  KBNODE tail = keyblock_orig;
  for (KBNODE n = keyblock_orig; n; n = n->next) {
    if (is_subkey_type(n->pkt->pkttype)) {
      dst_keys.add(n);
    }
    tail = n;
  }
  node_index src_keys = key_index();
  for (KBNODE n = keyblock->next; n; n = n->next) {
    if (!is_subkey_type(n->pkt->pkttype)) {
      continue;
    }
    if (!src_keys.find(n)) {
      src_keys.add(n);
    }
    if (dst_keys.find(n)) {
      continue;
    }
    tail = append_with_sigs(tail, n, n_sigs);
    dst_keys.add(n);
    ++*n_subk;
  }
  for (KBNODE n = keyblock_orig->next; n; n = n->next) {
    if (!is_subkey_type(n->pkt->pkttype) || (n->flag & NODE_FLAG_VALID)) {
      continue;
    }
    if (KBNODE src = src_keys.find(n)) {
      merge_keysigs(n, src, n_sigs);
    }
  }
  return 0;
}
