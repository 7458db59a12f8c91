// Blowfish (Schneier, 1993): 16 rounds on 8-byte blocks, keyed with up to 72
// bytes; announced to the registry with a 128-bit key.
#include <cstring>

#include "algorithms.h"
#include "bitops.h"
#include "blowfish-pi.h"
#include "block-frame.h"
#include "util.h"
#include "test-hooks.h"

namespace {

// Key setup fills this context with four S-boxes and 18 subkeys, and the block functions then only
// read it. The first key setup in the process runs the self-test, which itself goes through
// bf_setkey and the block functions; its result, kept in the shared state, decides whether any
// later setup proceeds. Blocks are handled as two big-endian 32-bit halves. The registry reaches
// all of this through blowfish_get_info, whose function pointers take the context as void
// pointers.
struct BLOWFISH_context {
  u32 s0[256];
  u32 s1[256];
  u32 s2[256];
  u32 s3[256];
  u32 p[18];
};

blockframe::selftest_state state;

// The four bytes of x, highest first, each index one box; additions wrap modulo 2^32. The order of
// add, XOR, add matters, as the operations do not associate.
inline u32 F(const BLOWFISH_context *c, u32 x) {
  return ((c->s0[x >> 24] + c->s1[(x >> 16) & 0xff]) ^ c->s2[(x >> 8) & 0xff]) + c->s3[x & 0xff];
}

// Each round XORs a subkey into one half and F of it into the other; the two
// halves take turns instead of being exchanged.
#define BF_ROUND(a, b, n) b ^= F(c, a) ^ p[n]

// Subkey 0 goes in before the rounds and 17 after them. The halves come out crossed, xr to the
// left, since the rounds alternate roles instead of swapping.
void do_encrypt(const BLOWFISH_context *c, u32 *ret_xl, u32 *ret_xr) {
  const u32 *p = c->p;
  u32 xl = *ret_xl ^ p[0];
  u32 xr = *ret_xr;
  BF_ROUND(xl, xr, 1);
  BF_ROUND(xr, xl, 2);
  BF_ROUND(xl, xr, 3);
  BF_ROUND(xr, xl, 4);
  BF_ROUND(xl, xr, 5);
  BF_ROUND(xr, xl, 6);
  BF_ROUND(xl, xr, 7);
  BF_ROUND(xr, xl, 8);
  BF_ROUND(xl, xr, 9);
  BF_ROUND(xr, xl, 10);
  BF_ROUND(xl, xr, 11);
  BF_ROUND(xr, xl, 12);
  BF_ROUND(xl, xr, 13);
  BF_ROUND(xr, xl, 14);
  BF_ROUND(xl, xr, 15);
  BF_ROUND(xr, xl, 16);
  *ret_xl = xr ^ p[17];
  *ret_xr = xl;
}

// Undoes do_encrypt by taking the subkeys from 17 down to 0. The crossed output makes the same
// round pattern fit: the left input XOR p[17] is the xr that encryption ended with, so round 16
// cancels first.
void decrypt(const BLOWFISH_context *c, u32 *ret_xl, u32 *ret_xr) {
  const u32 *p = c->p;
  u32 xl = *ret_xl ^ p[17];
  u32 xr = *ret_xr;
  BF_ROUND(xl, xr, 16);
  BF_ROUND(xr, xl, 15);
  BF_ROUND(xl, xr, 14);
  BF_ROUND(xr, xl, 13);
  BF_ROUND(xl, xr, 12);
  BF_ROUND(xr, xl, 11);
  BF_ROUND(xl, xr, 10);
  BF_ROUND(xr, xl, 9);
  BF_ROUND(xl, xr, 8);
  BF_ROUND(xr, xl, 7);
  BF_ROUND(xl, xr, 6);
  BF_ROUND(xr, xl, 5);
  BF_ROUND(xl, xr, 4);
  BF_ROUND(xr, xl, 3);
  BF_ROUND(xl, xr, 2);
  BF_ROUND(xr, xl, 1);
  *ret_xl = xr ^ p[0];
  *ret_xr = xl;
}

#undef BF_ROUND

void do_encrypt_block(const BLOWFISH_context *c, byte *outbuf, const byte *inbuf) {
  // Both halves are read before anything is written, so outbuf may equal inbuf. "BLOW" loads as
  // 0x424c4f57.
  u32 l = load_be32(inbuf);
  u32 r = load_be32(inbuf + 4);
  do_encrypt(c, &l, &r);
  store_be32(outbuf, l);
  store_be32(outbuf + 4, r);
}

void do_decrypt_block(const BLOWFISH_context *c, byte *outbuf, const byte *inbuf) {
  u32 l = load_be32(inbuf);
  u32 r = load_be32(inbuf + 4);
  decrypt(c, &l, &r);
  store_be32(outbuf, l);
  store_be32(outbuf + 4, r);
}

// True when two entries of one S-box are equal. Each entry is counted against
// the whole box (so it meets itself once); the fixed-length inner loop lets
// the compiler compare several entries at a time.
bool has_equal_entries(const u32 *box) {
  for (int i = 0; i < 256; i++) {
    const u32 v = box[i];
    unsigned same = 0;
    for (int j = 0; j < 256; j++) {
      same += box[j] == v;
    }
    // One match is the entry itself, so a duplicate shows as two or more.
    if (same > 1) {
      return true;
    }
  }
  return false;
}

// Declared ahead because key setup and self-test call each other.
const char *selftest();

int do_bf_setkey(BLOWFISH_context *c, const byte *key, unsigned keylen) {
  // After a failed self-test every setup stops here and leaves the context untouched.
  if (const int rc = blockframe::selftest_gate(state, selftest, "%s\n")) {
    return rc;
  }
  if (!keylen) {
    return K27ERR_WRONG_KEYLEN;  // no key bytes to cycle through
  }
  // Each setup starts again from the constant tables, so nothing of an earlier key in this context
  // survives.
  std::memcpy(c->p, ps, sizeof c->p);
  std::memcpy(c->s0, ks0, sizeof c->s0);
  std::memcpy(c->s1, ks1, sizeof c->s1);
  std::memcpy(c->s2, ks2, sizeof c->s2);
  std::memcpy(c->s3, ks3, sizeof c->s3);
  // The key bytes are used cyclically; at most the first 72 take effect.
  for (unsigned i = 0, j = 0; i < 18; i++) {
    u32 data = 0;
    for (int k = 0; k < 4; k++) {
      // With the 26-letter test key, the seventh word wraps round: bytes y, z, a, b give
      // 0x797a6162.
      data = (data << 8) | key[j];
      j = (j + 1) % keylen;
    }
    c->p[i] ^= data;
  }
  // The pair starts at zero and is never reset: each encryption takes the previous result as input
  // and already uses the entries replaced so far. Subkeys must therefore come first, then the
  // boxes in order, 9 + 512 = 521 encryptions in all.
  u32 datal = 0;
  u32 datar = 0;
  for (int i = 0; i < 18; i += 2) {
    do_encrypt(c, &datal, &datar);
    c->p[i] = datal;
    c->p[i + 1] = datar;
  }
  u32 *boxes[4] = {c->s0, c->s1, c->s2, c->s3};
  for (u32 *box : boxes) {
    for (int i = 0; i < 256; i += 2) {
      do_encrypt(c, &datal, &datar);
      box[i] = datal;
      box[i + 1] = datar;
    }
  }
  // Runs last, so a context refused with K27ERR_WEAK_KEY still holds a complete schedule.
  for (const u32 *box : boxes) {
    if (has_equal_entries(box)) {
      return K27ERR_WEAK_KEY;
    }
  }
  return 0;
}

// Fits the untyped context pointer to do_bf_setkey; burn_stack runs on the error returns as well,
// and the code is passed on unchanged.
int bf_setkey(void *c, const byte *key, unsigned keylen) {
  const int rc = do_bf_setkey(static_cast<BLOWFISH_context *>(c), key, keylen);
  burn_stack(64);
  return rc;
}

void encrypt_block(void *c, byte *outbuf, const byte *inbuf) {
  do_encrypt_block(static_cast<const BLOWFISH_context *>(c), outbuf, inbuf);
  burn_stack(64);
}

void decrypt_block(void *c, byte *outbuf, const byte *inbuf) {
  do_decrypt_block(static_cast<const BLOWFISH_context *>(c), outbuf, inbuf);
  burn_stack(64);
}

// Returns null on success, otherwise the message for the first failing check. Two keys are each
// tried in both directions, and decryption runs in place, which covers equal input and output
// buffers.
const char *selftest() {
  BLOWFISH_context c;
  byte buffer[8];
  static const byte plain[] = "BLOWFISH";
  static const byte plain3[] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  static const byte key3[] = {0x41, 0x79, 0x6e, 0xa0, 0x52, 0x61, 0x6e, 0xe4};
  static const byte cipher1[] = {0x32, 0x4e, 0xd0, 0xfe, 0xf4, 0x13, 0xa2, 0x03};
  static const byte cipher3[] = {0xe1, 0x13, 0xf4, 0x10, 0x2c, 0xfc, 0xce, 0x43};

  bf_setkey(&c, reinterpret_cast<const byte *>("abcdefghijklmnopqrstuvwxyz"), 26);
  encrypt_block(&c, buffer, plain);
  // The last argument numbers the check, matching the value given to blowfish_selftest_fault. The
  // unqualified name is found through the namespace of state's type.
  if (differs(state, buffer, cipher1, 8, 1)) {
    return "Blowfish selftest failed (1).";
  }
  decrypt_block(&c, buffer, buffer);
  if (differs(state, buffer, plain, 8, 2)) {
    return "Blowfish selftest failed (2).";
  }
  bf_setkey(&c, key3, 8);
  encrypt_block(&c, buffer, plain3);
  if (differs(state, buffer, cipher3, 8, 3)) {
    return "Blowfish selftest failed (3).";
  }
  decrypt_block(&c, buffer, buffer);
  if (differs(state, buffer, plain3, 8, 4)) {
    return "Blowfish selftest failed (4).";
  }
  return nullptr;
}

}  // namespace

// Also clears the record that the test has run, so the next key setup repeats it; 1 to 4 force
// that check to fail, 0 none.
void blowfish_selftest_fault(int n) { blockframe::selftest_reset(state, n); }

// The key length is in bits here, while bf_setkey counts bytes and accepts any length but zero.
const char *blowfish_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                              cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt,
                              cipher_decrypt_fnc *r_decrypt) {
  *keylen = 128;
  *blocksize = 8;
  *contextsize = sizeof(BLOWFISH_context);
  *r_setkey = bf_setkey;
  *r_encrypt = encrypt_block;
  *r_decrypt = decrypt_block;
  // The outputs are filled whatever the identifier; only the returned name tells whether it was
  // Blowfish's.
  return algo == CIPHER_ALGO_BLOWFISH ? "BLOWFISH" : nullptr;
}
