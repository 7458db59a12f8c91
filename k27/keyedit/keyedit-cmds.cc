// The key editor's commands: one handler per command or group, the command
// table that names them with their flags and help texts, its lookup and
// help listing, and the checks the flags ask for before a handler runs;
// then the sign modifiers and the repair of misplaced certifications.
#include <cerrno>
#include <cstring>

#include "secret/card.h"
#include "cardedit/cardedit.h"
#include "keydb/keydb.h"
#include "keyedit-menu.h"
#include "keyedit.h"
#include "keygen/keygen.h"
#include "runtime/main.h"
#include "message/pkclist-ownertrust.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Merges the self-signature properties into a block that a command changed.
void merge(KBNODE keyblock) {
  if (keyblock) {
    merge_keys_and_selfsig(keyblock);
  }
}

// What a command that renewed or added signatures on the public block
// leaves to the menu.
void public_changed(keyedit_state &st) {
  merge(st.keyblock);
  st.modified = 1;
  st.redisplay = true;
}

// The same for a command that changed both blocks.
void both_changed(keyedit_state &st) {
  st.redisplay = true;
  st.modified = 1;
  st.sec_modified = 1;
  merge(st.sec_keyblock);
  merge(st.keyblock);
}

// The same for deleting user IDs or subkeys, which leaves the secret block
// changed when there is one.
void parts_deleted(keyedit_state &st) {
  st.redisplay = true;
  st.modified = 1;
  if (st.sec_keyblock) {
    st.sec_modified = 1;
  }
}

// The step after a command function that returns 1 (changed), 0 (nothing
// changed) or KEYEDIT_REFUSED.
keyedit_step step_after(int result) {
  return result == KEYEDIT_REFUSED ? KEYEDIT_FAILED : KEYEDIT_NEXT;
}

// A selection that finds nothing has failed: what follows was meant for
// what it would have selected.
keyedit_step selected(keyedit_state &st, int found) {
  st.redisplay = found != 0;
  return found ? KEYEDIT_NEXT : KEYEDIT_FAILED;
}

// ---- Displays and selection ------------------------------------------------

keyedit_step cmd_help(keyedit_state &st, const keyedit_command &) {
  keyedit_show_help(st.sec_keyblock != nullptr);
  return KEYEDIT_NEXT;
}

keyedit_step cmd_list(keyedit_state &st, const keyedit_command &) {
  st.redisplay = true;
  return KEYEDIT_NEXT;
}

keyedit_step cmd_fpr(keyedit_state &st, const keyedit_command &) {
  show_key_and_fingerprint(st.keyblock);
  return KEYEDIT_NEXT;
}

// "uid N", or "uid" with the 40 hex digits of a user ID's name hash.
keyedit_step cmd_select_uid(keyedit_state &st, const keyedit_command &c) {
  return selected(st, std::strlen(c.arg_string) == 40 ? menu_select_uid_namehash(st.cur_keyblock, c.arg_string)
                                                      : menu_select_uid(st.cur_keyblock, c.arg_number));
}

keyedit_step cmd_select_key(keyedit_state &st, const keyedit_command &c) {
  return selected(st, menu_select_key(st.cur_keyblock, c.arg_number));
}

keyedit_step cmd_check(keyedit_state &st, const keyedit_command &) {
  check_all_keysigs(st.keyblock, count_selected_uids(st.keyblock));
  return KEYEDIT_NEXT;
}

keyedit_step cmd_debug(keyedit_state &st, const keyedit_command &) {
  dump_kbnode(st.cur_keyblock);
  return KEYEDIT_NEXT;
}

keyedit_step cmd_toggle(keyedit_state &st, const keyedit_command &) {
  st.toggle = !st.toggle;
  st.cur_keyblock = st.toggle ? st.sec_keyblock : st.keyblock;
  st.redisplay = true;
  return KEYEDIT_NEXT;
}

