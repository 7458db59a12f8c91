// Triple-DES: FIPS 46-3 DES three times in encrypt-decrypt-encrypt form with
// three independent keys (NIST SP 800-67, keying option 1). Single DES and the
// two-key form exist only for the self-test, which runs when the cipher
// registry first asks for the descriptor.
#include <cstdio>
#include <cstring>

#include "algorithms.h"
#include "bitops.h"
#include "block-frame.h"
#include "util.h"
#include "des.h"
#include "test-hooks.h"

namespace {

// ---- FIPS 46-3 tables -------------------------------------------------------

constexpr byte sbox_def[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1, 10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0, 5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Bit positions counted from 1 at the most significant end, as FIPS 46-3 does.
constexpr byte perm_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries select half C and the last 28 half D. Positions 8, 16 and so on to 64, the
// parity bits, do not occur, so they never affect the round keys.
constexpr byte pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Positions count within the 56-bit C and D pair. Each run of six entries feeds one S-box: the
// first four runs draw on C, the last four on D.
constexpr byte pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both halves are back at their starting position after round 16.
constexpr byte encrypt_rotate_tab[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Wraps the array because a function cannot return a bare array; make_round_tables returns this by
// value at compile time.
struct round_tables {
  u32 t[8][64];
};

// Entry x of table i: S-box i+1 for the 6-bit group x (row from the outer bits,
// column from the inner four), at its place in the word, through P, rotated left
// by one bit because the rounds keep both halves so rotated.
constexpr round_tables make_round_tables() {
  round_tables r{};
  for (int i = 0; i < 8; i++) {
    for (int x = 0; x < 64; x++) {
      // For x = 0x1b (011011) the outer bits give row 1 and the inner four column 13, so the index
      // is 16 + 13 = 29 and S-box 1 yields 5.
      const int rowcol = ((x & 0x20) | ((x & 1) << 4) | ((x >> 1) & 0xf));
      const u32 s = u32{sbox_def[i][rowcol]} << (28 - 4 * i);
      u32 p = 0;
      for (int j = 0; j < 32; j++) {
        // perm_p[j] names the source bit and j the destination, both from the top: for j = 0,
        // source position 16 is bit 16 of s and lands in bit 31 of p.
        if (s & (u32{1} << (32 - perm_p[j]))) {
          p |= u32{1} << (31 - j);
        }
      }
      r.t[i][x] = rol32(p, 1);
    }
  }
  return r;
}

constexpr round_tables rt = make_round_tables();
// These references add no storage; they only shift the index so that the names follow the
// standard's numbering from 1.
constexpr const u32 (&sbox1)[64] = rt.t[0];
constexpr const u32 (&sbox2)[64] = rt.t[1];
constexpr const u32 (&sbox3)[64] = rt.t[2];
constexpr const u32 (&sbox4)[64] = rt.t[3];
constexpr const u32 (&sbox5)[64] = rt.t[4];
constexpr const u32 (&sbox6)[64] = rt.t[5];
constexpr const u32 (&sbox7)[64] = rt.t[6];
constexpr const u32 (&sbox8)[64] = rt.t[7];

// ---- Weak keys --------------------------------------------------------------

struct weak_key_table {
  byte k[64][8];
};

// The keys (parity bits cleared) whose PC-1 halves are each one 4-bit pattern
// repeated: k0..k2 from {00, 1E, E0, FE}, k3 their XOR, k4..k7 the same with
// 1E as 0E and E0 as F0. Sorted, for the binary search.
constexpr weak_key_table make_weak_keys() {
  constexpr byte v[4] = {0x00, 0x1e, 0xe0, 0xfe};
  weak_key_table w{};
  int n = 0;
  for (byte a : v) {
    for (byte b : v) {
      for (byte c : v) {
        // The four values are closed under XOR (0x1e ^ 0xe0 = 0xfe), so the fourth byte is again
        // one of them and three free choices give exactly 4 * 4 * 4 = 64 rows.
        const byte hi[4] = {a, b, c, static_cast<byte>(a ^ b ^ c)};
        for (int i = 0; i < 4; i++) {
          w.k[n][i] = hi[i];
          // PC-1 sends the 0x10 bit of the first four key bytes to D but that of the last four to
          // C. The D bits of a byte are thus 0x1e in the upper half and 0x0e in the lower, the C
          // bits 0xe0 and 0xf0; 0x00 and 0xfe need no change.
          w.k[n][i + 4] = hi[i] == 0x1e ? 0x0e : hi[i] == 0xe0 ? 0xf0 : hi[i];
        }
        n++;
      }
    }
  }
  // Insertion sort by unsigned bytes from the first one on. This must stay the same order as
  // working_memcmp uses, or the binary search in is_weak_key would miss entries.
  for (int i = 1; i < 64; i++) {
    for (int j = i; j > 0; j--) {
      int cmp = 0;
      for (int b = 0; b < 8 && !cmp; b++) {
        cmp = w.k[j - 1][b] - w.k[j][b];
      }
      if (cmp <= 0) {
        break;
      }
      for (int b = 0; b < 8; b++) {
        const byte t = w.k[j][b];
        w.k[j][b] = w.k[j - 1][b];
        w.k[j - 1][b] = t;
      }
    }
  }
  return w;
}

constexpr weak_key_table weak_table = make_weak_keys();
constexpr const byte (&weak_keys)[64][8] = weak_table.k;

int working_memcmp(const byte *a, const byte *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) {
      return a[i] - b[i];
    }
  }
  return 0;
}

// Returns -1 for a weak key and 0 otherwise. The parity bits are masked off first because the
// table stores them cleared: a key of eight 0x01 bytes becomes all zero and matches the first row.
int is_weak_key(const byte *key) {
  byte work[8];
  for (int i = 0; i < 8; i++) {
    work[i] = key[i] & 0xfe;
  }
  int low = 0;
  int high = 63;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int cmp = working_memcmp(work, weak_keys[mid], 8);
    if (!cmp) {
      return -1;
    }
    if (cmp > 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return 0;
}

// ---- Key schedule -------------------------------------------------------------

struct des_ctx {
  // Two words for each of 16 rounds. Decryption runs the same rounds with the round keys in
  // reverse order, so both orders are stored.
  u32 encrypt_subkeys[32];
  u32 decrypt_subkeys[32];
};

// `initialized` is set by the first descriptor query, after the test ran.
blockframe::selftest_state state;
// Static, because selftest returns a pointer to it and des_get_info keeps that pointer in
// state.selftest_failed.
char error[80];

// The 16 round keys of one DES key in encryption order, each as two words:
// the 6-bit groups of S-boxes 2, 4, 6, 8 and then of 1, 3, 5, 7, one per byte
// from the top, as the round function XORs them into the rotated half.
void des_key_schedule(const byte *rawkey, u32 *subkey) {
  u64 key = 0;
  for (int i = 0; i < 8; i++) {
    key = (key << 8) | rawkey[i];
  }
  u32 c = 0;
  u32 d = 0;
  for (int i = 0; i < 28; i++) {
    // Position 1 is the most significant bit, hence the subtraction from 64: the first entry, 57,
    // shifts right by 7.
    c = (c << 1) | static_cast<u32>((key >> (64 - pc1[i])) & 1);
    d = (d << 1) | static_cast<u32>((key >> (64 - pc1[i + 28])) & 1);
  }
  for (int round = 0; round < 16; round++) {
    const int s = encrypt_rotate_tab[round];
    // Rotation within 28 bits; the mask drops what the left shift pushes past bit 27. The halves
    // carry over from round to round, so the shifts accumulate.
    c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
    d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
    const u64 cd = (u64{c} << 28) | d;
    u32 group[8] = {};
    for (int i = 0; i < 48; i++) {
      // Six successive bits build one group, each below 64. Here positions count from the top of
      // 56 bits, so the first entry, 14, shifts right by 42.
      group[i / 6] = (group[i / 6] << 1) | static_cast<u32>((cd >> (56 - pc2[i])) & 1);
    }
    // The byte order must match des_round, which looks up S-boxes 8, 6, 4, 2 from the low byte
    // upwards with the first word and 7, 5, 3, 1 with the second.
    subkey[2 * round] = (group[1] << 24) | (group[3] << 16) | (group[5] << 8) | group[7];
    subkey[2 * round + 1] = (group[0] << 24) | (group[2] << 16) | (group[4] << 8) | group[6];
  }
}

// Copies the 16 two-word round keys of one DES key in reverse round order.
void reverse_rounds(u32 *to, const u32 *from) {
  // Rounds are reversed but the two words of a round keep their order: words 30 and 31 go to 0 and
  // 1. The arrays must not overlap, since later steps would read words already overwritten.
  for (int i = 0; i < 16; i++) {
    to[2 * i] = from[30 - 2 * i];
    to[2 * i + 1] = from[31 - 2 * i];
  }
}

int des_setkey(des_ctx *ctx, const byte *key) {
  if (state.selftest_failed) {
    return K27ERR_SELFTEST_FAILED;
  }
  des_key_schedule(key, ctx->encrypt_subkeys);
  burn_stack(32);
  reverse_rounds(ctx->decrypt_subkeys, ctx->encrypt_subkeys);
  return 0;
}

int tripledes_set3keys(tripledes_ctx *ctx, const byte *key1, const byte *key2, const byte *key3) {
  // Each key is expanded once, straight into the place where its forward order is needed: K1 and
  // K3 in encryption, K2 in the middle of decryption. The three copies below then fill the other
  // places, so they must follow all the expansions. Self-test state, key length and weak keys are
  // not looked at here; do_tripledes_setkey does that.
  u32 *enc = ctx->encrypt_subkeys;
  u32 *dec = ctx->decrypt_subkeys;
  des_key_schedule(key1, enc);
  des_key_schedule(key2, dec + 32);
  des_key_schedule(key3, enc + 64);
  reverse_rounds(dec + 64, enc);        // K1 reversed ends decryption
  reverse_rounds(enc + 32, dec + 32);   // K2 reversed in the middle of encryption
  reverse_rounds(dec, enc + 64);        // K3 reversed starts decryption
  burn_stack(32);
  return 0;
}

int tripledes_set2keys(tripledes_ctx *ctx, const byte *key1, const byte *key2) {
  return tripledes_set3keys(ctx, key1, key2, key1);
}

// ---- Block operations -----------------------------------------------------------

// The initial permutation as five exchanges of bit groups between the halves,
// leaving both halves rotated left by one bit for the rounds.
inline void initial_permutation(u32 &l, u32 &r) {
  // Swaps the high nibbles of l with the low nibbles of r: w holds the bits in which they differ,
  // and XORing it into both sides exchanges them. For example l = 0x12345678 and r = 0x9abcdef0
  // become 0xa2c4e608 and 0x91b3d5f7. The next four steps do the same with other group sizes.
  u32 w = ((l >> 4) ^ r) & 0x0f0f0f0f;
  r ^= w;
  l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000ffff;
  r ^= w;
  l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333;
  l ^= w;
  r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00ff00ff;
  l ^= w;
  r ^= w << 8;
  w = ((l >> 1) ^ r) & 0x55555555;
  r ^= w;
  l ^= w << 1;
  // The rotation puts the six input bits of S-box 8, which are bits 28 to 32 and then bit 1, next
  // to each other at the low end of the word, so des_round needs no separate expansion step.
  l = rol32(l, 1);
  r = rol32(r, 1);
}

// The inverse: the same exchanges in reverse order.
inline void final_permutation(u32 &l, u32 &r) {
  // The rotation was applied last, so it is undone first. Each exchange is its own inverse, which
  // is why the same five steps serve in the opposite order.
  l = ror32(l, 1);
  r = ror32(r, 1);
  u32 w = ((l >> 1) ^ r) & 0x55555555;
  r ^= w;
  l ^= w << 1;
  w = ((r >> 8) ^ l) & 0x00ff00ff;
  l ^= w;
  r ^= w << 8;
  w = ((r >> 2) ^ l) & 0x33333333;
  l ^= w;
  r ^= w << 2;
  w = ((l >> 16) ^ r) & 0x0000ffff;
  r ^= w;
  l ^= w << 16;
  w = ((l >> 4) ^ r) & 0x0f0f0f0f;
  r ^= w;
  l ^= w << 4;
}

// One round: `to` ^= f(`from`, round key k), both halves in rotated form.
inline void des_round(u32 from, u32 &to, const u32 *k) {
  // Bytes of this word hold the inputs of S-boxes 2, 4, 6 and 8; the 0x3f masks drop the two bits
  // between them. Neighbouring S-boxes share input bits, so the other four need the second word.
  u32 w = from ^ k[0];
  to ^= sbox8[w & 0x3f] ^ sbox6[(w >> 8) & 0x3f] ^ sbox4[(w >> 16) & 0x3f] ^ sbox2[(w >> 24) & 0x3f];
  // Turning right by four bits brings the inputs of S-boxes 1, 3, 5 and 7 to the same byte
  // positions.
  w = ror32(from, 4) ^ k[1];
  to ^= sbox7[w & 0x3f] ^ sbox5[(w >> 8) & 0x3f] ^ sbox3[(w >> 16) & 0x3f] ^ sbox1[(w >> 24) & 0x3f];
}

// Sixteen rounds; the halves end up exchanged in role, which the next pass
// (or the output order) takes into account instead of swapping them.
inline void des_pass(u32 &l, u32 &r, const u32 *k) {
#pragma GCC unroll 8
  // Each step does two rounds and uses four key words, 32 in all. Alternating the arguments
  // replaces the swap of halves after each round.
  for (int i = 0; i < 8; i++, k += 4) {
    des_round(r, l, k);
    des_round(l, r, k + 2);
  }
}

// For the middle pass. DES ends by exchanging its halves, so after des_pass r plays the left half
// and l the right; starting with des_round(l, r) honours that without moving data. A second such
// exchange restores the roles for the third pass.
inline void des_pass_swapped(u32 &l, u32 &r, const u32 *k) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++, k += 4) {
    des_round(l, r, k);
    des_round(r, l, k + 2);
  }
}

