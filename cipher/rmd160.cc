// RIPEMD-160 as published by its designers: two parallel lines of 80 steps,
// every step spelled out with its own constant and rotation, the steps of
// the two lines taken in turn.
#include <cstring>

#include "algorithms.h"
#include "md-frame.h"
#include "rmd.h"

namespace {

// Five bitwise functions, one for each group of 16 steps in a line. F2 takes the bit of y where x
// has a 1 and the bit of z elsewhere; F4 takes x where z has a 1 and y elsewhere. The left line
// goes from F1 to F5 and the right line from F5 to F1, so they share a function only in the middle
// group. F2 and F4 evaluate one argument twice, so pass plain variables.
#define F1(x, y, z) ((x) ^ (y) ^ (z))
#define F2(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define F3(x, y, z) (((x) | ~(y)) ^ (z))
#define F4(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define F5(x, y, z) ((x) ^ ((y) | ~(z)))
// Only a and c change in a step. Instead of moving five values along, the next call names them one
// place round: (a, b, c, d, e) is followed by (e, a, b, c, d). The new a thereby becomes the next
// step's b, and the rotated c its d. After five steps the names are back in their first places.
// The macro reads the array x of the enclosing function, and a and c must be assignable.
#define R(a, b, c, d, e, f, k, r, i)               \
  do {                                             \
    a = rol32(a + f(b, c, d) + x[i] + (k), r) + e; \
    c = rol32(c, 10);                              \
  } while (0)

// Folds one 64-byte block into h0 to h4. The whole block is copied into x before hd changes, so a
// caller may overwrite data with the result afterwards, as rmd160_mixblock does.
inline void transform(RMD160_CONTEXT *hd, const byte *data) {
  u32 x[16];
  for (int i = 0; i < 16; i++) {
    // Words are little-endian on every host: the bytes 01 02 03 04 load as 0x04030201.
    x[i] = load_le32(data + 4 * i);
  }
  u32 a = hd->h0, b = hd->h1, c = hd->h2, d = hd->h3, e = hd->h4;
  // Both lines start from the same chaining value. hd keeps the old words until both are done,
  // because the closing sums need them.
  u32 A = a, B = b, C = c, D = d, E = e;

  // The two lines step by step in turn: each is one long chain of
  // dependent steps, and side by side the processor runs them together.
  R(a, b, c, d, e, F1, 0x00000000, 11,  0); R(A, B, C, D, E, F5, 0x50A28BE6,  8,  5);
  // The last two arguments are the rotation and the message word. In this first group the left
  // line reads the words in order, while the right line reads word (9 * i + 5) mod 16 at step i:
  // 5, then 14, then 23 mod 16 = 7.
  R(e, a, b, c, d, F1, 0x00000000, 14,  1); R(E, A, B, C, D, F5, 0x50A28BE6,  9, 14);
  R(d, e, a, b, c, F1, 0x00000000, 15,  2); R(D, E, A, B, C, F5, 0x50A28BE6,  9,  7);
  R(c, d, e, a, b, F1, 0x00000000, 12,  3); R(C, D, E, A, B, F5, 0x50A28BE6, 11,  0);
  R(b, c, d, e, a, F1, 0x00000000,  5,  4); R(B, C, D, E, A, F5, 0x50A28BE6, 13,  9);
  R(a, b, c, d, e, F1, 0x00000000,  8,  5); R(A, B, C, D, E, F5, 0x50A28BE6, 15,  2);
  R(e, a, b, c, d, F1, 0x00000000,  7,  6); R(E, A, B, C, D, F5, 0x50A28BE6, 15, 11);
  R(d, e, a, b, c, F1, 0x00000000,  9,  7); R(D, E, A, B, C, F5, 0x50A28BE6,  5,  4);
  R(c, d, e, a, b, F1, 0x00000000, 11,  8); R(C, D, E, A, B, F5, 0x50A28BE6,  7, 13);
  R(b, c, d, e, a, F1, 0x00000000, 13,  9); R(B, C, D, E, A, F5, 0x50A28BE6,  7,  6);
  R(a, b, c, d, e, F1, 0x00000000, 14, 10); R(A, B, C, D, E, F5, 0x50A28BE6,  8, 15);
  R(e, a, b, c, d, F1, 0x00000000, 15, 11); R(E, A, B, C, D, F5, 0x50A28BE6, 11,  8);
  R(d, e, a, b, c, F1, 0x00000000,  6, 12); R(D, E, A, B, C, F5, 0x50A28BE6, 14,  1);
  R(c, d, e, a, b, F1, 0x00000000,  7, 13); R(C, D, E, A, B, F5, 0x50A28BE6, 14, 10);
  R(b, c, d, e, a, F1, 0x00000000,  9, 14); R(B, C, D, E, A, F5, 0x50A28BE6, 12,  3);
  R(a, b, c, d, e, F1, 0x00000000,  8, 15); R(A, B, C, D, E, F5, 0x50A28BE6,  6, 12);
  // Second group: F2 on the left, F4 on the right. It starts with e in the first place because 16
  // steps are one more than a multiple of five. Within each group a line uses each of the 16 words
  // exactly once, which is a quick check after touching the table.
  R(e, a, b, c, d, F2, 0x5A827999,  7,  7); R(E, A, B, C, D, F4, 0x5C4DD124,  9,  6);
  R(d, e, a, b, c, F2, 0x5A827999,  6,  4); R(D, E, A, B, C, F4, 0x5C4DD124, 13, 11);
  R(c, d, e, a, b, F2, 0x5A827999,  8, 13); R(C, D, E, A, B, F4, 0x5C4DD124, 15,  3);
  R(b, c, d, e, a, F2, 0x5A827999, 13,  1); R(B, C, D, E, A, F4, 0x5C4DD124,  7,  7);
  R(a, b, c, d, e, F2, 0x5A827999, 11, 10); R(A, B, C, D, E, F4, 0x5C4DD124, 12,  0);
  R(e, a, b, c, d, F2, 0x5A827999,  9,  6); R(E, A, B, C, D, F4, 0x5C4DD124,  8, 13);
  R(d, e, a, b, c, F2, 0x5A827999,  7, 15); R(D, E, A, B, C, F4, 0x5C4DD124,  9,  5);
  R(c, d, e, a, b, F2, 0x5A827999, 15,  3); R(C, D, E, A, B, F4, 0x5C4DD124, 11, 10);
  R(b, c, d, e, a, F2, 0x5A827999,  7, 12); R(B, C, D, E, A, F4, 0x5C4DD124,  7, 14);
  R(a, b, c, d, e, F2, 0x5A827999, 12,  0); R(A, B, C, D, E, F4, 0x5C4DD124,  7, 15);
  R(e, a, b, c, d, F2, 0x5A827999, 15,  9); R(E, A, B, C, D, F4, 0x5C4DD124, 12,  8);
  R(d, e, a, b, c, F2, 0x5A827999,  9,  5); R(D, E, A, B, C, F4, 0x5C4DD124,  7, 12);
  R(c, d, e, a, b, F2, 0x5A827999, 11,  2); R(C, D, E, A, B, F4, 0x5C4DD124,  6,  4);
  R(b, c, d, e, a, F2, 0x5A827999,  7, 14); R(B, C, D, E, A, F4, 0x5C4DD124, 15,  9);
  R(a, b, c, d, e, F2, 0x5A827999, 13, 11); R(A, B, C, D, E, F4, 0x5C4DD124, 13,  1);
  R(e, a, b, c, d, F2, 0x5A827999, 12,  8); R(E, A, B, C, D, F4, 0x5C4DD124, 11,  2);
  // Middle group: both lines use F3 here, so only the constants, rotations and word order keep
  // them apart.
  R(d, e, a, b, c, F3, 0x6ED9EBA1, 11,  3); R(D, E, A, B, C, F3, 0x6D703EF3,  9, 15);
  R(c, d, e, a, b, F3, 0x6ED9EBA1, 13, 10); R(C, D, E, A, B, F3, 0x6D703EF3,  7,  5);
  R(b, c, d, e, a, F3, 0x6ED9EBA1,  6, 14); R(B, C, D, E, A, F3, 0x6D703EF3, 15,  1);
  R(a, b, c, d, e, F3, 0x6ED9EBA1,  7,  4); R(A, B, C, D, E, F3, 0x6D703EF3, 11,  3);
  R(e, a, b, c, d, F3, 0x6ED9EBA1, 14,  9); R(E, A, B, C, D, F3, 0x6D703EF3,  8,  7);
  R(d, e, a, b, c, F3, 0x6ED9EBA1,  9, 15); R(D, E, A, B, C, F3, 0x6D703EF3,  6, 14);
  R(c, d, e, a, b, F3, 0x6ED9EBA1, 13,  8); R(C, D, E, A, B, F3, 0x6D703EF3,  6,  6);
  R(b, c, d, e, a, F3, 0x6ED9EBA1, 15,  1); R(B, C, D, E, A, F3, 0x6D703EF3, 14,  9);
  R(a, b, c, d, e, F3, 0x6ED9EBA1, 14,  2); R(A, B, C, D, E, F3, 0x6D703EF3, 12, 11);
  R(e, a, b, c, d, F3, 0x6ED9EBA1,  8,  7); R(E, A, B, C, D, F3, 0x6D703EF3, 13,  8);
  R(d, e, a, b, c, F3, 0x6ED9EBA1, 13,  0); R(D, E, A, B, C, F3, 0x6D703EF3,  5, 12);
  R(c, d, e, a, b, F3, 0x6ED9EBA1,  6,  6); R(C, D, E, A, B, F3, 0x6D703EF3, 14,  2);
  R(b, c, d, e, a, F3, 0x6ED9EBA1,  5, 13); R(B, C, D, E, A, F3, 0x6D703EF3, 13, 10);
  R(a, b, c, d, e, F3, 0x6ED9EBA1, 12, 11); R(A, B, C, D, E, F3, 0x6D703EF3, 13,  0);
  R(e, a, b, c, d, F3, 0x6ED9EBA1,  7,  5); R(E, A, B, C, D, F3, 0x6D703EF3,  7,  4);
  R(d, e, a, b, c, F3, 0x6ED9EBA1,  5, 12); R(D, E, A, B, C, F3, 0x6D703EF3,  5, 13);
  // Fourth group: the functions of the second group with the sides exchanged, F4 left and F2
  // right, but with new constants.
  R(c, d, e, a, b, F4, 0x8F1BBCDC, 11,  1); R(C, D, E, A, B, F2, 0x7A6D76E9, 15,  8);
  R(b, c, d, e, a, F4, 0x8F1BBCDC, 12,  9); R(B, C, D, E, A, F2, 0x7A6D76E9,  5,  6);
  R(a, b, c, d, e, F4, 0x8F1BBCDC, 14, 11); R(A, B, C, D, E, F2, 0x7A6D76E9,  8,  4);
  R(e, a, b, c, d, F4, 0x8F1BBCDC, 15, 10); R(E, A, B, C, D, F2, 0x7A6D76E9, 11,  1);
  R(d, e, a, b, c, F4, 0x8F1BBCDC, 14,  0); R(D, E, A, B, C, F2, 0x7A6D76E9, 14,  3);
  R(c, d, e, a, b, F4, 0x8F1BBCDC, 15,  8); R(C, D, E, A, B, F2, 0x7A6D76E9, 14, 11);
  R(b, c, d, e, a, F4, 0x8F1BBCDC,  9, 12); R(B, C, D, E, A, F2, 0x7A6D76E9,  6, 15);
  R(a, b, c, d, e, F4, 0x8F1BBCDC,  8,  4); R(A, B, C, D, E, F2, 0x7A6D76E9, 14,  0);
  R(e, a, b, c, d, F4, 0x8F1BBCDC,  9, 13); R(E, A, B, C, D, F2, 0x7A6D76E9,  6,  5);
  R(d, e, a, b, c, F4, 0x8F1BBCDC, 14,  3); R(D, E, A, B, C, F2, 0x7A6D76E9,  9, 12);
  R(c, d, e, a, b, F4, 0x8F1BBCDC,  5,  7); R(C, D, E, A, B, F2, 0x7A6D76E9, 12,  2);
  R(b, c, d, e, a, F4, 0x8F1BBCDC,  6, 15); R(B, C, D, E, A, F2, 0x7A6D76E9,  9, 13);
  R(a, b, c, d, e, F4, 0x8F1BBCDC,  8, 14); R(A, B, C, D, E, F2, 0x7A6D76E9, 12,  9);
  R(e, a, b, c, d, F4, 0x8F1BBCDC,  6,  5); R(E, A, B, C, D, F2, 0x7A6D76E9,  5,  7);
  R(d, e, a, b, c, F4, 0x8F1BBCDC,  5,  6); R(D, E, A, B, C, F2, 0x7A6D76E9, 15, 10);
  R(c, d, e, a, b, F4, 0x8F1BBCDC, 12,  2); R(C, D, E, A, B, F2, 0x7A6D76E9,  8, 14);
  // Last group: now the right line has F1 with a zero constant, as the left line had in the first
  // group.
  R(b, c, d, e, a, F5, 0xA953FD4E,  9,  4); R(B, C, D, E, A, F1, 0x00000000,  8, 12);
  R(a, b, c, d, e, F5, 0xA953FD4E, 15,  0); R(A, B, C, D, E, F1, 0x00000000,  5, 15);
  R(e, a, b, c, d, F5, 0xA953FD4E,  5,  5); R(E, A, B, C, D, F1, 0x00000000, 12, 10);
  R(d, e, a, b, c, F5, 0xA953FD4E, 11,  9); R(D, E, A, B, C, F1, 0x00000000,  9,  4);
  R(c, d, e, a, b, F5, 0xA953FD4E,  6,  7); R(C, D, E, A, B, F1, 0x00000000, 12,  1);
  R(b, c, d, e, a, F5, 0xA953FD4E,  8, 12); R(B, C, D, E, A, F1, 0x00000000,  5,  5);
  R(a, b, c, d, e, F5, 0xA953FD4E, 13,  2); R(A, B, C, D, E, F1, 0x00000000, 14,  8);
  R(e, a, b, c, d, F5, 0xA953FD4E, 12, 10); R(E, A, B, C, D, F1, 0x00000000,  6,  7);
  R(d, e, a, b, c, F5, 0xA953FD4E,  5, 14); R(D, E, A, B, C, F1, 0x00000000,  8,  6);
  R(c, d, e, a, b, F5, 0xA953FD4E, 12,  1); R(C, D, E, A, B, F1, 0x00000000, 13,  2);
  R(b, c, d, e, a, F5, 0xA953FD4E, 13,  3); R(B, C, D, E, A, F1, 0x00000000,  6, 13);
  R(a, b, c, d, e, F5, 0xA953FD4E, 14,  8); R(A, B, C, D, E, F1, 0x00000000,  5, 14);
  R(e, a, b, c, d, F5, 0xA953FD4E, 11, 11); R(E, A, B, C, D, F1, 0x00000000, 15,  0);
  R(d, e, a, b, c, F5, 0xA953FD4E,  8,  6); R(D, E, A, B, C, F1, 0x00000000, 13,  3);
  R(c, d, e, a, b, F5, 0xA953FD4E,  5, 15); R(C, D, E, A, B, F1, 0x00000000, 11,  9);
  // Step 80 ends a full cycle of five, so a to e and A to E are in their original places again, as
  // the sums below require.
  R(b, c, d, e, a, F5, 0xA953FD4E,  6, 13); R(B, C, D, E, A, F1, 0x00000000, 11, 11);

  // Each new word is the old word one place on, plus the left value two places on and the right
  // value three places on, all modulo 2^32. The new h0 waits in t because the old h0 is still
  // needed for h4.
  u32 t = hd->h1 + c + D;
  hd->h1 = hd->h2 + d + E;
  hd->h2 = hd->h3 + e + A;
  hd->h3 = hd->h4 + a + B;
  hd->h4 = hd->h0 + b + C;
  hd->h0 = t;
}

#undef R
#undef F1
#undef F2
#undef F3
#undef F4
#undef F5

// Ties transform to the shared block framework, which write and final below instantiate with this
// type.
struct rmd160_traits {
  using ctx = RMD160_CONTEXT;
  static constexpr size_t kBlock = 64;
  static constexpr int kBurn = 128;
  static constexpr bool kBigEndian = false;
  // Blocks are chained in order through hd; zero blocks leave it unchanged. The stride of 64 must
  // agree with kBlock.
  static void compress(ctx *hd, const byte *data, size_t nblocks) {
    for (; nblocks; nblocks--, data += 64) {
      transform(hd, data);
    }
  }
};

void rmd160_write(void *context, const byte *inbuf, size_t inlen) {
  mdframe::write<rmd160_traits>(static_cast<RMD160_CONTEXT *>(context), inbuf, inlen);
}

// The state words are read only after the framework has finished with the context, then stored low
// byte first over the start of buf, where rmd160_read finds the 20-byte digest.
void rmd160_final(void *context) {
  auto *hd = static_cast<RMD160_CONTEXT *>(context);
  mdframe::final<rmd160_traits>(hd);
  const u32 h[5] = {hd->h0, hd->h1, hd->h2, hd->h3, hd->h4};
  mdframe::store_words<false>(hd->buf, h, 5);
}

// Returns a pointer into the context, not a copy: it holds the digest only after rmd160_final and
// lasts no longer than the context.
byte *rmd160_read(void *context) { return static_cast<RMD160_CONTEXT *>(context)->buf; }

}  // namespace

