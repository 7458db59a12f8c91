// The ownertrust editor: how far the owner of a key is trusted to certify
// others, asked by validation (--update-trustdb) and by the key editor.
#ifndef ORVIX_K27_PKCLIST_OWNERTRUST_H
#define ORVIX_K27_PKCLIST_OWNERTRUST_H

#include "packet/packet.h"
#include "types.h"

// Asks for a new ownertrust and stores it: 1 changed, 0 skipped or back to
// the menu, -1 quit. Mode 0 is validation's question, mode 1 the key
// editor's.
int edit_ownertrust(PKT_public_key *pk, int mode);
// Validation's question for the key with this ID (the trust database's
// ownertrust asker): the new ownertrust, minimum (or TRUST_UNDEFINED
// without one) when the user skips, -1 when the user quits; with
// --force-ownertrust that value, without asking.
int ask_ownertrust(u32 *kid, int minimum);

#endif
