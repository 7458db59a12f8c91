// The key editor's user-ID commands: adding and deleting user IDs and photo
// IDs, the primary user ID, renewing self-signatures with new preferences,
// a preferred keyserver or notations, and the user-ID selection.
#include <cstring>

#include "keydb/keydb.h"
#include "keyedit.h"
#include "keygen/keygen.h"
#include "exchange/keyserver.h"
#include "runtime/options.h"
#include "exchange/photoid.h"
#include "message/sign.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Carries out the editor's commands on user IDs: it inserts and deletes user-ID nodes in the
// in-memory key blocks, re-signs existing self-signatures, and toggles the selection bit on nodes.
// The re-signing commands share one walk, renew_selfsigs, which finds the current self-signatures
// and asks a renewal object what to do with each; the object supplies the callback that edits the
// subpackets of the new signature. The menu functions prepare that object, run the walk and free
// what the object held. Scope comes from NODE_SELECTED_UID on the user-ID nodes, so selection has
// to happen before the command that relies on it.
bool is_class_cert(int c) { return c >= 0x10 && c <= 0x13; }

// What the renewal walk does with one current self-signature: the callback
// and its opaque value, or false to leave it.
struct renewal {
  virtual ~renewal() = default;
  // Whether the user ID of this node is in scope.
  virtual bool in_scope(KBNODE uidnode) {
    // With nothing selected, every user ID is in scope; once at least one is selected, only the
    // selected ones are.
    return !any_selected || (uidnode->flag & NODE_SELECTED_UID);
  }
  // Both out-parameters are null on entry, so a decision without an argument may leave opaque
  // alone. Whatever opaque points to must stay alive until the new signature has been made, which
  // is when renewed() runs.
  virtual bool decide(PKT_user_id *uid, PKT_signature *sig, keysig_subpkt_fn *fn, void **opaque) = 0;
  // Called after a successful renewal.
  virtual void renewed() {}
  // Filled in by renew_selfsigs before the walk, so in_scope can rely on it but a value set
  // earlier is overwritten.
  bool any_selected = false;
  bool failed = false;
};

// Renews the current self-signatures of the user IDs in scope; 1 when the
// block changed.
int renew_selfsigs(KBNODE pub_keyblock, KBNODE sec_keyblock, renewal *r) {
  // Without a primary secret key in the secret block nothing can be signed, and the result is
  // "unchanged".
  KBNODE sknode = find_kbnode(sec_keyblock, PKT_SECRET_KEY);
  if (!sknode) {
    return 0;
  }
  // The walk signs with its own copy of the secret key; every way out below this point has to free
  // it.
  PKT_secret_key *sk = copy_secret_key(nullptr, sknode->pkt->pkt.secret_key);
  r->any_selected = count_selected_uids(pub_keyblock) != 0;
  PKT_public_key *main_pk = nullptr;
  PKT_user_id *uid = nullptr;
  u32 keyid[2] = {};
  // Holds the scope answer of the latest user ID and so applies to all signatures up to the next
  // one, since a key block lists signatures after the packet they belong to.
  bool selected = false;
  int modified = 0;
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    const int t = node->pkt->pkttype;
    // Signatures after the first subkey belong to subkeys; going on would treat them as signatures
    // on the last user ID.
    if (t == PKT_PUBLIC_SUBKEY) {
      break;
    }
    if (t == PKT_PUBLIC_KEY) {
      main_pk = node->pkt->pkt.public_key;
      keyid_from_pk(main_pk, keyid);
    } else if (t == PKT_USER_ID) {
      uid = node->pkt->pkt.user_id;
      selected = r->in_scope(node);
    } else if (main_pk && uid && selected && t == PKT_SIGNATURE) {
      PKT_signature *sig = node->pkt->pkt.signature;
      // Both halves of the key ID must match, which keeps out certifications by other keys. The
      // chosen_selfsig flag then limits the renewal to the self-signature in force, so superseded
      // ones on the same user ID stay as they are.
      if (keyid[0] != sig->keyid[0] || keyid[1] != sig->keyid[1] || !is_class_cert(sig->sig_class) ||
          !sig->flags.chosen_selfsig) {
        continue;
      }
      // The renewals work by changing subpackets, and a v3 signature has no room for them.
      if (sig->version < 4) {
        char *user = utf8_to_native(uid->name, uid->len, 0);
        k27_log_info(_("skipping v3 self-signature on user ID \"%s\"\n"), user);
        xfree(user);
        continue;
      }
      keysig_subpkt_fn fn = nullptr;
      void *opaque = nullptr;
      if (!r->decide(uid, sig, &fn, &opaque)) {
        if (r->failed) {
          break;
        }
        continue;
      }
      PKT_signature *newsig = nullptr;
      const int rc = update_keysig_packet(&newsig, sig, main_pk, uid, nullptr, sk, fn, opaque);
      if (rc) {
        k27_log_error(_("update_keysig_packet failed: %s\n"), k27_errstr(rc));
        free_secret_key(sk);
        r->failed = true;
        return 0;
      }
      // Only the packet inside the node is exchanged, so node->next remains good for the walk. The
      // old sig must not be used from here on.
      keyedit_replace_sig(node, newsig);
      r->renewed();
      modified = 1;
    }
  }
  free_secret_key(sk);
  return modified;
}

