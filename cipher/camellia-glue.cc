// Camellia behind the cipher descriptor contract: identifiers 11, 12 and 13,
// the key length handed to the key setup choosing the variant.
#include <cstring>

#include "algorithms.h"
#include "util.h"
#include "camellia.h"
#include "test-hooks.h"

namespace {

// Puts the Camellia block functions behind the void-pointer signatures of the cipher descriptor.
// Key setup stores the key length in bits beside the expanded subkeys, and the two block functions
// read it back to choose the number of rounds, so they need a context that went through a
// successful key setup. The first setup with a valid length runs the known-answer test, which
// calls the same three functions; its verdict is kept in statics and governs later setups.
struct CAMELLIA_context {
  int keybitlength;
  KEY_TABLE_TYPE keytable;
};

int selftest_fault;

const char *selftest();

int camellia_setkey(void *c, const byte *key, unsigned keylen) {
  static int initialized = 0;
  static const char *selftest_failed = nullptr;
  CAMELLIA_context *ctx = static_cast<CAMELLIA_context *>(c);

  if (keylen != 16 && keylen != 24 && keylen != 32) {
    return K27ERR_WRONG_KEYLEN;
  }
  if (!initialized) {
    // Set before the test runs, because selftest() calls camellia_setkey again and would otherwise
    // start the test anew without end. The nested calls find selftest_failed still null and go on.
    initialized = 1;
    selftest_failed = selftest();
    if (selftest_failed) {
      k27_log_error("%s\n", selftest_failed);
    }
  }
  if (selftest_failed) {
    return K27ERR_SELFTEST_FAILED;
  }
  ctx->keybitlength = static_cast<int>(keylen * 8);
  Camellia_Ekeygen(ctx->keybitlength, key, ctx->keytable);
  burn_stack(544);
  return 0;
}

void camellia_encrypt(void *c, byte *outbuf, const byte *inbuf) {
  const CAMELLIA_context *ctx = static_cast<const CAMELLIA_context *>(c);
  // A stored length of 128 selects 18 rounds, while 192 and 256 share the 24-round path.
  Camellia_EncryptBlock(ctx->keybitlength, inbuf, ctx->keytable, outbuf);
  burn_stack(340);
}

void camellia_decrypt(void *c, byte *outbuf, const byte *inbuf) {
  const CAMELLIA_context *ctx = static_cast<const CAMELLIA_context *>(c);
  Camellia_DecryptBlock(ctx->keybitlength, inbuf, ctx->keytable, outbuf);
  burn_stack(340);
}

// The three known answers of RFC 3713, Appendix A.
const char *selftest() {
  static const byte plaintext[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                     0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  // The 16- and 24-byte keys are prefixes of this one, so a single array serves the three tests.
  static const byte key[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                               0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                               0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static const struct {
    unsigned keylen;
    byte ciphertext[16];
    const char *enc_failed;
    const char *dec_failed;
  } tests[] = {
      {16,
       {0x67, 0x67, 0x31, 0x38, 0x54, 0x96, 0x69, 0x73, 0x08, 0x57, 0x06, 0x56, 0x48, 0xea, 0xbe, 0x43},
       "CAMELLIA128 test encryption failed.",
       "CAMELLIA128 test decryption failed."},
      {24,
       {0xb4, 0x99, 0x34, 0x01, 0xb3, 0xe9, 0x96, 0xf8, 0x4e, 0xe5, 0xce, 0xe7, 0xd7, 0x9b, 0x09, 0xb9},
       "CAMELLIA192 test encryption failed.",
       "CAMELLIA192 test decryption failed."},
      {32,
       {0x9a, 0xcc, 0x23, 0x7d, 0xff, 0x16, 0xd7, 0x6c, 0x20, 0xef, 0x7c, 0x91, 0x9e, 0x3a, 0x75, 0x09},
       "CAMELLIA256 test encryption failed.",
       "CAMELLIA256 test decryption failed."},
  };
  CAMELLIA_context ctx;
  byte scratch[16];

  for (const auto &t : tests) {
    if (camellia_setkey(&ctx, key, t.keylen)) {
      return t.enc_failed;
    }
    camellia_encrypt(&ctx, scratch, plaintext);
    // Normally zero, so the XOR changes nothing; an injected 1 turns a correct first byte 0x67
    // into 0x66 and the comparison fails.
    scratch[0] ^= static_cast<byte>(selftest_fault);
    if (std::memcmp(scratch, t.ciphertext, 16)) {
      return t.enc_failed;
    }
    camellia_decrypt(&ctx, scratch, scratch);
    if (std::memcmp(scratch, plaintext, 16)) {
      return t.dec_failed;
    }
  }
  return nullptr;
}

}  // namespace

// Has an effect only before the first key setup with a valid length, since the test is not run
// again.
void camellia_selftest_inject_fault(void) { selftest_fault = 1; }

const char *camellia_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                              cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt,
                              cipher_decrypt_fnc *r_decrypt) {
  *blocksize = 16;
  *contextsize = sizeof(CAMELLIA_context);
  *r_setkey = camellia_setkey;
  *r_encrypt = camellia_encrypt;
  *r_decrypt = camellia_decrypt;
  // Lengths are in bits here, whereas the setkey function takes bytes. For another identifier the
  // outputs above are filled in all the same, and only the null return tells.
  switch (algo) {
    case CIPHER_ALGO_CAMELLIA128:
      *keylen = 128;
      return "CAMELLIA128";
    case CIPHER_ALGO_CAMELLIA192:
      *keylen = 192;
      return "CAMELLIA192";
    case CIPHER_ALGO_CAMELLIA256:
      *keylen = 256;
      return "CAMELLIA256";
    default:
      return nullptr;
  }
}
