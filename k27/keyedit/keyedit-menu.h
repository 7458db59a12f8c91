// The key editor's command words: the command identifiers and flags, the
// command table with its lookup and help listing, and the card commands of
// the menu.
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
  CMD_SELF_SIGNS = 16,  // makes a new self-signature or binding: never on a revoked key
};

struct cmd_row {
  const char *name;
  enum cmdids id;
  int flags;
  const char *desc;
};

// The row of a command word, or the end row (cmdNONE); a tail-matching row
// cuts the word down to what precedes its name (the modifiers of "sign").
const cmd_row *keyedit_lookup_command(char *word);
// The help listing; rows that need the secret key only when it is loaded.
void keyedit_show_help(bool have_secret);
void keyedit_bkuptocard(const char *fname, bool *redisplay, int *sec_modified);
void keyedit_keytocard(KBNODE keyblock, KBNODE sec_keyblock, bool *redisplay, int *sec_modified);
// Writes the edited blocks that were modified, under the keyring locks:
// what another process added to a stored block meanwhile is kept, and
// when the stored blocks cannot be joined with the edit nothing is
// written. 0 or the error, reported.
int keyedit_save(KEYDB_HANDLE kdbhd, KBNODE keyblock, int modified, KEYDB_HANDLE sec_kdbhd, KBNODE sec_keyblock,
                 int sec_modified);

#endif
