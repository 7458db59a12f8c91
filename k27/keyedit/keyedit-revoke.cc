// The key editor's commands that take signatures away or revoke things:
// deleting signatures, cleaning and minimising user IDs, and revoking
// certifications, user IDs, the key or subkeys.
#include <cstdio>
#include <cstring>

#include "keydb/keydb.h"
#include "keyedit.h"
#include "runtime/options.h"
#include "revoke.h"
#include "message/sign.h"
#include "runtime/status.h"
#include "secret/seckey-cert.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

void print_uid_line(const char *indent, PKT_user_id *uid) {
  tty_printf("%s", indent);
  tty_print_utf8_string(reinterpret_cast<const byte *>(uid->name), uid->len);
  tty_printf("\n");
}

// The user-ID node a signature node belongs to: the nearest one before it.
KBNODE uid_of_sig(KBNODE keyblock, KBNODE signode) {
  KBNODE uidnode = nullptr;
  for (KBNODE n = keyblock; n && n != signode; n = n->next) {
    if (n->pkt->pkttype == PKT_USER_ID) {
      uidnode = n;
    }
  }
  return uidnode;
}

// The four OpenPGP certification classes, from generic (0x10) to positive (0x13). Revocations
// (0x30) and subkey bindings (0x18) fall outside the range.
bool is_cert_class(int c) { return c >= 0x10 && c <= 0x13; }

// The primary secret key of a secret block, copied.
PKT_secret_key *copy_primary_sk(KBNODE sec_keyblock) {
  // The caller owns the copy and frees it with free_secret_key. Signing with a copy keeps the
  // editor's own secret block out of the operation. A block without a primary secret key is a
  // programming error here, not a user error.
  KBNODE node = find_kbnode(sec_keyblock, PKT_SECRET_KEY);
  if (!node) {
    BUG();
  }
  return copy_secret_key(nullptr, node->pkt->pkt.secret_key);
}

}  // namespace

// Walks the block with uid set only while inside a selected user ID, so signatures on the key
// itself, on subkeys and on unselected user IDs are passed over. Returns the number of signatures
// deleted.
int menu_delsig(KBNODE pub_keyblock) {
  PKT_user_id *uid = nullptr;
  int changed = 0;
  for (KBNODE node = pub_keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID) {
      uid = (node->flag & NODE_SELECTED_UID) ? node->pkt->pkt.user_id : nullptr;
    } else if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      uid = nullptr;
    } else if (uid && node->pkt->pkttype == PKT_SIGNATURE) {
      print_uid_line("uid  ", uid);
      int inv_sig = 0, no_key = 0, other_err = 0, selfsig = 0;
      const int valid = opt.with_colons
                            ? print_and_check_one_sig_colon(pub_keyblock, node, &inv_sig, &no_key, &other_err,
                                                            &selfsig, 1)
                            : print_and_check_one_sig(pub_keyblock, node, &inv_sig, &no_key, &other_err, &selfsig, 1);
      int yes;
      // The check's results choose the question: good, then invalid or failed, and what is left is
      // a signature whose key is missing. Only agreeing to delete a good one requests a trust
      // update.
      if (valid) {
        yes = cpr_get_answer_yes_no_quit("keyedit.delsig.valid", _("Delete this good signature? (y/N/q)"));
        if (yes == 1) {
          keyedit_update_trust = 1;
        }
      } else if (inv_sig || other_err) {
        yes = cpr_get_answer_yes_no_quit("keyedit.delsig.invalid", _("Delete this invalid signature? (y/N/q)"));
      } else {
        yes = cpr_get_answer_yes_no_quit("keyedit.delsig.unknown", _("Delete this unknown signature? (y/N/q)"));
      }
      // Quitting ends the questions but does not take back earlier answers: signatures already
      // marked are still removed below.
      if (yes == -1) {
        break;
      }
      // A self-signature needs a second confirmation, since it is what ties the user ID to the
      // key.
      if (yes && selfsig &&
          !cpr_get_answer_is_yes("keyedit.delsig.selfsig", _("Really delete this self-signature? (y/N)"))) {
        yes = 0;
      }
      if (yes) {
        // This only marks the node, so the loop can still follow node->next; commit_kbnode unlinks
        // the marked nodes afterwards. The primary key node is never marked, so the caller's
        // pointer to the block stays good.
        delete_kbnode(node);
        changed++;
      }
    }
  }
  if (changed) {
    commit_kbnode(&pub_keyblock);
    tty_printf(changed == 1 ? _("Deleted %d signature.\n") : _("Deleted %d signatures.\n"), changed);
  } else {
    tty_printf(_("Nothing deleted.\n"));
  }
  return changed;
}

