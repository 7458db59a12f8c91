// Certifying user IDs with the user's own keys: which user IDs get signed,
// what happens to existing certifications by the same key, the level,
// expiry and trust questions, and the subpackets of a certification.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keydb/keydb.h"
#include "keyedit.h"
#include "keygen/keygen.h"
#include "message/keylists.h"
#include "runtime/expire.h"
#include "runtime/options.h"
#include "revoke.h"
#include "message/sign.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Step 7 of a signing key: decides for one marked user ID whether it stays
// marked (revoked, expired and unsigned ones need the expert's yes); true
// when it cannot be signed without --expert.
bool check_marked_uid(KBNODE node, bool selfsig, int interactive) {
  PKT_user_id *uid = node->pkt->pkt.user_id;
  char *user = utf8_to_native(uid->name, uid->len, 0);
  bool yesreally = false;
  bool refused = false;
  const char *keyword = nullptr;
  if (uid->is_revoked) {
    tty_printf(_("User ID \"%s\" is revoked."), user);
    keyword = "sign_uid.revoke_okay";
  } else if (uid->is_expired) {
    tty_printf(_("User ID \"%s\" is expired."), user);
    keyword = "sign_uid.expire_okay";
  } else if (!uid->created && !selfsig) {
    tty_printf(_("User ID \"%s\" is not self-signed."), user);
    keyword = "sign_uid.nosig_okay";
  }
  // A self-signature goes ahead without this question. Otherwise a yes keeps the mark and a plain
  // no removes it; without --expert the mark is removed and refused is set, which lets sign_uids
  // tell an impossible signature from a declined one.
  if (keyword) {
    if (selfsig) {
      tty_printf("\n");
    } else {
      const keyedit_sign_answer answer = keyedit_sign_anyway("\n", keyword);
      if (answer == KEYEDIT_SIGN_YES) {
        yesreally = interactive != 0;
      } else {
        node->flag &= ~NODE_REVOKE_MARK;
        refused = answer == KEYEDIT_SIGN_REFUSED;
      }
    }
  }
  // yesreally keeps an interactive user who has just agreed to sign a revoked, expired or unsigned
  // user ID from being asked a second time.
  if ((node->flag & NODE_REVOKE_MARK) && interactive && !yesreally) {
    tty_printf(_("User ID \"%s\" is signable.  "), user);
    if (!cpr_get_answer_is_yes("sign_uid.sign_okay", _("Sign it? (y/N) "))) {
      node->flag &= ~NODE_REVOKE_MARK;
    }
  }
  xfree(user);
  return refused;
}

// Decisions for one signing key; sign_uids makes a fresh one per key, so no answer carries over. A
// duration of 0 means no expiry, a trust_depth of 0 no trust subpacket, and sign_uids frees
// trust_regexp.
struct signer_state {
  bool selfsig = false;
  bool force_v4 = false;
  int sigclass = 0;
  u32 duration = 0;
  byte trust_depth = 0;
  byte trust_value = 0;
  char *trust_regexp = nullptr;
  bool refused = false;  // the key has expired, and there is no --expert to sign it anyway
};

