// Camellia (RFC 3713), table driven: each F function is eight look-ups into
// four tables that combine one S-box with the byte spreading of the P
// function, and the rest of P is two XORs and one rotation.
//
// Key table layout (32-bit words, each 64-bit subkey as its high and low
// half, in encryption order): kw1 kw2 | k1..k6 | ke1 ke2 | k7..k12 | ke3 ke4 |
// k13..k18 | then kw3 kw4 for 128-bit keys (52 words), or ke5 ke6 |
// k19..k24 | kw3 kw4 for 192- and 256-bit keys (68 words).
#include "camellia.h"

#include <array>
#include <bit>
#include <cstring>

#include "bitops.h"
#include "util.h"

namespace {

// SBOX1 of RFC 3713, 2.4.4, row by row.
constexpr byte sbox1[256] = {
    112, 130, 44,  236, 179, 39,  192, 229, 228, 133, 87,  53,  234, 12,  174, 65,  35,  239, 107, 147, 69,  25,
    165, 33,  237, 14,  79,  78,  29,  101, 146, 189, 134, 184, 175, 143, 124, 235, 31,  206, 62,  48,  220, 95,
    94,  197, 11,  26,  166, 225, 57,  202, 213, 71,  93,  61,  217, 1,   90,  214, 81,  86,  108, 77,  139, 13,
    154, 102, 251, 204, 176, 45,  116, 18,  43,  32,  240, 177, 132, 153, 223, 76,  203, 194, 52,  126, 118, 5,
    109, 183, 169, 49,  209, 23,  4,   215, 20,  88,  58,  97,  222, 27,  17,  28,  50,  15,  156, 22,  83,  24,
    242, 34,  254, 68,  207, 178, 195, 181, 122, 145, 36,  8,   232, 168, 96,  252, 105, 80,  170, 208, 160, 125,
    161, 137, 98,  151, 84,  91,  30,  149, 224, 255, 100, 210, 16,  196, 0,   72,  163, 247, 117, 219, 138, 3,
    230, 218, 9,   63,  221, 148, 135, 92,  131, 2,   205, 74,  144, 51,  115, 103, 246, 243, 157, 127, 191, 226,
    82,  155, 216, 38,  200, 55,  198, 59,  129, 150, 111, 75,  19,  190, 99,  46,  233, 121, 167, 140, 159, 110,
    188, 142, 41,  245, 249, 182, 47,  253, 180, 89,  120, 152, 6,   106, 231, 70,  113, 186, 212, 37,  171, 66,
    136, 162, 141, 250, 114, 7,   185, 85,  248, 238, 172, 10,  54,  73,  42,  104, 60,  56,  241, 164, 64,  40,
    211, 123, 187, 201, 67,  193, 21,  227, 173, 244, 119, 199, 128, 158};

constexpr bool sbox1_is_permutation() {
  bool seen[256] = {};
  for (byte v : sbox1) {
    if (seen[v]) {
      return false;
    }
    seen[v] = true;
  }
  return true;
}
static_assert(sbox1_is_permutation());

constexpr u32 rol8(u32 v, int n) { return ((v << n) | (v >> (8 - n))) & 0xff; }

// Which S-box the table holds and where its value goes, most significant
// byte first: 1110 means SBOX1 in bytes 0, 1 and 2.
enum class Sp { s1110, s0222, s3033, s4404 };

constexpr std::array<u32, 256> make_sp(Sp kind) {
  std::array<u32, 256> t{};
  for (u32 x = 0; x < 256; x++) {
    u32 v;
    switch (kind) {
      case Sp::s1110:
        v = sbox1[x];
        t[x] = v << 24 | v << 16 | v << 8;
        break;
      case Sp::s0222:
        v = rol8(sbox1[x], 1);
        t[x] = v << 16 | v << 8 | v;
        break;
      case Sp::s3033:
        v = rol8(sbox1[x], 7);
        t[x] = v << 24 | v << 8 | v;
        break;
      case Sp::s4404:
        v = sbox1[rol8(x, 1)];
        t[x] = v << 24 | v << 16 | v;
        break;
    }
  }
  return t;
}

constexpr auto camellia_sp1110 = make_sp(Sp::s1110);
constexpr auto camellia_sp0222 = make_sp(Sp::s0222);
constexpr auto camellia_sp3033 = make_sp(Sp::s3033);
constexpr auto camellia_sp4404 = make_sp(Sp::s4404);


// (yl, yr) ^= F((xl, xr), (kl, kr)).
#define CAMELLIA_ROUND(xl, xr, kl, kr, yl, yr)                                                                \
  do {                                                                                                        \
    const u32 il_ = (xl) ^ (kl), ir_ = (xr) ^ (kr);                                                           \
    u32 u_ = camellia_sp1110[ir_ & 0xff] ^ camellia_sp0222[ir_ >> 24] ^ camellia_sp3033[(ir_ >> 16) & 0xff] ^ \
             camellia_sp4404[(ir_ >> 8) & 0xff];                                                              \
    const u32 d_ = camellia_sp1110[il_ >> 24] ^ camellia_sp0222[(il_ >> 16) & 0xff] ^                         \
                   camellia_sp3033[(il_ >> 8) & 0xff] ^ camellia_sp4404[il_ & 0xff];                          \
    u_ ^= d_;                                                                                                 \
    (yl) ^= u_;                                                                                               \
    (yr) ^= ror32(d_, 8) ^ u_;                                                                                \
  } while (0)

// FL on (xl, xr) and FL^-1 on (yl, yr) with the key pairs at k and k + 2.
#define CAMELLIA_FLS(xl, xr, yl, yr, k, kinv) \
  do {                                        \
    (xr) ^= rol32((xl) & (k)[0], 1);          \
    (xl) ^= (xr) | (k)[1];                    \
    (yl) ^= (yr) | (kinv)[1];                 \
    (yr) ^= rol32((yl) & (kinv)[0], 1);       \
  } while (0)

// Six rounds with the subkeys at k, forward (encryption) or backward.
#define CAMELLIA_6ROUNDS_FWD(k)                           \
  do {                                                    \
    CAMELLIA_ROUND(d1l, d1r, (k)[0], (k)[1], d2l, d2r);   \
    CAMELLIA_ROUND(d2l, d2r, (k)[2], (k)[3], d1l, d1r);   \
    CAMELLIA_ROUND(d1l, d1r, (k)[4], (k)[5], d2l, d2r);   \
    CAMELLIA_ROUND(d2l, d2r, (k)[6], (k)[7], d1l, d1r);   \
    CAMELLIA_ROUND(d1l, d1r, (k)[8], (k)[9], d2l, d2r);   \
    CAMELLIA_ROUND(d2l, d2r, (k)[10], (k)[11], d1l, d1r); \
  } while (0)

#define CAMELLIA_6ROUNDS_BWD(k)                           \
  do {                                                    \
    CAMELLIA_ROUND(d1l, d1r, (k)[10], (k)[11], d2l, d2r); \
    CAMELLIA_ROUND(d2l, d2r, (k)[8], (k)[9], d1l, d1r);   \
    CAMELLIA_ROUND(d1l, d1r, (k)[6], (k)[7], d2l, d2r);   \
    CAMELLIA_ROUND(d2l, d2r, (k)[4], (k)[5], d1l, d1r);   \
    CAMELLIA_ROUND(d1l, d1r, (k)[2], (k)[3], d2l, d2r);   \
    CAMELLIA_ROUND(d2l, d2r, (k)[0], (k)[1], d1l, d1r);   \
  } while (0)

// A 128-bit value as four words, most significant first.
struct u128 {
  u32 w[4];
};

// The 64-bit half of v rotated left by n (0 to 127): hi = 0, lo = 1.
inline void rot_half(const u128 &v, int n, int half, u32 *out) {
  const int words = n / 32, bits = n % 32;
  for (int i = 0; i < 2; i++) {
    const int j = 2 * half + i + words;
    const u32 a = v.w[j & 3];
    const u32 b = v.w[(j + 1) & 3];
    out[i] = bits ? (a << bits) | (b >> (32 - bits)) : a;
  }
}

// Stores the subkey pair (hi, lo) of v rotated by n at out[0..3].
inline void rot_pair(const u128 &v, int n, u32 *out) {
  rot_half(v, n, 0, out);
  rot_half(v, n, 1, out + 2);
}

constexpr u32 sigma[6][2] = {{0xA09E667F, 0x3BCC908B}, {0xB67AE858, 0x4CAA73B2}, {0xC6EF372F, 0xE94F82BE},
                             {0x54FF53A5, 0xF1D36F1C}, {0x10E527FA, 0xDE682D1D}, {0xB05688C2, 0xB3E6C1FD}};

// KA (and KB when kb is set) from KL and KR.
void derive_ka_kb(const u128 &kl, const u128 &kr, u128 &ka, u128 *kb) {
  u32 d1l = kl.w[0] ^ kr.w[0], d1r = kl.w[1] ^ kr.w[1];
  u32 d2l = kl.w[2] ^ kr.w[2], d2r = kl.w[3] ^ kr.w[3];
  CAMELLIA_ROUND(d1l, d1r, sigma[0][0], sigma[0][1], d2l, d2r);
  CAMELLIA_ROUND(d2l, d2r, sigma[1][0], sigma[1][1], d1l, d1r);
  d1l ^= kl.w[0];
  d1r ^= kl.w[1];
  d2l ^= kl.w[2];
  d2r ^= kl.w[3];
  CAMELLIA_ROUND(d1l, d1r, sigma[2][0], sigma[2][1], d2l, d2r);
  CAMELLIA_ROUND(d2l, d2r, sigma[3][0], sigma[3][1], d1l, d1r);
  ka = {{d1l, d1r, d2l, d2r}};
  if (kb) {
    d1l ^= kr.w[0];
    d1r ^= kr.w[1];
    d2l ^= kr.w[2];
    d2r ^= kr.w[3];
    CAMELLIA_ROUND(d1l, d1r, sigma[4][0], sigma[4][1], d2l, d2r);
    CAMELLIA_ROUND(d2l, d2r, sigma[5][0], sigma[5][1], d1l, d1r);
    *kb = {{d1l, d1r, d2l, d2r}};
  }
  d1l = d1r = d2l = d2r = 0;
  asm volatile("" ::: "memory");
}

u128 load128(const byte *p) { return {{load_be32(p), load_be32(p + 4), load_be32(p + 8), load_be32(p + 12)}}; }

}  // namespace

