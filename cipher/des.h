// Triple-DES (TDEA keying option 1) contexts and the module's test seam.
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

// Test seam: make self-test check n see a failure (1 maintenance test, 2 chain
// test, 3 + 2(k-1) and 4 + 2(k-1) pattern k's encryption and decryption for k =
// 1 to 10, 23 weak-key detection) and let des_get_info run the test again on
// its next call; 0 restores the normal test.
void des_selftest_fault(int n);

#endif