// Step 7 for an existing certification by the signing key under a marked
// user ID: replaced, promoted, or the user ID is already signed.
void check_existing_sig(KBNODE node, KBNODE uidnode, u32 *sk_keyid, signer_state *st, int local) {
  PKT_signature *sig = node->pkt->pkt.signature;
  PKT_user_id *uid = uidnode->pkt->pkt.user_id;
  char *user = utf8_to_native(uid->name, uid->len, 0);
  // The questions run from replaceable signatures to a plain duplicate. The first yes to a
  // replacement returns with the user ID still marked and the old signature flagged for deletion.
  if (st->selfsig && sig->version < 4) {
    tty_printf(_("The self-signature on \"%s\"\nis a PGP 2.x-style signature.\n"), user);
    if (opt.expert && cpr_get_answer_is_yes("sign_uid.v4_promote_okay",
                                            _("Do you want to promote it to an OpenPGP self-signature? (y/N) "))) {
      // sign_uids cleared force_v4 for self-signatures, so it has to be set again here or the
      // replacement would not be held to version 4.
      st->force_v4 = true;
      node->flag |= NODE_DELETE_SIG;
      xfree(user);
      return;
    }
  }
  if (sig->flags.expired) {
    tty_printf(_("Your current signature on \"%s\"\nhas expired.\n"), user);
    if (cpr_get_answer_is_yes("sign_uid.replace_expired_okay",
                              _("Do you want to issue a new signature to replace the expired one? (y/N) "))) {
      node->flag |= NODE_DELETE_SIG;
      xfree(user);
      return;
    }
  }
  // Promotion is offered when the new signature would be exportable; with local set, the old one
  // would be replaced by its own kind.
  if (!sig->flags.exportable && !local) {
    tty_printf(_("Your current signature on \"%s\"\nis a local signature.\n"), user);
    if (cpr_get_answer_is_yes("sign_uid.local_promote_okay",
                              _("Do you want to promote it to a full exportable signature? (y/N) "))) {
      node->flag |= NODE_DELETE_SIG;
      xfree(user);
      return;
    }
  }
  if (!sig->flags.exportable && local) {
    tty_printf(_("\"%s\" was already locally signed by key %s\n"), user, keystr(sk_keyid));
  } else {
    tty_printf(_("\"%s\" was already signed by key %s\n"), user, keystr(sk_keyid));
  }
  // A yes here keeps the mark and does not flag the old signature, so the new one is added beside
  // it. Without --expert the question is not put and the user ID is dropped.
  if (!(opt.expert && cpr_get_answer_is_yes("sign_uid.dupe_okay", _("Do you want to sign it again anyway? (y/N) ")))) {
    // Two halves of eight hex digits and the terminating zero take 17 of the 20 bytes.
    char buf[20];
    std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(sk_keyid[0]),
                  static_cast<unsigned long>(sk_keyid[1]));
    write_status_text(STATUS_ALREADY_SIGNED, buf);
    uidnode->flag &= ~NODE_REVOKE_MARK;
  }
  xfree(user);
}

// The certification level (class 0x10 to 0x13).
int ask_cert_class() {
  if (opt.batch || !opt.ask_cert_level) {
    return 0x10 + opt.def_cert_level;
  }
  tty_printf(_("How carefully have you verified the key you are about to sign actually belongs\n"
               "to the person named above?  If you don't know what to answer, enter \"0\".\n"));
  tty_printf("\n");
  const char *lines[] = {_("   (0) I will not answer.%s\n"), _("   (1) I have not checked at all.%s\n"),
                         _("   (2) I have done casual checking.%s\n"),
                         _("   (3) I have done very careful checking.%s\n")};
  for (int i = 0; i < 4; i++) {
    tty_printf(lines[i], opt.def_cert_level == i ? _(" (default)") : "");
  }
  tty_printf("\n");
  for (;;) {
    char *answer = cpr_get("sign_uid.class", _("Your selection? (enter `?' for more information): "));
    // 0 stands for an invalid answer and makes the loop ask again; real classes start at 0x10. An
    // answer of 3 gives 0x13, and 12 is rejected by the test of the second character.
    int cls = 0;
    if (!*answer) {
      cls = 0x10 + opt.def_cert_level;
    } else if (answer[0] >= '0' && answer[0] <= '3' && !answer[1]) {
      cls = 0x10 + (answer[0] - '0');
    } else {
      tty_printf(_("Invalid selection.\n"));
    }
    xfree(answer);
    if (cls) {
      return cls;
    }
  }
}