// A mode of zero encrypts and any other value decrypts; only the choice of round keys differs.
// Exactly 8 bytes are read and written.
int des_ecb_crypt(des_ctx *ctx, const byte *from, byte *to, int mode) {
  const u32 *keys = mode ? ctx->decrypt_subkeys : ctx->encrypt_subkeys;
  u32 l = load_be32(from);
  u32 r = load_be32(from + 4);
  initial_permutation(l, r);
  des_pass(l, r, keys);
  final_permutation(r, l);
  store_be32(to, r);
  store_be32(to + 4, l);
  return 0;
}

// The three passes back to back: between two of them the final permutation
// and the next initial permutation cancel and are not computed.
int tripledes_ecb_crypt(const tripledes_ctx *ctx, const byte *from, byte *to, int mode) {
  const u32 *keys = mode ? ctx->decrypt_subkeys : ctx->encrypt_subkeys;
  // Both words are loaded before anything is stored, so from and to may be the same buffer; the
  // self-test's chain relies on this.
  u32 l = load_be32(from);
  u32 r = load_be32(from + 4);
  initial_permutation(l, r);
  des_pass(l, r, keys);
  des_pass_swapped(l, r, keys + 32);
  des_pass(l, r, keys + 64);
  // Passing r first performs the last exchange of halves, and the stores below keep that order.
  final_permutation(r, l);
  store_be32(to, r);
  store_be32(to + 4, l);
  return 0;
}

