// SHA-1 (FIPS 180-2): a portable compression with every step spelled out,
// and one on the processor's SHA extensions, chosen once per process.
#include "algorithms.h"
#include "md-frame.h"

#if defined(__x86_64__) || defined(__i386__)
// Defined on x86 targets only. It brings in compress_ni and the processor test in
// sha1_traits::compress; on other targets both are compiled out and transform handles every block.
#define ORVIX_SHA1_NI 1
#include <immintrin.h>
#endif

namespace {

// State of one SHA-1 computation, which the functions below receive as a void pointer. sha1_init
// has to run first, then sha1_write for the input, then sha1_final, after which sha1_read points
// at the digest. The two compression paths change h0 to h4 only and leave nblocks, buf and count
// alone.
typedef struct {
  u32 h0, h1, h2, h3, h4;  // chaining values
  u64 nblocks;             // 64-byte blocks compressed so far
  byte buf[64];            // input not yet compressed; after final, the digest
  int count;               // bytes held in buf
} SHA1_CONTEXT;

// Picks the bit of y where x has a 1 and the bit of z where x has a 0, without needing the
// complement of x. With x = 1100, y = 1010, z = 0110 the result is 1010.
#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define F2(x, y, z) ((x) ^ (y) ^ (z))
// Majority of the three bits in each position. With x = 1100, y = 1010, z = 0110 the result is
// 1110.
#define F3(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Message word t of the 16-word circular schedule, computed in place.
#define M(t) (x[t] = rol32(x[((t) + 13) & 15] ^ x[((t) + 8) & 15] ^ x[((t) + 2) & 15] ^ x[t], 1))
// One step, done without moving values between variables: the new a is built in e, and b is
// rotated only after f has used it. The next call therefore names the variables one place further
// round, (e, a, b, c, d). The argument w must appear just once in the body, because M(t) changes
// x[t] each time it is evaluated.
#define R(a, b, c, d, e, f, k, w)              \
  do {                                         \
    e += rol32(a, 5) + f(b, c, d) + (k) + (w); \
    b = rol32(b, 30);                          \
  } while (0)

// Compresses one 64-byte block into h0 to h4. The 80 steps are written out so that the changing
// roles of a to e are settled at compile time.
void transform(SHA1_CONTEXT *hd, const byte *data) {
  u32 x[16];
  for (int i = 0; i < 16; i++) {
    x[i] = load_be32(data + 4 * i);
  }
  u32 a = hd->h0, b = hd->h1, c = hd->h2, d = hd->h3, e = hd->h4;

  // steps 0 to 19
  R(a, b, c, d, e, F1, 0x5a827999, x[0]); R(e, a, b, c, d, F1, 0x5a827999, x[1]);
  R(d, e, a, b, c, F1, 0x5a827999, x[2]); R(c, d, e, a, b, F1, 0x5a827999, x[3]);
  R(b, c, d, e, a, F1, 0x5a827999, x[4]); R(a, b, c, d, e, F1, 0x5a827999, x[5]);
  R(e, a, b, c, d, F1, 0x5a827999, x[6]); R(d, e, a, b, c, F1, 0x5a827999, x[7]);
  R(c, d, e, a, b, F1, 0x5a827999, x[8]); R(b, c, d, e, a, F1, 0x5a827999, x[9]);
  R(a, b, c, d, e, F1, 0x5a827999, x[10]); R(e, a, b, c, d, F1, 0x5a827999, x[11]);
  R(d, e, a, b, c, F1, 0x5a827999, x[12]); R(c, d, e, a, b, F1, 0x5a827999, x[13]);
  R(b, c, d, e, a, F1, 0x5a827999, x[14]); R(a, b, c, d, e, F1, 0x5a827999, x[15]);
  // Step 16 is the first to need a derived word. M(0) replaces x[0] with the rotated XOR of x[13],
  // x[8], x[2] and the old x[0], which are words 13, 8, 2 and 0. Each later M(t) relies on the
  // ones before it, so the steps can't be reordered or left out.
  R(e, a, b, c, d, F1, 0x5a827999, M(0)); R(d, e, a, b, c, F1, 0x5a827999, M(1));
  R(c, d, e, a, b, F1, 0x5a827999, M(2)); R(b, c, d, e, a, F1, 0x5a827999, M(3));
  // steps 20 to 39
  R(a, b, c, d, e, F2, 0x6ed9eba1, M(4)); R(e, a, b, c, d, F2, 0x6ed9eba1, M(5));
  R(d, e, a, b, c, F2, 0x6ed9eba1, M(6)); R(c, d, e, a, b, F2, 0x6ed9eba1, M(7));
  R(b, c, d, e, a, F2, 0x6ed9eba1, M(8)); R(a, b, c, d, e, F2, 0x6ed9eba1, M(9));
  R(e, a, b, c, d, F2, 0x6ed9eba1, M(10)); R(d, e, a, b, c, F2, 0x6ed9eba1, M(11));
  R(c, d, e, a, b, F2, 0x6ed9eba1, M(12)); R(b, c, d, e, a, F2, 0x6ed9eba1, M(13));
  R(a, b, c, d, e, F2, 0x6ed9eba1, M(14)); R(e, a, b, c, d, F2, 0x6ed9eba1, M(15));
  // The window wraps again here: step 32 uses M(0), since 32 & 15 is 0, and overwrites word 16
  // with word 32.
  R(d, e, a, b, c, F2, 0x6ed9eba1, M(0)); R(c, d, e, a, b, F2, 0x6ed9eba1, M(1));
  R(b, c, d, e, a, F2, 0x6ed9eba1, M(2)); R(a, b, c, d, e, F2, 0x6ed9eba1, M(3));
  R(e, a, b, c, d, F2, 0x6ed9eba1, M(4)); R(d, e, a, b, c, F2, 0x6ed9eba1, M(5));
  R(c, d, e, a, b, F2, 0x6ed9eba1, M(6)); R(b, c, d, e, a, F2, 0x6ed9eba1, M(7));
  // steps 40 to 59
  R(a, b, c, d, e, F3, 0x8f1bbcdc, M(8)); R(e, a, b, c, d, F3, 0x8f1bbcdc, M(9));
  R(d, e, a, b, c, F3, 0x8f1bbcdc, M(10)); R(c, d, e, a, b, F3, 0x8f1bbcdc, M(11));
  R(b, c, d, e, a, F3, 0x8f1bbcdc, M(12)); R(a, b, c, d, e, F3, 0x8f1bbcdc, M(13));
  R(e, a, b, c, d, F3, 0x8f1bbcdc, M(14)); R(d, e, a, b, c, F3, 0x8f1bbcdc, M(15));
  R(c, d, e, a, b, F3, 0x8f1bbcdc, M(0)); R(b, c, d, e, a, F3, 0x8f1bbcdc, M(1));
  R(a, b, c, d, e, F3, 0x8f1bbcdc, M(2)); R(e, a, b, c, d, F3, 0x8f1bbcdc, M(3));
  R(d, e, a, b, c, F3, 0x8f1bbcdc, M(4)); R(c, d, e, a, b, F3, 0x8f1bbcdc, M(5));
  R(b, c, d, e, a, F3, 0x8f1bbcdc, M(6)); R(a, b, c, d, e, F3, 0x8f1bbcdc, M(7));
  R(e, a, b, c, d, F3, 0x8f1bbcdc, M(8)); R(d, e, a, b, c, F3, 0x8f1bbcdc, M(9));
  R(c, d, e, a, b, F3, 0x8f1bbcdc, M(10)); R(b, c, d, e, a, F3, 0x8f1bbcdc, M(11));
  // steps 60 to 79
  R(a, b, c, d, e, F2, 0xca62c1d6, M(12)); R(e, a, b, c, d, F2, 0xca62c1d6, M(13));
  R(d, e, a, b, c, F2, 0xca62c1d6, M(14)); R(c, d, e, a, b, F2, 0xca62c1d6, M(15));
  R(b, c, d, e, a, F2, 0xca62c1d6, M(0)); R(a, b, c, d, e, F2, 0xca62c1d6, M(1));
  R(e, a, b, c, d, F2, 0xca62c1d6, M(2)); R(d, e, a, b, c, F2, 0xca62c1d6, M(3));
  R(c, d, e, a, b, F2, 0xca62c1d6, M(4)); R(b, c, d, e, a, F2, 0xca62c1d6, M(5));
  R(a, b, c, d, e, F2, 0xca62c1d6, M(6)); R(e, a, b, c, d, F2, 0xca62c1d6, M(7));
  R(d, e, a, b, c, F2, 0xca62c1d6, M(8)); R(c, d, e, a, b, F2, 0xca62c1d6, M(9));
  R(b, c, d, e, a, F2, 0xca62c1d6, M(10)); R(a, b, c, d, e, F2, 0xca62c1d6, M(11));
  R(e, a, b, c, d, F2, 0xca62c1d6, M(12)); R(d, e, a, b, c, F2, 0xca62c1d6, M(13));
  R(c, d, e, a, b, F2, 0xca62c1d6, M(14)); R(b, c, d, e, a, F2, 0xca62c1d6, M(15));

  // The roles of a to e return to their starting places every five steps, and 80 is a multiple of
  // five, so each variable is added to its own chaining value.
  hd->h0 += a;
  hd->h1 += b;
  hd->h2 += c;
  hd->h3 += d;
  hd->h4 += e;
}

#undef R
#undef M
#undef F1
#undef F2
#undef F3

#ifdef ORVIX_SHA1_NI
// Four rounds per instruction; the message schedule runs four words ahead in
// the m registers.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_ni(SHA1_CONTEXT *hd, const byte *data,
                                                              size_t nblocks) {
  // Reverses all 16 bytes of a register. This turns each big-endian word into a native one and
  // also puts the first word in the top lane, the order in which the SHA-1 instructions expect
  // both message and state.
  const __m128i kMask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  // _mm_set_epi32 takes the top lane first, so h0 lands in lane 3 and h3 in lane 0.
  __m128i abcd = _mm_set_epi32(static_cast<int>(hd->h0), static_cast<int>(hd->h1),
                               static_cast<int>(hd->h2), static_cast<int>(hd->h3));
  // E sits in the top lane above three zeros, so adding a message register to it changes only the
  // first of the four words.
  __m128i e0 = _mm_set_epi32(static_cast<int>(hd->h4), 0, 0, 0);
  __m128i e1, m0, m1, m2, m3;
  for (; nblocks; nblocks--, data += 64) {
    // The state stays in registers from block to block, so the values to be added back at the end
    // of the block are kept here.
    const __m128i abcd_save = abcd;
    const __m128i e0_save = e0;
    // rounds 0 to 3
    m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 0)), kMask);
    // Only this first group uses a plain add, because e0 holds E itself. Later groups start from
    // an earlier A, which _mm_sha1nexte_epu32 rotates by 30 before adding it.
    e0 = _mm_add_epi32(e0, m0);
    // Saved before the rounds overwrite abcd: the A of this moment, rotated, is the E needed four
    // rounds later. e0 and e1 take turns in holding it.
    e1 = abcd;
    // The last argument selects the round function and its constant, which the instruction adds
    // itself. It goes from 0 to 3, changing every 20 rounds like the groups in transform.
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // rounds 4 to 7
    m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16)), kMask);
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    // First of three stages that turn m0 from words 0 to 3 into words 16 to 19. This one combines
    // words t-16 and t-14; the XOR with m2 adds word t-8, and _mm_sha1msg2_epu32 adds word t-3 and
    // rotates by 1.
    m0 = _mm_sha1msg1_epu32(m0, m1);
    // rounds 8 to 11
    m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 32)), kMask);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // rounds 12 to 15
    m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 48)), kMask);
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    // Completes words 16 to 19. It must use m3 while that still holds plain words 12 to 15, before
    // the next group starts to rework it.
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // rounds 16 to 19
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // rounds 20 to 23
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // rounds 24 to 27
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // rounds 28 to 31
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // rounds 32 to 35
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // rounds 36 to 39
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // rounds 40 to 43
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // rounds 44 to 47
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // rounds 48 to 51
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // rounds 52 to 55
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // rounds 56 to 59
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // rounds 60 to 63
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // rounds 64 to 67
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // rounds 68 to 71
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    // No _mm_sha1msg1_epu32 on m0 in this group, as it would begin words 80 to 83, which no round
    // uses. Only m3 is still unfinished, for words 76 to 79.
    m3 = _mm_xor_si128(m3, m1);
    // rounds 72 to 75
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
    // rounds 76 to 79
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    // Rotates the A saved before the last four rounds into the final E and adds the E from the
    // start of the block. The lower lanes come from e0_save and stay zero, as the plain add at the
    // top of the next block requires.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  // The context is written once, after the last block. With nblocks zero the loop is skipped and
  // the same values go back.
  hd->h0 = static_cast<u32>(_mm_extract_epi32(abcd, 3));
  hd->h1 = static_cast<u32>(_mm_extract_epi32(abcd, 2));
  hd->h2 = static_cast<u32>(_mm_extract_epi32(abcd, 1));
  hd->h3 = static_cast<u32>(_mm_extract_epi32(abcd, 0));
  hd->h4 = static_cast<u32>(_mm_extract_epi32(e0, 3));
}
#endif