void camellia_setup128(const unsigned char *key, u32 *subkey) {
  const u128 kl = load128(key);
  const u128 kr = {};
  u128 ka;
  derive_ka_kb(kl, kr, ka, nullptr);
  u32 *k = subkey;
  rot_pair(kl, 0, k + 0);       // kw1 kw2
  rot_pair(ka, 0, k + 4);       // k1 k2
  rot_pair(kl, 15, k + 8);      // k3 k4
  rot_pair(ka, 15, k + 12);     // k5 k6
  rot_pair(ka, 30, k + 16);     // ke1 ke2
  rot_pair(kl, 45, k + 20);     // k7 k8
  rot_half(ka, 45, 0, k + 24);  // k9
  rot_half(kl, 60, 1, k + 26);  // k10
  rot_pair(ka, 60, k + 28);     // k11 k12
  rot_pair(kl, 77, k + 32);     // ke3 ke4
  rot_pair(kl, 94, k + 36);     // k13 k14
  rot_pair(ka, 94, k + 40);     // k15 k16
  rot_pair(kl, 111, k + 44);    // k17 k18
  rot_pair(ka, 111, k + 48);    // kw3 kw4
  ka = {};
  asm volatile("" ::: "memory");
}

void camellia_setup256(const unsigned char *key, u32 *subkey) {
  const u128 kl = load128(key);
  const u128 kr = load128(key + 16);
  u128 ka, kb;
  derive_ka_kb(kl, kr, ka, &kb);
  u32 *k = subkey;
  rot_pair(kl, 0, k + 0);     // kw1 kw2
  rot_pair(kb, 0, k + 4);     // k1 k2
  rot_pair(kr, 15, k + 8);    // k3 k4
  rot_pair(ka, 15, k + 12);   // k5 k6
  rot_pair(kr, 30, k + 16);   // ke1 ke2
  rot_pair(kb, 30, k + 20);   // k7 k8
  rot_pair(kl, 45, k + 24);   // k9 k10
  rot_pair(ka, 45, k + 28);   // k11 k12
  rot_pair(kl, 60, k + 32);   // ke3 ke4
  rot_pair(kr, 60, k + 36);   // k13 k14
  rot_pair(kb, 60, k + 40);   // k15 k16
  rot_pair(kl, 77, k + 44);   // k17 k18
  rot_pair(ka, 77, k + 48);   // ke5 ke6
  rot_pair(kr, 94, k + 52);   // k19 k20
  rot_pair(ka, 94, k + 56);   // k21 k22
  rot_pair(kl, 111, k + 60);  // k23 k24
  rot_pair(kb, 111, k + 64);  // kw3 kw4
  ka = {};
  kb = {};
  asm volatile("" ::: "memory");
}

