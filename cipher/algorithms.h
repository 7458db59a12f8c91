// The algorithm modules' entry points that the registries fill themselves from.
#ifndef ORVIX_CIPHER_ALGORITHMS_H
#define ORVIX_CIPHER_ALGORITHMS_H

#include "cipher.h"

// ---- Block ciphers: AES, Triple-DES, CAST5, Blowfish -----------------------
// (section: ciphers-a)

// ---- Block ciphers: Twofish, Camellia, extension modules --------------------
// (section: ciphers-b)

// ---- Digests ---------------------------------------------------------------
// (section: digests)

// ---- Public-key algorithms -------------------------------------------------
// (section: pubkey)

#endif