// ---- Registered operations ----------------------------------------------------------

int do_tripledes_setkey(void *context, const byte *key, unsigned keylen) {
  tripledes_ctx *ctx = static_cast<tripledes_ctx *>(context);
  if (state.selftest_failed) {
    return K27ERR_SELFTEST_FAILED;
  }
  // Length in bytes, whereas des_get_info reports the same key as 192 bits.
  if (keylen != 24) {
    return K27ERR_WRONG_KEYLEN;
  }
  // The round keys are stored before the weak-key test, so a K27ERR_WEAK_KEY result still leaves
  // the context fully keyed. One weak part among the three is enough for that result.
  tripledes_set3keys(ctx, key, key + 8, key + 16);
  const int weak = is_weak_key(key) || is_weak_key(key + 8) || is_weak_key(key + 16);
  burn_stack(64);
  return weak ? K27ERR_WEAK_KEY : 0;
}

// The registered signature takes the output first, while tripledes_ecb_crypt takes the input
// first, so the buffers change places in the call.
void do_tripledes_encrypt(void *context, byte *outbuf, const byte *inbuf) {
  tripledes_ecb_crypt(static_cast<const tripledes_ctx *>(context), inbuf, outbuf, 0);
  burn_stack(32);
}

void do_tripledes_decrypt(void *context, byte *outbuf, const byte *inbuf) {
  tripledes_ecb_crypt(static_cast<const tripledes_ctx *>(context), inbuf, outbuf, 1);
  burn_stack(32);
}

