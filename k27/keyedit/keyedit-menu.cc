// The key editor's menu: loads the public key block (and the secret one),
// reads commands from a list or the prompt, dispatches them and writes the
// changed blocks back on "save".
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "secret/card.h"
#include "cardedit/cardedit.h"
#include "exchange/import.h"
#include "keydb/keydb.h"
#include "keyedit-menu.h"
#include "keyedit.h"
#include "keygen/keygen.h"
#include "exchange/keylist.h"
#include "exchange/keyserver.h"
#include "runtime/main.h"
#include "message/pkclist-ownertrust.h"
#include "runtime/options.h"
#include "exchange/photoid.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

int keyedit_update_trust = 0;

namespace {

// Merges the self-signature properties into a block that a command changed.
void merge(KBNODE keyblock) {
  if (keyblock) {
    merge_keys_and_selfsig(keyblock);
  }
}

// The secret key block of the primary key of keyblock, read through a new
// handle over the secret keyrings; null (with the handle released) when
// there is none.
KBNODE load_secret_block(KBNODE keyblock, const char *username, KEYDB_HANDLE *ret_hd) {
  *ret_hd = nullptr;
  KEYDB_HANDLE hd = keydb_new(1);
  byte afp[20] = {};
  size_t an = 0;
  fingerprint_from_pk(keyblock->pkt->pkt.public_key, afp, &an);
  KBNODE sec_keyblock = nullptr;
  int rc = keydb_search_fpr(hd, afp);
  if (!rc) {
    rc = keydb_get_keyblock(hd, &sec_keyblock);
    if (rc) {
      k27_log_error(_("error reading secret keyblock \"%s\": %s\n"), username, k27_errstr(rc));
    }
  }
  if (rc || !sec_keyblock) {
    keydb_release(hd);
    return nullptr;
  }
  *ret_hd = hd;
  return sec_keyblock;
}

// The sign command with its modifier text; false when the rest of the
// command list is to be abandoned.

bool do_sign(KBNODE keyblock, STRLIST locusr, const char *modifiers, int *modified) {
  int interactive = 0;
  PKT_public_key *pk = keyblock->pkt->pkt.public_key;
  if (pk->is_revoked) {
    tty_printf(_("Key is revoked."));
    if (opt.expert) {
      tty_printf("  ");
      if (!cpr_get_answer_is_yes("keyedit.sign_revoked.okay", _("Are you sure you still want to sign it? (y/N) "))) {
        return true;
      }
    } else {
      tty_printf(_("  Unable to sign.\n"));
      return true;
    }
  }
  if (count_uids(keyblock) > 1 && !count_selected_uids(keyblock)) {
    if (!cpr_get_answer_is_yes("keyedit.sign_all.okay", _("Really sign all user IDs? (y/N) "))) {
      if (opt.interactive) {
        interactive = 1;
      } else {
        tty_printf(_("Hint: Select the user IDs to sign\n"));
        return false;
      }
    }
  }
  int localsig = 0, nonrevokesig = 0, trustsig = 0;
  if (!parse_sign_type(modifiers, &localsig, &nonrevokesig, &trustsig)) {
    tty_printf(_("Unknown signature type `%s'\n"), modifiers);
    return true;
  }
  sign_uids(keyblock, locusr, modified, localsig, nonrevokesig, trustsig, interactive);
  return true;
}

}  // namespace

