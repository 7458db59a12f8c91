// The key editor's menu: loads the public key block (and the secret one),
// reads commands from a list or the prompt and runs them through the
// command table until one of them leaves (see keyedit-cmds.cc).
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "exchange/import.h"
#include "exchange/keylist.h"
#include "exchange/keyserver.h"
#include "keydb/keydb.h"
#include "keyedit-menu.h"
#include "keyedit.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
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

}  // namespace

void keyedit_menu(const char *username, STRLIST locusr, STRLIST commands, int quiet, int seckey_check) {
  if (!commands && opt.batch && opt.command_fd == -1) {
    k27_log_error(_("can't do this in batch mode\n"));
    return;
  }
  keyedit_state st;
  st.locusr = locusr;
  st.have_commands = commands != nullptr;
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
      step = keyedit_run_command(st, c);
      if (step == KEYEDIT_FAILED && opt.batch) {
        // Nobody is there to put it right, and the rest of the list was
        // meant for what it would have done: the edit ends, and nothing of
        // it is saved. A failed save has already said what it could not
        // write.
        if (c.row->id != cmdSAVE) {
          k27_log_error(_("command `%s' failed in batch mode: nothing is saved\n"), line);
        }
        step = KEYEDIT_LEAVE;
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