void camellia_setup192(const unsigned char *key, u32 *subkey) {
  byte kk[32];
  for (int i = 0; i < 24; i++) {
    kk[i] = key[i];
  }
  for (int i = 0; i < 8; i++) {
    kk[24 + i] = static_cast<byte>(~key[16 + i]);
  }
  camellia_setup256(kk, subkey);
  wipememory(kk, sizeof kk);
}

namespace {

// Encryption and decryption with G groups of six rounds (3 for 128-bit
// keys, 4 for longer ones) and an FL layer between groups; the output
// whitening keys follow the last group.
template <int G>
inline void encrypt_groups(const u32 *subkey, u32 *io) {
  u32 d1l = io[0] ^ subkey[0], d1r = io[1] ^ subkey[1];
  u32 d2l = io[2] ^ subkey[2], d2r = io[3] ^ subkey[3];
  for (int g = 0; g < G; g++) {
    if (g) {
      CAMELLIA_FLS(d1l, d1r, d2l, d2r, subkey + 16 * g, subkey + 16 * g + 2);
    }
    CAMELLIA_6ROUNDS_FWD(subkey + 4 + 16 * g);
  }
  const u32 *kw = subkey + 16 * G;
  io[0] = d2l ^ kw[0];
  io[1] = d2r ^ kw[1];
  io[2] = d1l ^ kw[2];
  io[3] = d1r ^ kw[3];
}

template <int G>
inline void decrypt_groups(const u32 *subkey, u32 *io) {
  const u32 *kw = subkey + 16 * G;
  u32 d1l = io[0] ^ kw[0], d1r = io[1] ^ kw[1];
  u32 d2l = io[2] ^ kw[2], d2r = io[3] ^ kw[3];
  for (int g = G - 1; g >= 0; g--) {
    CAMELLIA_6ROUNDS_BWD(subkey + 4 + 16 * g);
    if (g) {
      CAMELLIA_FLS(d1l, d1r, d2l, d2r, subkey + 16 * g + 2, subkey + 16 * g);
    }
  }
  io[0] = d2l ^ subkey[0];
  io[1] = d2r ^ subkey[1];
  io[2] = d1l ^ subkey[2];
  io[3] = d1r ^ subkey[3];
}

}  // namespace

