// Secret-key protection: unprotecting a passphrase-protected secret key in
// place (with retries) and protecting one with a key made from a passphrase.
#ifndef ORVIX_K27_SECKEY_CERT_H
#define ORVIX_K27_SECKEY_CERT_H

#include "packet/packet.h"
#include "passphrase.h"

// Unprotects sk in place and clears is_protected. n > 0: that many tries;
// n < 0: -n tries without the terminal notice about the key; 0: three, or
// one in batch mode without the agent. A card key (S2K_MODE_ON_CARD) passes at
// once. K27ERR_BAD_PASSPHRASE after the last wrong try, with the key still
// protected.
int check_secret_key(PKT_secret_key *sk, int n);
// The key lookups of keydb.h (get_seckey, get_seckey_byname) followed by
// check_secret_key(sk, 0): 0 with sk unprotected, or the first error.
int get_seckey_unprotected(PKT_secret_key *sk, u32 *keyid);
int get_seckey_byname_unprotected(PKT_secret_key *sk, const char *name);
// 0 not protected, -2 on a smartcard, -3 without secret parts, else the
// protection cipher.
int is_secret_key_protected(PKT_secret_key *sk);
// Encrypts the secret parts of sk with dek; the caller has set
// protect.algo and protect.s2k (the specifier that made dek). A null dek
// or an already protected key is left alone (0).
int protect_secret_key(PKT_secret_key *sk, DEK *dek);

#endif