// "pref" and "showpref": the preferences of the selected user IDs, or of
// all, in the short or the verbose form.
keyedit_step cmd_show_prefs(keyedit_state &st, const keyedit_command &c) {
  k27_assert(st.keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
  const unsigned sel = count_selected_uids(st.keyblock) ? NODE_SELECTED_UID : 0;
  show_names(st.keyblock, st.keyblock->pkt->pkt.public_key, sel, c.row->id == cmdPREF ? 1 : 2);
  return KEYEDIT_NEXT;
}

keyedit_step cmd_showphoto(keyedit_state &st, const keyedit_command &) {
  menu_showphoto(st.keyblock);
  return KEYEDIT_NEXT;
}

keyedit_step cmd_nop(keyedit_state &, const keyedit_command &) {
  return KEYEDIT_NEXT;
}

// ---- Certifications ----------------------------------------------------------

// The sign command with its modifier text.
keyedit_step sign_with(keyedit_state &st, const char *modifiers) {
  int interactive = 0;
  KBNODE keyblock = st.keyblock;
  if (keyblock->pkt->pkt.public_key->is_revoked) {
    tty_printf("%s", _("Key is revoked."));
    const keyedit_sign_answer answer = keyedit_sign_anyway("  ", "keyedit.sign_revoked.okay");
    if (answer != KEYEDIT_SIGN_YES) {
      return answer == KEYEDIT_SIGN_REFUSED ? KEYEDIT_FAILED : KEYEDIT_NEXT;
    }
  }
  if (count_uids(keyblock) > 1 && !count_selected_uids(keyblock)) {
    if (!cpr_get_answer_is_yes("keyedit.sign_all.okay", _("Really sign all user IDs? (y/N) "))) {
      if (!opt.interactive) {
        // The rest of the list was meant for a selection that is not there.
        tty_printf(_("Hint: Select the user IDs to sign\n"));
        st.have_commands = false;
        return KEYEDIT_FAILED;
      }
      interactive = 1;
    }
  }
  int localsig = 0, nonrevokesig = 0, trustsig = 0;
  if (!parse_sign_type(modifiers, &localsig, &nonrevokesig, &trustsig)) {
    tty_printf(_("Unknown signature type `%s'\n"), modifiers);
    return KEYEDIT_FAILED;
  }
  // What sign_uids signed before it failed is marked modified: at the
  // prompt the user may still save it.
  if (sign_uids(keyblock, st.locusr, &st.modified, localsig, nonrevokesig, trustsig, interactive)) {
    return KEYEDIT_FAILED;
  }
  return KEYEDIT_NEXT;
}

// Every word that ends in "sign": what precedes it are the modifiers.
keyedit_step cmd_sign(keyedit_state &st, const keyedit_command &c) {
  return sign_with(st, c.word);
}

// "s": a plain certification.
keyedit_step cmd_sign_plain(keyedit_state &st, const keyedit_command &) {
  return sign_with(st, "");
}

keyedit_step cmd_delsig(keyedit_state &st, const keyedit_command &) {
  // No redisplay, so that the report of what was deleted stays on screen.
  if (menu_delsig(st.keyblock)) {
    st.modified = 1;
  }
  return KEYEDIT_NEXT;
}

keyedit_step cmd_revsig(keyedit_state &st, const keyedit_command &) {
  if (menu_revsig(st.keyblock)) {
    st.redisplay = true;
    st.modified = 1;
  }
  return KEYEDIT_NEXT;
}

// "clean" and "minimize".
keyedit_step cmd_clean(keyedit_state &st, const keyedit_command &c) {
  if (menu_clean(st.keyblock, c.row->id == cmdMINIMIZE)) {
    st.redisplay = true;
    st.modified = 1;
  }
  return KEYEDIT_NEXT;
}

// ---- User IDs ------------------------------------------------------------------

// "adduid" and "addphoto"; the argument names a photo file.
keyedit_step cmd_adduid(keyedit_state &st, const keyedit_command &c) {
  const bool photo = c.row->id == cmdADDPHOTO;
  if (photo && (opt.compliance == CO_RFC2440 || opt.compliance == CO_RFC1991 || opt.compliance == CO_PGP2)) {
    tty_printf(_("This command is not allowed while in %s mode.\n"), compliance_option_string());
    return KEYEDIT_FAILED;
  }
  const int r = menu_adduid(st.keyblock, st.sec_keyblock, photo, *c.arg_string ? c.arg_string : nullptr);
  if (r > 0) {
    keyedit_update_trust = 1;
    both_changed(st);
  }
  return step_after(r);
}

keyedit_step cmd_deluid(keyedit_state &st, const keyedit_command &) {
  if (real_uids_left(st.keyblock) < 1) {
    tty_printf(_("You can't delete the last user ID!\n"));
    return KEYEDIT_FAILED;
  }
  if (cpr_get_answer_is_yes("keyedit.remove.uid.okay", count_selected_uids(st.keyblock) > 1
                                                           ? _("Really remove all selected user IDs? (y/N) ")
                                                           : _("Really remove this user ID? (y/N) "))) {
    menu_deluid(st.keyblock, st.sec_keyblock);
    parts_deleted(st);
  }
  return KEYEDIT_NEXT;
}

keyedit_step cmd_revuid(keyedit_state &st, const keyedit_command &) {
  if (cpr_get_answer_is_yes("keyedit.revoke.uid.okay", count_selected_uids(st.keyblock) > 1
                                                           ? _("Really revoke all selected user IDs? (y/N) ")
                                                           : _("Really revoke this user ID? (y/N) ")) &&
      menu_revuid(st.keyblock, st.sec_keyblock)) {
    st.modified = 1;
    st.redisplay = true;
  }
  return KEYEDIT_NEXT;
}

keyedit_step cmd_primary(keyedit_state &st, const keyedit_command &) {
  const int r = menu_set_primary_uid(st.keyblock, st.sec_keyblock);
  if (r > 0) {
    public_changed(st);
  }
  return step_after(r);
}

// "setpref" and "updpref": the argument's list, or the default one. A list
// that cannot be set leaves the one in force, which is shown and offered
// as before; the command has failed all the same.
keyedit_step cmd_setpref(keyedit_state &st, const keyedit_command &c) {
  const bool prefs_set = !keygen_set_std_prefs(*c.arg_string ? c.arg_string : "default", 0);
  PKT_user_id *tempuid = keygen_get_std_prefs();
  tty_printf(_("Set preference list to:\n"));
  show_prefs(tempuid, nullptr, 1);
  free_user_id(tempuid);
  if (cpr_get_answer_is_yes("keyedit.setpref.okay",
                            count_selected_uids(st.keyblock)
                                ? _("Really update the preferences for the selected user IDs? (y/N) ")
                                : _("Really update the preferences? (y/N) ")) &&
      menu_set_preferences(st.keyblock, st.sec_keyblock)) {
    public_changed(st);
  }
  return prefs_set ? KEYEDIT_NEXT : KEYEDIT_FAILED;
}

// "keyserver" and "notation": a new self-signature carrying the argument.
keyedit_step cmd_uid_subpacket(keyedit_state &st, const keyedit_command &c) {
  auto set = c.row->id == cmdPREFKS ? menu_set_keyserver_url : menu_set_notation;
  const int r = set(*c.arg_string ? c.arg_string : nullptr, st.keyblock, st.sec_keyblock);
  if (r > 0) {
    public_changed(st);
  }
  return step_after(r);
}

// ---- Keys ------------------------------------------------------------------------

// "addkey" and "addcardkey".
keyedit_step cmd_addkey(keyedit_state &st, const keyedit_command &c) {
  auto generate = c.row->id == cmdADDCARDKEY ? card_generate_subkey : generate_subkeypair;
  if (generate(st.keyblock, st.sec_keyblock)) {
    both_changed(st);
  }
  return KEYEDIT_NEXT;
}

keyedit_step cmd_delkey(keyedit_state &st, const keyedit_command &) {
  if (cpr_get_answer_is_yes("keyedit.remove.subkey.okay",
                            count_selected_keys(st.keyblock) > 1
                                ? _("Do you really want to delete the selected keys? (y/N) ")
                                : _("Do you really want to delete this key? (y/N) "))) {
    menu_delkey(st.keyblock, st.sec_keyblock);
    parts_deleted(st);
  }
  return KEYEDIT_NEXT;
}

// The argument "sensitive" asks for a sensitive designation.
keyedit_step cmd_addrevoker(keyedit_state &st, const keyedit_command &c) {
  const int r = menu_addrevoker(st.keyblock, st.sec_keyblock, !ascii_strcasecmp(c.arg_string, "sensitive"));
  if (r > 0) {
    both_changed(st);
  }
  return step_after(r);
}

// The whole key without a selection, else the selected subkeys.
keyedit_step cmd_revkey(keyedit_state &st, const keyedit_command &) {
  const int n1 = count_selected_keys(st.keyblock);
  if (!n1) {
    if (cpr_get_answer_is_yes("keyedit.revoke.subkey.okay", _("Do you really want to revoke the entire key? (y/N) "))) {
      if (menu_revkey(st.keyblock, st.sec_keyblock)) {
        st.modified = 1;
      }
      st.redisplay = true;
    }
  } else if (cpr_get_answer_is_yes("keyedit.revoke.subkey.okay",
                                   n1 > 1 ? _("Do you really want to revoke the selected subkeys? (y/N) ")
                                          : _("Do you really want to revoke this subkey? (y/N) "))) {
    if (menu_revsubkey(st.keyblock, st.sec_keyblock)) {
      st.modified = 1;
    }
    st.redisplay = true;
  }
  if (st.modified) {
    merge(st.keyblock);
  }
  return KEYEDIT_NEXT;
}

keyedit_step cmd_expire(keyedit_state &st, const keyedit_command &) {
  const int r = menu_expire(st.keyblock, st.sec_keyblock);
  if (r > 0) {
    both_changed(st);
  }
  return step_after(r);
}

keyedit_step cmd_backsign(keyedit_state &st, const keyedit_command &) {
  if (menu_backsign(st.keyblock, st.sec_keyblock)) {
    st.sec_modified = 1;
    st.modified = 1;
    st.redisplay = true;
  }
  return KEYEDIT_NEXT;
}

// change_passphrase gives 0 only when the passphrase could not be changed.
keyedit_step cmd_passwd(keyedit_state &st, const keyedit_command &) {
  if (!change_passphrase(st.sec_keyblock)) {
    return KEYEDIT_FAILED;
  }
  st.sec_modified = 1;
  return KEYEDIT_NEXT;
}

keyedit_step cmd_trust(keyedit_state &st, const keyedit_command &) {
  if (opt.trust_model == TM_EXTERNAL) {
    tty_printf(_("Owner trust may not be set while using a user provided trust database\n"));
    return KEYEDIT_FAILED;
  }
  show_key_with_all_names(st.keyblock, 0, 0, 0, 1, 0);
  tty_printf("\n");
  if (edit_ownertrust(st.keyblock->pkt->pkt.public_key, 1) == 1) {
    st.redisplay = true;
    keyedit_update_trust = 1;
  }
  return KEYEDIT_NEXT;
}

// "enable" and "disable": the flag is stored in the trust database at
// once, so the key block is not marked.
keyedit_step cmd_enable(keyedit_state &st, const keyedit_command &c) {
  enable_disable_key(st.keyblock, c.row->id == cmdDISABLEKEY);
  return KEYEDIT_NEXT;
}

// ---- Cards -------------------------------------------------------------------------

// Moves the selected secret subkey, or the primary key, onto the card.
keyedit_step cmd_keytocard(keyedit_state &st, const keyedit_command &) {
  KBNODE node = nullptr;
  switch (count_selected_keys(st.sec_keyblock)) {
    case 0:
      if (cpr_get_answer_is_yes("keyedit.keytocard.use_primary", _("Really move the primary key? (y/N) "))) {
        node = st.sec_keyblock;
      }
      break;
    case 1:
      for (node = st.sec_keyblock; node; node = node->next) {
        if (node->pkt->pkttype == PKT_SECRET_SUBKEY && (node->flag & NODE_SELECTED_KEY)) {
          break;
        }
      }
      break;
    default:
      tty_printf(_("You must select exactly one key.\n"));
      return KEYEDIT_FAILED;
  }
  if (node) {
    PKT_public_key *xxpk = find_pk_from_sknode(st.keyblock, node);
    if (card_store_subkey(node, xxpk ? xxpk->pubkey_usage : 0)) {
      st.redisplay = true;
      st.sec_modified = 1;
    }
  }
  return KEYEDIT_NEXT;
}

// Stores the secret key of a backup file (the argument) on the card.
keyedit_step cmd_bkuptocard(keyedit_state &st, const keyedit_command &c) {
  const char *fname = c.arg_string;
  if (!*fname) {
    tty_printf(_("Command expects a filename argument\n"));
    return KEYEDIT_FAILED;
  }
  IOBUF a = iobuf_open(fname);
  if (a && is_secured_file(iobuf_get_fd(a))) {
    (void)iobuf_close(a);  // an input stream: nothing to lose
    a = nullptr;
    errno = EPERM;
  }
  if (!a) {
    tty_printf(_("Can't open `%s': %s\n"), fname, std::strerror(errno));
    return KEYEDIT_FAILED;
  }
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  init_packet(pkt);
  int rc = parse_packet(a, pkt);
  (void)iobuf_close(a);  // an input stream: nothing to lose
  iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(fname));
  if (!rc && pkt->pkttype != PKT_SECRET_KEY && pkt->pkttype != PKT_SECRET_SUBKEY) {
    rc = K27ERR_SECRET_KEY_NOT_AVAILABLE;
  }
  if (rc) {
    tty_printf(_("Error reading backup key from `%s': %s\n"), fname, k27_errstr(rc));
    free_packet(pkt);
    xfree(pkt);
    return KEYEDIT_FAILED;
  }
  KBNODE node = new_kbnode(pkt);
  if (card_store_subkey(node, 0)) {
    st.redisplay = true;
    st.sec_modified = 1;
  }
  release_kbnode(node);
  return KEYEDIT_NEXT;
}

