// The ownertrust editor: the menu that asks how far the owner of a key is
// trusted to certify others. Validation asks it (mode 0: skip or quit) for
// signers without an ownertrust, the key editor (mode 1: back to the menu,
// ultimate trust offered) on request.
#include <cstring>

#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "runtime/options.h"
#include "exchange/photoid.h"
#include "runtime/status.h"
#include "pkclist-ownertrust.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// The key, its other user IDs and its fingerprint, before the question of
// validation.
void show_key(PKT_public_key *pk, u32 *keyid) {
  // The key is shown first by its keyid as the caller derived it, and the user ID for the heading
  // is fetched through that same keyid, so both must belong to pk.
  tty_printf(_("No trust value assigned to:\n"));
  tty_printf("%4u%c/%s %s\n", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr(keyid),
             datestr_from_pk(pk));
  char *p = get_user_id_native(keyid);
  tty_printf(_("      \"%s\"\n"), p);
  xfree(p);
  // The aliases need the whole keyblock. If it cannot be had, the question still goes ahead with
  // the heading and the fingerprint alone.
  if (KBNODE keyblock = get_pubkeyblock(keyid)) {
    for (KBNODE node = keyblock; node; node = node->next) {
      if (node->pkt->pkttype != PKT_USER_ID) {
        continue;
      }
      PKT_user_id *uid = node->pkt->pkt.user_id;
      // Revoked and expired user IDs are no evidence of who the owner is. A primary ID is left out
      // of the aka lines unless it carries attribute data, so a primary photo ID still passes and
      // can be displayed below.
      if (uid->is_revoked || uid->is_expired || (uid->is_primary && !uid->attrib_data)) {
        continue;
      }
      if ((opt.list_options & LIST_SHOW_PHOTOS) && uid->attribs) {
        show_photos(uid->attribs, uid->numattribs, pk, nullptr, uid);
      }
      p = utf8_to_native(uid->name, static_cast<size_t>(uid->len), 0);
      tty_printf(_("  aka \"%s\"\n"), p);
      xfree(p);
    }
    release_kbnode(keyblock);
  }
  print_fingerprint(pk, nullptr, 2);
  tty_printf("\n");
}

// Offers only the values from min_num up, so the menu agrees with the range test in
// do_edit_ownertrust: with a minimum of TRUST_MARGINAL, min_num is 3 and the lines for 1 and 2 are
// missing. The value 5 appears in mode 1 only.
void show_choices(int mode, int min_num, unsigned int minimum) {
  if (opt.trust_model == TM_DIRECT) {
    tty_printf(_("How much do you trust that this key actually belongs to the named user?\n"));
  } else {
    tty_printf(_("Please decide how far you trust this user to correctly verify other users' keys\n"
                 "(by looking at passports, checking fingerprints from different sources, etc.)\n"));
  }
  tty_printf("\n");
  if (min_num <= 1) {
    tty_printf(_("  %d = I don't know or won't say\n"), 1);
  }
  if (min_num <= 2) {
    tty_printf(_("  %d = I do NOT trust\n"), 2);
  }
  if (min_num <= 3) {
    tty_printf(_("  %d = I trust marginally\n"), 3);
  }
  if (min_num <= 4) {
    tty_printf(_("  %d = I trust fully\n"), 4);
  }
  if (mode) {
    tty_printf(_("  %d = I trust ultimately\n"), 5);
    tty_printf(_("  m = back to the main menu\n"));
  } else {
    tty_printf(_("  s = skip this key\n"));
    tty_printf(_("  q = quit\n"));
  }
  tty_printf("\n");
  if (minimum) {
    tty_printf(_("The minimum trust level for this key is: %s\n\n"), trust_value_to_string(minimum));
  }
}

