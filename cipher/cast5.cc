// CAST-128 (RFC 2144) with a 128-bit key and 16 rounds.
#include <bit>
#include <cstring>

#include "algorithms.h"
#include "bitops.h"
#include "block-frame.h"
#include "util.h"
#include "cast5-sbox.h"
#include "test-hooks.h"

namespace {

// Implements CAST-128 as a 16-round Feistel cipher on 8-byte blocks. Key setup passes the
// self-test gate, then runs the key schedule twice over one running state, first for the masking
// and then for the rotation subkeys. Encryption walks these subkeys upwards and decryption walks
// them downwards. The outer functions add the descriptor signatures and wipe the stack after the
// inner ones; the self-test uses these outer functions and so enters the gate again while it is
// running.
struct CAST5_context {
  u32 Km[16];  // masking subkeys of rounds 1 to 16
  byte Kr[16];  // rotation subkeys, already reduced to 0..31
};

// Shared by the gate in key setup, the comparisons of the self-test and cast5_selftest_fault.
blockframe::selftest_state state;

// The three round functions of RFC 2144, 2.2.
inline u32 f1(u32 d, u32 km, int kr) {
  // The sum wraps modulo 2^32, and the rotated word supplies one index byte to each of s1 to s4.
  // The three functions differ only in how they mix in km and in the order of XOR, subtraction and
  // addition, so the parentheses matter.
  const u32 i = std::rotl(km + d, kr);
  return ((s1[i >> 24] ^ s2[(i >> 16) & 0xff]) - s3[(i >> 8) & 0xff]) + s4[i & 0xff];
}

inline u32 f2(u32 d, u32 km, int kr) {
  const u32 i = std::rotl(km ^ d, kr);
  return ((s1[i >> 24] - s2[(i >> 16) & 0xff]) + s3[(i >> 8) & 0xff]) ^ s4[i & 0xff];
}

inline u32 f3(u32 d, u32 km, int kr) {
  const u32 i = std::rotl(km - d, kr);
  return ((s1[i >> 24] + s2[(i >> 16) & 0xff]) ^ s3[(i >> 8) & 0xff]) - s4[i & 0xff];
}

// The round functions repeat in the order f1, f2, f3, so the subkey with index i goes with
// function i mod 3. Updating l and r in turn replaces the swap after each round.
void do_encrypt_block(const CAST5_context *c, byte *outbuf, const byte *inbuf) {
  const u32 *Km = c->Km;
  const byte *Kr = c->Kr;
  u32 l = load_be32(inbuf);
  u32 r = load_be32(inbuf + 4);
  l ^= f1(r, Km[0], Kr[0]);
  r ^= f2(l, Km[1], Kr[1]);
  l ^= f3(r, Km[2], Kr[2]);
  r ^= f1(l, Km[3], Kr[3]);
  l ^= f2(r, Km[4], Kr[4]);
  r ^= f3(l, Km[5], Kr[5]);
  l ^= f1(r, Km[6], Kr[6]);
  r ^= f2(l, Km[7], Kr[7]);
  l ^= f3(r, Km[8], Kr[8]);
  r ^= f1(l, Km[9], Kr[9]);
  l ^= f2(r, Km[10], Kr[10]);
  r ^= f3(l, Km[11], Kr[11]);
  l ^= f1(r, Km[12], Kr[12]);
  r ^= f2(l, Km[13], Kr[13]);
  l ^= f3(r, Km[14], Kr[14]);
  r ^= f1(l, Km[15], Kr[15]);
  // The halves go out crossed, r first, which lets decryption load them in the same way and undo
  // the last round first.
  store_be32(outbuf, r);
  store_be32(outbuf + 4, l);
}

// Each subkey keeps the round function it had in encryption: index 15 goes with f1 since 15 mod 3
// is 0, then 14 with f3 and 13 with f2.
void do_decrypt_block(const CAST5_context *c, byte *outbuf, const byte *inbuf) {
  const u32 *Km = c->Km;
  const byte *Kr = c->Kr;
  u32 l = load_be32(inbuf);
  u32 r = load_be32(inbuf + 4);
  l ^= f1(r, Km[15], Kr[15]);
  r ^= f3(l, Km[14], Kr[14]);
  l ^= f2(r, Km[13], Kr[13]);
  r ^= f1(l, Km[12], Kr[12]);
  l ^= f3(r, Km[11], Kr[11]);
  r ^= f2(l, Km[10], Kr[10]);
  l ^= f1(r, Km[9], Kr[9]);
  r ^= f3(l, Km[8], Kr[8]);
  l ^= f2(r, Km[7], Kr[7]);
  r ^= f1(l, Km[6], Kr[6]);
  l ^= f3(r, Km[5], Kr[5]);
  r ^= f2(l, Km[4], Kr[4]);
  l ^= f1(r, Km[3], Kr[3]);
  r ^= f3(l, Km[2], Kr[2]);
  l ^= f2(r, Km[1], Kr[1]);
  r ^= f1(l, Km[0], Kr[0]);
  store_be32(outbuf, r);
  store_be32(outbuf + 4, l);
}

// Byte n (0 = most significant of word 0) of a 16-byte key state.
inline unsigned b(const u32 *w, int n) { return (w[n / 4] >> (24 - 8 * (n % 4))) & 0xff; }

// Which state bytes feed S5, S6, S7, S8 and the extra box (S5 to S8 in turn)
// for each group of four subkeys of RFC 2144, 2.4: K1-K4 from z, K5-K8 from x,
// K9-K12 from z, K13-K16 from x.
constexpr int subkey_bytes[4][4][5] = {
    {{8, 9, 7, 6, 2}, {10, 11, 5, 4, 6}, {12, 13, 3, 2, 9}, {14, 15, 1, 0, 12}},
    {{3, 2, 12, 13, 8}, {1, 0, 14, 15, 13}, {7, 6, 8, 9, 3}, {5, 4, 10, 11, 7}},
    {{3, 2, 12, 13, 9}, {1, 0, 14, 15, 12}, {7, 6, 8, 9, 2}, {5, 4, 10, 11, 6}},
    {{8, 9, 7, 6, 3}, {10, 11, 5, 4, 7}, {12, 13, 3, 2, 8}, {14, 15, 1, 0, 13}},
};

// Each subkey XORs five look-ups at the state bytes listed in pick. With the first row {8, 9, 7,
// 6, 2}, k[0] is s5[byte 8] ^ s6[byte 9] ^ s7[byte 7] ^ s8[byte 6] ^ s5[byte 2].
void four_subkeys(const u32 *w, const int (&pick)[4][5], u32 *k) {
  const u32 *extra[4] = {s5, s6, s7, s8};
  for (int i = 0; i < 4; i++) {
    const int *q = pick[i];
    k[i] = s5[b(w, q[0])] ^ s6[b(w, q[1])] ^ s7[b(w, q[2])] ^ s8[b(w, q[3])] ^ extra[i][b(w, q[4])];
  }
}

// One half of the RFC 2144 key schedule (2.4): 16 subkeys from the running
// state x, which is left ready for the second half.
void key_schedule(u32 *x, u32 *z, u32 *k) {
  // Pass 0 fills k[0..7] with table rows 0 and 1, and pass 2 fills k[8..15] with rows 2 and 3.
  for (int round = 0; round < 4; round += 2) {
    z[0] = x[0] ^ s5[b(x, 13)] ^ s6[b(x, 15)] ^ s7[b(x, 12)] ^ s8[b(x, 14)] ^ s7[b(x, 8)];
    // From here on each word also depends on the one just computed: bytes 0 to 3 of z are z[0],
    // bytes 4 to 7 are z[1]. The statements can't be reordered.
    z[1] = x[2] ^ s5[b(z, 0)] ^ s6[b(z, 2)] ^ s7[b(z, 1)] ^ s8[b(z, 3)] ^ s8[b(x, 10)];
    z[2] = x[3] ^ s5[b(z, 7)] ^ s6[b(z, 6)] ^ s7[b(z, 5)] ^ s8[b(z, 4)] ^ s5[b(x, 9)];
    z[3] = x[1] ^ s5[b(z, 10)] ^ s6[b(z, 9)] ^ s7[b(z, 11)] ^ s8[b(z, 8)] ^ s6[b(x, 11)];
    four_subkeys(z, subkey_bytes[round], k + 4 * round);
    // x is now rebuilt from z, again word by word, and carries over to the next pass and the next
    // call.
    x[0] = z[2] ^ s5[b(z, 5)] ^ s6[b(z, 7)] ^ s7[b(z, 4)] ^ s8[b(z, 6)] ^ s7[b(z, 0)];
    x[1] = z[0] ^ s5[b(x, 0)] ^ s6[b(x, 2)] ^ s7[b(x, 1)] ^ s8[b(x, 3)] ^ s8[b(z, 2)];
    x[2] = z[1] ^ s5[b(x, 7)] ^ s6[b(x, 6)] ^ s7[b(x, 5)] ^ s8[b(x, 4)] ^ s5[b(z, 1)];
    x[3] = z[3] ^ s5[b(x, 10)] ^ s6[b(x, 9)] ^ s7[b(x, 11)] ^ s8[b(x, 8)] ^ s6[b(z, 3)];
    four_subkeys(x, subkey_bytes[round + 1], k + 4 * round + 4);
  }
}

const char *selftest();

int do_cast_setkey(CAST5_context *c, const byte *key, unsigned keylen) {
  // The gate comes before the length check, so a failed self-test is reported even for a key of
  // the wrong length.
  if (const int rc = blockframe::selftest_gate(state, selftest, "CAST5 selftest failed (%s).\n")) {
    return rc;
  }
  if (keylen != 16) {
    return K27ERR_WRONG_KEYLEN;
  }
  u32 x[4];
  u32 z[4];
  u32 k[16];
  for (int i = 0; i < 4; i++) {
    x[i] = load_be32(key + 4 * i);
  }
  key_schedule(x, z, k);
  std::memcpy(c->Km, k, sizeof c->Km);
  // Continues from the x left by the first call; reloading the key here would merely repeat the
  // masking subkeys.
  key_schedule(x, z, k);
  for (int i = 0; i < 16; i++) {
    // Only the low five bits count as a rotation: a word ending in 0x9a gives 0x1a, that is 26.
    c->Kr[i] = k[i] & 0x1f;
  }
  // These arrays hold the key state and the subkeys in plain form, so they are cleared before the
  // frame is left.
  wipememory(x, sizeof x);
  wipememory(z, sizeof z);
  wipememory(k, sizeof k);
  return 0;
}

int cast_setkey(void *c, const byte *key, unsigned keylen) {
  const int rc = do_cast_setkey(static_cast<CAST5_context *>(c), key, keylen);
  // Runs on the error paths too, which is why the result is saved first. The 124 bytes are rounded
  // up to 128.
  burn_stack(124);
  return rc;
}

void encrypt_block(void *c, byte *outbuf, const byte *inbuf) {
  do_encrypt_block(static_cast<const CAST5_context *>(c), outbuf, inbuf);
  burn_stack(36);
}

void decrypt_block(void *c, byte *outbuf, const byte *inbuf) {
  do_decrypt_block(static_cast<const CAST5_context *>(c), outbuf, inbuf);
  burn_stack(36);
}

// RFC 2144, B.1: the 128-bit example.
const char *selftest() {
  CAST5_context c;
  static const byte key[16] = {0x01, 0x23, 0x45, 0x67, 0x12, 0x34, 0x56, 0x78,
                               0x23, 0x45, 0x67, 0x89, 0x34, 0x56, 0x78, 0x9a};
  static const byte plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  static const byte cipher[8] = {0x23, 0x8b, 0x4f, 0xe5, 0x84, 0x7e, 0x44, 0xb2};
  byte buffer[8];
  cast_setkey(&c, key, 16);
  encrypt_block(&c, buffer, plain);
  // The last argument is the check number that cast5_selftest_fault uses to pick the comparison to
  // fail.
  if (differs(state, buffer, cipher, 8, 1)) {
    return "1";
  }
  // Decrypting in place works because both halves are loaded before either is stored.
  decrypt_block(&c, buffer, buffer);
  if (differs(state, buffer, plain, 8, 2)) {
    return "2";
  }
  return nullptr;
}

}  // namespace

void cast5_selftest_fault(int n) { blockframe::selftest_reset(state, n); }

const char *cast5_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                           cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt,
                           cipher_decrypt_fnc *r_decrypt) {
  *keylen = 128;
  *blocksize = 8;
  *contextsize = sizeof(CAST5_context);
  *r_setkey = cast_setkey;
  *r_encrypt = encrypt_block;
  *r_decrypt = decrypt_block;
  // The outputs are filled for other identifiers as well; only the null return marks them as
  // unsupported. The 128 above counts bits, while key setup expects 16 bytes.
  return algo == CIPHER_ALGO_CAST5 ? "CAST5" : nullptr;
}