// ---- Leaving ---------------------------------------------------------------------

// Writes the changed blocks back and leaves; a failed write stays in the
// menu with the changes still marked.
keyedit_step cmd_save(keyedit_state &st, const keyedit_command &) {
  if (st.modified || st.sec_modified) {
    if (keyedit_save(st.kdbhd, st.keyblock, st.modified, st.sec_kdbhd, st.sec_keyblock, st.sec_modified)) {
      return KEYEDIT_FAILED;
    }
  } else {
    tty_printf(_("Key not changed so no update needed.\n"));
  }
  if (keyedit_update_trust) {
    revalidation_mark();
    keyedit_update_trust = 0;
  }
  return KEYEDIT_LEAVE;
}

// Leaves; at the prompt with unsaved changes it asks whether to save them.
keyedit_step cmd_quit(keyedit_state &st, const keyedit_command &c) {
  if (st.have_commands || (!st.modified && !st.sec_modified)) {
    return KEYEDIT_LEAVE;
  }
  if (cpr_get_answer_is_yes("keyedit.save.okay", _("Save changes? (y/N) "))) {
    return cmd_save(st, c);
  }
  if (cpr_enabled() || cpr_get_answer_is_yes("keyedit.cancel.okay", _("Quit without saving? (y/N) "))) {
    return KEYEDIT_LEAVE;
  }
  return KEYEDIT_NEXT;
}