// Steps 8 to 15 for one signing key: false when this key is to sign
// nothing.
bool prepare_signer(KBNODE keyblock, PKT_secret_key *sk, u32 *sk_keyid, signer_state *st, int local,
                    int nonrevocable, int trust, bool *all_v3, u32 timestamp) {
  PKT_public_key *primary_pk = keyblock->pkt->pkt.public_key;
  if (!count_uids_with_flag(keyblock, NODE_REVOKE_MARK)) {
    tty_printf(_("Nothing to sign with key %s\n"), keystr(sk_keyid));
    return false;
  }
  tty_printf("\n");
  show_key_with_all_names(keyblock, 1, 0, 1, 0, 0);
  tty_printf("\n");

  // An expiry of 0 means the key does not expire. Self-signatures skip this block, so an expired
  // key can still be signed by its own primary key.
  if (primary_pk->expiredate && !st->selfsig) {
    const u32 now = make_timestamp();
    if (primary_pk->expiredate <= now) {
      tty_printf("%s", _("This key has expired!"));
      const keyedit_sign_answer answer = keyedit_sign_anyway("  ", "sign_uid.expired_okay");
      if (answer != KEYEDIT_SIGN_YES) {
        st->refused = answer == KEYEDIT_SIGN_REFUSED;
        return false;
      }
    } else {
      tty_printf(_("This key is due to expire on %s.\n"), expirestr_from_pk(primary_pk));
      if (opt.ask_cert_expire) {
        char *answer = cpr_get("sign_uid.expire", _("Do you want your signature to expire at the same time? (Y/n) "));
        if (answer_is_yes_no_default(answer, 1)) {
          // expiredate is a point in time while duration is a length: with an expiry at 1000 and
          // the clock at 400, the signature lasts 600 seconds. Version 4 is needed because older
          // signatures have no subpacket for an expiry.
          st->duration = primary_pk->expiredate - now;
          st->force_v4 = true;
        }
        cpr_kill_prompt();
        xfree(answer);
      }
    }
  }

  // This runs when no duration was settled above. An all-ones result from either helper is turned
  // into 0, no expiry, so that it is not taken for a very long duration.
  if (!st->duration && !st->selfsig) {
    st->duration = opt.ask_cert_expire ? ask_expire_interval(timestamp, 1, opt.def_cert_expire)
                                       : parse_expire_string(timestamp, opt.def_cert_expire);
    if (st->duration == static_cast<u32>(-1)) {
      st->duration = 0;
    }
  }
  if (st->duration) {
    st->force_v4 = true;
  }

  // This concerns an old-format key that carries no newer signatures. A yes clears the flag
  // through the pointer, so later signing keys in the same command do not ask again.
  if (*all_v3 && (sk->version > 3 || st->force_v4) && primary_pk->version <= 3) {
    tty_printf(_("You may not make an OpenPGP signature on a PGP 2.x key while in --pgp2 mode.\n"));
    tty_printf(_("This would make the key unusable in PGP 2.x.\n"));
    if (!opt.expert ||
        !cpr_get_answer_is_yes("sign_uid.v4_on_v3_okay", _("Are you sure you still want to sign it? (y/N) "))) {
      return false;
    }
    *all_v3 = false;
  }

  // A self-signature gets neither a class nor trust settings here: sign_uids uses 0x13 for it and
  // does not pass the attributes.
  if (!st->selfsig) {
    st->sigclass = ask_cert_class();
    if (trust) {
      trustsig_prompt(&st->trust_value, &st->trust_depth, &st->trust_regexp);
    }
  }

  char *signer = get_user_id_native(sk_keyid);
  tty_printf(_("Are you sure that you want to sign this key with your\nkey \"%s\" (%s)\n"), signer, keystr(sk_keyid));
  xfree(signer);
  if (st->selfsig) {
    tty_printf("\n");
    tty_printf(_("This will be a self-signature.\n"));
    if (local) {
      tty_printf("\n");
      tty_printf(_("WARNING: the signature will not be marked as non-exportable.\n"));
    }
    if (nonrevocable) {
      tty_printf("\n");
      tty_printf(_("WARNING: the signature will not be marked as non-revocable.\n"));
    }
  } else {
    if (local) {
      tty_printf("\n");
      tty_printf(_("The signature will be marked as non-exportable.\n"));
    }
    if (nonrevocable) {
      tty_printf("\n");
      tty_printf(_("The signature will be marked as non-revocable.\n"));
    }
    // The texts go through _() when they are printed. Slot 0 is null because level 0 says nothing,
    // and the range check keeps it from being used.
    static const char *const level_text[] = {nullptr, "I have not checked this key at all.\n",
                                             "I have checked this key casually.\n",
                                             "I have checked this key very carefully.\n"};
    const int level = st->sigclass - 0x10;
    if (level >= 1 && level <= 3) {
      tty_printf("\n");
      tty_printf("%s", _(level_text[level]));
    }
  }
  tty_printf("\n");
  // Batch mode and the yes option are both needed to skip this last question. A no passes over
  // this signing key without setting refused.
  if (!(opt.batch && opt.answer_yes) && !cpr_get_answer_is_yes("sign_uid.okay", _("Really sign? (y/N) "))) {
    return false;
  }
  return true;
}

}  // namespace

