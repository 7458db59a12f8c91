// Session keys that need no public key: random ones for new messages and
// the one a user gives with --override-session-key.
#ifndef ORVIX_K27_SESSION_KEY_H
#define ORVIX_K27_SESSION_KEY_H

#include "secret/passphrase.h"

// Fills keylen and key of dek for the cipher already set in it.
void make_session_key(DEK *dek);
// "ALGO:HEXKEY" into dek: 0, or K27ERR_BAD_KEY for a malformed text.
int get_override_session_key(DEK *dek, const char *string);

#endif