// Moves the primary mark within one kind of user ID, text or photo. Example with text IDs A
// (marked), B (selected) and C: A is renewed without the mark, B is renewed with it, and C is left
// alone because it is neither selected nor marked.
struct primary_renewal : renewal {
  bool attribute = false;
  KBNODE current = nullptr;
  // Deliberately wider than the base rule: unselected user IDs of the same kind must be visited
  // too, or an old primary mark would survive beside the new one. It also remembers the node,
  // because decide receives the user ID without its selection flag.
  bool in_scope(KBNODE uidnode) override {
    current = uidnode;
    return (uidnode->pkt->pkt.user_id->attrib_data != nullptr) == attribute;
  }
  bool decide(PKT_user_id *, PKT_signature *sig, keysig_subpkt_fn *fn, void **opaque) override {
    size_t n = 0;
    // The hashed area takes precedence; the unhashed one is read only when the hashed one has no
    // such subpacket.
    const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_PRIMARY_UID, &n);
    if (!p) {
      p = parse_sig_subpkt(sig->unhashed, SIGSUBPKT_PRIMARY_UID, &n);
    }
    // A subpacket that is present but empty, or whose value is 0, counts as not marked.
    const bool marked = p && n && *p;
    const bool sel = current->flag & NODE_SELECTED_UID;
    // The signature already says what is wanted, so no new one is made.
    if (sel == marked) {
      return false;
    }
    *fn = change_primary_uid_cb;
    *opaque = sel ? this : nullptr;
    return true;
  }
};

// Renews each self-signature in scope without a question or a comparison, even if its preferences
// are already the same.
struct prefs_renewal : renewal {
  bool decide(PKT_user_id *, PKT_signature *, keysig_subpkt_fn *fn, void **) override {
    *fn = keygen_upd_std_prefs;
    return true;
  }
};

// Suits the callback signature; the opaque value is ignored and may be null.
int remove_keyserver_url(PKT_signature *sig, void *) {
  delete_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS);
  return 0;
}

struct keyserver_renewal : renewal {
  char *url = nullptr;  // null: remove
  bool decide(PKT_user_id *uid, PKT_signature *sig, keysig_subpkt_fn *fn, void **opaque) override {
    size_t plen = 0;
    const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS, &plen);
    // Only an existing URL leads to a question, since only then is something lost. A user ID
    // without one gets the new URL straight away, or is left alone when the command is a removal.
    if (p && plen) {
      char *user = utf8_to_native(uid->name, uid->len, 0);
      tty_printf(_("Current preferred keyserver for user ID \"%s\": "), user);
      tty_print_utf8_string(p, plen);
      tty_printf("\n");
      xfree(user);
      if (!cpr_get_answer_is_yes("keyedit.confirm_keyserver", url ? _("Are you sure you want to replace it? (y/N) ")
                                                                   : _("Are you sure you want to delete it? (y/N) "))) {
        return false;
      }
    } else if (!url) {
      return false;
    }
    if (url) {
      *fn = keygen_add_keyserver_url;
      *opaque = url;
    } else {
      *fn = remove_keyserver_url;
    }
    return true;
  }
};