// A word that names no command.
keyedit_step cmd_invalid(keyedit_state &, const keyedit_command &c) {
  if (opt.batch) {
    // Nobody is there to correct the list: what it was meant to do is
    // unknown, so nothing of it is kept.
    k27_log_error(_("invalid command `%s' in batch mode: nothing is saved\n"), c.word);
    return KEYEDIT_LEAVE;
  }
  tty_printf("\n");
  tty_printf(_("Invalid command  (try \"help\")\n"));
  return KEYEDIT_FAILED;
}

// ---- The table -------------------------------------------------------------------

constexpr int NS = CMD_NEEDS_SECRET;
constexpr int NWS = CMD_NOT_WITH_SECRET;
constexpr int OWS = CMD_ONLY_WITH_SECRET;
constexpr int SS = CMD_SELF_SIGNS;
constexpr int SU = CMD_NEEDS_SELECTED_UID;
constexpr int SK = CMD_NEEDS_SELECTED_KEY;

// Looked up in order, the first match winning. "sign" matches every word
// that ends in it, so it comes before the rows of "lsign", "tsign" and
// "nrsign", which only serve the help listing. Rows without a help text
// are left out of the listing.
constexpr cmd_row cmds[] = {
    {"quit", cmdQUIT, 0, "quit this menu", cmd_quit},
    {"q", cmdQUIT, 0, nullptr, cmd_quit},
    {"save", cmdSAVE, 0, "save and quit", cmd_save},
    {"help", cmdHELP, 0, "show this help", cmd_help},
    {"?", cmdHELP, 0, nullptr, cmd_help},
    {"fpr", cmdFPR, 0, "show key fingerprint", cmd_fpr},
    {"list", cmdLIST, 0, "list key and user IDs", cmd_list},
    {"l", cmdLIST, 0, nullptr, cmd_list},
    {"uid", cmdSELUID, 0, "select user ID N", cmd_select_uid},
    {"key", cmdSELKEY, 0, "select subkey N", cmd_select_key},
    {"check", cmdCHECK, 0, "check signatures", cmd_check},
    {"c", cmdCHECK, 0, nullptr, cmd_check},
    {"cross-certify", cmdBACKSIGN, NS | NWS | SS, nullptr, cmd_backsign},
    {"backsign", cmdBACKSIGN, NS | NWS | SS, nullptr, cmd_backsign},
    {"sign", cmdSIGN, NWS | CMD_TAIL_MATCH, "sign selected user IDs [* see below for related commands]", cmd_sign},
    {"s", cmdSIGN, NWS, nullptr, cmd_sign_plain},
    {"lsign", cmdNOP, 0, "sign selected user IDs locally", cmd_nop},
    {"tsign", cmdNOP, 0, "sign selected user IDs with a trust signature", cmd_nop},
    {"nrsign", cmdNOP, 0, "sign selected user IDs with a non-revocable signature", cmd_nop},
    {"debug", cmdDEBUG, 0, nullptr, cmd_debug},
    {"adduid", cmdADDUID, NS | NWS | SS, "add a user ID", cmd_adduid},
    {"addphoto", cmdADDPHOTO, NS | NWS | SS, "add a photo ID", cmd_adduid},
    {"deluid", cmdDELUID, NWS | SU, "delete selected user IDs", cmd_deluid},
    {"delphoto", cmdDELUID, NWS | SU, nullptr, cmd_deluid},
    {"addkey", cmdADDKEY, NS | NWS | SS, "add a subkey", cmd_addkey},
    {"addcardkey", cmdADDCARDKEY, NS | NWS | SS, "add a key to a smartcard", cmd_addkey},
    {"keytocard", cmdKEYTOCARD, NS | OWS, "move a key to a smartcard", cmd_keytocard},
    {"bkuptocard", cmdBKUPTOCARD, NS | OWS, "move a backup key to a smartcard", cmd_bkuptocard},
    {"delkey", cmdDELKEY, NWS | SK, "delete selected subkeys", cmd_delkey},
    {"addrevoker", cmdADDREVOKER, NS | NWS | SS, "add a revocation key", cmd_addrevoker},
    {"delsig", cmdDELSIG, NWS | SU, "delete signatures from the selected user IDs", cmd_delsig},
    {"expire", cmdEXPIRE, NS | NWS | SS, "change the expiration date for the key or selected subkeys", cmd_expire},
    {"primary", cmdPRIMARY, NS | NWS | SS, "flag the selected user ID as primary", cmd_primary},
    {"toggle", cmdTOGGLE, NS, "toggle between the secret and public key listings", cmd_toggle},
    {"t", cmdTOGGLE, NS, nullptr, cmd_toggle},
    {"pref", cmdPREF, NWS, "list preferences (expert)", cmd_show_prefs},
    {"showpref", cmdSHOWPREF, NWS, "list preferences (verbose)", cmd_show_prefs},
    {"setpref", cmdSETPREF, NS | NWS | SS, "set preference list for the selected user IDs", cmd_setpref},
    {"updpref", cmdSETPREF, NS | NWS | SS, nullptr, cmd_setpref},
    {"keyserver", cmdPREFKS, NS | NWS | SS, "set the preferred keyserver URL for the selected user IDs",
     cmd_uid_subpacket},
    {"notation", cmdNOTATION, NS | NWS | SS, "set a notation for the selected user IDs", cmd_uid_subpacket},
    {"passwd", cmdPASSWD, NS | NWS, "change the passphrase", cmd_passwd},
    {"password", cmdPASSWD, NS | NWS, nullptr, cmd_passwd},
    {"trust", cmdTRUST, NWS, "change the ownertrust", cmd_trust},
    {"revsig", cmdREVSIG, NWS, "revoke signatures on the selected user IDs", cmd_revsig},
    {"revuid", cmdREVUID, NS | NWS | SU, "revoke selected user IDs", cmd_revuid},
    {"revphoto", cmdREVUID, NS | NWS | SU, nullptr, cmd_revuid},
    {"revkey", cmdREVKEY, NS | NWS, "revoke key or selected subkeys", cmd_revkey},
    {"enable", cmdENABLEKEY, NWS, "enable key", cmd_enable},
    {"disable", cmdDISABLEKEY, NWS, "disable key", cmd_enable},
    {"showphoto", cmdSHOWPHOTO, 0, "show selected photo IDs", cmd_showphoto},
    {"clean", cmdCLEAN, NWS, "compact unusable user IDs and remove unusable signatures from key", cmd_clean},
    {"minimize", cmdMINIMIZE, NWS, "compact unusable user IDs and remove all signatures from key", cmd_clean},
    {nullptr, cmdNONE, 0, nullptr, cmd_invalid},
};