// With no user ID selected, all of them are treated. The walk ends at the first subkey, and
// self_only is passed on to clean_one_uid and also picks the wording of the report. Returns 1 if
// any user ID was changed, else 0.
int menu_clean(KBNODE keyblock, int self_only) {
  const bool select_all = !count_selected_uids(keyblock);
  int modified = 0;
  for (KBNODE uidnode = keyblock->next; uidnode && uidnode->pkt->pkttype != PKT_PUBLIC_SUBKEY;
       uidnode = uidnode->next) {
    if (uidnode->pkt->pkttype != PKT_USER_ID || (!select_all && !(uidnode->flag & NODE_SELECTED_UID))) {
      continue;
    }
    PKT_user_id *uid = uidnode->pkt->pkt.user_id;
    char *user = utf8_to_native(uid->name, uid->len, 0);
    int uids = 0, sigs = 0;
    clean_one_uid(keyblock, uidnode, opt.verbose, self_only, &uids, &sigs);
    // A compacted user ID is reported as such even if signatures were counted too. The reason is
    // the first that applies: a user ID both revoked and expired is reported as revoked.
    if (uids) {
      const char *reason = uid->is_revoked ? _("revoked") : uid->is_expired ? _("expired") : _("invalid");
      tty_printf(_("User ID \"%s\" compacted: %s\n"), user, reason);
      modified = 1;
    } else if (sigs) {
      tty_printf(sigs == 1 ? _("User ID \"%s\": %d signature removed\n") : _("User ID \"%s\": %d signatures removed\n"),
                 user, sigs);
      modified = 1;
    } else {
      tty_printf(self_only ? _("User ID \"%s\": already minimized\n") : _("User ID \"%s\": already clean\n"), user);
    }
    xfree(user);
  }
  return modified;
}

// Asks about one signature and records a yes as NODE_REVOKE_MARK; nothing is signed here.
// menu_revsig acts on the marks later.
void ask_revoke_sig(KBNODE keyblock, KBNODE node) {
  KBNODE unode = uid_of_sig(keyblock, node);
  if (!unode) {
    k27_log_error("Oops: no user ID for signature\n");
    return;
  }
  PKT_user_id *uid = unode->pkt->pkt.user_id;
  PKT_signature *sig = node->pkt->pkt.signature;
  if (opt.with_colons) {
    if (uid->attrib_data) {
      std::printf("uat:::::::::%u %lu", static_cast<unsigned>(uid->numattribs), uid->attrib_len);
    } else {
      std::printf("uid:::::::::");
      print_string(stdout, reinterpret_cast<const byte *>(uid->name), uid->len, ':');
    }
    std::printf("\n");
    print_and_check_one_sig_colon(keyblock, node, nullptr, nullptr, nullptr, nullptr, 1);
  } else {
    char *p = utf8_to_native(uid->name, uid->len, 0);
    tty_printf(_("user ID: \"%s\"\n"), p);
    xfree(p);
    // The last slot of the shared format is for "(non-revocable)". It stays empty because
    // menu_revsig offers only revocable signatures.
    tty_printf(_("signed by your key %s on %s%s%s\n"), keystr(sig->keyid), datestr_from_sig(sig),
               sig->flags.exportable ? "" : _(" (non-exportable)"), "");
  }
  bool yes;
  if (sig->flags.expired) {
    tty_printf(_("This signature expired on %s.\n"), expirestr_from_sig(sig));
    yes = cpr_get_answer_is_yes("ask_revoke_sig.expired", _("Are you sure you still want to revoke it? (y/N) "));
  } else {
    yes = cpr_get_answer_is_yes("ask_revoke_sig.one",
                                _("Create a revocation certificate for this signature? (y/N) "));
  }
  if (yes) {
    node->flag |= NODE_REVOKE_MARK;
    // The mark on the user ID serves the summary in menu_revsig, which prints it as a heading
    // above its marked signatures.
    unode->flag |= NODE_REVOKE_MARK;
  }
}