void camellia_encrypt128(const u32 *subkey, u32 *io) { encrypt_groups<3>(subkey, io); }
void camellia_decrypt128(const u32 *subkey, u32 *io) { decrypt_groups<3>(subkey, io); }
void camellia_encrypt256(const u32 *subkey, u32 *io) { encrypt_groups<4>(subkey, io); }
void camellia_decrypt256(const u32 *subkey, u32 *io) { decrypt_groups<4>(subkey, io); }

void Camellia_Ekeygen(int keyBitLength, const unsigned char *rawKey, KEY_TABLE_TYPE keyTable) {
  switch (keyBitLength) {
    case 128:
      camellia_setup128(rawKey, keyTable);
      break;
    case 192:
      camellia_setup192(rawKey, keyTable);
      break;
    case 256:
      camellia_setup256(rawKey, keyTable);
      break;
    default:
      break;
  }
}

namespace {

// Reads the block, runs one of the word functions on it and writes it back;
// the copy in between lets input and output be the same block. The output
// is stored as two 64-bit words, which later 64-bit reads of it (the CFB
// register) can take straight from the store buffer.
template <void (*Fn)(const u32 *, u32 *)>
inline void run_block(const unsigned char *in, const KEY_TABLE_TYPE keyTable, unsigned char *out) {
  u32 tmp[4] = {load_be32(in), load_be32(in + 4), load_be32(in + 8), load_be32(in + 12)};
  Fn(keyTable, tmp);
  const u64 hi = u64{tmp[0]} << 32 | tmp[1], lo = u64{tmp[2]} << 32 | tmp[3];
  store_be64(out, hi);
  store_be64(out + 8, lo);
}

}  // namespace

void Camellia_EncryptBlock(int keyBitLength, const unsigned char *plaintext, const KEY_TABLE_TYPE keyTable,
                           unsigned char *ciphertext) {
  if (keyBitLength == 128) {
    run_block<camellia_encrypt128>(plaintext, keyTable, ciphertext);
  } else {
    run_block<camellia_encrypt256>(plaintext, keyTable, ciphertext);
  }
}

void Camellia_DecryptBlock(int keyBitLength, const unsigned char *ciphertext, const KEY_TABLE_TYPE keyTable,
                           unsigned char *plaintext) {
  if (keyBitLength == 128) {
    run_block<camellia_decrypt128>(ciphertext, keyTable, plaintext);
  } else {
    run_block<camellia_decrypt256>(ciphertext, keyTable, plaintext);
  }
}
