// Twofish (Schneier, Kelsey, Whiting, Wagner, Hall, Ferguson, 1998) with
// 128- and 256-bit keys and full keying: the key-dependent S-boxes are
// multiplied out through the MDS matrix once per key, so that each g function
// is four table look-ups.
#include <array>
#include <bit>
#include <cstring>

#include "algorithms.h"
#include "bitops.h"
#include "block-frame.h"
#include "util.h"
#include "test-hooks.h"

namespace {

struct TWOFISH_context {
  u32 s[4][256];  // keyed S-boxes times their MDS column, by input byte position
  u32 w[8];       // K0..K3 input whitening, K4..K7 output whitening
  u32 k[32];      // K8..K39, two per round
};

// ---- Constant tables, generated at compile time from their definitions ----

// The 4-bit permutations t0..t3 from which q0 and q1 are built.
constexpr byte q0_t[4][16] = {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
                              {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
                              {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
                              {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}};
constexpr byte q1_t[4][16] = {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
                              {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
                              {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
                              {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}};

constexpr std::array<byte, 256> make_q(const byte (&t)[4][16]) {
  std::array<byte, 256> q{};
  for (int x = 0; x < 256; x++) {
    int a = x >> 4, b = x & 15;
    for (int stage = 0; stage < 2; stage++) {
      int a1 = a ^ b;
      int b1 = (a ^ ((b >> 1) | (b << 3)) ^ (a << 3)) & 15;
      a = t[2 * stage][a1];
      b = t[2 * stage + 1][b1];
    }
    q[x] = static_cast<byte>((b << 4) | a);
  }
  return q;
}
constexpr std::array<byte, 256> q0 = make_q(q0_t);
constexpr std::array<byte, 256> q1 = make_q(q1_t);
static_assert(q0[0] == 0xA9 && q1[0] == 0x75);

// Multiplication in GF(2^8) modulo the given polynomial.
constexpr byte gf_mul(unsigned a, unsigned b, unsigned poly) {
  unsigned r = 0;
  while (b) {
    if (b & 1) {
      r ^= a;
    }
    a <<= 1;
    if (a & 0x100) {
      a ^= poly;
    }
    b >>= 1;
  }
  return static_cast<byte>(r);
}

constexpr unsigned mds_poly = 0x169;  // x^8+x^6+x^5+x^3+1
constexpr unsigned rs_poly = 0x14D;   // x^8+x^6+x^3+x^2+1

constexpr byte mds_matrix[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};

// Row i, entry x: MDS column i times the last q stage of byte position i
// (q1, q0, q1, q0), matrix row 0 in the least significant byte.
constexpr std::array<std::array<u32, 256>, 4> make_mds() {
  std::array<std::array<u32, 256>, 4> t{};
  for (int i = 0; i < 4; i++) {
    for (int x = 0; x < 256; x++) {
      byte y = (i & 1) ? q0[x] : q1[x];
      u32 v = 0;
      for (int row = 0; row < 4; row++) {
        v |= u32{gf_mul(mds_matrix[row][i], y, mds_poly)} << (8 * row);
      }
      t[i][x] = v;
    }
  }
  return t;
}
constexpr auto mds = make_mds();

// Logarithms and powers of 2 modulo the RS polynomial, for the RS matrix.
constexpr std::array<byte, 492> make_exp_to_poly() {
  std::array<byte, 492> t{};
  unsigned v = 1;
  for (int i = 0; i < 492; i++) {
    t[i] = static_cast<byte>(v);
    v = gf_mul(v, 2, rs_poly);
  }
  return t;
}
constexpr auto exp_to_poly = make_exp_to_poly();

constexpr std::array<byte, 255> make_poly_to_exp() {
  std::array<byte, 255> t{};
  for (int i = 0; i < 255; i++) {
    t[exp_to_poly[i] - 1] = static_cast<byte>(i);
  }
  return t;
}
constexpr auto poly_to_exp = make_poly_to_exp();

constexpr byte rs_matrix[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                  {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                  {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                  {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// The RS matrix as logarithms, so that a product is one table read.
constexpr std::array<std::array<byte, 8>, 4> make_rs_log() {
  std::array<std::array<byte, 8>, 4> t{};
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 8; c++) {
      t[r][c] = poly_to_exp[rs_matrix[r][c] - 1];
    }
  }
  return t;
}
constexpr auto rs_log = make_rs_log();

constexpr bool exp_table_covers_rs_products() {
  for (const auto &row : rs_log) {
    for (byte l : row) {
      if (254 + l >= 492) {
        return false;
      }
    }
  }
  return true;
}
static_assert(exp_table_covers_rs_products());

// ---- Key setup -------------------------------------------------------------

// Two words as one 64-bit little-endian store, which a later 64-bit read
// of the block (the CFB register) can take straight from the store buffer.
inline void put_le32x2(byte *p, u32 lo, u32 hi) {
  u64 v = u64{hi} << 32 | lo;
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  std::memcpy(p, &v, 8);
}
inline byte byte_of(u32 v, int j) { return static_cast<byte>(v >> (8 * j)); }

// The q layers of h before its MDS step, by layer and byte position (true
// for q1); 256-bit keys pass all four, 128-bit keys the last two. Layer i
// is followed by the XOR with byte j of the list word L[3 - i].
constexpr bool q_sel[4][4] = {
    {true, false, false, true}, {true, true, false, false}, {false, true, false, true}, {false, false, true, true}};

// Byte j of h(x) before the MDS step, for the list l of nk words.
inline byte h_byte(int j, byte x, const u32 *l, int nk) {
  for (int layer = 4 - nk; layer < 4; layer++) {
    x = static_cast<byte>((q_sel[layer][j] ? q1[x] : q0[x]) ^ byte_of(l[3 - layer], j));
  }
  return x;
}

// h with all four input bytes equal to x, as the subkey rule needs.
inline u32 h_equal(byte x, const u32 *l, int nk) {
  u32 r = 0;
  for (int j = 0; j < 4; j++) {
    r ^= mds[j][h_byte(j, x, l, nk)];
  }
  return r;
}

blockframe::selftest_state state;

const char *selftest();

int do_twofish_setkey(TWOFISH_context *ctx, const byte *key, unsigned keylen) {
  if (keylen != 16 && keylen != 32) {
    return K27ERR_WRONG_KEYLEN;
  }
  if (const int rc = blockframe::selftest_gate(state, selftest, "%s\n")) {
    return rc;
  }

  const int nk = static_cast<int>(keylen / 8);  // 64-bit key groups
  u32 me[4], mo[4], sk[4];
  for (int i = 0; i < nk; i++) {
    me[i] = load_le32(key + 8 * i);
    mo[i] = load_le32(key + 8 * i + 4);
    // S-key word i from key group i through the RS matrix; stored in
    // reverse order, as the S-boxes take them.
    u32 s = 0;
    for (int r = 0; r < 4; r++) {
      byte acc = 0;
      for (int c = 0; c < 8; c++) {
        byte b = key[8 * i + c];
        if (b) {
          acc ^= exp_to_poly[poly_to_exp[b - 1] + rs_log[r][c]];
        }
      }
      s |= u32{acc} << (8 * r);
    }
    sk[nk - 1 - i] = s;
  }

  for (int x = 0; x < 256; x++) {
    for (int j = 0; j < 4; j++) {
      ctx->s[j][x] = mds[j][h_byte(j, static_cast<byte>(x), sk, nk)];
    }
  }

  for (int i = 0; i < 20; i++) {
    u32 a = h_equal(static_cast<byte>(2 * i), me, nk);
    u32 b = rol32(h_equal(static_cast<byte>(2 * i + 1), mo, nk), 8);
    u32 k0 = a + b;
    u32 k1 = rol32(a + 2 * b, 9);
    u32 *dst = i < 4 ? &ctx->w[2 * i] : &ctx->k[2 * (i - 4)];
    dst[0] = k0;
    dst[1] = k1;
  }
  wipememory(me, sizeof me);
  wipememory(mo, sizeof mo);
  wipememory(sk, sizeof sk);
  return 0;
}

// ---- Block functions -------------------------------------------------------

#define G0(x) \
  (ctx->s[0][byte_of(x, 0)] ^ ctx->s[1][byte_of(x, 1)] ^ ctx->s[2][byte_of(x, 2)] ^ ctx->s[3][byte_of(x, 3)])
#define G1(x) \
  (ctx->s[0][byte_of(x, 3)] ^ ctx->s[1][byte_of(x, 0)] ^ ctx->s[2][byte_of(x, 1)] ^ ctx->s[3][byte_of(x, 2)])

#define ENCROUND(n, a, b, c, d)     \
  do {                              \
    u32 x_ = G0(a);                 \
    u32 y_ = G1(b);                 \
    x_ += y_;                       \
    y_ += x_ + ctx->k[2 * (n) + 1]; \
    (c) ^= x_ + ctx->k[2 * (n)];    \
    (c) = ror32((c), 1);              \
    (d) = rol32((d), 1) ^ y_;         \
  } while (0)

#define DECROUND(n, a, b, c, d)      \
  do {                               \
    u32 x_ = G0(a);                  \
    u32 y_ = G1(b);                  \
    x_ += y_;                        \
    y_ += x_;                        \
    (d) ^= y_ + ctx->k[2 * (n) + 1]; \
    (d) = ror32((d), 1);               \
    (c) = rol32((c), 1);               \
    (c) ^= x_ + ctx->k[2 * (n)];     \
  } while (0)

#define ENCCYCLE(n)              \
  ENCROUND(2 * (n), a, b, c, d); \
  ENCROUND(2 * (n) + 1, c, d, a, b)

#define DECCYCLE(n)                  \
  DECROUND(2 * (n) + 1, c, d, a, b); \
  DECROUND(2 * (n), a, b, c, d)

void do_twofish_encrypt(const TWOFISH_context *ctx, byte *out, const byte *in) {
  u32 a = load_le32(in) ^ ctx->w[0];
  u32 b = load_le32(in + 4) ^ ctx->w[1];
  u32 c = load_le32(in + 8) ^ ctx->w[2];
  u32 d = load_le32(in + 12) ^ ctx->w[3];
  ENCCYCLE(0);
  ENCCYCLE(1);
  ENCCYCLE(2);
  ENCCYCLE(3);
  ENCCYCLE(4);
  ENCCYCLE(5);
  ENCCYCLE(6);
  ENCCYCLE(7);
  put_le32x2(out, c ^ ctx->w[4], d ^ ctx->w[5]);
  put_le32x2(out + 8, a ^ ctx->w[6], b ^ ctx->w[7]);
}

void do_twofish_decrypt(const TWOFISH_context *ctx, byte *out, const byte *in) {
  u32 c = load_le32(in) ^ ctx->w[4];
  u32 d = load_le32(in + 4) ^ ctx->w[5];
  u32 a = load_le32(in + 8) ^ ctx->w[6];
  u32 b = load_le32(in + 12) ^ ctx->w[7];
  DECCYCLE(7);
  DECCYCLE(6);
  DECCYCLE(5);
  DECCYCLE(4);
  DECCYCLE(3);
  DECCYCLE(2);
  DECCYCLE(1);
  DECCYCLE(0);
  put_le32x2(out, a ^ ctx->w[0], b ^ ctx->w[1]);
  put_le32x2(out + 8, c ^ ctx->w[2], d ^ ctx->w[3]);
}

int twofish_setkey(void *ctx, const byte *key, unsigned keylen) {
  int rc = do_twofish_setkey(static_cast<TWOFISH_context *>(ctx), key, keylen);
  burn_stack(47);
  return rc;
}

void twofish_encrypt(void *ctx, byte *out, const byte *in) {
  do_twofish_encrypt(static_cast<const TWOFISH_context *>(ctx), out, in);
  burn_stack(36);
}

void twofish_decrypt(void *ctx, byte *out, const byte *in) {
  do_twofish_decrypt(static_cast<const TWOFISH_context *>(ctx), out, in);
  burn_stack(36);
}

// ---- Self-test ---------------------------------------------------------------

// Step 3 of the iterated 128-bit table and step 4 of the 256-bit one.
const char *selftest() {
  static const byte key128[16] = {0x9F, 0x58, 0x9F, 0x5C, 0xF6, 0x12, 0x2C, 0x32,
                                  0xB6, 0xBF, 0xEC, 0x2F, 0x2A, 0xE8, 0xC3, 0x5A};
  static const byte plain128[16] = {0xD4, 0x91, 0xDB, 0x16, 0xE7, 0xB1, 0xC3, 0x9E,
                                    0x86, 0xCB, 0x08, 0x6B, 0x78, 0x9F, 0x54, 0x19};
  static const byte cipher128[16] = {0x01, 0x9F, 0x98, 0x09, 0xDE, 0x17, 0x11, 0x85,
                                     0x8F, 0xAA, 0xC3, 0xA3, 0xBA, 0x20, 0xFB, 0xC3};
  static const byte key256[32] = {0xD4, 0x3B, 0xB7, 0x55, 0x6E, 0xA3, 0x2E, 0x46, 0xF2, 0xA2, 0x82,
                                  0xB7, 0xD4, 0x5B, 0x4E, 0x0D, 0x57, 0xFF, 0x73, 0x9D, 0x4D, 0xC9,
                                  0x2C, 0x1B, 0xD7, 0xFC, 0x01, 0x70, 0x0C, 0xC8, 0x21, 0x6F};
  static const byte plain256[16] = {0x90, 0xAF, 0xE9, 0x1B, 0xB2, 0x88, 0x54, 0x4F,
                                    0x2C, 0x32, 0xDC, 0x23, 0x9B, 0x26, 0x35, 0xE6};
  static const byte cipher256[16] = {0x6C, 0xB4, 0x56, 0x1C, 0x40, 0xBF, 0x0A, 0x97,
                                     0x05, 0x93, 0x1C, 0xB6, 0xD4, 0x08, 0xE7, 0xFA};
  TWOFISH_context ctx;
  byte scratch[16];

  if (twofish_setkey(&ctx, key128, sizeof key128)) {
    return "Twofish-128 test encryption failed.";
  }
  twofish_encrypt(&ctx, scratch, plain128);
  scratch[0] ^= static_cast<byte>(state.fault);
  if (std::memcmp(scratch, cipher128, 16)) {
    return "Twofish-128 test encryption failed.";
  }
  twofish_decrypt(&ctx, scratch, scratch);
  if (std::memcmp(scratch, plain128, 16)) {
    return "Twofish-128 test decryption failed.";
  }

  if (twofish_setkey(&ctx, key256, sizeof key256)) {
    return "Twofish-256 test encryption failed.";
  }
  twofish_encrypt(&ctx, scratch, plain256);
  if (std::memcmp(scratch, cipher256, 16)) {
    return "Twofish-256 test encryption failed.";
  }
  twofish_decrypt(&ctx, scratch, scratch);
  if (std::memcmp(scratch, plain256, 16)) {
    return "Twofish-256 test decryption failed.";
  }
  return nullptr;
}

}  // namespace

void twofish_selftest_inject_fault(void) { state.fault = 1; }

const char *twofish_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                             cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt,
                             cipher_decrypt_fnc *r_decrypt) {
  *keylen = 256;
  *blocksize = 16;
  *contextsize = sizeof(TWOFISH_context);
  *r_setkey = twofish_setkey;
  *r_encrypt = twofish_encrypt;
  *r_decrypt = twofish_decrypt;
  if (algo == CIPHER_ALGO_TWOFISH) {
    return "TWOFISH";
  }
  return nullptr;
}
