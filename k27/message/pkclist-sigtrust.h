// How far the signer of a good signature can be trusted, and why a key was
// revoked.
#ifndef ORVIX_K27_PKCLIST_SIGTRUST_H
#define ORVIX_K27_PKCLIST_SIGTRUST_H

#include "packet/packet.h"

// Writes the trust status line and warnings for the signer of sig: 0, or
// K27ERR_BAD_SIGNATURE for a key we do not trust at all,
// K27ERR_PUBLIC_KEY_NOT_FOUND when the key has gone.
int check_signatures_trust(PKT_signature *sig);
// Shows the reason of the revocation of pk (mode 0: of pk itself, falling
// back to its primary key; mode 1: of the primary key).
void show_revocation_reason(PKT_public_key *pk, int mode);
// Shows the reason codes and comments of a revocation signature.
void do_show_revocation_reason(PKT_signature *sig);

#endif
