// AES for 128-, 192- and 256-bit keys (FIPS-197): key setup, block operations,
// the bulk CFB routines the cipher handle calls by name, and the self-test.
// The portable path is table-driven; where the processor has AES instructions
// the faster path is chosen once at start-up.
#include <bit>
#include <cstring>

#include "algorithms.h"
#include "block-frame.h"
#include "util.h"
#include "rijndael.h"
#include "test-hooks.h"

namespace {

// ---- Constant tables, computed at compile time from the field arithmetic ----

constexpr byte xtime(byte x) { return static_cast<byte>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Multiplies in the AES field by shift and add: a is doubled through xtime once per bit of b, and
// the doublings that match set bits are XORed together. For gmul(0x80, 3), r becomes 0x80, a wraps
// to 0x1b, and the result is 0x9b.
constexpr byte gmul(byte a, byte b) {
  byte r = 0;
  while (b) {
    if (b & 1) {
      r ^= a;
    }
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// The shift works on a promoted int, so the cast is what drops the bits pushed above bit 7:
// rotl8(0x81, 1) forms 0x103 and returns 0x03.
constexpr byte rotl8(byte x, int n) { return static_cast<byte>((x << n) | (x >> (8 - n))); }

struct sboxes {
  byte fwd[256];
  byte inv[256];
};

// Walks the multiplicative group with generator 3 so that p and q stay inverse,
// then applies the affine map.
constexpr sboxes make_sboxes() {
  sboxes s{};
  byte p = 1;
  byte q = 1;
  // The test comes last because p starts at 1, the value that also ends the walk. Since 3
  // generates all 255 nonzero elements, each gets its entry exactly once, with p = 1 filled last.
  do {
    // This multiplies p by 3, and the steps on q below divide q by 3. In the first pass p becomes
    // 3 and q goes 1, 3, 0x0f, 0xff, then 0xf6 after the XOR with 0x09; 3 times 0xf6 is 1, so the
    // pair is still inverse. The affine step then yields fwd[3] = 0x7b.
    p = static_cast<byte>(p ^ xtime(p));
    q ^= static_cast<byte>(q << 1);
    q ^= static_cast<byte>(q << 2);
    q ^= static_cast<byte>(q << 4);
    if (q & 0x80) {
      q ^= 0x09;
    }
    const byte x = q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4);
    s.fwd[p] = x ^ 0x63;
  } while (p != 1);
  // Zero has no inverse and the walk cannot reach it, so its entry is set by hand: the affine map
  // of 0 leaves just the constant.
  s.fwd[0] = 0x63;
  // The forward box is a permutation, so this inversion fills every entry of inv.
  for (int i = 0; i < 256; i++) {
    s.inv[s.fwd[i]] = static_cast<byte>(i);
  }
  return s;
}

constexpr sboxes boxes = make_sboxes();
constexpr const byte (&S)[256] = boxes.fwd;
constexpr const byte (&S5)[256] = boxes.inv;

// A word whose bytes in memory are b0, b1, b2, b3: a column read as one word.
constexpr u32 col(byte b0, byte b1, byte b2, byte b3) {
  if constexpr (std::endian::native == std::endian::little) {
    // The u32 casts come before the shifts because a byte promotes to signed int, where a large b3
    // shifted by 24 would not fit.
    return b0 | (u32{b1} << 8) | (u32{b2} << 16) | (u32{b3} << 24);
  } else {
    return (u32{b0} << 24) | (u32{b1} << 16) | (u32{b2} << 8) | b3;
  }
}

// Byte of row r (0 to 3) of a column word.
constexpr unsigned row(u32 w, int r) {
  // Undoes col on either byte order: row(col(b0, b1, b2, b3), r) gives back the byte br.
  if constexpr (std::endian::native == std::endian::little) {
    return (w >> (8 * r)) & 0xff;
  } else {
    return (w >> (24 - 8 * r)) & 0xff;
  }
}

struct table4 {
  u32 t[4][256];
};

// Entry x of table k is the column (m0, m1, m2, m3)*v rotated by k bytes, with
// v = box[x] (or x itself without a box).
constexpr table4 make_tables(const byte *box, byte m0, byte m1, byte m2, byte m3) {
  table4 r{};
  for (int x = 0; x < 256; x++) {
    const byte v = box ? box[x] : static_cast<byte>(x);
    const byte m[4] = {gmul(v, m0), gmul(v, m1), gmul(v, m2), gmul(v, m3)};
    for (int k = 0; k < 4; k++) {
      // Index (4 - k + i) % 4 moves m0 down to row k. For T with k = 1 the column is (m3, m0, m1,
      // m2) = (3v, v*2, v, v), which is what a byte in row 1 contributes to MixColumns. One
      // look-up per row, XORed together, therefore gives a whole output column.
      r.t[k][x] = col(m[(4 - k) % 4], m[(5 - k) % 4], m[(6 - k) % 4], m[(7 - k) % 4]);
    }
  }
  return r;
}

constexpr table4 T = make_tables(boxes.fwd, 2, 1, 1, 3);     // T1 to T4
constexpr table4 T_inv = make_tables(boxes.inv, 14, 9, 13, 11);  // T5 to T8
// Has no box because it transforms round keys, which need InvMixColumns alone; T_inv would also
// substitute the bytes.
constexpr table4 U = make_tables(nullptr, 14, 9, 13, 11);    // U1 to U4

struct rcon_table {
  u32 v[30];
};

// Successive doublings of 1: the ninth entry wraps from 0x80 to 0x1b. Key setup uses ten entries
// for a 16-byte key, eight for 24 and seven for 32, so the table is never overrun.
constexpr rcon_table make_rcon() {
  rcon_table r{};
  byte x = 1;
  for (int i = 0; i < 30; i++) {
    r.v[i] = x;
    x = xtime(x);
  }
  return r;
}

constexpr rcon_table rcon = make_rcon();

// ---- Portable table-driven implementation ----------------------------------

inline u32 load_col(const byte *p) {
  u32 w;
  std::memcpy(&w, p, 4);
  return w;
}

inline void store_col(byte *p, u32 w) { std::memcpy(p, &w, 4); }

// FIPS-197 Cipher: four table look-ups per column and round. All of the input
// is read before the output is written, so the two may coincide.
void do_encrypt_aligned(const RIJNDAEL_context *ctx, byte *b, const byte *a) {
  const byte(*rk)[4][4] = ctx->keySched;
  const int rounds = ctx->ROUNDS;
  u32 s0 = load_col(a) ^ load_col(rk[0][0]);
  u32 s1 = load_col(a + 4) ^ load_col(rk[0][1]);
  u32 s2 = load_col(a + 8) ^ load_col(rk[0][2]);
  u32 s3 = load_col(a + 12) ^ load_col(rk[0][3]);
  for (int r = 1; r < rounds; r++) {
    // ShiftRows is folded into the choice of words: output column c takes its row r byte from
    // column (c + r) % 4. The results go to t0 to t3 first because each one needs bytes from all
    // four old state words.
    const u32 t0 = T.t[0][row(s0, 0)] ^ T.t[1][row(s1, 1)] ^ T.t[2][row(s2, 2)] ^ T.t[3][row(s3, 3)];
    const u32 t1 = T.t[0][row(s1, 0)] ^ T.t[1][row(s2, 1)] ^ T.t[2][row(s3, 2)] ^ T.t[3][row(s0, 3)];
    const u32 t2 = T.t[0][row(s2, 0)] ^ T.t[1][row(s3, 1)] ^ T.t[2][row(s0, 2)] ^ T.t[3][row(s1, 3)];
    const u32 t3 = T.t[0][row(s3, 0)] ^ T.t[1][row(s0, 1)] ^ T.t[2][row(s1, 2)] ^ T.t[3][row(s2, 3)];
    s0 = t0 ^ load_col(rk[r][0]);
    s1 = t1 ^ load_col(rk[r][1]);
    s2 = t2 ^ load_col(rk[r][2]);
    s3 = t3 ^ load_col(rk[r][3]);
  }
  // The last round has no MixColumns, so it uses the bare S-box instead of the T tables.
  const u32 o0 = col(S[row(s0, 0)], S[row(s1, 1)], S[row(s2, 2)], S[row(s3, 3)]);
  const u32 o1 = col(S[row(s1, 0)], S[row(s2, 1)], S[row(s3, 2)], S[row(s0, 3)]);
  const u32 o2 = col(S[row(s2, 0)], S[row(s3, 1)], S[row(s0, 2)], S[row(s1, 3)]);
  const u32 o3 = col(S[row(s3, 0)], S[row(s0, 1)], S[row(s1, 2)], S[row(s2, 3)]);
  store_col(b, o0 ^ load_col(rk[rounds][0]));
  store_col(b + 4, o1 ^ load_col(rk[rounds][1]));
  store_col(b + 8, o2 ^ load_col(rk[rounds][2]));
  store_col(b + 12, o3 ^ load_col(rk[rounds][3]));
}

// FIPS-197 equivalent inverse cipher (5.3.5) over keySched2.
void decrypt_portable(const RIJNDAEL_context *ctx, byte *b, const byte *a) {
  const byte(*rk)[4][4] = ctx->keySched2;
  const int rounds = ctx->ROUNDS;
  // Decryption starts from the last round key and works down to round key 0.
  u32 s0 = load_col(a) ^ load_col(rk[rounds][0]);
  u32 s1 = load_col(a + 4) ^ load_col(rk[rounds][1]);
  u32 s2 = load_col(a + 8) ^ load_col(rk[rounds][2]);
  u32 s3 = load_col(a + 12) ^ load_col(rk[rounds][3]);
  for (int r = rounds - 1; r > 0; r--) {
    // InvShiftRows runs the other way from encryption: output column c takes its row r byte from
    // column (c - r) mod 4, hence the order s0, s3, s2, s1 here.
    const u32 t0 =
        T_inv.t[0][row(s0, 0)] ^ T_inv.t[1][row(s3, 1)] ^ T_inv.t[2][row(s2, 2)] ^ T_inv.t[3][row(s1, 3)];
    const u32 t1 =
        T_inv.t[0][row(s1, 0)] ^ T_inv.t[1][row(s0, 1)] ^ T_inv.t[2][row(s3, 2)] ^ T_inv.t[3][row(s2, 3)];
    const u32 t2 =
        T_inv.t[0][row(s2, 0)] ^ T_inv.t[1][row(s1, 1)] ^ T_inv.t[2][row(s0, 2)] ^ T_inv.t[3][row(s3, 3)];
    const u32 t3 =
        T_inv.t[0][row(s3, 0)] ^ T_inv.t[1][row(s2, 1)] ^ T_inv.t[2][row(s1, 2)] ^ T_inv.t[3][row(s0, 3)];
    s0 = t0 ^ load_col(rk[r][0]);
    s1 = t1 ^ load_col(rk[r][1]);
    s2 = t2 ^ load_col(rk[r][2]);
    s3 = t3 ^ load_col(rk[r][3]);
  }
  // As in encryption, the final round skips the column mixing, so the inverse box is used
  // directly.
  const u32 o0 = col(S5[row(s0, 0)], S5[row(s3, 1)], S5[row(s2, 2)], S5[row(s1, 3)]);
  const u32 o1 = col(S5[row(s1, 0)], S5[row(s0, 1)], S5[row(s3, 2)], S5[row(s2, 3)]);
  const u32 o2 = col(S5[row(s2, 0)], S5[row(s1, 1)], S5[row(s0, 2)], S5[row(s3, 3)]);
  const u32 o3 = col(S5[row(s3, 0)], S5[row(s2, 1)], S5[row(s1, 2)], S5[row(s0, 3)]);
  store_col(b, o0 ^ load_col(rk[0][0]));
  store_col(b + 4, o1 ^ load_col(rk[0][1]));
  store_col(b + 8, o2 ^ load_col(rk[0][2]));
  store_col(b + 12, o3 ^ load_col(rk[0][3]));
}

// On return iv holds the last ciphertext block, so a following call continues the same stream;
// with nblocks 0 it is left unchanged.
void cfb_enc_portable(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned nblocks) {
  for (; nblocks; nblocks--, in += 16, out += 16) {
    // Turns iv into keystream in place, which relies on the cipher reading its whole input before
    // it writes.
    do_encrypt_aligned(ctx, iv, iv);
    for (int i = 0; i < 16; i++) {
      iv[i] ^= in[i];
      out[i] = iv[i];
    }
  }
}

// CFB runs the cipher forwards in both directions, so this needs keySched and never the decryption
// schedule.
void cfb_dec_portable(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned nblocks) {
  for (; nblocks; nblocks--, in += 16, out += 16) {
    do_encrypt_aligned(ctx, iv, iv);
    for (int i = 0; i < 16; i++) {
      // The ciphertext byte is saved before out is written, since out may be the same buffer as in
      // and the byte is still needed as the next cipher input.
      const byte c = in[i];
      out[i] = iv[i] ^ c;
      iv[i] = c;
    }
  }
}

constexpr rijndael_impl portable_impl = {do_encrypt_aligned, decrypt_portable, cfb_enc_portable,
                                         cfb_dec_portable};

// The AES instruction table is null when the processor or the target architecture lacks support,
// and the portable table then takes its place.
const rijndael_impl *best_impl() {
  const rijndael_impl *ni = rijndael_aesni_impl();
  return ni ? ni : &portable_impl;
}

// Starts on the portable code so that nothing can see a null table, and
// switches to the fastest one before main.
const rijndael_impl *active = &portable_impl;

[[gnu::constructor]] void pick_impl() { active = best_impl(); }

// ---- Key schedule -----------------------------------------------------------

blockframe::selftest_state state;

// Declared ahead because the two depend on each other: do_setkey hands this function to the gate,
// and the test itself sets keys, so its calls pass through the gate again.
const char *selftest();

// FIPS-197 KeyExpansion into round keys 0 to ROUNDS, bytewise so that the
// schedule is in key-byte order on any host.
int do_setkey(RIJNDAEL_context *ctx, const byte *key, unsigned keylen) {
  if (const int rc = blockframe::selftest_gate(state, selftest, "%s\n")) {
    return rc;
  }
  int rounds;
  if (keylen == 16) {
    rounds = 10;
  } else if (keylen == 24) {
    rounds = 12;
  } else if (keylen == 32) {
    rounds = 14;
  } else {
    // Returned before anything in the context is written, so a key set earlier stays usable.
    return K27ERR_WRONG_KEYLEN;
  }
  const unsigned nk = keylen / 4;
  // Counts 4-byte words, four per round key: a 16-byte key has nk = 4 and 10 rounds, so 44 words,
  // of which the first 4 are the key itself.
  const unsigned total = 4 * (rounds + 1);
  ctx->ROUNDS = rounds;
  // Any keySched2 in the context belongs to an earlier key. Clearing the flag makes the next
  // decryption rebuild it.
  ctx->decryption_prepared = 0;
  byte *w = &ctx->keySched[0][0][0];
  std::memcpy(w, key, keylen);
  unsigned rci = 0;
  for (unsigned i = nk; i < total; i++) {
    byte t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      // t[0] is overwritten on the next line but is still needed for t[3], so it is saved first.
      const byte t0 = t[0];
      // Rotates the previous word by one byte, substitutes it and adds the round constant. For the
      // key 00 01 up to 0f the previous word is 0c 0d 0e 0f, so t becomes d6 ab 76 fe, and XOR
      // with word 0 gives word 4 as d6 aa 74 fd.
      t[0] = static_cast<byte>(S[t[1]] ^ rcon.v[rci++]);
      t[1] = S[t[2]];
      t[2] = S[t[3]];
      t[3] = S[t0];
    } else if (nk > 6 && i % nk == 4) {
      for (byte &x : t) {
        x = S[x];
      }
    }
    for (unsigned j = 0; j < 4; j++) {
      w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    }
  }
  return 0;
}

// keySched2 := keySched with InvMixColumns applied to round keys 1 to ROUNDS-1.
void prepare_decryption(RIJNDAEL_context *ctx) {
  // The copy also supplies round keys 0 and ROUNDS, which stay untransformed because they are
  // added outside the rounds that mix columns.
  std::memcpy(ctx->keySched2, ctx->keySched, sizeof ctx->keySched2);
  for (int r = 1; r < ctx->ROUNDS; r++) {
    for (int c = 0; c < 4; c++) {
      // k points at the word being replaced. All four of its bytes are looked up before store_col
      // overwrites them.
      const byte *k = ctx->keySched2[r][c];
      store_col(ctx->keySched2[r][c], U.t[0][k[0]] ^ U.t[1][k[1]] ^ U.t[2][k[2]] ^ U.t[3][k[3]]);
    }
  }
}

void do_decrypt(RIJNDAEL_context *ctx, byte *b, const byte *a) {
  // The decryption schedule is built on the first decryption after a key setup, so contexts used
  // just for encryption or CFB never pay for it. That first call therefore writes to the context.
  if (!ctx->decryption_prepared) {
    prepare_decryption(ctx);
    burn_stack(64);
    ctx->decryption_prepared = 1;
  }
  active->decrypt(ctx, b, a);
}

// ---- Registered operations -------------------------------------------------

int rijndael_setkey(void *ctx, const byte *key, unsigned keylen) {
  // The result is kept so that the stack is burned after do_setkey returns, on failure as well as
  // success.
  const int rc = do_setkey(static_cast<RIJNDAEL_context *>(ctx), key, keylen);
  burn_stack(164);
  return rc;
}

void rijndael_encrypt(void *ctx, byte *b, const byte *a) {
  active->encrypt(static_cast<const RIJNDAEL_context *>(ctx), b, a);
  burn_stack(24);
}

void rijndael_decrypt(void *ctx, byte *b, const byte *a) {
  do_decrypt(static_cast<RIJNDAEL_context *>(ctx), b, a);
  burn_stack(24);
}

// ---- Self-test: the FIPS-197 Appendix C vectors -----------------------------

struct kat {
  // In bytes, as rijndael_setkey expects, whereas rijndael_get_info reports the key length in
  // bits.
  unsigned keylen;
  byte key[32];
  byte plain[16];
  byte cipher[16];
  const char *enc_failed;
  const char *dec_failed;
};

// One vector per key length, so that the 10, 12 and 14 round variants are all exercised.
constexpr kat kats[3] = {
    {16,
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
     {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a},
     "Rijndael-128 test encryption failed.",
     "Rijndael-128 test decryption failed."},
    {24,
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
      0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
     {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91},
     "Rijndael-192 test encryption failed.",
     "Rijndael-192 test decryption failed."},
    {32,
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
     {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89},
     "Rijndael-256 test encryption failed.",
     "Rijndael-256 test decryption failed."},
};

const char *selftest() {
  RIJNDAEL_context ctx;
  byte scratch[16];
  // Numbers the comparisons from 1 to 6: odd ones check encryption and even ones decryption, so
  // AES-192 decryption is check 4.
  int check = 1;
  for (const kat &t : kats) {
    rijndael_setkey(&ctx, t.key, t.keylen);
    rijndael_encrypt(&ctx, scratch, t.plain);
    if (differs(state, scratch, t.cipher, 16, check++)) {
      return t.enc_failed;
    }
    // Decrypts in place, so a match also shows that input and output may be the same buffer.
    rijndael_decrypt(&ctx, scratch, scratch);
    if (differs(state, scratch, t.plain, 16, check++)) {
      return t.dec_failed;
    }
  }
  return nullptr;
}

}  // namespace

int rijndael_force_portable(int on) {
  // Reports the state before the switch. It is also 1 when the processor offers nothing faster,
  // since best_impl then returns the portable table. Contexts that already hold a key carry on
  // working, because both implementations read the same schedules.
  const int was = active == &portable_impl;
  active = on ? &portable_impl : best_impl();
  return was;
}

void rijndael_selftest_fault(int n) { blockframe::selftest_reset(state, n); }

// Handles whole 16-byte blocks and leaves the last ciphertext block in iv for the next call. The
// context must already hold a key.
void rijndael_cfb_enc(void *context, unsigned char *iv, void *outbuf_arg, const void *inbuf_arg,
                      unsigned int nblocks) {
  active->cfb_enc(static_cast<const RIJNDAEL_context *>(context), iv, static_cast<byte *>(outbuf_arg),
                  static_cast<const byte *>(inbuf_arg), nblocks);
  burn_stack(24);
}

void rijndael_cfb_dec(void *context, unsigned char *iv, void *outbuf_arg, const void *inbuf_arg,
                      unsigned int nblocks) {
  // Goes straight to the implementation without the preparation step of do_decrypt, because CFB
  // decryption reads the encryption schedule.
  active->cfb_dec(static_cast<const RIJNDAEL_context *>(context), iv, static_cast<byte *>(outbuf_arg),
                  static_cast<const byte *>(inbuf_arg), nblocks);
  burn_stack(24);
}

const char *rijndael_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                              cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt,
                              cipher_decrypt_fnc *r_decrypt) {
  *keylen = algo == CIPHER_ALGO_AES ? 128 : algo == CIPHER_ALGO_AES192 ? 192 : 256;
  *blocksize = 16;
  *contextsize = sizeof(RIJNDAEL_context);
  *r_setkey = rijndael_setkey;
  *r_encrypt = rijndael_encrypt;
  *r_decrypt = rijndael_decrypt;
  // The outputs above are filled in before the algorithm is checked, and an unknown one gets the
  // 256-bit length. The null name returned below is what tells the caller that it is not
  // supported.
  switch (algo) {
    case CIPHER_ALGO_AES:
      return "AES";
    case CIPHER_ALGO_AES192:
      return "AES192";
    case CIPHER_ALGO_AES256:
      return "AES256";
    default:
      return nullptr;
  }
}