// Every row has its handler, and only the end row has no name.
constexpr bool rows_complete() {
  for (size_t i = 0; i < DIM(cmds); i++) {
    if (!cmds[i].handler || !cmds[i].name != (i + 1 == DIM(cmds))) {
      return false;
    }
  }
  return true;
}
static_assert(rows_complete());

}  // namespace

void keyedit_show_help(bool have_secret) {
  for (const cmd_row *c = cmds; c->name; c++) {
    if ((c->flags & CMD_NEEDS_SECRET) && !have_secret) {
      continue;
    }
    if (c->desc) {
      tty_printf("%-11s %s\n", c->name, _(c->desc));
    }
  }
  tty_printf("\n");
  tty_printf(_("* The `sign' command may be prefixed with an `l' for local signatures (lsign),\n"
               "  a `t' for trust signatures (tsign), an `nr' for non-revocable signatures\n"
               "  (nrsign), or any combination thereof (ltsign, tnrsign, etc.).\n"));
}

const cmd_row *keyedit_lookup_command(char *word) {
  const size_t n = std::strlen(word);
  const cmd_row *c = cmds;
  for (; c->name; c++) {
    const size_t l = std::strlen(c->name);
    if (c->flags & CMD_TAIL_MATCH) {
      if (n >= l && !ascii_strcasecmp(word + n - l, c->name)) {
        word[n - l] = 0;
        break;
      }
    } else if (!ascii_strcasecmp(word, c->name)) {
      break;
    }
  }
  return c;
}

