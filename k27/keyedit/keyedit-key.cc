// The key editor's commands on the key and its subkeys: subkey selection
// and deletion, designated revokers, expiration times, back-signatures of
// signing subkeys, enabling and disabling, and showing photo IDs.
#include <cstdio>
#include <cstring>

#include "keydb/keydb.h"
#include "keyedit.h"
#include "keygen/keygen.h"
#include "exchange/keylist.h"
#include "exchange/keyserver.h"
#include "runtime/expire.h"
#include "runtime/options.h"
#include "secret/passphrase.h"
#include "exchange/photoid.h"
#include "message/sign.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// A revoked subkey gets no new binding: readers would take the newer
// binding over the revocation and use the subkey again.
bool refused_as_revoked(PKT_public_key *sub_pk) {
  if (!sub_pk->is_revoked) {
    return false;
  }
  tty_printf(_("Subkey %s is revoked: no new binding is made for it.\n"), keystr_from_pk(sub_pk));
  return true;
}

// Takes in both the public and the secret packet type, so that the counting and selecting
// functions below work on either key block.
bool is_subkey(KBNODE node) {
  return node->pkt->pkttype == PKT_PUBLIC_SUBKEY || node->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// Inserts node after the run of signatures that directly follows the
// primary key of root.
void insert_after_key_sigs(KBNODE root, KBNODE node) {
  // With key, sig1, sig2, user ID the new node lands between sig2 and the user ID. With no
  // signature after the key it directly follows the key. Placed any later, it would be read as
  // belonging to a user ID or subkey.
  KBNODE where = root;
  while (where->next && where->next->pkt->pkttype == PKT_SIGNATURE) {
    where = where->next;
  }
  node->next = where->next;
  where->next = node;
}

// The secret subkey of sec_keyblock that belongs to sub_pk, or none.
KBNODE find_secret_subkey(KBNODE sec_keyblock, PKT_public_key *sub_pk) {
  // Returns a node inside sec_keyblock, which still owns it. Callers here copy the secret key
  // before they sign with it.
  for (KBNODE s = sec_keyblock; s; s = s->next) {
    if (s->pkt->pkttype == PKT_SECRET_SUBKEY && cmp_public_secret_key(sub_pk, s->pkt->pkt.secret_key) == 0) {
      return s;
    }
  }
  return nullptr;
}

// Hands the passphrase the user typed last on to the next key that is
// unprotected, so that one typing serves the primary key and its subkeys.
void reuse_last_passphrase() {
  // The string is freed right after it is handed on, so set_next_passphrase has to keep a copy of
  // its own. Callers clear that copy with a null passphrase when their signing is done.
  char *passphrase = get_last_passphrase();
  set_next_passphrase(passphrase);
  xfree(passphrase);
}

// A renewed binding of a signing subkey (newsig, copied from the old one)
// gets a new back-signature, made by the subkey with the digest of today's
// choice and at the binding's time: the copied one would keep the old
// digest, which readers refuse once it is broken (SHA-1), and they would
// refuse every signature the subkey makes. Returns 0 or the error of the
// signing; a subkey whose secret part is not at hand keeps its old
// back-signature, and says so.
int renew_backsig(PKT_signature *newsig, PKT_public_key *main_pk, PKT_public_key *sub_pk, KBNODE sec_keyblock) {
  // A subkey that cannot sign needs no back-signature, so this counts as success and the caller
  // goes on with newsig unchanged.
  if (!(sub_pk->pubkey_usage & USAGE_SIGN)) {
    return 0;
  }
  KBNODE sknode = find_secret_subkey(sec_keyblock, sub_pk);
  PKT_secret_key *found = sknode ? sknode->pkt->pkt.secret_key : nullptr;
  // A secret subkey can be present as a mere placeholder without its secret numbers. It is treated
  // like a missing one, since it could not make the signature.
  if (!found || (found->is_protected && found->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS)) {
    tty_printf(_("no secret subkey for public subkey %s - its back-signature stays as it was\n"),
               keystr_from_pk(sub_pk));
    return 0;
  }
  // The signing works on a copy, so that whatever it does to the key leaves the one in the secret
  // block as it was.
  PKT_secret_key *sub_sk = copy_secret_key(nullptr, found);
  // Embedded signatures accumulate: the old back-signature goes first.
  delete_sig_subpkt(newsig->unhashed, SIGSUBPKT_SIGNATURE);
  reuse_last_passphrase();
  const int rc = make_backsig(newsig, main_pk, sub_pk, sub_sk, newsig->timestamp);
  // Cleared before rc is looked at, so that a failed signing does not leave the passphrase waiting
  // for some later key either.
  set_next_passphrase(nullptr);
  free_secret_key(sub_sk);
  if (rc) {
    k27_log_error(_("make_backsig failed: %s\n"), k27_errstr(rc));
  }
  return rc;
}

}  // namespace