// The notation command's decision for one self-signature; the list read
// from the signature is hung behind the given notation for the callback.
struct notation_renewal : renewal {
  struct notation *given = nullptr;  // null: remove all
  struct notation *existing = nullptr;
  bool decide(PKT_user_id *uid, PKT_signature *sig, keysig_subpkt_fn *fn, void **opaque) override {
    char *user = utf8_to_native(uid->name, uid->len, 0);
    if (sig->flags.notation) {
      tty_printf(_("Current notations for user ID \"%s\":\n"), user);
      tty_print_notations(-9, sig);
    } else {
      tty_printf(_("No notations on user ID \"%s\"\n"), user);
      if (!given) {
        xfree(user);
        return false;
      }
    }
    xfree(user);

    bool skip = false;
    bool addonly = true;
    if (given) {
      // The list is built afresh for each signature and belongs to this object until
      // release_existing runs. It cannot be freed at the end of decide, because the callback still
      // reads it through given->next.
      existing = sig_to_notation(sig);
      given->next = existing;
      bool deleting = false;
      for (struct notation *n = existing; n; n = n->next) {
        // Notations with another name are not touched. For an equal name, a given value narrows
        // the match to that exact pair, while a missing value marks all notations of that name.
        if (std::strcmp(n->name, given->name)) {
          continue;
        }
        if (given->value) {
          if (!std::strcmp(n->value, given->value)) {
            if (given->flags.ignore) {
              n->flags.ignore = 1;
              deleting = true;
            } else {
              // The same name and value are already there and nothing is to be removed, so a new
              // signature would change nothing.
              tty_printf(_("Skipping notation: %s=%s\n"), given->name, given->value);
              skip = true;
              break;
            }
          }
        } else {
          n->flags.ignore = 1;
          deleting = true;
        }
        // One marked entry is enough to turn a pure addition into a change that needs
        // confirmation.
        if (n->flags.ignore) {
          tty_printf(_("Removing notation: %s=%s\n"), n->name, n->value);
          addonly = false;
        }
      }
      if (!given->flags.ignore && !skip) {
        tty_printf(_("Adding notation: %s=%s\n"), given->name, given->value);
      }
      // A removal that matched nothing needs no new signature. The list is released first because
      // renewed() will not run for this one.
      if (given->flags.ignore && !deleting) {
        release_existing();
        return false;
      }
    } else {
      tty_printf(_("Removing all notations\n"));
      addonly = false;
    }
    // Plain additions go through unasked; the question comes only when a notation will disappear.
    if (skip || (!addonly && !cpr_get_answer_is_yes("keyedit.confirm_notation", _("Proceed? (y/N) ")))) {
      release_existing();
      return false;
    }
    *fn = keygen_add_notations;
    *opaque = given;
    return true;
  }
  // Frees the list and also unhooks it from given, which is used again for the next user ID and
  // would otherwise point to freed memory.
  void release_existing() {
    free_notation(existing);
    existing = nullptr;
    if (given) {
      given->next = nullptr;
    }
  }
  void renewed() override { release_existing(); }
};

// Asks for a text argument a command did not get; null when the user gave
// nothing.
char *ask_argument(const char *keyword, const char *prompt) {
  char *answer = cpr_get_utf8(keyword, prompt);
  cpr_kill_prompt();
  // Only the first character is tested, so an answer that begins with CONTROL_D counts as none at
  // all. A non-null result belongs to the caller, who must xfree it.
  if (!*answer || *answer == CONTROL_D) {
    xfree(answer);
    return nullptr;
  }
  return answer;
}

}  // namespace

