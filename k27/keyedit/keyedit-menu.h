// The key editor's commands: the command identifiers and flags, the state
// of one run, and the command table with its lookup, help listing and the
// checks its flags ask for.
#ifndef ORVIX_K27_KEYEDIT_MENU_H
#define ORVIX_K27_KEYEDIT_MENU_H

#include "keydb/keydb.h"
#include "packet/packet.h"
#include "types.h"

enum cmdids {
  cmdNONE = 0,
  cmdQUIT,
  cmdHELP,
  cmdFPR,
  cmdLIST,
  cmdSELUID,
  cmdCHECK,
  cmdSIGN,
  cmdREVSIG,
  cmdREVKEY,
  cmdREVUID,
  cmdDELSIG,
  cmdPRIMARY,
  cmdDEBUG,
  cmdSAVE,
  cmdADDUID,
  cmdADDPHOTO,
  cmdDELUID,
  cmdADDKEY,
  cmdDELKEY,
  cmdADDREVOKER,
  cmdTOGGLE,
  cmdSELKEY,
  cmdPASSWD,
  cmdTRUST,
  cmdPREF,
  cmdEXPIRE,
  cmdBACKSIGN,
  cmdENABLEKEY,
  cmdDISABLEKEY,
  cmdSHOWPREF,
  cmdSETPREF,
  cmdPREFKS,
  cmdNOTATION,
  cmdINVCMD,
  cmdSHOWPHOTO,
  cmdUPDTRUST,
  cmdCHKTRUST,
  cmdADDCARDKEY,
  cmdKEYTOCARD,
  cmdBKUPTOCARD,
  cmdCLEAN,
  cmdMINIMIZE,
  cmdNOP
};

enum {
  CMD_NEEDS_SECRET = 1,
  CMD_NOT_WITH_SECRET = 2,
  CMD_ONLY_WITH_SECRET = 4,
  CMD_TAIL_MATCH = 8,
  CMD_SELF_SIGNS = 16,          // makes a new self-signature or binding: never on a revoked key
  CMD_NEEDS_SELECTED_UID = 32,  // acts on the selected user IDs of the public block
  CMD_NEEDS_SELECTED_KEY = 64,  // acts on the selected subkeys of the public block
};

// The state of one run of the editor.
struct keyedit_state {
  KBNODE keyblock = nullptr;  // the public block and the handle it was read through
  KEYDB_HANDLE kdbhd = nullptr;
  KBNODE sec_keyblock = nullptr;  // the secret block and its handle, or none
  KEYDB_HANDLE sec_kdbhd = nullptr;
  KBNODE cur_keyblock = nullptr;  // shown and selected on: the public block, or the secret one after "toggle"
  int toggle = 0;
  int modified = 0;  // unsaved changes of the public and of the secret block
  int sec_modified = 0;
  bool redisplay = true;       // show the key before the next prompt
  bool have_commands = false;  // commands come from the list
  STRLIST locusr = nullptr;    // the signing keys of the certification commands
};

struct cmd_row;

// One command line as its handler sees it.
struct keyedit_command {
  const cmd_row *row;
  const char *word;        // the command word, cut before the name of a tail-matching row
  const char *arg_string;  // the argument, "" without one
  int arg_number;          // its number (atoi)
};

// What a command leaves the menu loop to do.
enum keyedit_step {
  KEYEDIT_NEXT,    // read the next command
  KEYEDIT_FAILED,  // refused or failed, with its message given: at the prompt the next
                   // command is read, under --batch the edit ends and nothing is saved
  KEYEDIT_LEAVE,   // leave the editor
};

using keyedit_handler = keyedit_step (*)(keyedit_state &st, const keyedit_command &c);

struct cmd_row {
  const char *name;
  enum cmdids id;
  int flags;
  const char *desc;  // the help text, or none for rows left out of the listing
  keyedit_handler handler;
};

// The row of a command word, or the end row (cmdNONE); a tail-matching row
// cuts the word down to what precedes its name (the modifiers of "sign").
const cmd_row *keyedit_lookup_command(char *word);
// The first row of a command, for the lines that name it without a word
// (an empty line lists, a number selects a user ID, end of input quits).
const cmd_row *keyedit_command_row(enum cmdids id);
// The help listing; rows that need the secret key only when it is loaded.
void keyedit_show_help(bool have_secret);
// Runs one command: the checks its row's flags ask for, then its handler;
// a command that logged an error has failed.
keyedit_step keyedit_run_command(keyedit_state &st, const keyedit_command &c);
// Writes the edited blocks that were modified, under the keyring locks:
// what another process added to a stored block meanwhile is kept, and
// when the stored blocks cannot be joined with the edit nothing is
// written. 0 or the error, reported.
int keyedit_save(KEYDB_HANDLE kdbhd, KBNODE keyblock, int modified, KEYDB_HANDLE sec_kdbhd, KBNODE sec_keyblock,
                 int sec_modified);

#endif