// Counts subkeys that have at least one bit of flag set; other packets are passed over even if
// they carry the bit.
int count_keys_with_flag(KBNODE keyblock, unsigned flag) {
  int i = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (is_subkey(node) && (node->flag & flag)) {
      i++;
    }
  }
  return i;
}

int count_selected_keys(KBNODE keyblock) { return count_keys_with_flag(keyblock, NODE_SELECTED_KEY); }

// Index 0 clears the selection; any other index toggles one subkey, so giving the same index twice
// restores the former state. Returns 1 when done and 0, after a message, when no subkey has that
// index.
int menu_select_key(KBNODE keyblock, int idx) {
  if (!idx) {
    for (KBNODE node = keyblock; node; node = node->next) {
      if (is_subkey(node)) {
        node->flag &= ~NODE_SELECTED_KEY;
      }
    }
    return 1;
  }
  int i = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    // The counter moves only on subkeys, because the test before it stops the expression for other
    // packets. In key, user ID, subkey A, signature, subkey B, index 2 reaches B. A negative index
    // matches nothing and ends in the message below.
    if (is_subkey(node) && ++i == idx) {
      node->flag ^= NODE_SELECTED_KEY;
      return 1;
    }
  }
  tty_printf(_("No subkey with index %d\n"), idx);
  return 0;
}

// Deletes the selected subkeys with the signatures that follow them, and their counterparts in the
// secret block if there is one. From key, user ID, A (selected), sigA, B, sigB there remain key,
// user ID, B, sigB.
void menu_delkey(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  bool selected = false;
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      // The flag outlives this node: signatures that follow a selected subkey go with it, until a
      // packet of another kind or an unselected subkey resets it.
      selected = node->flag & NODE_SELECTED_KEY;
      if (!selected) {
        continue;
      }
      // This only marks the node: it is still read for its key ID below, and the loop still steps
      // through its next pointer. The marked nodes are taken out by commit_kbnode at the end.
      delete_kbnode(node);
      if (!sec_keyblock) {
        continue;
      }
      u32 keyid[2];
      keyid_from_pk(node->pkt->pkt.public_key, keyid);
      bool sec_selected = false;
      for (KBNODE snode = sec_keyblock; snode; snode = snode->next) {
        if (snode->pkt->pkttype == PKT_SECRET_SUBKEY) {
          u32 ki[2];
          keyid_from_sk(snode->pkt->pkt.secret_key, ki);
          // The secret counterpart is found by key ID, not by position or selection, as the two
          // blocks need not list their subkeys in the same order.
          sec_selected = ki[0] == keyid[0] && ki[1] == keyid[1];
          if (sec_selected) {
            delete_kbnode(snode);
          }
        } else if (sec_selected && snode->pkt->pkttype == PKT_SIGNATURE) {
          delete_kbnode(snode);
        } else {
          sec_selected = false;
        }
      }
    } else if (selected && node->pkt->pkttype == PKT_SIGNATURE) {
      delete_kbnode(node);
    } else {
      selected = false;
    }
  }
  // The parameters are local copies of the caller's pointers. That suffices because only subkeys
  // and signatures after them are marked: the primary key at the head stays, and the caller's
  // pointer with it.
  commit_kbnode(&pub_keyblock);
  if (sec_keyblock) {
    commit_kbnode(&sec_keyblock);
  }
}