const cmd_row *keyedit_command_row(enum cmdids id) {
  const cmd_row *c = cmds;
  while (c->name && c->id != id) {
    c++;
  }
  return c;
}

keyedit_step keyedit_run_command(keyedit_state &st, const keyedit_command &c) {
  const int flags = c.row->flags;
  if ((flags & CMD_NEEDS_SECRET) && !st.sec_keyblock) {
    tty_printf(_("Need the secret key to do this.\n"));
    return KEYEDIT_FAILED;
  }
  if (((flags & CMD_NOT_WITH_SECRET) && st.sec_keyblock && st.toggle) ||
      ((flags & CMD_ONLY_WITH_SECRET) && st.sec_keyblock && !st.toggle)) {
    tty_printf(_("Please use the command \"toggle\" first.\n"));
    return KEYEDIT_FAILED;
  }
  // A new self-signature or binding would be newer than the revocation,
  // and readers would take the key for live again.
  if ((flags & CMD_SELF_SIGNS) && st.keyblock->pkt->pkt.public_key->is_revoked) {
    tty_printf(_("Key %s is revoked: no new self-signature or binding is made for it.\n"),
               keystr_from_pk(st.keyblock->pkt->pkt.public_key));
    return KEYEDIT_FAILED;
  }
  if ((flags & CMD_NEEDS_SELECTED_UID) && !count_selected_uids(st.keyblock)) {
    tty_printf(_("You must select at least one user ID.\n"));
    return KEYEDIT_FAILED;
  }
  if ((flags & CMD_NEEDS_SELECTED_KEY) && !count_selected_keys(st.keyblock)) {
    tty_printf(_("You must select at least one key.\n"));
    return KEYEDIT_FAILED;
  }
  // A command that logged an error has failed, whatever its handler
  // returned: the operations below the editor (signing, key generation,
  // the card, the keyrings) report their errors so, and the run's exit
  // status already counts them.
  const int errors = log_get_errorcount(0);
  const keyedit_step step = c.row->handler(st, c);
  return step == KEYEDIT_NEXT && log_get_errorcount(0) != errors ? KEYEDIT_FAILED : step;
}