// The mark is taken out of both subpacket areas first, as primary_renewal reads both and a
// leftover could contradict the new state. A non-null opaque serves purely as "set the mark"; its
// target is never read.
int change_primary_uid_cb(PKT_signature *sig, void *opaque) {
  delete_sig_subpkt(sig->hashed, SIGSUBPKT_PRIMARY_UID);
  delete_sig_subpkt(sig->unhashed, SIGSUBPKT_PRIMARY_UID);
  if (opaque) {
    const byte buf[1] = {1};
    build_sig_subpkt(sig, SIGSUBPKT_PRIMARY_UID, buf, 1);
  }
  return 0;
}

// Signs the new user ID before touching either block, so a refusal, a cancelled dialogue or a
// failed signature leaves both unchanged.
int menu_adduid(KBNODE pub_keyblock, KBNODE sec_keyblock, int photo, const char *photo_name) {
  PKT_public_key *pk = nullptr;
  KBNODE pub_where = nullptr;
  bool hasattrib = false;
  // pub_where trails one node behind. For key, user ID, signature, subkey it ends on the
  // signature, and the new pair goes between that and the subkey.
  for (KBNODE node = pub_keyblock; node; pub_where = node, node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_KEY) {
      pk = node->pkt->pkt.public_key;
    } else if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      break;
    } else if (node->pkt->pkttype == PKT_USER_ID && node->pkt->pkt.user_id->attrib_data) {
      hasattrib = true;
    }
  }
  if (!pub_where || (pub_where->next == nullptr && pub_where->pkt->pkttype != PKT_PUBLIC_SUBKEY)) {
    pub_where = nullptr;  // no subkey: append
  }
  PKT_secret_key *sk = nullptr;
  KBNODE sec_where = nullptr;
  for (KBNODE node = sec_keyblock; node; sec_where = node, node = node->next) {
    if (node->pkt->pkttype == PKT_SECRET_KEY) {
      sk = copy_secret_key(nullptr, node->pkt->pkt.secret_key);
    } else if (node->pkt->pkttype == PKT_SECRET_SUBKEY) {
      break;
    }
  }
  // The loop ran to the end without meeting a subkey, so the pair is appended here as well.
  if (!sec_where || sec_where->next == nullptr) {
    sec_where = nullptr;
  }
  if (!pk || !sk) {
    BUG();
  }

  // Asked only for the first photo ID on a v3 key; if one is already present, the concern has been
  // settled before.
  if (photo && pk->version == 3 && !hasattrib) {
    if (!opt.expert) {
      tty_printf(_("You may not add a photo ID to a PGP2-style key.\n"));
      free_secret_key(sk);
      return KEYEDIT_REFUSED;
    }
    tty_printf(_("WARNING: This is a PGP2-style key.  Adding a photo ID may cause some versions\n"
                 "         of PGP to reject this key.\n"));
    if (!cpr_get_answer_is_yes("keyedit.v3_photo.okay", _("Are you sure you still want to add it? (y/N) "))) {
      free_secret_key(sk);
      return 0;
    }
  }

  PKT_user_id *uid = photo ? generate_photo_id(pk, photo_name) : generate_user_id();
  if (!uid) {
    free_secret_key(sk);
    return 0;
  }
  PKT_signature *sig = nullptr;
  // Class 0x13 lies in the range is_class_cert accepts, like the self-signatures the renewal walk
  // looks for.
  const int rc = make_keysig_packet(&sig, pk, uid, nullptr, sk, 0x13, 0, 0, 0, 0, keygen_add_std_prefs, pk);
  free_secret_key(sk);
  if (rc) {
    k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
    free_user_id(uid);
    return 0;
  }

  // The secret block shares the user ID and gets its own copy of the
  // self-signature.
  auto add_pair = [](KBNODE root, KBNODE where, PKT_user_id *u, PKT_signature *s) {
    auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
    pkt->pkttype = PKT_USER_ID;
    pkt->pkt.user_id = u;
    KBNODE uidnode = new_kbnode(pkt);
    KBNODE signode = new_kbnode(keyedit_sig_packet(s));
    // The user ID is linked in first and the signature directly behind it; the reverse order would
    // attach the signature to the preceding user ID.
    if (where) {
      uidnode->next = where->next;
      where->next = uidnode;
      signode->next = uidnode->next;
      uidnode->next = signode;
    } else {
      add_kbnode(root, uidnode);
      add_kbnode(root, signode);
    }
  };
  add_pair(sec_keyblock, sec_where, scopy_user_id(uid), copy_signature(nullptr, sig));
  // The public block takes over uid and sig themselves, so neither is freed here.
  add_pair(pub_keyblock, pub_where, uid, sig);
  return 1;
}

