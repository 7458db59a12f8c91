// A stand-in extension module whose IDEA answer is not acceptable: it
// claims a 16-byte block.
#include <cstddef>

#include "types.h"

namespace {

int bad_setkey(void *, const byte *, unsigned) { return 0; }
void bad_block(void *, byte *, const byte *) {}

}  // namespace

extern "C" const char *idea_get_info(int, size_t *keylen, size_t *blocksize, size_t *contextsize,
                                     int (**r_setkey)(void *, const byte *, unsigned),
                                     void (**r_encrypt)(void *, byte *, const byte *),
                                     void (**r_decrypt)(void *, byte *, const byte *)) {
  *keylen = 128;
  *blocksize = 16;
  *contextsize = 16;
  *r_setkey = bad_setkey;
  *r_encrypt = bad_block;
  *r_decrypt = bad_block;
  return "BADIDEA";
}
