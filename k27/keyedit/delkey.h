// Key deletion: whole key blocks removed from the public or the secret
// keyrings, with the questions and batch rules that guard them.
#ifndef ORVIX_K27_DELKEY_H
#define ORVIX_K27_DELKEY_H

#include "types.h"

// Deletes the key named by each entry of names in turn: from the secret
// keyrings when secret is set, else from the public ones; allow_both deletes
// the secret key first and then the public one. 0 when every name was
// handled, else the error of the first failing name (the names after it are
// left alone).
int delete_keys(STRLIST names, int secret, int allow_both);

// One name in the public (secret 0) or secret (1) keyrings. force deletes a
// public key whose secret key is present; without it such a key is refused
// with -1 and *r_sec_avail set. 0 also when the user declined or the batch
// rules refused.
int do_delete_key(const char *username, int secret, int force, int *r_sec_avail);

#endif
