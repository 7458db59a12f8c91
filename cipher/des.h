// Triple-DES (TDEA keying option 1) contexts.
#ifndef ORVIX_CIPHER_DES_H
#define ORVIX_CIPHER_DES_H

#include "types.h"

// Round keys in the two-word form the round function takes: K1 forward, K2
// reversed, K3 forward for encryption; K3 reversed, K2 forward, K1 reversed for
// decryption.
struct tripledes_ctx {
  u32 encrypt_subkeys[96];
  u32 decrypt_subkeys[96];
};

#endif
