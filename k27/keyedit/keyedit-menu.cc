// The key editor's menu: loads the public key block (and the secret one),
// reads commands from a list or the prompt and runs them through the
// command table until one of them leaves (see keyedit-cmds.cc).
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exchange/import.h"
#include "exchange/keylist.h"
#include "exchange/keyserver.h"
#include "keydb/keydb.h"
#include "keyedit-menu.h"
#include "keyedit.h"
#include "keygen/keygen.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "secret/card.h"
#include "util.h"

int keyedit_update_trust = 0;

namespace {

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

// Loads the key blocks into st and repairs them; false when the key is not
// found.
bool load_blocks(keyedit_state &st, const char *username, int quiet, int seckey_check) {
  // The lookup itself says nothing: a name that finds no key is reported
  // here, so that the run does not end as if the key had been edited.
  if (int rc = locate_pubkey_byname(nullptr, username, &st.keyblock, &st.kdbhd, 1)) {
    k27_log_error(_("key \"%s\" not found: %s\n"), username, k27_errstr(rc));
    return false;
  }
  if (fix_keyblock(st.keyblock)) {
    st.modified = 1;
  }
  if (collapse_uids(&st.keyblock)) {
    st.modified = 1;
  }
  reorder_keyblock(st.keyblock);
  if (st.modified) {
    merge_keys_and_selfsig(st.keyblock);
  }
  if (seckey_check) {
    st.sec_keyblock = load_secret_block(st.keyblock, username, &st.sec_kdbhd);
    if (st.sec_keyblock) {
      merge_keys_and_selfsig(st.sec_keyblock);
      if (fix_keyblock(st.sec_keyblock)) {
        st.sec_modified = 1;
      }
      if (!quiet) {
        tty_printf(_("Secret key is available.\n"));
      }
    }
  }
  st.cur_keyblock = st.keyblock;
  return true;
}

// The next command line (a new string), comment lines skipped: from the
// list while it lasts, then "quit" under --batch, else from the prompt.
char *read_command_line(keyedit_state &st, STRLIST *commands) {
  char *answer = nullptr;
  do {
    xfree(answer);
    answer = nullptr;
    if (st.have_commands) {
      if (*commands) {
        answer = xstrdup((*commands)->d);
        *commands = (*commands)->next;
      } else if (opt.batch) {
        answer = xstrdup("quit");
      } else {
        st.have_commands = false;
      }
    }
    if (!st.have_commands) {
      answer = cpr_get_no_help("keyedit.prompt", _("Command> "));
      cpr_kill_prompt();
    }
    trim_spaces(answer);
  } while (*answer == '#');
  return answer;
}

// Splits a command line (changed in place) into its row and argument. An
// empty line lists, end of input quits, a number selects a user ID.
keyedit_command parse_command_line(char *answer) {
  keyedit_command c{nullptr, answer, "", 0};
  if (!*answer) {
    c.row = keyedit_command_row(cmdLIST);
  } else if (*answer == CONTROL_D) {
    c.row = keyedit_command_row(cmdQUIT);
  } else if (std::isdigit(static_cast<unsigned char>(*answer))) {
    c.row = keyedit_command_row(cmdSELUID);
    c.arg_number = std::atoi(answer);
  } else {
    char *p = std::strchr(answer, ' ');
    if (p) {
      *p++ = 0;
      trim_spaces(answer);
      trim_spaces(p);
      c.arg_number = std::atoi(p);
      c.arg_string = p;
    }
    c.row = keyedit_lookup_command(answer);
  }
  return c;
}

// The fingerprints of keys a card made in this edit (addcardkey): until
// the edit is saved, no keyring has them.
using card_key_fprs = std::vector<std::array<byte, MAX_FINGERPRINT_LEN>>;

// Notes the subkeys appended to the key block after node.
void note_new_subkeys(KBNODE node, card_key_fprs *fprs) {
  for (node = node ? node->next : nullptr; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      size_t len;
      fingerprint_from_pk(node->pkt->pkt.public_key, fprs->emplace_back().data(), &len);
    }
  }
}

// At the end of an edit that saves nothing: each card slot that holds a
// key made in this edit is named as a failed card operation names it, the
// card's data without those keys standing for what it held before.
void report_unsaved_card_keys(const card_key_fprs &fprs) {
  if (fprs.empty()) {
    return;
  }
  struct agent_card_info_s before;
  std::memset(&before, 0, sizeof before);
  agent_pxr_getattr("KEY-FPR", &before);
  char *const valid[3] = {&before.fpr1valid, &before.fpr2valid, &before.fpr3valid};
  for (int slot = 1; slot <= 3; slot++) {
    const char *fpr = card_info_fpr(&before, slot);
    for (const auto &made : fprs) {
      if (fpr && !std::memcmp(fpr, made.data(), made.size())) {
        *valid[slot - 1] = 0;
      }
    }
  }
  report_card_changes(&before);
  agent_release_card_info(&before);
}

}  // namespace

void keyedit_menu(const char *username, STRLIST locusr, STRLIST commands, int quiet, int seckey_check) {
  if (!commands && opt.batch && opt.command_fd == -1) {
    k27_log_error(_("can't do this in batch mode\n"));
    return;
  }
  keyedit_state st;
  st.locusr = locusr;
  st.have_commands = commands != nullptr;
  card_key_fprs card_keys;
  if (load_blocks(st, username, quiet, seckey_check)) {
    for (keyedit_step step = KEYEDIT_NEXT; step != KEYEDIT_LEAVE;) {
      tty_printf("\n");
      if (st.redisplay && !quiet) {
        show_key_with_all_names(st.cur_keyblock, 0, 1, 0, 1, 0);
        tty_printf("\n");
        st.redisplay = false;
      }
      char *answer = read_command_line(st, &commands);
      char *line = xstrdup(answer);  // parsing cuts the answer up
      const keyedit_command c = parse_command_line(answer);
      // The one place where the loop sees what a command did.
      KBNODE tail = c.row->id == cmdADDCARDKEY ? last_kbnode(st.keyblock) : nullptr;
      step = keyedit_run_command(st, c);
      note_new_subkeys(tail, &card_keys);
      const bool failed = step == KEYEDIT_FAILED;
      if (failed && opt.batch) {
        // Nobody is there to put it right, and the rest of the list was
        // meant for what it would have done: the edit ends, and nothing of
        // it is saved. A failed save has already said what it could not
        // write.
        if (c.row->id != cmdSAVE) {
          k27_log_error(_("command `%s' failed in batch mode: nothing is saved\n"), line);
        }
        step = KEYEDIT_LEAVE;
      }
      // So does an invalid command; a key a card made on the way is in no
      // keyring then.
      if (opt.batch && (failed || c.row->id == cmdNONE)) {
        report_unsaved_card_keys(card_keys);
      }
      xfree(line);
      xfree(answer);
    }
  }
  release_kbnode(st.keyblock);
  release_kbnode(st.sec_keyblock);
  keydb_release(st.kdbhd);
  keydb_release(st.sec_kdbhd);
}