void rmd160_init(void *context) {
  auto *hd = static_cast<RMD160_CONTEXT *>(context);
  hd->h0 = 0x67452301;
  hd->h1 = 0xEFCDAB89;
  hd->h2 = 0x98BADCFE;
  hd->h3 = 0x10325476;
  hd->h4 = 0xC3D2E1F0;
  // The block counter starts from the framework's variable rather than a literal zero.
  hd->nblocks = mdframe::test_start_blocks;
  hd->count = 0;
}

// Runs the bare compression on 64 bytes at buffer, with no padding or length, then puts the state
// over the first 20 bytes in host byte order and leaves the other 44 alone. hd carries over, so
// successive calls chain; nblocks and count are not touched.
void rmd160_mixblock(RMD160_CONTEXT *hd, void *buffer) {
  auto *p = static_cast<byte *>(buffer);
  transform(hd, p);
  const u32 h[5] = {hd->h0, hd->h1, hd->h2, hd->h3, hd->h4};
  std::memcpy(p, h, sizeof h);
}

// One-shot form on a local context. outbuf needs room for 20 bytes and is written last, after the
// input has been consumed.
void rmd160_hash_buffer(void *outbuf, const void *buffer, size_t length) {
  RMD160_CONTEXT hd;
  rmd160_init(&hd);
  rmd160_write(&hd, static_cast<const byte *>(buffer), length);
  rmd160_final(&hd);
  std::memcpy(outbuf, hd.buf, 20);
}

const char *rmd160_get_info(int algo, size_t *contextsize, const byte **r_asnoid, int *r_asnlen,
                            int *r_mdlen, md_init_fn *r_init, md_write_fn *r_write,
                            md_final_fn *r_final, md_read_fn *r_read) {
  // RFC 4880, 5.2.2: DigestInfo prefix of RIPEMD-160.
  static const byte asn[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                               0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
  // Static, so pointers to it and to asn stay valid after the return. The digest length of 20 must
  // match the five words stored by rmd160_final.
  static const mdframe::module_info info = {DIGEST_ALGO_RMD160, "RIPEMD160", asn, sizeof asn, 20, sizeof(RMD160_CONTEXT),
                                             rmd160_init, rmd160_write, rmd160_final, rmd160_read};
  return mdframe::get_info(info, algo, contextsize, r_asnoid, r_asnlen, r_mdlen, r_init, r_write,
                           r_final, r_read);
}