// 1 with the chosen value in *new_trust, 0 skip or back to the menu, -1 quit.
int do_edit_ownertrust(PKT_public_key *pk, int mode, unsigned int *new_trust, int defer_help) {
  // The minimum becomes the lowest digit accepted. A minimum other than the three tested here,
  // such as none at all, leaves the full range from 1.
  const unsigned int minimum = get_min_ownertrust(pk);
  const int min_num = minimum == TRUST_NEVER      ? 2
                      : minimum == TRUST_MARGINAL ? 3
                      : minimum == TRUST_FULLY    ? 4
                                                  : 1;
  // The translation supplies the letters in pairs of lower and upper case, and the tests below
  // pick them by position: 2 and 3 for the menu, 4 and 5 for quit, 6 and 7 for skip. A translation
  // that changes the order changes the meaning of the answers, and one that is not eight bytes
  // long ends in BUG.
  const char *ans = _("iImMqQsS");
  if (std::strlen(ans) != 8) {
    BUG();
  }
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  // With defer_help set, the first question comes without the key and the menu, and only an empty
  // answer brings them up.
  bool did_help = defer_help;
  for (;;) {
    if (!did_help) {
      if (!mode) {
        show_key(pk, keyid);
      }
      show_choices(mode, min_num, minimum);
      did_help = true;
    }
    char *p = cpr_get("edit_ownertrust.value", _("Your decision? "));
    trim_spaces(p);
    cpr_kill_prompt();
    int result = 2;  // ask again
    const char c = *p;
    // An empty answer clears did_help, so the next round prints the menu again, and in mode 0 the
    // key as well.
    if (!c) {
      did_help = false;
    } else if (p[1]) {
      // longer than one character: ask again, without the help
    } else if (c >= '0' + min_num && c <= (mode ? '5' : '4')) {
      static constexpr unsigned int kValues[] = {TRUST_UNDEFINED, TRUST_NEVER, TRUST_MARGINAL, TRUST_FULLY,
                                                 TRUST_ULTIMATE};
      const unsigned int trust = kValues[c - '1'];
      // Ultimate trust needs a second confirmation. If it is refused, result stays 2 and the
      // question is put again, with nothing stored.
      if (trust != TRUST_ULTIMATE ||
          cpr_get_answer_is_yes("edit_ownertrust.set_ultimate.okay",
                                _("Do you really want to set this key to ultimate trust? (y/N) "))) {
        *new_trust = trust;
        result = 1;
      }
    } else if (mode && (c == ans[2] || c == ans[3] || c == CONTROL_D)) {
      result = 0;
    } else if (!mode && (c == ans[6] || c == ans[7])) {
      result = 0;
    } else if (!mode && (c == ans[4] || c == ans[5])) {
      result = -1;
    }
    xfree(p);
    if (result != 2) {
      return result;
    }
  }
}

}  // namespace

// The trust database is written only when a value was chosen. Skip, back and quit leave the stored
// ownertrust as it was.
int edit_ownertrust(PKT_public_key *pk, int mode) {
  unsigned int trust = 0;
  const int rc = do_edit_ownertrust(pk, mode, &trust, 0);
  if (rc == 1) {
    // The disabled flag shares the stored value with the ownertrust. It is taken from the old
    // value, which must be read before the update, since otherwise a new ownertrust would enable a
    // disabled key again.
    trust &= ~TRUST_FLAG_DISABLED;
    trust |= get_ownertrust(pk) & TRUST_FLAG_DISABLED;
    update_ownertrust(pk, trust);
  }
  return rc;
}

int ask_ownertrust(u32 *kid, int minimum) {
  PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  int ot;
  const int rc = get_pubkey(pk, kid);
  if (rc) {
    k27_log_error(_("public key %s not found: %s\n"), keystr(kid), k27_errstr(rc));
    // A missing key yields 0, which the caller can tell from the -1 of a user who quits.
    ot = 0;
  } else if (opt.force_ownertrust) {
    k27_log_info("force trust for key %s to %s\n", keystr(kid), trust_value_to_string(opt.force_ownertrust));
    update_ownertrust(pk, opt.force_ownertrust);
    ot = opt.force_ownertrust;
  } else {
    const int changed = edit_ownertrust(pk, 0);
    if (changed > 0) {
      // edit_ownertrust reports only that something was stored, so the value itself is read back
      // and includes a disabled flag that was carried over.
      ot = static_cast<int>(get_ownertrust(pk));
    } else if (!changed) {
      ot = minimum ? minimum : TRUST_UNDEFINED;
    } else {
      ot = -1;
    }
  }
  free_public_key(pk);
  return ot;
}
