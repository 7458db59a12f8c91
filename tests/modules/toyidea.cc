// A stand-in extension module for the IDEA slot's tests: a toy, invertible
// 8-byte block cipher with a 16-byte key behind the "idea_get_info" entry
// point. An all-zero key is reported weak (and installed all the same).
#include <cstddef>

#include "types.h"

namespace {

struct toy_context {
  byte k[16];
};

int toy_setkey(void *c, const byte *key, unsigned keylen) {
  if (keylen != 16) {
    return 44;
  }
  toy_context *ctx = static_cast<toy_context *>(c);
  byte any = 0;
  for (unsigned i = 0; i < 16; i++) {
    ctx->k[i] = key[i];
    any |= key[i];
  }
  return any ? 0 : 43;
}

void toy_encrypt(void *c, byte *out, const byte *in) {
  const toy_context *ctx = static_cast<const toy_context *>(c);
  byte t[8];
  for (int i = 0; i < 8; i++) {
    t[i] = static_cast<byte>((in[(i + 1) % 8] ^ ctx->k[i]) + ctx->k[8 + i]);
  }
  for (int i = 0; i < 8; i++) {
    out[i] = t[i];
  }
}

void toy_decrypt(void *c, byte *out, const byte *in) {
  const toy_context *ctx = static_cast<const toy_context *>(c);
  byte t[8];
  for (int i = 0; i < 8; i++) {
    t[(i + 1) % 8] = static_cast<byte>(static_cast<byte>(in[i] - ctx->k[8 + i]) ^ ctx->k[i]);
  }
  for (int i = 0; i < 8; i++) {
    out[i] = t[i];
  }
}

}  // namespace

extern "C" const char *idea_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                                     int (**r_setkey)(void *, const byte *, unsigned),
                                     void (**r_encrypt)(void *, byte *, const byte *),
                                     void (**r_decrypt)(void *, byte *, const byte *)) {
  *keylen = 128;
  *blocksize = 8;
  *contextsize = sizeof(toy_context);
  *r_setkey = toy_setkey;
  *r_encrypt = toy_encrypt;
  *r_decrypt = toy_decrypt;
  return algo == 1 ? "IDEA" : nullptr;
}