// Binds the context type and the compression to the shared framing code; sha1_write and sha1_final
// pass it as a template argument.
struct sha1_traits {
  using ctx = SHA1_CONTEXT;
  // Has to agree with the size of buf and with the 64-byte step in both compression loops.
  static constexpr size_t kBlock = 64;
  static constexpr int kBurn = 104;
  static constexpr bool kBigEndian = true;
  static void compress(ctx *hd, const byte *data, size_t nblocks) {
#ifdef ORVIX_SHA1_NI
    // compress_ni contains SHA instructions whatever flags the rest of the file is built with, so
    // it may be entered only after this test. The test is made once per call, not once per block.
    if (md_sha_extensions()) {
      compress_ni(hd, data, nblocks);
      return;
    }
#endif
    for (; nblocks; nblocks--, data += 64) {
      transform(hd, data);
    }
  }
};

void sha1_init(void *context) {
  auto *hd = static_cast<SHA1_CONTEXT *>(context);
  hd->h0 = 0x67452301;
  hd->h1 = 0xefcdab89;
  hd->h2 = 0x98badcfe;
  hd->h3 = 0x10325476;
  hd->h4 = 0xc3d2e1f0;
  // The counter starts from a value held by mdframe, not from a literal zero. buf is not cleared,
  // since a count of 0 already says that it holds no input.
  hd->nblocks = mdframe::test_start_blocks;
  hd->count = 0;
}

