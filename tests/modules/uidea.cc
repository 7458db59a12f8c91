// A stand-in extension module that exports only the underscored entry
// point "_idea_get_info"; its cipher XORs the block with the key.
#include <cstddef>

#include "types.h"

namespace {

int xor_setkey(void *c, const byte *key, unsigned keylen) {
  if (keylen != 16) {
    return 44;
  }
  for (unsigned i = 0; i < 8; i++) {
    static_cast<byte *>(c)[i] = key[i];
  }
  return 0;
}

void xor_block(void *c, byte *out, const byte *in) {
  for (int i = 0; i < 8; i++) {
    out[i] = in[i] ^ static_cast<const byte *>(c)[i];
  }
}

}  // namespace

extern "C" const char *_idea_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                                      int (**r_setkey)(void *, const byte *, unsigned),
                                      void (**r_encrypt)(void *, byte *, const byte *),
                                      void (**r_decrypt)(void *, byte *, const byte *)) {
  *keylen = 128;
  *blocksize = 8;
  *contextsize = 8;
  *r_setkey = xor_setkey;
  *r_encrypt = xor_block;
  *r_decrypt = xor_block;
  return algo == 1 ? "UIDEA" : nullptr;
}
