// Saving the key editor's work. The editor holds the key for as long as a
// person takes, without the keyring locks; meanwhile another process may
// have changed the stored key (an import added a signature, say). The
// save takes the locks, and when the stored block is no longer the one
// the editor read, it keeps what the other process added by putting it
// into the edited block before that is written. When the other process
// took something away that the editor read, or changed the secret key the
// editor changed too, the two cannot be told apart safely: nothing is
// written and the user is told to edit the key again.
#include <unordered_map>
#include <vector>

#include "keydb/keydb.h"
#include "keyedit-menu.h"
#include "packet/kbnode-index.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// A part of a key block: the primary key, a user ID or a subkey, with the
// signatures that follow it, found through an index.
struct section {
  KBNODE head;
  std::vector<KBNODE> sigs;
  node_index index = sig_index();

  KBNODE last() const { return sigs.empty() ? head : sigs.back(); }
  bool has(KBNODE sig) const { return index.find(sig); }
  void add(KBNODE sig) {
    sigs.push_back(sig);
    index.add(sig);
  }
};

bool same_head(KBNODE a, KBNODE b) {
  if (a->pkt->pkttype == PKT_USER_ID) {
    return b->pkt->pkttype == PKT_USER_ID && same_uid(a, b);
  }
  return same_key(a, b);
}

constexpr size_t kNone = static_cast<size_t>(-1);

// The sections of a block, deleted nodes left out: in the order of the
// block, and each found by its head (the first of two alike). Sections
// put into the block later are added at the end of the list; last and
// last_uid say which section ends the block and which user ID comes last
// in it.
struct sections {
  std::vector<section> list;
  node_index uids = uid_index(), keys = key_index();
  std::unordered_map<KBNODE, size_t> at;
  size_t last = kNone, last_uid = kNone;

  explicit sections(KBNODE kb) {
    for (KBNODE n = kb; n; n = n->next) {
      if (is_deleted_kbnode(n)) {
        continue;
      }
      const int type = n->pkt->pkttype;
      if (type == PKT_USER_ID || is_key_type(type)) {
        add(n);
        last = list.size() - 1;
        if (type == PKT_USER_ID) {
          last_uid = last;
        }
      } else if (!list.empty() && type == PKT_SIGNATURE) {
        list.back().add(n);
      }
    }
  }

  node_index &heads(KBNODE head) { return head->pkt->pkttype == PKT_USER_ID ? uids : keys; }

  void add(KBNODE head) {
    node_index &index = heads(head);
    if (!index.find(head)) {
      index.add(head);
      at.emplace(head, list.size());
    }
    list.push_back({head, {}});
  }

  section *find(KBNODE head) {
    KBNODE first = heads(head).find(head);
    return first ? &list[at.at(first)] : nullptr;
  }
};

void link_after(KBNODE where, KBNODE node) {
  node->next = where->next;
  where->next = node;
}