// Three answers separate a refusal for want of --expert from a user who said no: a refusal can
// make sign_uids fail, while a declined question does not.
keyedit_sign_answer keyedit_sign_anyway(const char *separator, const char *keyword) {
  if (!opt.expert) {
    tty_printf(_("  Unable to sign.\n"));
    return KEYEDIT_SIGN_REFUSED;
  }
  tty_printf("%s", separator);
  return cpr_get_answer_is_yes(keyword, _("Are you sure you still want to sign it? (y/N) ")) ? KEYEDIT_SIGN_YES
                                                                                                : KEYEDIT_SIGN_DECLINED;
}

// Callback that sign_uids hands to make_keysig_packet to add the subpackets; opaque must point to
// a struct sign_attrib. Attributes that are 0 or null add nothing.
int sign_mk_attrib(PKT_signature *sig, void *opaque) {
  auto *attrib = static_cast<struct sign_attrib *>(opaque);
  byte buf[8];
  if (attrib->non_exportable) {
    // OpenPGP assumes a signature to be exportable and revocable when these subpackets are absent,
    // so just the value 0 needs writing.
    buf[0] = 0;
    build_sig_subpkt(sig, SIGSUBPKT_EXPORTABLE, buf, 1);
  }
  if (attrib->non_revocable) {
    buf[0] = 0;
    build_sig_subpkt(sig, SIGSUBPKT_REVOCABLE, buf, 1);
  }
  if (attrib->reason) {
    revocation_reason_build_cb(sig, attrib->reason);
  }
  if (attrib->trust_depth) {
    buf[0] = attrib->trust_depth;
    buf[1] = attrib->trust_value;
    build_sig_subpkt(sig, SIGSUBPKT_TRUST, buf, 2);
    // The critical bit makes software that does not know the subpacket reject the signature
    // instead of taking the trust as unrestricted. The length includes the terminating zero, which
    // the format calls for.
    if (attrib->trust_regexp) {
      build_sig_subpkt(sig, static_cast<sigsubpkttype_t>(SIGSUBPKT_REGEXP | SIGSUBPKT_FLAG_CRITICAL),
                       reinterpret_cast<const byte *>(attrib->trust_regexp), std::strlen(attrib->trust_regexp) + 1);
    }
  }
  return 0;
}