// Deletes the selected user IDs with their signatures from the public block, and the matching ones
// from the secret block, which may be null.
void menu_deluid(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  bool selected = false;
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID) {
      selected = node->flag & NODE_SELECTED_UID;
      if (!selected) {
        continue;
      }
      PKT_user_id *uid = node->pkt->pkt.user_id;
      // Losing a user ID that was already revoked does not call for a new validity computation.
      if (!uid->is_revoked) {
        keyedit_update_trust = 1;
      }
      // The walk still follows node->next and reads uid after this call; the nodes leave the list
      // at commit_kbnode, so the commits must stay after the loop.
      delete_kbnode(node);
      bool in_match = false;
      for (KBNODE snode = sec_keyblock; snode; snode = snode->next) {
        const int t = snode->pkt->pkttype;
        if (t == PKT_USER_ID) {
          PKT_user_id *suid = snode->pkt->pkt.user_id;
          // The secret block has no selection flags of its own, so its user IDs are found by
          // comparing length and bytes of the name.
          in_match = suid->len == uid->len && !std::memcmp(suid->name, uid->name, uid->len);
          if (in_match) {
            delete_kbnode(snode);
          }
        } else if (t == PKT_SECRET_SUBKEY) {
          in_match = false;
        } else if (in_match && t == PKT_SIGNATURE) {
          delete_kbnode(snode);
        }
      }
    } else if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      // Ends the run of the last user ID, so that subkey signatures are kept even if that user ID
      // is deleted.
      selected = false;
    } else if (selected && node->pkt->pkttype == PKT_SIGNATURE) {
      delete_kbnode(node);
    }
  }
  commit_kbnode(&pub_keyblock);
  if (sec_keyblock) {
    commit_kbnode(&sec_keyblock);
  }
}

int menu_set_primary_uid(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  // With two selected, the walk would mark both as primary; with none, it would only strip
  // existing marks.
  if (count_selected_uids(pub_keyblock) != 1) {
    tty_printf(_("Please select exactly one user ID.\n"));
    return KEYEDIT_REFUSED;
  }
  primary_renewal r;
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID && (node->flag & NODE_SELECTED_UID)) {
      // The kind of the selected user ID decides which group the walk covers, so a primary photo
      // ID and a primary text ID can exist side by side.
      r.attribute = node->pkt->pkt.user_id->attrib_data != nullptr;
    }
  }
  return renew_selfsigs(pub_keyblock, sec_keyblock, &r);
}

int menu_set_preferences(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  no_primary_warning(pub_keyblock);
  prefs_renewal r;
  return renew_selfsigs(pub_keyblock, sec_keyblock, &r);
}

int menu_set_keyserver_url(const char *url, KBNODE pub_keyblock, KBNODE sec_keyblock) {
  no_primary_warning(pub_keyblock);
  char *answer = url ? xstrdup(url) : ask_argument("keyedit.add_keyserver", _("Enter your preferred keyserver URL: "));
  if (!answer) {
    return 0;
  }
  keyserver_renewal r;
  // "none" in any case leaves r.url null, which the renewal takes as removal.
  if (ascii_strcasecmp(answer, "none")) {
    struct keyserver_spec *keyserver = parse_keyserver_uri(answer, 1, nullptr, 0);
    if (!keyserver) {
      k27_log_info(_("could not parse keyserver URL\n"));
      xfree(answer);
      return KEYEDIT_REFUSED;
    }
    // The URL stored is the parser's form of it, copied because the spec is freed at once. It must
    // last until renew_selfsigs returns, as each new signature reads it.
    r.url = xstrdup(keyserver->uri);
    free_keyserver_spec(keyserver);
  }
  xfree(answer);
  const int modified = renew_selfsigs(pub_keyblock, sec_keyblock, &r);
  xfree(r.url);
  return modified;
}