int parse_sign_type(const char *str, int *localsig, int *nonrevokesig, int *trustsig) {
  const char *p = str;
  while (*p) {
    if (ascii_strncasecmp(p, "l", 1) == 0) {
      *localsig = 1;
      p++;
    } else if (ascii_strncasecmp(p, "nr", 2) == 0) {
      *nonrevokesig = 1;
      p += 2;
    } else if (ascii_strncasecmp(p, "t", 1) == 0) {
      *trustsig = 1;
      p++;
    } else {
      return 0;
    }
  }
  return 1;
}

int fix_keyblock(KBNODE keyblock) {
  KBNODE last = nullptr;
  KBNODE subkey = nullptr;
  int fixed = 0;
  for (KBNODE node = keyblock, prev = nullptr; node; prev = node, node = node->next) {
    const int t = node->pkt->pkttype;
    if ((t == PKT_PUBLIC_SUBKEY || t == PKT_SECRET_SUBKEY) && !subkey) {
      last = prev;
      subkey = node;
    } else if (t == PKT_SIGNATURE && subkey && last) {
      const int c = node->pkt->pkt.signature->sig_class;
      if (c >= 0x10 && c <= 0x13) {
        k27_log_info(_("moving a key signature to the correct place\n"));
        prev->next = node->next;
        node->next = last->next;
        last->next = node;
        node = prev;
        fixed = 1;
      }
    }
  }
  return fixed;
}

PACKET *keyedit_sig_packet(PKT_signature *sig) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = PKT_SIGNATURE;
  pkt->pkt.signature = sig;
  return pkt;
}

void keyedit_replace_sig(KBNODE node, PKT_signature *sig) {
  free_packet(node->pkt);
  xfree(node->pkt);
  node->pkt = keyedit_sig_packet(sig);
}