// ---- Self-test ----------------------------------------------------------------------

struct pattern {
  byte key[3][8];
  byte plain[8];
  byte cipher[8];
};

// The first five entries repeat one key three times, which reduces to single DES, since the middle
// decryption undoes the first encryption. The sixth has K1 equal to K3, and the remaining four use
// three different keys. The weak keys among them are accepted because the test calls
// tripledes_set3keys directly.
constexpr pattern patterns[10] = {
    {{{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}},
     {0x95, 0xf8, 0xa5, 0xe5, 0xdd, 0x31, 0xd9, 0x00},
     {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}},
     {0x9d, 0x64, 0x55, 0x5a, 0x9a, 0x10, 0xb8, 0x52},
     {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}},
    {{{0x38, 0x49, 0x67, 0x4c, 0x26, 0x02, 0x31, 0x9e},
      {0x38, 0x49, 0x67, 0x4c, 0x26, 0x02, 0x31, 0x9e},
      {0x38, 0x49, 0x67, 0x4c, 0x26, 0x02, 0x31, 0x9e}},
     {0x51, 0x45, 0x4b, 0x58, 0x2d, 0xdf, 0x44, 0x0a},
     {0x71, 0x78, 0x87, 0x6e, 0x01, 0xf1, 0x9b, 0x2a}},
    {{{0x04, 0xb9, 0x15, 0xba, 0x43, 0xfe, 0xb5, 0xb6},
      {0x04, 0xb9, 0x15, 0xba, 0x43, 0xfe, 0xb5, 0xb6},
      {0x04, 0xb9, 0x15, 0xba, 0x43, 0xfe, 0xb5, 0xb6}},
     {0x42, 0xfd, 0x44, 0x30, 0x59, 0x57, 0x7f, 0xa2},
     {0xaf, 0x37, 0xfb, 0x42, 0x1f, 0x8c, 0x40, 0x95}},
    {{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
      {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
      {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
     {0x73, 0x6f, 0x6d, 0x65, 0x64, 0x61, 0x74, 0x61},
     {0x3d, 0x12, 0x4f, 0xe2, 0x19, 0x8b, 0xa3, 0x18}},
    {{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
      {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
      {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
     {0x73, 0x6f, 0x6d, 0x65, 0x64, 0x61, 0x74, 0x61},
     {0xfb, 0xab, 0xa1, 0xff, 0x9d, 0x05, 0xe9, 0xb1}},
    {{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
      {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
      {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}},
     {0x73, 0x6f, 0x6d, 0x65, 0x64, 0x61, 0x74, 0x61},
     {0x18, 0xd7, 0x48, 0xe5, 0x63, 0x62, 0x05, 0x72}},
    {{{0x03, 0x52, 0x02, 0x07, 0x67, 0x20, 0x82, 0x17},
      {0x86, 0x02, 0x87, 0x66, 0x59, 0x08, 0x21, 0x98},
      {0x64, 0x05, 0x6a, 0xbd, 0xfe, 0xa9, 0x34, 0x57}},
     {0x73, 0x71, 0x75, 0x69, 0x67, 0x67, 0x6c, 0x65},
     {0xc0, 0x7d, 0x2a, 0x0f, 0xa5, 0x66, 0xfa, 0x30}},
    {{{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0x80, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02}},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0xe6, 0xe6, 0xdd, 0x5b, 0x7e, 0x72, 0x29, 0x74}},
    {{{0x10, 0x46, 0x10, 0x34, 0x89, 0x98, 0x80, 0x20},
      {0x91, 0x07, 0xd0, 0x15, 0x89, 0x19, 0x01, 0x01},
      {0x19, 0x07, 0x92, 0x10, 0x98, 0x1a, 0x01, 0x01}},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0xe1, 0xef, 0x62, 0xc3, 0x32, 0xfe, 0x82, 0x5b}},
};

// Returns null when all checks pass, else a message. Checks are numbered: 1 and 2 for the two
// chains, 3 to 22 for encryption and decryption of the ten patterns, 23 for the weak keys. A new
// check needs a number of its own.
const char *selftest() {
  // DES maintenance test.
  {
    des_ctx des;
    byte key[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    byte input[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    byte temp1[8], temp2[8], temp3[8];
    static const byte result[8] = {0x24, 0x6e, 0x9d, 0xb9, 0xc5, 0x50, 0x38, 0x1a};
    // Each round's results become the next round's key and input, so an error anywhere spreads
    // into the final temp3, the only value compared.
    for (int i = 0; i < 64; i++) {
      des_setkey(&des, key);
      des_ecb_crypt(&des, input, temp1, 0);
      des_ecb_crypt(&des, temp1, temp2, 0);
      des_setkey(&des, temp2);
      des_ecb_crypt(&des, temp1, temp3, 1);
      std::memcpy(key, temp3, 8);
      std::memcpy(input, temp1, 8);
    }
    if (differs(state, temp3, result, 8, 1)) {
      return "DES maintenance test failed.";
    }
  }
  // Triple-DES chain test.
  {
    tripledes_ctx des3;
    byte input[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    byte key1[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    byte key2[8] = {0x11, 0x22, 0x33, 0x44, 0xff, 0xaa, 0xcc, 0xdd};
    static const byte result[8] = {0x7b, 0x38, 0x3b, 0x23, 0xa2, 0x7d, 0x26, 0xd3};
    for (int i = 0; i < 16; i++) {
      tripledes_set2keys(&des3, key1, key2);
      // Overwriting key1 here does not disturb the next call, because des3 already holds the
      // expanded round keys.
      tripledes_ecb_crypt(&des3, input, key1, 0);
      tripledes_ecb_crypt(&des3, input, key2, 1);
      tripledes_set3keys(&des3, key1, input, key2);
      tripledes_ecb_crypt(&des3, input, input, 0);
    }
    if (differs(state, input, result, 8, 2)) {
      return "Triple-DES test failed.";
    }
  }
  // The ten three-key patterns.
  {
    tripledes_ctx des3;
    byte result[8];
    for (int n = 1; n <= 10; n++) {
      const pattern &p = patterns[n - 1];
      tripledes_set3keys(&des3, p.key[0], p.key[1], p.key[2]);
      tripledes_ecb_crypt(&des3, p.plain, result, 0);
      if (differs(state, result, p.cipher, 8, 1 + 2 * n)) {
        std::snprintf(error, sizeof error, "Triple-DES SSLeay test pattern no. %d failend on encryption.", n);
        return error;
      }
      tripledes_ecb_crypt(&des3, p.cipher, result, 1);
      if (differs(state, result, p.plain, 8, 2 + 2 * n)) {
        std::snprintf(error, sizeof error, "Triple-DES SSLeay test pattern no. %d failend on decryption.", n);
        return error;
      }
    }
  }
  // Weak-key detection over the whole table.
  for (const auto &k : weak_keys) {
    if (is_weak_key(k) != -1 || state.fault == 23) {
      return "DES weak key detection failed";
    }
  }
  return nullptr;
}

}  // namespace

// Hands n to the shared self-test state; selftest compares state.fault with its check number 23
// and passes its other numbers to differs.
void des_selftest_fault(int n) { blockframe::selftest_reset(state, n); }

const char *des_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                         cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt, cipher_decrypt_fnc *r_decrypt) {
  // The first query runs the self-test whatever algo is asked for, before any descriptor is given
  // out.
  if (!state.initialized) {
    const char *failed = selftest();
    // Set on failure as well, so the test is not repeated by later queries; do_tripledes_setkey
    // then refuses keys through selftest_failed.
    state.initialized = 1;
    if (failed) {
      std::fprintf(stderr, "%s\n", failed);
      state.selftest_failed = failed;
      return nullptr;
    }
  }
  if (algo != CIPHER_ALGO_TRIPLEDES) {
    return nullptr;
  }
  *keylen = 192;
  *blocksize = 8;
  *contextsize = sizeof(tripledes_ctx);
  *r_setkey = do_tripledes_setkey;
  *r_encrypt = do_tripledes_encrypt;
  *r_decrypt = do_tripledes_decrypt;
  // The 192 bits are three 64-bit keys including parity bits. The context size is that of
  // tripledes_ctx because the three registered functions cast their context pointer to it.
  return "3DES";
}
