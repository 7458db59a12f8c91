// Stack wiping for the modules of this folder that work on secrets (block
// ciphers, digests, the random pool): after such work, zero the stack area
// their callees used.
#ifndef ORVIX_CIPHER_BURN_H
#define ORVIX_CIPHER_BURN_H

#include <string.h>

#include "types.h"

// Zeroes at least `bytes` bytes (rounded up to 64) of the stack just below
// the caller in one frame, with a clear the optimiser cannot drop.
[[gnu::noinline]] inline void burn_stack(int bytes) {
  const size_t n = bytes > 0 ? (static_cast<size_t>(bytes) + 63) & ~size_t{63} : 0;
  void *area = __builtin_alloca(n);
  ::explicit_bzero(area, n);
}

#endif