void trustsig_prompt(byte *trust_value, byte *trust_depth, char **regexp) {
  *trust_value = 0;
  *trust_depth = 0;
  *regexp = nullptr;

  tty_printf(_("Please decide how far you trust this user to correctly verify other users' keys\n"
               "(by looking at passports, checking fingerprints from different sources, etc.)\n"));
  tty_printf("\n");
  tty_printf(_("  %d = I trust marginally\n"), 1);
  tty_printf(_("  %d = I trust fully\n"), 2);
  tty_printf("\n");
  // 0 marks an answer not yet given: 1 stores 60, 2 stores 120, and anything else leaves 0 and
  // asks again.
  while (!*trust_value) {
    char *p = cpr_get("trustsig_prompt.trust_value", _("Your selection? "));
    trim_spaces(p);
    cpr_kill_prompt();
    if (!std::strcmp(p, "1")) {
      *trust_value = 60;
    } else if (!std::strcmp(p, "2")) {
      *trust_value = 120;
    }
    xfree(p);
  }

  tty_printf("\n");
  tty_printf(_("Please enter the depth of this trust signature.\n"
               "A depth greater than 1 allows the key you are signing to make\n"
               "trust signatures on your behalf.\n"));
  tty_printf("\n");
  while (!*trust_depth) {
    char *p = cpr_get("trustsig_prompt.trust_depth", _("Your selection? "));
    trim_spaces(p);
    cpr_kill_prompt();
    *trust_depth = static_cast<byte>(std::atoi(p));
    xfree(p);
  }

  tty_printf("\n");
  tty_printf(_("Please enter a domain to restrict this signature, or enter for none.\n"));
  tty_printf("\n");
  char *p = cpr_get("trustsig_prompt.trust_regexp", _("Your selection? "));
  trim_spaces(p);
  cpr_kill_prompt();
  // An empty answer leaves *regexp null, which means no restriction; otherwise the caller owns the
  // new string and has to xfree it. The domain a.b becomes <[^>]+[@.]a\.b>$, which matches an
  // address at that domain or at one below it.
  if (*p) {
    // Every character that could mean something in the expression is
    // escaped, so the domain matches as written.
    std::string re = "<[^>]+[@.]";
    for (const char *q = p; *q; q++) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (!(c < 0x80 && std::isalnum(c))) {
        re += '\\';
      }
      re += *q;
    }
    re += ">$";
    *regexp = xstrdup(re.c_str());
  }
  xfree(p);
  tty_printf("\n");
}