// Asks for a key until one is accepted or the answer is empty, then adds a direct signature naming
// it to both blocks. Returns 1 when the signature was added, 0 when nothing was added, and
// KEYEDIT_REFUSED for a version 3 key without expert mode.
int menu_addrevoker(KBNODE pub_keyblock, KBNODE sec_keyblock, int sensitive) {
  k27_assert(pub_keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
  k27_assert(sec_keyblock->pkt->pkttype == PKT_SECRET_KEY);
  PKT_public_key *pk = pub_keyblock->pkt->pkt.public_key;

  // A version 3 key that already has a revoker skips the question: the warning about compatibility
  // matters for the first one.
  if (pk->numrevkeys == 0 && pk->version == 3) {
    if (!opt.expert) {
      tty_printf(_("You may not add a designated revoker to a PGP 2.x-style key.\n"));
      return KEYEDIT_REFUSED;
    }
    tty_printf(_("WARNING: This is a PGP 2.x-style key.  Adding a designated revoker may cause\n"
                 "         some versions of PGP to reject this key.\n"));
    if (!cpr_get_answer_is_yes("keyedit.v3_revoker.okay", _("Are you sure you still want to add it? (y/N) "))) {
      return 0;
    }
  }

  PKT_secret_key *sk = copy_secret_key(nullptr, sec_keyblock->pkt->pkt.secret_key);
  PKT_public_key *revoker_pk = nullptr;
  struct revocation_key revkey = {};
  bool chosen = false;
  for (;;) {
    // Each retry below just continues, and the key of the last round is released here. The one
    // left when the loop ends is released after it.
    if (revoker_pk) {
      free_public_key(revoker_pk);
    }
    revoker_pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    tty_printf("\n");
    char *answer = cpr_get_utf8("keyedit.add_revoker", _("Enter the user ID of the designated revoker: "));
    if (!*answer || *answer == CONTROL_D) {
      xfree(answer);
      break;
    }
    // Has to be set before the lookup, which then looks for a key able to certify: a revoker must
    // be able to issue the revocation.
    revoker_pk->req_usage = USAGE_CERTIFY;
    int rc = locate_pubkey_byname(revoker_pk, answer, nullptr, nullptr, 1);
    if (rc) {
      k27_log_error(_("key \"%s\" not found: %s\n"), answer, k27_errstr(rc));
      xfree(answer);
      continue;
    }
    xfree(answer);

    byte fpr[MAX_FINGERPRINT_LEN];
    size_t fprlen = 0;
    fingerprint_from_pk(revoker_pk, fpr, &fprlen);
    // The revocation key record has room for exactly a 20-byte fingerprint, as version 4 keys
    // have. The shorter one of a version 3 key would leave part of it undefined.
    if (fprlen != 20) {
      k27_log_error(_("cannot appoint a PGP 2.x style key as a designated revoker\n"));
      continue;
    }
    // Bit 0x80 is required in every revocation key record, and 0x40 marks it sensitive: the class
    // is 0x80 for an ordinary revoker and 0xC0 for a sensitive one.
    revkey.rclass = static_cast<byte>(0x80 | (sensitive ? 0x40 : 0));
    revkey.algid = revoker_pk->pubkey_algo;
    std::memcpy(revkey.fpr, fpr, 20);

    if (cmp_public_keys(revoker_pk, pk) == 0) {
      k27_log_error(_("you cannot appoint a key as its own designated revoker\n"));
      continue;
    }
    u32 keyid[2];
    keyid_from_pk(pk, keyid);
    // A count without a list would make the loop below read through a null pointer, so this broken
    // state stops the program.
    if (pk->numrevkeys && !pk->revkey) {
      BUG();
    }
    bool dupe = false;
    for (int i = 0; i < pk->numrevkeys; i++) {
      // Class, algorithm and fingerprint are compared together, so revkey must be completely
      // filled in by now. The same key with a different sensitivity is not a duplicate.
      if (!std::memcmp(&pk->revkey[i], &revkey, sizeof(struct revocation_key))) {
        dupe = true;
        break;
      }
    }
    if (dupe) {
      k27_log_error(_("this key has already been designated as a revoker\n"));
      char buf[20];
      // The status line names the key being edited, not the revoker: keyid was taken from pk.
      std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(keyid[0]),
                    static_cast<unsigned long>(keyid[1]));
      write_status_text(STATUS_ALREADY_SIGNED, buf);
      continue;
    }

    print_pubkey_info(nullptr, revoker_pk);
    print_fingerprint(revoker_pk, nullptr, 2);
    tty_printf("\n");
    tty_printf(_("WARNING: appointing a key as a designated revoker cannot be undone!\n"));
    tty_printf("\n");
    if (!cpr_get_answer_is_yes("keyedit.add_revoker.okay",
                               _("Are you sure you want to appoint this key as a designated revoker? (y/N) "))) {
      continue;
    }
    chosen = true;
    break;
  }
  if (revoker_pk) {
    free_public_key(revoker_pk);
  }

  int ok = 0;
  if (chosen) {
    PKT_signature *sig = nullptr;
    // Class 0x1F is a signature directly on the primary key, hence no user ID and no subkey. The
    // callback keygen_add_revkey receives revkey, which must stay alive during the call.
    const int rc = make_keysig_packet(&sig, pk, nullptr, nullptr, sk, 0x1F, 0, 4, 0, 0, keygen_add_revkey, &revkey);
    if (rc) {
      k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
    } else {
      // Each block owns its signature, since the two are released separately. The copy is made
      // first, before the original is given to the public block.
      insert_after_key_sigs(sec_keyblock, new_kbnode(keyedit_sig_packet(copy_signature(nullptr, sig))));
      insert_after_key_sigs(pub_keyblock, new_kbnode(keyedit_sig_packet(sig)));
      ok = 1;
    }
  }
  free_secret_key(sk);
  return ok;
}