// Runs in stages: look for own certifications, list them and flag the revocable ones as
// candidates, ask about each, show the marked ones for a final confirmation, then sign. Nothing is
// added to the block before the last stage, so backing out earlier returns 0 with only node flags
// altered.
int menu_revsig(KBNODE keyblock) {
  k27_assert(keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
  PKT_public_key *primary_pk = keyblock->pkt->pkt.public_key;
  const bool select_all = !count_selected_uids(keyblock);

  // Whether a user ID is in scope is decided at the user-ID nodes.
  bool any = false;
  bool in_scope = false;
  for (KBNODE node = keyblock; node; node = node->next) {
    // Marks left from an earlier run of the command would otherwise be taken for answers given in
    // this one.
    node->flag &= ~(NODE_REVOKE_MARK | NODE_REVOKE_CANDIDATE);
    if (node->pkt->pkttype == PKT_USER_ID) {
      in_scope = select_all || (node->flag & NODE_SELECTED_UID);
    } else if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      in_scope = false;
    } else if (in_scope && node->pkt->pkttype == PKT_SIGNATURE) {
      PKT_signature *sig = node->pkt->pkt.signature;
      // seckey_available returns 0 when the secret key is present, so this finds certifications
      // the user could revoke.
      if (is_cert_class(sig->sig_class) && seckey_available(sig->keyid) == 0) {
        any = true;
      }
    }
  }
  if (!any) {
    tty_printf(_("Not signed by you.\n"));
    return 0;
  }

  tty_printf(_("You have signed these user IDs on key %s:\n"), keystr_from_pk(primary_pk));
  in_scope = false;
  for (KBNODE node = keyblock; node; node = node->next) {
    node->flag &= ~(NODE_REVOKE_MARK | NODE_REVOKE_CANDIDATE);
    if (node->pkt->pkttype == PKT_USER_ID) {
      in_scope = select_all || (node->flag & NODE_SELECTED_UID);
      if (in_scope) {
        print_uid_line("     ", node->pkt->pkt.user_id);
      }
    } else if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      in_scope = false;
    } else if (in_scope && node->pkt->pkttype == PKT_SIGNATURE) {
      PKT_signature *sig = node->pkt->pkt.signature;
      if (seckey_available(sig->keyid)) {
        continue;
      }
      if (is_cert_class(sig->sig_class)) {
        tty_printf("   ");
        tty_printf(_("signed by your key %s on %s%s%s\n"), keystr(sig->keyid), datestr_from_sig(sig),
                   sig->flags.exportable ? "" : _(" (non-exportable)"),
                   sig->flags.revocable ? "" : _(" (non-revocable)"));
        // A non-revocable certification is listed but never becomes a candidate, so no question is
        // asked about it.
        if (sig->flags.revocable) {
          node->flag |= NODE_REVOKE_CANDIDATE;
        }
      } else if (sig->sig_class == 0x30) {
        tty_printf("   ");
        tty_printf(_("revoked by your key %s on %s\n"), keystr(sig->keyid), datestr_from_sig(sig));
      }
    }
  }
  tty_printf("\n");
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->flag & NODE_REVOKE_CANDIDATE) {
      ask_revoke_sig(keyblock, node);
    }
  }

  bool marked = false;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->flag & NODE_REVOKE_MARK) {
      marked = true;
      break;
    }
  }
  if (!marked) {
    return 0;
  }
  tty_printf(_("You are about to revoke these signatures:\n"));
  for (KBNODE node = keyblock; node; node = node->next) {
    if (!(node->flag & NODE_REVOKE_MARK)) {
      continue;
    }
    if (node->pkt->pkttype == PKT_USER_ID) {
      print_uid_line("     ", node->pkt->pkt.user_id);
    } else if (node->pkt->pkttype == PKT_SIGNATURE) {
      PKT_signature *sig = node->pkt->pkt.signature;
      tty_printf("   ");
      tty_printf(_("signed by your key %s on %s%s%s\n"), keystr(sig->keyid), datestr_from_sig(sig), "",
                 sig->flags.exportable ? "" : _(" (non-exportable)"));
    }
  }
  if (!cpr_get_answer_is_yes("ask_revoke_sig.okay", _("Really create the revocation certificates? (y/N) "))) {
    return 0;
  }
  struct revocation_reason_info *reason = ask_revocation_reason(0, 1, 0);
  if (!reason) {
    return 0;
  }

  int changed = 0;
  // Each new signature changes the list, so the scan starts again from the top after an insertion.
  // With two marked signatures there are three scans: one for each signature, and a last one that
  // finds nothing and ends the loop.
  for (bool again = true; again;) {
    again = false;
    for (KBNODE node = keyblock; node; node = node->next) {
      if (!(node->flag & NODE_REVOKE_MARK) || node->pkt->pkttype != PKT_SIGNATURE) {
        continue;
      }
      KBNODE unode = uid_of_sig(keyblock, node);
      k27_assert(unode);
      PKT_signature *oldsig = node->pkt->pkt.signature;
      struct sign_attrib attrib = {};
      // The revocation of a local certification is made local as well, so it does not travel
      // without the signature it refers to.
      attrib.non_exportable = !oldsig->flags.exportable;
      attrib.reason = reason;
      // Cleared before anything can fail: a signature whose secret key cannot be had is skipped
      // once and not met again on the next scan.
      node->flag &= ~NODE_REVOKE_MARK;
      auto *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
      if (get_seckey_unprotected(sk, oldsig->keyid)) {
        k27_log_info(_("no secret key\n"));
        free_secret_key(sk);
        continue;
      }
      PKT_signature *sig = nullptr;
      const int rc = make_keysig_packet(&sig, primary_pk, unode->pkt->pkt.user_id, nullptr, sk, 0x30, 0, 0, 0, 0,
                                        sign_mk_attrib, &attrib);
      free_secret_key(sk);
      if (rc) {
        k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
        // Revocations made before the failure stay in the block, and changed tells the caller
        // about them.
        release_revocation_reason_info(reason);
        return changed;
      }
      changed = 1;
      keyedit_update_trust = 1;
      // When the key revokes its own certification, the user ID itself is revoked; the flag is set
      // here so that the block in memory shows it at once.
      if (primary_pk->keyid[0] == sig->keyid[0] && primary_pk->keyid[1] == sig->keyid[1]) {
        unode->pkt->pkt.user_id->is_revoked = 1;
      }
      insert_kbnode(unode, new_kbnode(keyedit_sig_packet(sig)), 0);
      again = true;
      break;
    }
  }
  release_revocation_reason_info(reason);
  return changed;
}