void keyedit_menu(const char *username, STRLIST locusr, STRLIST commands, int quiet, int seckey_check) {
  if (!commands && opt.batch && opt.command_fd == -1) {
    k27_log_error(_("can't do this in batch mode\n"));
    return;
  }

  KBNODE keyblock = nullptr;
  KEYDB_HANDLE kdbhd = nullptr;
  KBNODE sec_keyblock = nullptr;
  KEYDB_HANDLE sec_kdbhd = nullptr;
  int modified = 0;
  int sec_modified = 0;
  bool have_commands = commands != nullptr;
  char *answer = nullptr;

  // The lookup itself says nothing: a name that finds no key is reported
  // here, so that the run does not end as if the key had been edited.
  if (int rc = locate_pubkey_byname(nullptr, username, &keyblock, &kdbhd, 1)) {
    k27_log_error(_("key \"%s\" not found: %s\n"), username, k27_errstr(rc));
    return;
  }

  if (fix_keyblock(keyblock)) {
    modified = 1;
  }
  if (collapse_uids(&keyblock)) {
    modified = 1;
  }
  reorder_keyblock(keyblock);
  if (modified) {
    merge_keys_and_selfsig(keyblock);
  }

  if (seckey_check) {
    sec_keyblock = load_secret_block(keyblock, username, &sec_kdbhd);
    if (sec_keyblock) {
      merge_keys_and_selfsig(sec_keyblock);
      if (fix_keyblock(sec_keyblock)) {
        sec_modified = 1;
      }
      if (!quiet) {
        tty_printf(_("Secret key is available.\n"));
      }
    }
  }

  int toggle = 0;
  KBNODE cur_keyblock = keyblock;
  bool redisplay = true;
  bool leave = false;
  while (!leave) {
    tty_printf("\n");
    if (redisplay && !quiet) {
      show_key_with_all_names(cur_keyblock, 0, 1, 0, 1, 0);
      tty_printf("\n");
      redisplay = false;
    }

    do {
      xfree(answer);
      answer = nullptr;
      if (have_commands) {
        if (commands) {
          answer = xstrdup(commands->d);
          commands = commands->next;
        } else if (opt.batch) {
          answer = xstrdup("quit");
        } else {
          have_commands = false;
        }
      }
      if (!have_commands) {
        answer = cpr_get_no_help("keyedit.prompt", _("Command> "));
        cpr_kill_prompt();
      }
      trim_spaces(answer);
    } while (*answer == '#');

    const char *arg_string = "";
    int arg_number = 0;
    const cmd_row *row = nullptr;
    enum cmdids cmd;
    if (!*answer) {
      cmd = cmdLIST;
    } else if (*answer == CONTROL_D) {
      cmd = cmdQUIT;
    } else if (std::isdigit(static_cast<unsigned char>(*answer))) {
      cmd = cmdSELUID;
      arg_number = std::atoi(answer);
    } else {
      char *p = std::strchr(answer, ' ');
      if (p) {
        *p++ = 0;
        trim_spaces(answer);
        trim_spaces(p);
        arg_number = std::atoi(p);
        arg_string = p;
      }
      row = keyedit_lookup_command(answer);
      cmd = row->id;
    }
    const int flags = row ? row->flags : 0;

    if ((flags & CMD_NEEDS_SECRET) && !sec_keyblock) {
      tty_printf(_("Need the secret key to do this.\n"));
      continue;
    }
    if (((flags & CMD_NOT_WITH_SECRET) && sec_keyblock && toggle) ||
        ((flags & CMD_ONLY_WITH_SECRET) && sec_keyblock && !toggle)) {
      tty_printf(_("Please use the command \"toggle\" first.\n"));
      continue;
    }
    // A new self-signature or binding would be newer than the revocation,
    // and readers would take the key for live again.
    if ((flags & CMD_SELF_SIGNS) && keyblock->pkt->pkt.public_key->is_revoked) {
      tty_printf(_("Key %s is revoked: no new self-signature or binding is made for it.\n"),
                 keystr_from_pk(keyblock->pkt->pkt.public_key));
      continue;
    }

    // What a command that renewed or added signatures leaves to the menu.
    auto public_changed = [&] {
      merge(keyblock);
      modified = 1;
      redisplay = true;
    };
    auto both_changed = [&] {
      redisplay = true;
      modified = 1;
      sec_modified = 1;
      merge(sec_keyblock);
      merge(keyblock);
    };
    bool photo = false;
    switch (cmd) {
      case cmdHELP:
        keyedit_show_help(sec_keyblock != nullptr);
        break;
      case cmdLIST:
        redisplay = true;
        break;
      case cmdFPR:
        show_key_and_fingerprint(keyblock);
        break;
      case cmdSELUID:
        if (std::strlen(arg_string) == 40) {
          redisplay = menu_select_uid_namehash(cur_keyblock, arg_string);
        } else {
          redisplay = menu_select_uid(cur_keyblock, arg_number);
        }
        break;
      case cmdSELKEY:
        if (menu_select_key(cur_keyblock, arg_number)) {
          redisplay = true;
        }
        break;
      case cmdCHECK:
        check_all_keysigs(keyblock, count_selected_uids(keyblock));
        break;
      case cmdSIGN:
        if (!do_sign(keyblock, locusr, row && row->name[0] == 's' && !row->name[1] ? "" : answer, &modified)) {
          have_commands = false;
        }
        break;
      case cmdDEBUG:
        dump_kbnode(cur_keyblock);
        break;
      case cmdTOGGLE:
        toggle = !toggle;
        cur_keyblock = toggle ? sec_keyblock : keyblock;
        redisplay = true;
        break;
      case cmdADDPHOTO:
        if (opt.compliance == CO_RFC2440 || opt.compliance == CO_RFC1991 || opt.compliance == CO_PGP2) {
          tty_printf(_("This command is not allowed while in %s mode.\n"), compliance_option_string());
          break;
        }
        photo = true;
        [[fallthrough]];
      case cmdADDUID:
        if (menu_adduid(keyblock, sec_keyblock, photo, *arg_string ? arg_string : nullptr)) {
          keyedit_update_trust = 1;
          both_changed();
        }
        break;
      case cmdDELUID: {
        const int n1 = count_selected_uids(keyblock);
        if (!n1) {
          tty_printf(_("You must select at least one user ID.\n"));
        } else if (real_uids_left(keyblock) < 1) {
          tty_printf(_("You can't delete the last user ID!\n"));
        } else if (cpr_get_answer_is_yes("keyedit.remove.uid.okay",
                                         n1 > 1 ? _("Really remove all selected user IDs? (y/N) ")
                                                : _("Really remove this user ID? (y/N) "))) {
          menu_deluid(keyblock, sec_keyblock);
          redisplay = true;
          modified = 1;
          if (sec_keyblock) {
            sec_modified = 1;
          }
        }
        break;
      }
      case cmdDELSIG:
        if (!count_selected_uids(keyblock)) {
          tty_printf(_("You must select at least one user ID.\n"));
        } else if (menu_delsig(keyblock)) {
          modified = 1;
        }
        break;
      case cmdADDKEY:
        if (generate_subkeypair(keyblock, sec_keyblock)) {
          both_changed();
        }
        break;
      case cmdADDCARDKEY:
        if (card_generate_subkey(keyblock, sec_keyblock)) {
          both_changed();
        }
        break;
      case cmdKEYTOCARD:
        keyedit_keytocard(keyblock, sec_keyblock, &redisplay, &sec_modified);
        break;
      case cmdBKUPTOCARD:
        keyedit_bkuptocard(arg_string, &redisplay, &sec_modified);
        break;
      case cmdDELKEY: {
        const int n1 = count_selected_keys(keyblock);
        if (!n1) {
          tty_printf(_("You must select at least one key.\n"));
        } else if (cpr_get_answer_is_yes("keyedit.remove.subkey.okay",
                                         n1 > 1 ? _("Do you really want to delete the selected keys? (y/N) ")
                                                : _("Do you really want to delete this key? (y/N) "))) {
          menu_delkey(keyblock, sec_keyblock);
          redisplay = true;
          modified = 1;
          if (sec_keyblock) {
            sec_modified = 1;
          }
        }
        break;
      }
      case cmdADDREVOKER:
        if (menu_addrevoker(keyblock, sec_keyblock, !ascii_strcasecmp(arg_string, "sensitive"))) {
          both_changed();
        }
        break;
      case cmdREVUID: {
        const int n1 = count_selected_uids(keyblock);
        if (!n1) {
          tty_printf(_("You must select at least one user ID.\n"));
        } else if (cpr_get_answer_is_yes("keyedit.revoke.uid.okay",
                                         n1 > 1 ? _("Really revoke all selected user IDs? (y/N) ")
                                                : _("Really revoke this user ID? (y/N) "))) {
          if (menu_revuid(keyblock, sec_keyblock)) {
            modified = 1;
            redisplay = true;
          }
        }
        break;
      }
      case cmdREVKEY: {
        const int n1 = count_selected_keys(keyblock);
        if (!n1) {
          if (cpr_get_answer_is_yes("keyedit.revoke.subkey.okay",
                                    _("Do you really want to revoke the entire key? (y/N) "))) {
            if (menu_revkey(keyblock, sec_keyblock)) {
              modified = 1;
            }
            redisplay = true;
          }
        } else if (cpr_get_answer_is_yes("keyedit.revoke.subkey.okay",
                                         n1 > 1 ? _("Do you really want to revoke the selected subkeys? (y/N) ")
                                                : _("Do you really want to revoke this subkey? (y/N) "))) {
          if (menu_revsubkey(keyblock, sec_keyblock)) {
            modified = 1;
          }
          redisplay = true;
        }
        if (modified) {
          merge(keyblock);
        }
        break;
      }
      case cmdEXPIRE:
        if (menu_expire(keyblock, sec_keyblock)) {
          both_changed();
        }
        break;
      case cmdBACKSIGN:
        if (menu_backsign(keyblock, sec_keyblock)) {
          sec_modified = 1;
          modified = 1;
          redisplay = true;
        }
        break;
      case cmdPRIMARY:
        if (menu_set_primary_uid(keyblock, sec_keyblock)) {
          public_changed();
        }
        break;
      case cmdPASSWD:
        if (change_passphrase(sec_keyblock)) {
          sec_modified = 1;
        }
        break;
      case cmdTRUST:
        if (opt.trust_model == TM_EXTERNAL) {
          tty_printf(_("Owner trust may not be set while using a user provided trust database\n"));
          break;
        }
        show_key_with_all_names(keyblock, 0, 0, 0, 1, 0);
        tty_printf("\n");
        if (edit_ownertrust(keyblock->pkt->pkt.public_key, 1) == 1) {
          redisplay = true;
          keyedit_update_trust = 1;
        }
        break;
      case cmdPREF:
      case cmdSHOWPREF: {
        k27_assert(keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
        const unsigned sel = count_selected_uids(keyblock) ? NODE_SELECTED_UID : 0;
        show_names(keyblock, keyblock->pkt->pkt.public_key, sel, cmd == cmdPREF ? 1 : 2);
        break;
      }
      case cmdSETPREF: {
        keygen_set_std_prefs(*arg_string ? arg_string : "default", 0);
        PKT_user_id *tempuid = keygen_get_std_prefs();
        tty_printf(_("Set preference list to:\n"));
        show_prefs(tempuid, nullptr, 1);
        free_user_id(tempuid);
        if (cpr_get_answer_is_yes("keyedit.setpref.okay",
                                  count_selected_uids(keyblock)
                                      ? _("Really update the preferences for the selected user IDs? (y/N) ")
                                      : _("Really update the preferences? (y/N) "))) {
          if (menu_set_preferences(keyblock, sec_keyblock)) {
            merge(keyblock);
            modified = 1;
            redisplay = true;
          }
        }
        break;
      }
      case cmdPREFKS:
        if (menu_set_keyserver_url(*arg_string ? arg_string : nullptr, keyblock, sec_keyblock)) {
          public_changed();
        }
        break;
      case cmdNOTATION:
        if (menu_set_notation(*arg_string ? arg_string : nullptr, keyblock, sec_keyblock)) {
          public_changed();
        }
        break;
      case cmdNOP:
        break;
      case cmdREVSIG:
        if (menu_revsig(keyblock)) {
          redisplay = true;
          modified = 1;
        }
        break;
      case cmdENABLEKEY:
      case cmdDISABLEKEY:
        enable_disable_key(keyblock, cmd == cmdDISABLEKEY);
        break;
      case cmdSHOWPHOTO:
        menu_showphoto(keyblock);
        break;
      case cmdCLEAN:
      case cmdMINIMIZE:
        if (menu_clean(keyblock, cmd == cmdMINIMIZE)) {
          redisplay = true;
          modified = 1;
        }
        break;
      case cmdQUIT:
        if (have_commands || (!modified && !sec_modified)) {
          leave = true;
          break;
        }
        if (!cpr_get_answer_is_yes("keyedit.save.okay", _("Save changes? (y/N) "))) {
          if (cpr_enabled() || cpr_get_answer_is_yes("keyedit.cancel.okay", _("Quit without saving? (y/N) "))) {
            leave = true;
          }
          break;
        }
        [[fallthrough]];
      case cmdSAVE: {
        int rc = 0;
        if (modified || sec_modified) {
          if ((rc = keyedit_save(kdbhd, keyblock, modified, sec_kdbhd, sec_keyblock, sec_modified))) {
            break;
          }
        } else {
          tty_printf(_("Key not changed so no update needed.\n"));
        }
        if (keyedit_update_trust) {
          revalidation_mark();
          keyedit_update_trust = 0;
        }
        leave = true;
        break;
      }
      default:
        if (opt.batch) {
          // Nobody is there to correct the list: what it was meant to do
          // is unknown, so nothing of it is kept.
          k27_log_error(_("invalid command `%s' in batch mode: nothing is saved\n"), answer);
          leave = true;
          break;
        }
        tty_printf("\n");
        tty_printf(_("Invalid command  (try \"help\")\n"));
        break;
    }
  }

  release_kbnode(keyblock);
  release_kbnode(sec_keyblock);
  keydb_release(kdbhd);
  keydb_release(sec_kdbhd);
  xfree(answer);
}