// Sets a new expiration time on the primary key, or on the one selected subkey, by re-signing the
// self-signatures that carry it in both blocks. Returns 1 when done, 0 when a signing failed, and
// KEYEDIT_REFUSED when the request is turned down.
int menu_expire(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  if (count_selected_keys(sec_keyblock)) {
    tty_printf(_("Please remove selections from the secret keys.\n"));
    return KEYEDIT_REFUSED;
  }
  const int n1 = count_selected_keys(pub_keyblock);
  if (n1 > 1) {
    tty_printf(_("Please select at most one subkey.\n"));
    return KEYEDIT_REFUSED;
  }
  // No selection means the primary key, so from here on mainkey false implies exactly one selected
  // subkey.
  const bool mainkey = n1 == 0;
  // Checked before the user is asked for a time and before any packet is changed.
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY && (node->flag & NODE_SELECTED_KEY) &&
        refused_as_revoked(node->pkt->pkt.public_key)) {
      return KEYEDIT_REFUSED;
    }
  }
  if (mainkey) {
    tty_printf(_("Changing expiration time for the primary key.\n"));
    no_primary_warning(pub_keyblock);
  } else {
    tty_printf(_("Changing expiration time for a subkey.\n"));
  }

  const u32 curtime = make_timestamp();
  u32 expiredate = 0;
  if (!ask_expire_interval_checked(curtime, 0, nullptr, &expiredate)) {
    return KEYEDIT_REFUSED;
  }
  // The answer is an interval in seconds and becomes a point in time: 2592000 (30 days) at time
  // 1700000000 gives 1702592000. Zero means no expiration and must stay zero.
  if (expiredate) {
    expiredate += curtime;
  }

  KBNODE sknode = find_kbnode(sec_keyblock, PKT_SECRET_KEY);
  PKT_secret_key *sk = copy_secret_key(nullptr, sknode->pkt->pkt.secret_key);
  PKT_public_key *main_pk = nullptr;
  PKT_public_key *sub_pk = nullptr;
  PKT_user_id *uid = nullptr;
  u32 keyid[2] = {};
  // The walk relies on packet order: main_pk, uid and sub_pk hold the latest packet of their kind,
  // and a signature is judged by what came before it.
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    const int t = node->pkt->pkttype;
    if (t == PKT_PUBLIC_KEY) {
      main_pk = node->pkt->pkt.public_key;
      keyid_from_pk(main_pk, keyid);
      if (mainkey) {
        main_pk->expiredate = expiredate;
      }
    } else if (t == PKT_PUBLIC_SUBKEY && (node->flag & NODE_SELECTED_KEY)) {
      sub_pk = node->pkt->pkt.public_key;
      sub_pk->expiredate = expiredate;
    } else if (t == PKT_USER_ID) {
      uid = node->pkt->pkt.user_id;
    } else if (main_pk && t == PKT_SIGNATURE && (mainkey || sub_pk)) {
      PKT_signature *sig = node->pkt->pkt.signature;
      // Passes over signatures by other keys, and self-signatures that are not the one in force;
      // renewing an outdated one would bring it back.
      if (keyid[0] != sig->keyid[0] || keyid[1] != sig->keyid[1] || !sig->flags.chosen_selfsig) {
        continue;
      }
      // For the primary key these are the certifications of user IDs (0x10 to 0x13), for a subkey
      // its binding (0x18). A signature directly on the key comes before any user ID, so uid is
      // still null and it is skipped.
      const bool wanted = mainkey ? (sig->sig_class >= 0x10 && sig->sig_class <= 0x13 && uid && uid->created)
                                  : sig->sig_class == 0x18;
      if (!wanted) {
        continue;
      }
      if ((mainkey && main_pk->version < 4) || (!mainkey && sub_pk->version < 4)) {
        k27_log_info(_("You can't change the expiration date of a v3 key\n"));
        free_secret_key(sk);
        return KEYEDIT_REFUSED;
      }
      // The secret block holds a copy of the same signature: it is found by
      // its values, so that the binding of another subkey or an older
      // self-signature is never the one replaced.
      KBNODE sn = nullptr;
      for (KBNODE s = sec_keyblock; s; s = s->next) {
        if (s->pkt->pkttype == PKT_SIGNATURE && s->pkt->pkt.signature->sig_class == sig->sig_class &&
            cmp_signatures(s->pkt->pkt.signature, sig) == 0) {
          sn = s;
          break;
        }
      }
      // Not fatal: the public signature is renewed all the same, and the secret block is left
      // alone for this one.
      if (!sn) {
        k27_log_info(_("No corresponding signature in secret ring\n"));
      }
      PKT_signature *newsig = nullptr;
      const int rc = mainkey ? update_keysig_packet(&newsig, sig, main_pk, uid, nullptr, sk, keygen_add_key_expire,
                                                    main_pk)
                             : update_keysig_packet(&newsig, sig, main_pk, nullptr, sub_pk, sk, keygen_add_key_expire,
                                                    sub_pk);
      if (rc) {
        k27_log_error(_("make_keysig_packet failed: %s\n"), k27_errstr(rc));
        free_secret_key(sk);
        return 0;
      }
      // Must come before newsig is copied for the secret block, so that both blocks get the new
      // back-signature. On failure newsig belongs to no block yet and is freed here.
      if (!mainkey && renew_backsig(newsig, main_pk, sub_pk, sec_keyblock)) {
        free_seckey_enc(newsig);
        free_secret_key(sk);
        return 0;
      }
      if (sn) {
        keyedit_replace_sig(sn, copy_signature(nullptr, newsig));
      }
      keyedit_replace_sig(node, newsig);
      // Ends the work on this subkey: with sub_pk null, later signatures fail the test above. In
      // primary key mode it was null already, and mainkey keeps the walk going over further user
      // IDs.
      sub_pk = nullptr;
    }
  }
  free_secret_key(sk);
  keyedit_update_trust = 1;
  return 1;
}