// Revokes the selected user IDs with the primary key, one per scan as in menu_revsig. Returns 1 if
// at least one was revoked, also when a later one failed.
int menu_revuid(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  PKT_public_key *pk = pub_keyblock->pkt->pkt.public_key;
  PKT_secret_key *sk = copy_primary_sk(sec_keyblock);
  struct revocation_reason_info *reason = nullptr;
  // A reason is stored in a signature subpacket, which version 3 signatures do not have. It is
  // therefore asked for only if the key or one of its self-signatures is newer than version 3;
  // otherwise reason stays null and a version 3 revocation is requested below.
  bool v4 = pk->version > 3;
  for (KBNODE node = pub_keyblock; node && !v4; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID && node->pkt->pkt.user_id->selfsigversion > 3) {
      v4 = true;
    }
  }
  if (v4) {
    reason = ask_revocation_reason(0, 1, 4);
    if (!reason) {
      free_secret_key(sk);
      return 0;
    }
  }

  int changed = 0;
  for (bool again = true; again;) {
    again = false;
    for (KBNODE node = pub_keyblock; node; node = node->next) {
      if (node->pkt->pkttype != PKT_USER_ID || !(node->flag & NODE_SELECTED_UID)) {
        continue;
      }
      PKT_user_id *uid = node->pkt->pkt.user_id;
      if (uid->is_revoked) {
        char *user = utf8_to_native(uid->name, uid->len, 0);
        k27_log_info(_("user ID \"%s\" is already revoked\n"), user);
        xfree(user);
        continue;
      }
      u32 timestamp = make_timestamp();
      // The revocation must be later than the self-signature it cancels. If created is 1000 and
      // the clock says 990, the message reports 10 seconds and the revocation is dated 1001; if
      // both are 1000, it is also dated 1001.
      if (uid->created >= timestamp) {
        k27_log_info(_("WARNING: a user ID signature is dated %d seconds in the future\n"),
                     static_cast<int>(uid->created - timestamp));
        timestamp = uid->created + 1;
      }
      // Taking the selection away keeps the next scan from stopping at the same user ID again.
      node->flag &= ~NODE_SELECTED_UID;
      struct sign_attrib attrib = {};
      attrib.reason = reason;
      PKT_signature *sig = nullptr;
      const int rc = make_keysig_packet(&sig, pk, uid, nullptr, sk, 0x30, 0, reason ? 0 : 3, timestamp, 0,
                                        sign_mk_attrib, &attrib);
      if (rc) {
        k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
        again = false;
        // Leaves both loops, as again is false; user IDs revoked before this one are still
        // committed and reported.
        break;
      }
      insert_kbnode(node, new_kbnode(keyedit_sig_packet(sig)), 0);
      // The validity is looked up only while no trust update is pending, and one is requested only
      // if the user ID has a recorded validity of at least TRUST_UNDEFINED.
      if (!keyedit_update_trust && (get_validity(pk, uid) & TRUST_MASK) >= TRUST_UNDEFINED) {
        keyedit_update_trust = 1;
      }
      changed = 1;
      uid->is_revoked = 1;
      again = true;
      break;
    }
  }
  if (changed) {
    commit_kbnode(&pub_keyblock);
  }
  free_secret_key(sk);
  release_revocation_reason_info(reason);
  return changed;
}

