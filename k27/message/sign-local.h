// Private to the signing modules.
#ifndef ORVIX_K27_SIGN_LOCAL_H
#define ORVIX_K27_SIGN_LOCAL_H

// The digest the recipients of a signed and encrypted message prefer, set
// while such a message is made; 0 otherwise.
extern int recipient_digest_algo;

#endif