// Puts into ours (the edited block) what theirs (the block as stored now)
// holds beyond base (the block as the editor read it): new signatures
// where their user ID, subkey or primary key is still in ours, and new
// user IDs and subkeys with their signatures. False, with ours untouched,
// when theirs lacks a part of base. The nodes put into ours take their
// packets over from theirs.
bool keep_added_parts(KBNODE base, KBNODE ours, KBNODE theirs, int *added) {
  sections b(base), t(theirs), o(ours);
  if (b.list.empty() || t.list.empty() || o.list.empty() || !same_head(b.list[0].head, t.list[0].head) ||
      !same_head(o.list[0].head, t.list[0].head)) {
    return false;
  }
  for (const section &s : b.list) {
    const section *now = t.find(s.head);
    if (!now) {
      return false;
    }
    for (KBNODE sig : s.sigs) {
      if (!now->has(sig)) {
        return false;
      }
    }
  }
  *added = 0;
  for (const section &s : t.list) {
    const section *before = b.find(s.head);
    section *mine = o.find(s.head);
    if (!mine && before) {
      continue;  // the editor removed it: what was added to it goes too
    }
    if (!mine) {
      // A new user ID goes after the last user ID, a new subkey to the end.
      const bool uid = s.head->pkt->pkttype == PKT_USER_ID;
      const size_t after = !uid ? o.last : o.last_uid != kNone ? o.last_uid : 0;
      KBNODE where = o.list[after].last();
      KBNODE head = take_kbnode(s.head);
      link_after(where, head);
      o.add(head);
      const size_t added_at = o.list.size() - 1;
      where = head;
      for (KBNODE sig : s.sigs) {
        KBNODE n = take_kbnode(sig);
        link_after(where, n);
        o.list[added_at].add(n);
        where = n;
      }
      if (after == o.last) {
        o.last = added_at;
      }
      if (uid) {
        o.last_uid = added_at;
      }
      ++*added;
      continue;
    }
    for (KBNODE sig : s.sigs) {
      if ((before && before->has(sig)) || mine->has(sig)) {
        continue;
      }
      KBNODE n = take_kbnode(sig);
      link_after(mine->last(), n);
      mine->add(n);
      ++*added;
    }
  }
  return true;
}

const char *key_string(KBNODE keyblock) {
  const PACKET *p = keyblock->pkt;
  return p->pkttype == PKT_PUBLIC_KEY ? keystr_from_pk(p->pkt.public_key) : keystr_from_sk(p->pkt.secret_key);
}

// Under the locks: 0 when the edited block may be written over the stored
// one (after taking in what another process added), else the reason, said
// with failed (a message with one %s) unless it is the refusal.
int prepare_block(KEYDB_HANDLE hd, KBNODE keyblock, const char *failed) {
  KBNODE read = nullptr, stored = nullptr;
  int rc = keydb_found_changed(hd, &read, &stored);
  if (rc != 1) {
    if (rc) {
      k27_log_error(failed, k27_errstr(rc));
    }
    return rc;
  }
  int added = 0;
  const bool kept = read && keep_added_parts(read, keyblock, stored, &added);
  release_kbnode(read);
  release_kbnode(stored);
  if (!kept) {
    k27_log_error(_("key %s: changed by another process while it was edited - nothing saved; edit it again\n"),
                  key_string(keyblock));
    return K27ERR_GENERAL_ERROR;
  }
  if (added && !opt.quiet) {
    k27_log_info(_("key %s: changed by another process meanwhile: its %d additions are kept\n"),
                 key_string(keyblock), added);
  }
  return 0;
}

}  // namespace

int keyedit_save(KEYDB_HANDLE kdbhd, KBNODE keyblock, int modified, KEYDB_HANDLE sec_kdbhd, KBNODE sec_keyblock,
                 int sec_modified) {
  const char *failed = _("update failed: %s\n");
  const char *sec_failed = _("update secret failed: %s\n");
  int rc = keydb_lock(kdbhd);
  if (rc) {
    k27_log_error(failed, k27_errstr(rc));
    return rc;
  }
  // Both blocks are made good for writing before either is written. Only
  // then do the handles move onto the stored blocks the edit was joined
  // with: after a refusal they keep what the editor read, so that a later
  // save of the same edit is refused again.
  if ((modified && (rc = prepare_block(kdbhd, keyblock, failed))) ||
      (sec_modified && (rc = prepare_block(sec_kdbhd, sec_keyblock, sec_failed)))) {
    keydb_unlock(kdbhd);
    return rc;
  }
  if (modified && ((rc = keydb_found_rebase(kdbhd)) || (rc = keydb_update_keyblock(kdbhd, keyblock)))) {
    k27_log_error(failed, k27_errstr(rc));
  } else if (sec_modified &&
             ((rc = keydb_found_rebase(sec_kdbhd)) || (rc = keydb_update_keyblock(sec_kdbhd, sec_keyblock)))) {
    k27_log_error(sec_failed, k27_errstr(rc));
  }
  keydb_unlock(kdbhd);
  return rc;
}
