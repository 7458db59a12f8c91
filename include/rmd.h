// RIPEMD-160 context and the entry points that the random pool and the
// packet layer call directly, outside the digest registry.
#ifndef ORVIX_CIPHER_RMD_H
#define ORVIX_CIPHER_RMD_H

#include "types.h"

// Plain data without pointers: the hash handle copies it byte for byte.
typedef struct {
  u32 h0, h1, h2, h3, h4;  // chaining values
  u64 nblocks;             // 64-byte blocks compressed so far
  byte buf[64];            // input not yet compressed; after final, the digest
  int count;               // bytes held in buf
} RMD160_CONTEXT;

// Sets the initial chaining values and empties the block buffer.
void rmd160_init(void *context);

// One compression of the 64 bytes at buffer into hd's chaining values, which
// are then stored over bytes 0..19 of buffer in host byte order.  nblocks,
// buf and count of hd are untouched; the caller wipes the stack.
void rmd160_mixblock(RMD160_CONTEXT *hd, void *buffer);

// The RIPEMD-160 digest of length bytes at buffer, into outbuf (20 bytes).
void rmd160_hash_buffer(void *outbuf, const void *buffer, size_t length);

#endif
