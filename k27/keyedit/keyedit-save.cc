// Saving the key editor's work. The editor holds the key for as long as a
// person takes, without the keyring locks; meanwhile another process may
// have changed the stored key (an import added a signature, say). The
// save takes the locks, and when the stored block is no longer the one
// the editor read, it keeps what the other process added by putting it
// into the edited block before that is written. When the other process
// took something away that the editor read, or changed the secret key the
// editor changed too, the two cannot be told apart safely: nothing is
// written and the user is told to edit the key again.
#include <vector>

#include "keydb/keydb.h"
#include "keyedit-menu.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// A part of a key block: the primary key, a user ID or a subkey, with the
// signatures that follow it.
struct section {
  KBNODE head;
  std::vector<KBNODE> sigs;
};

bool is_head(int type) {
  return type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY || type == PKT_USER_ID ||
         type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_SUBKEY;
}

// The sections of a block in order, deleted nodes left out.
std::vector<section> sections_of(KBNODE kb) {
  std::vector<section> v;
  for (KBNODE n = kb; n; n = n->next) {
    if (is_deleted_kbnode(n)) {
      continue;
    }
    if (is_head(n->pkt->pkttype)) {
      v.push_back({n, {}});
    } else if (!v.empty() && n->pkt->pkttype == PKT_SIGNATURE) {
      v.back().sigs.push_back(n);
    }
  }
  return v;
}

bool same_head(KBNODE a, KBNODE b) {
  const int type = a->pkt->pkttype;
  if (type != b->pkt->pkttype) {
    return false;
  }
  switch (type) {
    case PKT_USER_ID:
      return !cmp_user_ids(a->pkt->pkt.user_id, b->pkt->pkt.user_id);
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      return !cmp_public_keys(a->pkt->pkt.public_key, b->pkt->pkt.public_key);
    default:
      return !cmp_secret_keys(a->pkt->pkt.secret_key, b->pkt->pkt.secret_key);
  }
}

const section *find_section(const std::vector<section> &v, KBNODE head) {
  for (const section &s : v) {
    if (same_head(s.head, head)) {
      return &s;
    }
  }
  return nullptr;
}

section *find_section(std::vector<section> &v, KBNODE head) {
  return const_cast<section *>(find_section(const_cast<const std::vector<section> &>(v), head));
}

bool has_sig(const section *s, KBNODE sig) {
  if (!s) {
    return false;
  }
  for (KBNODE n : s->sigs) {
    if (!cmp_signatures(n->pkt->pkt.signature, sig->pkt->pkt.signature)) {
      return true;
    }
  }
  return false;
}

KBNODE last_node(const section &s) { return s.sigs.empty() ? s.head : s.sigs.back(); }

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
  const std::vector<section> b = sections_of(base), t = sections_of(theirs);
  std::vector<section> o = sections_of(ours);
  if (b.empty() || t.empty() || o.empty() || !same_head(b[0].head, t[0].head) ||
      !same_head(o[0].head, t[0].head)) {
    return false;
  }
  for (const section &s : b) {
    const section *now = find_section(t, s.head);
    if (!now) {
      return false;
    }
    for (KBNODE sig : s.sigs) {
      if (!has_sig(now, sig)) {
        return false;
      }
    }
  }
  *added = 0;
  for (const section &s : t) {
    const section *before = find_section(b, s.head);
    section *mine = find_section(o, s.head);
    if (!mine && before) {
      continue;  // the editor removed it: what was added to it goes too
    }
    if (!mine) {
      // A new user ID goes after the last user ID, a new subkey to the end.
      KBNODE where = last_node(o[0]);
      for (const section &x : o) {
        if (s.head->pkt->pkttype != PKT_USER_ID || x.head->pkt->pkttype == PKT_USER_ID) {
          where = last_node(x);
        }
      }
      KBNODE head = take_kbnode(s.head);
      link_after(where, head);
      where = head;
      for (KBNODE sig : s.sigs) {
        KBNODE n = take_kbnode(sig);
        link_after(where, n);
        where = n;
      }
      ++*added;
      o = sections_of(ours);
      continue;
    }
    for (KBNODE sig : s.sigs) {
      if (has_sig(before, sig) || has_sig(mine, sig)) {
        continue;
      }
      KBNODE n = take_kbnode(sig);
      link_after(last_node(*mine), n);
      mine->sigs.push_back(n);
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