// Adds the missing back-signature to each signing subkey that has a usable binding and a secret
// part, and renews the binding around it. Returns 1 if at least one subkey was changed, even when
// a later one failed.
int menu_backsign(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  k27_assert(pub_keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
  k27_assert(sec_keyblock->pkt->pkttype == PKT_SECRET_KEY);
  // Brings the usage, revocation, back-signature and chosen self-signature marks up to date; the
  // loop below decides by them.
  merge_keys_and_selfsig(pub_keyblock);
  PKT_public_key *main_pk = pub_keyblock->pkt->pkt.public_key;
  PKT_secret_key *main_sk = copy_secret_key(nullptr, sec_keyblock->pkt->pkt.secret_key);
  u32 main_keyid[2];
  keyid_from_pk(main_pk, main_keyid);
  const u32 timestamp = make_timestamp();
  int modified = 0;

  for (KBNODE node = pub_keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_PUBLIC_SUBKEY) {
      continue;
    }
    PKT_public_key *sub_pk = node->pkt->pkt.public_key;
    if (refused_as_revoked(sub_pk)) {
      continue;
    }
    if (!(sub_pk->pubkey_usage & USAGE_SIGN)) {
      tty_printf(_("subkey %s does not sign and so does not need to be cross-certified\n"), keystr_from_pk(sub_pk));
      continue;
    }
    if (sub_pk->backsig) {
      tty_printf(_("signing subkey %s is already cross-certified\n"), keystr_from_pk(sub_pk));
      continue;
    }
    KBNODE sig_pk = nullptr;
    for (KBNODE n = node->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
      PKT_signature *s = n->pkt->pkt.signature;
      // A back-signature is embedded in a subpacket, which version 3 signatures do not have, so an
      // older binding cannot carry one.
      if (s->version >= 4 && s->flags.chosen_selfsig) {
        sig_pk = n;
        break;
      }
    }
    if (!sig_pk) {
      continue;
    }
    KBNODE sknode = find_secret_subkey(sec_keyblock, sub_pk);
    if (!sknode) {
      tty_printf(_("no secret subkey for public subkey %s - ignoring\n"), keystr_from_pk(sub_pk));
      continue;
    }
    PKT_secret_key *sub_sk = copy_secret_key(nullptr, sknode->pkt->pkt.secret_key);
    KBNODE sig_sk = nullptr;
    // Stops at the next secret subkey, so that the binding of another subkey is not taken for this
    // one. Within that range the first signature with the same issuer and class counts.
    for (KBNODE s = sknode->next; s && s->pkt->pkttype != PKT_SECRET_SUBKEY; s = s->next) {
      if (s->pkt->pkttype == PKT_SIGNATURE) {
        PKT_signature *a = s->pkt->pkt.signature;
        PKT_signature *b = sig_pk->pkt->pkt.signature;
        if (a->version >= 4 && a->keyid[0] == b->keyid[0] && a->keyid[1] == b->keyid[1] &&
            a->sig_class == b->sig_class) {
          sig_sk = s;
          break;
        }
      }
    }

    // The user types the passphrase once: it is handed on to each key.
    reuse_last_passphrase();
    // The back-signature goes into the old binding first. The update below then makes the new
    // binding from it, with no callback because nothing else is to change.
    int rc = make_backsig(sig_pk->pkt->pkt.signature, main_pk, sub_pk, sub_sk, timestamp);
    free_secret_key(sub_sk);
    if (rc) {
      k27_log_error(_("make_backsig failed: %s\n"), k27_errstr(rc));
      break;
    }
    PKT_signature *newsig = nullptr;
    // Handed on a second time because the next signature is made by another key, the primary one.
    reuse_last_passphrase();
    rc = update_keysig_packet(&newsig, sig_pk->pkt->pkt.signature, main_pk, nullptr, sub_pk, main_sk, nullptr,
                              nullptr);
    if (rc) {
      k27_log_error(_("update_keysig_packet failed: %s\n"), k27_errstr(rc));
      break;
    }
    if (sig_sk) {
      keyedit_replace_sig(sig_sk, copy_signature(nullptr, newsig));
    }
    keyedit_replace_sig(sig_pk, newsig);
    modified = 1;
  }
  // Reached after a break as well, so a failed signing does not leave a passphrase set.
  set_next_passphrase(nullptr);
  free_secret_key(main_sk);
  return modified;
}

