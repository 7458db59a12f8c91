// MD5 (RFC 1321), every step spelled out with its own constant and rotation.
#include "algorithms.h"
#include "md-frame.h"

namespace {

// Computes MD5 digests behind a table of function pointers that md5_get_info hands out. A context
// goes through md5_init, any number of md5_write calls, md5_final and then md5_read. Buffering and
// the closing blocks are left to the shared mdframe templates, which reach the compression
// function through md5_traits. The state between calls is the four chaining words, the block
// counter and a partly filled buffer, which in the end holds the digest.
typedef struct {
  u32 A, B, C, D;  // chaining values
  u64 nblocks;     // 64-byte blocks compressed so far
  byte buf[64];    // input not yet compressed; after final, the digest
  int count;       // bytes held in buf
} MD5_CONTEXT;

// The round functions; G and I in the forms with fewer operations.
#define F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Selects bitwise by d: b where d has a 1, c where it has a 0. F does the same with b choosing
// between c and d.
#define G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define H(b, c, d) ((b) ^ (c) ^ (d))
#define I(b, c, d) ((c) ^ ((b) | ~(d)))
// One step changes only the register passed as a. Callers rotate the argument order (a, d, c, b),
// so no values need to be moved between registers, and after four steps the roles are back where
// they began. Sums wrap modulo 2^32, as the algorithm requires.
#define STEP(f, a, b, c, d, i, s, t)               \
  do {                                             \
    a = rol32(a + f(b, c, d) + x[i] + (t), s) + b; \
  } while (0)
#define FF(a, b, c, d, i, s, t) STEP(F, a, b, c, d, i, s, t)
#define FG(a, b, c, d, i, s, t) STEP(G, a, b, c, d, i, s, t)
#define FH(a, b, c, d, i, s, t) STEP(H, a, b, c, d, i, s, t)
#define FI(a, b, c, d, i, s, t) STEP(I, a, b, c, d, i, s, t)

// Folds one 64-byte block into the chaining values. Message words are read as little-endian
// whatever the host's byte order.
inline void transform(MD5_CONTEXT *hd, const byte *data) {
  u32 x[16];
  for (int i = 0; i < 16; i++) {
    x[i] = load_le32(data + 4 * i);
  }
  u32 a = hd->A, b = hd->B, c = hd->C, d = hd->D;

  // round 1
  FF(a, b, c, d,  0,  7, 0xd76aa478); FF(d, a, b, c,  1, 12, 0xe8c7b756);
  FF(c, d, a, b,  2, 17, 0x242070db); FF(b, c, d, a,  3, 22, 0xc1bdceee);
  FF(a, b, c, d,  4,  7, 0xf57c0faf); FF(d, a, b, c,  5, 12, 0x4787c62a);
  FF(c, d, a, b,  6, 17, 0xa8304613); FF(b, c, d, a,  7, 22, 0xfd469501);
  FF(a, b, c, d,  8,  7, 0x698098d8); FF(d, a, b, c,  9, 12, 0x8b44f7af);
  FF(c, d, a, b, 10, 17, 0xffff5bb1); FF(b, c, d, a, 11, 22, 0x895cd7be);
  FF(a, b, c, d, 12,  7, 0x6b901122); FF(d, a, b, c, 13, 12, 0xfd987193);
  FF(c, d, a, b, 14, 17, 0xa679438e); FF(b, c, d, a, 15, 22, 0x49b40821);
  // round 2
  FG(a, b, c, d,  1,  5, 0xf61e2562); FG(d, a, b, c,  6,  9, 0xc040b340);
  // Round 2 takes word (1 + 5k) mod 16 at its step k = 0..15: 1, 6, 11, then 16 mod 16 = 0.
  FG(c, d, a, b, 11, 14, 0x265e5a51); FG(b, c, d, a,  0, 20, 0xe9b6c7aa);
  FG(a, b, c, d,  5,  5, 0xd62f105d); FG(d, a, b, c, 10,  9, 0x02441453);
  FG(c, d, a, b, 15, 14, 0xd8a1e681); FG(b, c, d, a,  4, 20, 0xe7d3fbc8);
  FG(a, b, c, d,  9,  5, 0x21e1cde6); FG(d, a, b, c, 14,  9, 0xc33707d6);
  FG(c, d, a, b,  3, 14, 0xf4d50d87); FG(b, c, d, a,  8, 20, 0x455a14ed);
  FG(a, b, c, d, 13,  5, 0xa9e3e905); FG(d, a, b, c,  2,  9, 0xfcefa3f8);
  FG(c, d, a, b,  7, 14, 0x676f02d9); FG(b, c, d, a, 12, 20, 0x8d2a4c8a);
  // round 3
  FH(a, b, c, d,  5,  4, 0xfffa3942); FH(d, a, b, c,  8, 11, 0x8771f681);
  // Round 3 takes word (5 + 3k) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
  FH(c, d, a, b, 11, 16, 0x6d9d6122); FH(b, c, d, a, 14, 23, 0xfde5380c);
  FH(a, b, c, d,  1,  4, 0xa4beea44); FH(d, a, b, c,  4, 11, 0x4bdecfa9);
  FH(c, d, a, b,  7, 16, 0xf6bb4b60); FH(b, c, d, a, 10, 23, 0xbebfbc70);
  FH(a, b, c, d, 13,  4, 0x289b7ec6); FH(d, a, b, c,  0, 11, 0xeaa127fa);
  FH(c, d, a, b,  3, 16, 0xd4ef3085); FH(b, c, d, a,  6, 23, 0x04881d05);
  FH(a, b, c, d,  9,  4, 0xd9d4d039); FH(d, a, b, c, 12, 11, 0xe6db99e5);
  FH(c, d, a, b, 15, 16, 0x1fa27cf8); FH(b, c, d, a,  2, 23, 0xc4ac5665);
  // round 4
  FI(a, b, c, d,  0,  6, 0xf4292244); FI(d, a, b, c,  7, 10, 0x432aff97);
  // Round 4 takes word 7k mod 16: 0, 7, 14, then 21 mod 16 = 5.
  FI(c, d, a, b, 14, 15, 0xab9423a7); FI(b, c, d, a,  5, 21, 0xfc93a039);
  FI(a, b, c, d, 12,  6, 0x655b59c3); FI(d, a, b, c,  3, 10, 0x8f0ccc92);
  FI(c, d, a, b, 10, 15, 0xffeff47d); FI(b, c, d, a,  1, 21, 0x85845dd1);
  FI(a, b, c, d,  8,  6, 0x6fa87e4f); FI(d, a, b, c, 15, 10, 0xfe2ce6e0);
  FI(c, d, a, b,  6, 15, 0xa3014314); FI(b, c, d, a, 13, 21, 0x4e0811a1);
  FI(a, b, c, d,  4,  6, 0xf7537e82); FI(d, a, b, c, 11, 10, 0xbd3af235);
  FI(c, d, a, b,  2, 15, 0x2ad7d2bb); FI(b, c, d, a,  9, 21, 0xeb86d391);

  // Adding the old chaining values makes the block function hard to run backwards; the 64 steps
  // alone are invertible.
  hd->A += a;
  hd->B += b;
  hd->C += c;
  hd->D += d;
}

#undef FF
#undef FG
#undef FH
#undef FI
#undef STEP
#undef F
#undef G
#undef H
#undef I

// Compile-time description of MD5 for the mdframe templates; kBlock must agree with the size of
// buf and the stride in compress.
struct md5_traits {
  using ctx = MD5_CONTEXT;
  static constexpr size_t kBlock = 64;
  static constexpr int kBurn = 104;
  static constexpr bool kBigEndian = false;
  static void compress(ctx *hd, const byte *data, size_t nblocks) {
    for (; nblocks; nblocks--, data += 64) {
      transform(hd, data);
    }
  }
};

void md5_init(void *context) {
  auto *hd = static_cast<MD5_CONTEXT *>(context);
  hd->A = 0x67452301;
  hd->B = 0xefcdab89;
  hd->C = 0x98badcfe;
  hd->D = 0x10325476;
  hd->nblocks = mdframe::test_start_blocks;
  // buf needs no clearing, since a count of 0 marks none of its bytes as input.
  hd->count = 0;
}

void md5_write(void *context, const byte *inbuf, size_t inlen) {
  mdframe::write<md5_traits>(static_cast<MD5_CONTEXT *>(context), inbuf, inlen);
}

void md5_final(void *context) {
  auto *hd = static_cast<MD5_CONTEXT *>(context);
  mdframe::final<md5_traits>(hd);
  // The words are copied out only after the frame's final step has updated them; buf is then
  // reused for the 16 digest bytes, stored low byte first.
  const u32 h[4] = {hd->A, hd->B, hd->C, hd->D};
  mdframe::store_words<false>(hd->buf, h, 4);
}

// Points into the context, so the digest lasts no longer than the context does and is there only
// after md5_final.
byte *md5_read(void *context) { return static_cast<MD5_CONTEXT *>(context)->buf; }

}  // namespace

const char *md5_get_info(int algo, size_t *contextsize, const byte **r_asnoid, int *r_asnlen,
                         int *r_mdlen, md_init_fn *r_init, md_write_fn *r_write,
                         md_final_fn *r_final, md_read_fn *r_read) {
  // RFC 4880, 5.2.2: DigestInfo prefix of MD5.
  static const byte asn[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                               0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  // The context size is published here because MD5_CONTEXT is private to this unit; callers handle
  // it through void pointers.
  static const mdframe::module_info info = {DIGEST_ALGO_MD5, "MD5", asn, sizeof asn, 16, sizeof(MD5_CONTEXT),
                                             md5_init, md5_write, md5_final, md5_read};
  return mdframe::get_info(info, algo, contextsize, r_asnoid, r_asnlen, r_mdlen, r_init, r_write,
                           r_final, r_read);
}
