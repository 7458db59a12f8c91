// AES (FIPS-197) context and the implementation table shared by the portable
// table-driven code and the AES-NI code.
#ifndef ORVIX_CIPHER_RIJNDAEL_H
#define ORVIX_CIPHER_RIJNDAEL_H

#include "types.h"

constexpr int RIJNDAEL_MAX_ROUNDS = 14;

// Round key r, column c holds key-schedule word w[4r+c] in key-byte order.
// keySched2 is the equivalent-inverse-cipher schedule, indexed by the same
// round numbers: slots 1 to ROUNDS-1 are InvMixColumns of the encryption keys.
// Both layouts are what the AES instructions take, so one schedule serves
// either implementation.
struct RIJNDAEL_context {
  int ROUNDS;
  int decryption_prepared;
  alignas(4) byte keySched[RIJNDAEL_MAX_ROUNDS + 1][4][4];
  alignas(4) byte keySched2[RIJNDAEL_MAX_ROUNDS + 1][4][4];
};

// One implementation of the block and bulk operations. Blocks may sit at any
// address; input and output may coincide. decrypt needs keySched2.
struct rijndael_impl {
  void (*encrypt)(const RIJNDAEL_context *ctx, byte *out, const byte *in);
  void (*decrypt)(const RIJNDAEL_context *ctx, byte *out, const byte *in);
  void (*cfb_enc)(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned nblocks);
  void (*cfb_dec)(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned nblocks);
};

// The AES-NI implementation, or null when the processor lacks the instructions.
const rijndael_impl *rijndael_aesni_impl(void);

#endif