// The disabled mark is one bit beside the ownertrust value, so enabling a key again brings back
// the trust it had. The block must contain a public key. Returns 0 in both cases, as the key block
// itself is not changed.
int enable_disable_key(KBNODE keyblock, int disable) {
  PKT_public_key *pk = find_kbnode(keyblock, PKT_PUBLIC_KEY)->pkt->pkt.public_key;
  const unsigned int trust = get_ownertrust(pk);
  const unsigned int newtrust = disable ? (trust | TRUST_FLAG_DISABLED) : (trust & ~TRUST_FLAG_DISABLED);
  // An unchanged value is not written, so disabling a disabled key leaves the trust database
  // alone.
  if (trust != newtrust) {
    update_ownertrust(pk, newtrust);
  }
  return 0;
}

void menu_showphoto(KBNODE keyblock) {
  // With no user ID selected, the photos of all of them are shown.
  const bool select_all = !count_selected_uids(keyblock);
  PKT_public_key *pk = nullptr;
  int count = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_KEY) {
      pk = node->pkt->pkt.public_key;
    } else if (node->pkt->pkttype == PKT_USER_ID) {
      PKT_user_id *uid = node->pkt->pkt.user_id;
      // Counts every user ID, also those skipped below, so the number shown is the position in the
      // block: a photo after one text ID is uid 2.
      count++;
      if (!pk || (!select_all && !(node->flag & NODE_SELECTED_UID)) || !uid->attribs) {
        continue;
      }
      for (int i = 0; i < uid->numattribs; i++) {
        byte type = 0;
        u32 size = 0;
        // Type 1 is the image attribute of OpenPGP. Other attributes, and images whose header
        // cannot be parsed, are passed over silently.
        if (uid->attribs[i].type == 1 && parse_image_header(&uid->attribs[i], &type, &size)) {
          tty_printf(_("Displaying %s photo ID of size %ld for key %s (uid %d)\n"), image_type_to_string(type, 1),
                     static_cast<long>(size), keystr_from_pk(pk), count);
          show_photos(&uid->attribs[i], 1, pk, nullptr, uid);
        }
      }
    }
  }
}

// Finds the public key that matches a node of the secret block. The result still belongs to
// pub_keyblock and must not be freed; null means no match or a node that is no key.
PKT_public_key *find_pk_from_sknode(KBNODE pub_keyblock, KBNODE sec_node) {
  if (sec_node->pkt->pkttype == PKT_SECRET_KEY) {
    // The primary key is matched by its place at the head, without comparing key IDs: both blocks
    // are expected to be of the same key.
    return pub_keyblock->pkt->pkttype == PKT_PUBLIC_KEY ? pub_keyblock->pkt->pkt.public_key : nullptr;
  }
  if (sec_node->pkt->pkttype != PKT_SECRET_SUBKEY) {
    return nullptr;
  }
  PKT_secret_key *sk = sec_node->pkt->pkt.secret_key;
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      PKT_public_key *pk = node->pkt->pkt.public_key;
      // Compares the key IDs stored in the packets and does not compute them, so they must have
      // been filled in on both sides beforehand.
      if (pk->keyid[0] == sk->keyid[0] && pk->keyid[1] == sk->keyid[1]) {
        return pk;
      }
    }
  }
  return nullptr;
}