// Makes a key revocation (class 0x20) over the primary key alone, hence no user ID and no subkey
// in the call. Returns 1 on success; an already revoked key, a cancelled reason or a signing error
// gives 0 with the block unchanged.
int menu_revkey(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  PKT_public_key *pk = pub_keyblock->pkt->pkt.public_key;
  if (pk->is_revoked) {
    tty_printf(_("Key %s is already revoked.\n"), keystr_from_pk(pk));
    return 0;
  }
  struct revocation_reason_info *reason = ask_revocation_reason(1, 0, 0);
  if (!reason) {
    return 0;
  }
  PKT_secret_key *sk = copy_primary_sk(sec_keyblock);
  PKT_signature *sig = nullptr;
  // Version 0 leaves the choice to make_keysig_packet; force_v4_certs asks for version 4.
  const int rc = make_keysig_packet(&sig, pk, nullptr, nullptr, sk, 0x20, 0, opt.force_v4_certs ? 4 : 0, 0, 0,
                                    revocation_reason_build_cb, reason);
  free_secret_key(sk);
  if (rc) {
    k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
    release_revocation_reason_info(reason);
    return 0;
  }
  // Placed with the primary key, ahead of the user IDs, because a signature's position in the
  // block tells what it belongs to.
  insert_kbnode(pub_keyblock, new_kbnode(keyedit_sig_packet(sig)), 0);
  commit_kbnode(&pub_keyblock);
  keyedit_update_trust = 1;
  release_revocation_reason_info(reason);
  return 1;
}

// Revokes the selected subkeys, giving all of them the one reason asked for at the start. The
// signature (class 0x28) covers the primary key and the subkey and is made by the primary key.
int menu_revsubkey(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  struct revocation_reason_info *reason = ask_revocation_reason(1, 0, 0);
  if (!reason) {
    return 0;
  }
  PKT_public_key *mainpk = pub_keyblock->pkt->pkt.public_key;
  int changed = 0;
  for (bool again = true; again;) {
    again = false;
    for (KBNODE node = pub_keyblock; node; node = node->next) {
      if (node->pkt->pkttype != PKT_PUBLIC_SUBKEY || !(node->flag & NODE_SELECTED_KEY)) {
        continue;
      }
      PKT_public_key *subpk = node->pkt->pkt.public_key;
      if (subpk->is_revoked) {
        tty_printf(_("Subkey %s is already revoked.\n"), keystr_from_pk(subpk));
        continue;
      }
      // As with user IDs, deselecting lets the repeated scan move on to the next subkey instead of
      // revoking this one twice.
      node->flag &= ~NODE_SELECTED_KEY;
      // A fresh copy is made for each subkey and freed right after signing, so no path out of the
      // loop has to release it.
      PKT_secret_key *sk = copy_primary_sk(sec_keyblock);
      struct sign_attrib attrib = {};
      attrib.reason = reason;
      PKT_signature *sig = nullptr;
      const int rc =
          make_keysig_packet(&sig, mainpk, nullptr, subpk, sk, 0x28, 0, 0, 0, 0, sign_mk_attrib, &attrib);
      free_secret_key(sk);
      if (rc) {
        k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
        release_revocation_reason_info(reason);
        return changed;
      }
      insert_kbnode(node, new_kbnode(keyedit_sig_packet(sig)), 0);
      changed = 1;
      again = true;
      break;
    }
  }
  commit_kbnode(&pub_keyblock);
  release_revocation_reason_info(reason);
  return changed;
}
