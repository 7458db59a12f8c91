// The card front end: the card status listing and the PIN menu, the card
// editor, and the keys of a key block made on or moved to a card.
#ifndef ORVIX_K27_CARDEDIT_H
#define ORVIX_K27_CARDEDIT_H

#include <cstddef>
#include <cstdio>

#include "packet/packet.h"
#include "util.h"

// ---- Card status and PINs (card-status.cc) ---------------------------------------
int card_status(FILE *fp, char *serialno, size_t serialnobuflen);
void change_pin(int unblock_v2, int allow_admin);

// ---- The card editor (card-edit.cc) ------------------------------------------------
void card_edit(STRLIST commands);

// ---- Keys on the card (card-keys.cc) ------------------------------------------------
int card_generate_subkey(KBNODE pub_keyblock, KBNODE sec_keyblock);
int card_store_subkey(KBNODE node, int use);

#endif