int menu_set_notation(const char *string, KBNODE pub_keyblock, KBNODE sec_keyblock) {
  no_primary_warning(pub_keyblock);
  char *answer = string ? xstrdup(string) : ask_argument("keyedit.add_notation", _("Enter the notation: "));
  if (!answer) {
    return 0;
  }
  notation_renewal r;
  // Either word leaves r.given null, meaning that all notations are to go.
  if (ascii_strcasecmp(answer, "none") && ascii_strcasecmp(answer, "-")) {
    r.given = string_to_notation(answer, 0);
    if (!r.given) {
      xfree(answer);
      return KEYEDIT_REFUSED;
    }
  }
  xfree(answer);
  const int modified = renew_selfsigs(pub_keyblock, sec_keyblock, &r);
  // Needed when signing failed, because renewed() was not called then. It must come before given
  // is freed, since it writes to given->next.
  r.release_existing();
  free_notation(r.given);
  return modified;
}

// Index 0 clears the whole selection; other values toggle one user ID, counting from 1 and
// including photo IDs. Calling it twice with 2 selects the second user ID and then deselects it.
int menu_select_uid(KBNODE keyblock, int idx) {
  if (!idx) {
    for (KBNODE node = keyblock; node; node = node->next) {
      if (node->pkt->pkttype == PKT_USER_ID) {
        node->flag &= ~NODE_SELECTED_UID;
      }
    }
    return 1;
  }
  int i = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    // The counter moves only on user IDs, because the type test comes first. A negative index
    // matches none and ends in the message.
    if (node->pkt->pkttype == PKT_USER_ID && ++i == idx) {
      node->flag ^= NODE_SELECTED_UID;
      return 1;
    }
  }
  tty_printf(_("No user ID with index %d\n"), idx);
  return 0;
}

// Expects 40 hex digits, read in pairs at offsets 0, 2 and so on up to 38; the caller must make
// sure that many characters are there.
int menu_select_uid_namehash(KBNODE keyblock, const char *namehash) {
  byte hash[20];
  for (int i = 0; i < 20; i++) {
    const int b = hextobyte(namehash + 2 * i);
    // A pair that hextobyte rejects becomes 0xFF, and the search goes on with that value.
    hash[i] = b < 0 ? 0xFF : static_cast<byte>(b);
  }
  for (KBNODE node = keyblock->next; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID) {
      const byte *h = namehash_from_uid(node->pkt->pkt.user_id);
      if (h && !std::memcmp(h, hash, 20)) {
        // Toggles the first match only, like menu_select_uid.
        node->flag ^= NODE_SELECTED_UID;
        return 1;
      }
    }
  }
  tty_printf(_("No user ID with hash %s\n"), namehash);
  return 0;
}

int count_uids_with_flag(KBNODE keyblock, unsigned flag) {
  int i = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    // With several bits in flag, one of them set on the node is enough to count it.
    if (node->pkt->pkttype == PKT_USER_ID && (node->flag & flag)) {
      i++;
    }
  }
  return i;
}

int count_uids(KBNODE keyblock) {
  int i = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID) {
      i++;
    }
  }
  return i;
}

// Zero has a special meaning for the renewal walk, which then covers all user IDs.
int count_selected_uids(KBNODE keyblock) { return count_uids_with_flag(keyblock, NODE_SELECTED_UID); }

// Counts the text user IDs that would remain if menu_deluid ran on the current selection. Photo
// IDs are left out, so a key with one selected name and one photo gives 0.
int real_uids_left(KBNODE keyblock) {
  int real = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID && !(node->flag & NODE_SELECTED_UID) &&
        !node->pkt->pkt.user_id->attrib_data) {
      real++;
    }
  }
  return real;
}