// For each secret key found for locusr, marks the candidate user IDs, lets the questions clear
// marks, signs what is left, then deletes the replaced signatures. *ret_modified is set at the
// first signature, so it may be 1 even when an error is returned.
int sign_uids(KBNODE keyblock, STRLIST locusr, int *ret_modified, int local, int nonrevocable, int trust,
              int interactive) {
  const bool select_all = !count_selected_uids(keyblock) || interactive;
  const u32 timestamp = make_timestamp();
  bool all_v3 = false;
  if (pgp2_mode()) {
    all_v3 = true;
    for (KBNODE node = keyblock; node; node = node->next) {
      if (node->pkt->pkttype == PKT_SIGNATURE && node->pkt->pkt.signature->version > 3) {
        all_v3 = false;
        break;
      }
    }
  }

  SK_LIST sk_list = nullptr;
  int rc = build_sk_list(locusr, &sk_list, 0, USAGE_CERTIFY);
  if (rc) {
    return rc;
  }
  // A selected user ID that cannot be signed, or an expired key, makes the
  // command fail; signing all user IDs skips the ones that cannot be
  // signed.
  bool refused = false;

  for (SK_LIST sk_rover = sk_list; sk_rover; sk_rover = sk_rover->next) {
    signer_state st;
    // These options need subpackets, which version 3 signatures cannot hold.
    st.force_v4 = local || nonrevocable || trust || opt.cert_policy_url || opt.cert_notations;
    PKT_secret_key *sk = copy_secret_key(nullptr, sk_rover->sk);
    u32 sk_keyid[2];
    keyid_from_sk(sk, sk_keyid);

    // NODE_REVOKE_MARK serves as the to-be-signed mark here. It is set anew for each signing key,
    // because the questions and the signing loop clear it.
    for (KBNODE node = keyblock; node; node = node->next) {
      if (select_all || (node->flag & NODE_SELECTED_UID)) {
        node->flag |= NODE_REVOKE_MARK;
      } else {
        node->flag &= ~NODE_REVOKE_MARK;
      }
    }

    KBNODE uidnode = nullptr;
    for (KBNODE node = keyblock; node; node = node->next) {
      const int t = node->pkt->pkttype;
      if (t == PKT_PUBLIC_KEY) {
        u32 pk_keyid[2];
        keyid_from_pk(node->pkt->pkt.public_key, pk_keyid);
        if (pk_keyid[0] == sk_keyid[0] && pk_keyid[1] == sk_keyid[1]) {
          // The options that forced version 4 are not applied to a self-signature. The primary key
          // comes before the user IDs, so selfsig is settled by the time check_marked_uid needs
          // it.
          st.selfsig = true;
          st.force_v4 = false;
        }
      } else if (t == PKT_USER_ID) {
        uidnode = (node->flag & NODE_REVOKE_MARK) ? node : nullptr;
        if (uidnode) {
          // check_marked_uid has to stand first: it asks questions and clears marks, and must run
          // even when select_all makes its result unimportant.
          if (check_marked_uid(node, st.selfsig, interactive) && !select_all) {
            refused = true;
          }
          if (!(node->flag & NODE_REVOKE_MARK)) {
            uidnode = nullptr;
          }
        }
      } else if (uidnode && t == PKT_SIGNATURE) {
        PKT_signature *sig = node->pkt->pkt.signature;
        if (sig->sig_class >= 0x10 && sig->sig_class <= 0x13 && sig->keyid[0] == sk_keyid[0] &&
            sig->keyid[1] == sk_keyid[1]) {
          check_existing_sig(node, uidnode, sk_keyid, &st, local);
          if (!(uidnode->flag & NODE_REVOKE_MARK)) {
            uidnode = nullptr;
          }
        }
      } else if (t == PKT_PUBLIC_SUBKEY) {
        // Signatures after a subkey belong to that subkey, not to the last user ID.
        uidnode = nullptr;
      }
    }

    if (!prepare_signer(keyblock, sk, sk_keyid, &st, local, nonrevocable, trust, &all_v3, timestamp)) {
      refused = refused || st.refused;
      xfree(st.trust_regexp);
      free_secret_key(sk);
      continue;
    }

    KBNODE node = keyblock;
    PKT_public_key *primary_pk = keyblock->pkt->pkt.public_key;
    while (node) {
      if (node->pkt->pkttype != PKT_USER_ID || !(node->flag & NODE_REVOKE_MARK)) {
        node = node->next;
        continue;
      }
      // Clearing the mark before signing is what ends the loop, since the walk starts again at the
      // head after each insertion.
      node->flag &= ~NODE_REVOKE_MARK;
      struct sign_attrib attrib = {};
      attrib.non_exportable = local;
      attrib.non_revocable = nonrevocable;
      attrib.trust_depth = st.trust_depth;
      attrib.trust_value = st.trust_value;
      attrib.trust_regexp = st.trust_regexp;
      PKT_signature *sig = nullptr;
      if (st.selfsig) {
        rc = make_keysig_packet(&sig, primary_pk, node->pkt->pkt.user_id, nullptr, sk, 0x13, 0, st.force_v4 ? 4 : 0,
                                0, 0, keygen_add_std_prefs, primary_pk);
      } else {
        rc = make_keysig_packet(&sig, primary_pk, node->pkt->pkt.user_id, nullptr, sk, st.sigclass, 0,
                                st.force_v4 ? 4 : 0, timestamp, st.duration, sign_mk_attrib, &attrib);
      }
      if (rc) {
        k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
        xfree(st.trust_regexp);
        free_secret_key(sk);
        release_sk_list(sk_list);
        return rc;
      }
      *ret_modified = 1;
      keyedit_update_trust = 1;
      auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
      pkt->pkttype = PKT_SIGNATURE;
      pkt->pkt.signature = sig;
      insert_kbnode(node, new_kbnode(pkt), PKT_SIGNATURE);
      node = keyblock;
    }
    // Replaced signatures go last, so a signing error, which returns above, leaves the ones
    // flagged for this key in place.
    for (KBNODE n = keyblock; n; n = n->next) {
      if (n->flag & NODE_DELETE_SIG) {
        delete_kbnode(n);
      }
    }
    xfree(st.trust_regexp);
    free_secret_key(sk);
  }
  release_sk_list(sk_list);
  // One refusal is enough for the error, even if other signatures were made; the caller learns of
  // those through ret_modified.
  return refused ? K27ERR_UNUSABLE_PUBLIC_KEY : 0;
}
