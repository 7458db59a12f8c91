// Helpers shared by the human and the colon key listings.
#ifndef ORVIX_K27_KEYLIST_LOCAL_H
#define ORVIX_K27_KEYLIST_LOCAL_H

#include <cstdio>

#include "packet/packet.h"

// The primary key node of a listed key block; a block without one is
// reported and dumped, and null returned.
KBNODE find_primary_node(KBNODE keyblock, int secret);
// "rev" for revocations, "sig" for certifications and key bindings, null
// for the other classes.
const char *signature_record_name(int sig_class);
// A public subkey's fingerprint (for a fingerprint count of 2 or more) and
// its key data (with --with-key-data).
void print_subkey_extras(PKT_public_key *pk, int fpr);
// "#" for a key without secret parts, ">" for one on a card, else " ".
char storage_marker(const PKT_secret_key *sk);
// 1 when the secret parts of sk live on a smartcard.
bool is_card_key(const PKT_secret_key *sk);
// The currently selected attribute stream, or null.
FILE *attribute_stream(void);

#endif
