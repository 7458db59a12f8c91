// Percent expansion: templates such as notation values, policy and
// keyserver URLs or the photo viewer's command line, with "%K" and its
// siblings replaced by properties of the keys involved.
#ifndef ORVIX_K27_EXPANDO_H
#define ORVIX_K27_EXPANDO_H

#include "packet/packet.h"
#include "types.h"

// The values a template may refer to; each may be missing.
struct expando_args {
  PKT_public_key *pk;  // the key signed or shown
  PKT_secret_key *sk;  // the signing key
  byte imagetype;      // of a photo ID (1 JPEG)
  int validity_info;   // a one-character validity code, 0 for none
  const char *validity_string;
};

// A new string, or null when the expansion would pass 8191 characters.
char *pct_expando(const char *string, const struct expando_args *args);
// The signature counter of the card that holds sk, or 0.
unsigned long get_signature_count(PKT_secret_key *sk);

#endif