void sha1_write(void *context, const byte *inbuf, size_t inlen) {
  mdframe::write<sha1_traits>(static_cast<SHA1_CONTEXT *>(context), inbuf, inlen);
}

void sha1_final(void *context) {
  auto *hd = static_cast<SHA1_CONTEXT *>(context);
  mdframe::final<sha1_traits>(hd);
  // The digest may replace the contents of buf only once mdframe::final has finished with the
  // pending input. Five words of 4 bytes fill the first 20 bytes.
  const u32 h[5] = {hd->h0, hd->h1, hd->h2, hd->h3, hd->h4};
  mdframe::store_words<true>(hd->buf, h, 5);
}

// Hands out a pointer into the context, not a copy, so it lasts no longer than the context. The
// digest is there only after sha1_final, in the first 20 bytes of buf.
byte *sha1_read(void *context) { return static_cast<SHA1_CONTEXT *>(context)->buf; }

}  // namespace

const char *sha1_get_info(int algo, size_t *contextsize, const byte **r_asnoid, int *r_asnlen,
                          int *r_mdlen, md_init_fn *r_init, md_write_fn *r_write,
                          md_final_fn *r_final, md_read_fn *r_read) {
  // RFC 4880, 5.2.2: DigestInfo prefix of SHA-1.
  static const byte asn[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // Static, as is asn, whose address it keeps. The length 20 has to match the five words that
  // sha1_final stores.
  static const mdframe::module_info info = {DIGEST_ALGO_SHA1, "SHA1", asn, sizeof asn, 20,
                                             sizeof(SHA1_CONTEXT), sha1_init, sha1_write,
                                             sha1_final, sha1_read};
  return mdframe::get_info(info, algo, contextsize, r_asnoid, r_asnlen, r_mdlen, r_init, r_write,
                           r_final, r_read);
}
