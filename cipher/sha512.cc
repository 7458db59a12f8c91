// SHA-512 and SHA-384 (FIPS 180-2), on the SHA-2 compression shared with
// SHA-256; with the message schedule in AVX2 registers and the rounds on
// BMI2's rotates when the processor has them.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <string.h>

#include "algorithms.h"
#include "md-frame.h"
#include "sha2.h"

namespace {

typedef struct {
  u64 h0, h1, h2, h3, h4, h5, h6, h7;  // hash values
  u64 nblocks;                         // 128-byte blocks compressed so far
  byte buf[128];                       // input not yet compressed; after final, the output
  int count;                           // bytes held in buf
} SHA512_CONTEXT;

struct sha512_params {
  using word = u64;
  static constexpr int kRounds = 80;
  static constexpr u64 k[80] = {
      0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
      0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
      0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
      0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
      0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
      0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
      0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
      0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
      0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
      0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
      0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
      0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
      0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
      0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
      0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
      0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
      0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
      0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
      0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
      0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};
  static u64 Sum0(u64 x) { return ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39); }
  static u64 Sum1(u64 x) { return ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41); }
  static u64 sigma0(u64 x) { return ror64(x, 1) ^ ror64(x, 8) ^ (x >> 7); }
  static u64 sigma1(u64 x) { return ror64(x, 19) ^ ror64(x, 61) ^ (x >> 6); }
  static u64 load(const byte *p) { return load_be64(p); }
};

void compress_portable(u64 (&st)[8], const byte *data, size_t nblocks) {
  sha2::compress<sha512_params>(st, data, nblocks);
}

#if defined(__x86_64__)
// The fast path, in the manner of the best known implementations: the
// message schedules of two blocks are computed together in AVX2 registers
// (each holds two words of either block), with the round constants added,
// while the scalar rounds of the previous two blocks run, so that the
// schedule takes no time of its own; the rounds are written out in
// assembly with BMI's three-operand rotates and and-not, in an order that
// keeps their chains short.
#define SHA512_TARGET __attribute__((target("avx2,bmi,bmi2")))

SHA512_TARGET inline __m256i vror(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}
SHA512_TARGET inline __m256i vsigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(vror(x, 1), vror(x, 8)), _mm256_srli_epi64(x, 7));
}
SHA512_TARGET inline __m256i vsigma1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(vror(x, 19), vror(x, 61)), _mm256_srli_epi64(x, 6));
}

// The last 16 schedule words of two blocks: w7 holds words 2k-2 and 2k-1,
// w0 words 2k-16 and 2k-15 (first block in the low half of each register).
struct sched_window {
  __m256i w0, w1, w2, w3, w4, w5, w6, w7;
};

// Stores words 2k and 2k+1 of both schedules with their round constants.
SHA512_TARGET inline void emit(u64 *wa, u64 *wb, int k, __m256i v) {
  const __m256i kk =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(sha512_params::k + 2 * k)));
  v = _mm256_add_epi64(v, kk);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(wa + 2 * k), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(wb + 2 * k), _mm256_extracti128_si256(v, 1));
}

// Words 0 to 15 of the blocks at a and b, big-endian.
SHA512_TARGET inline void sched_load(sched_window &w, u64 *wa, u64 *wb, const byte *a, const byte *b) {
  const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                         0, 15, 14, 13, 12, 11, 10, 9, 8);
  __m256i v[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) {
    v[k] = _mm256_shuffle_epi8(_mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * k)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 16 * k))),
                               bswap);
    emit(wa, wb, k, v[k]);
  }
  w = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// Words 2k and 2k+1: W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16];
// W[t-7] and W[t-15] straddle two registers and are aligned out.
SHA512_TARGET inline void sched_step(sched_window &w, u64 *wa, u64 *wb, int k) {
  const __m256i nw = _mm256_add_epi64(_mm256_add_epi64(vsigma1(w.w7), _mm256_alignr_epi8(w.w5, w.w4, 8)),
                                      _mm256_add_epi64(vsigma0(_mm256_alignr_epi8(w.w1, w.w0, 8)), w.w0));
  w = {w.w1, w.w2, w.w3, w.w4, w.w5, w.w6, w.w7, nw};
  emit(wa, wb, k, nw);
}

SHA512_TARGET void schedule_pair(u64 *wa, u64 *wb, const byte *a, const byte *b) {
  sched_window w;
  sched_load(w, wa, wb, a, b);
  for (int k = 8; k < 40; k++) {
    sched_step(w, wa, wb, k);
  }
}

// One round on the words a, b, d, e, g, h (c and f enter through x3 and
// t4): wk[off/8] is W[t] + K[t]; Ch(e,f,g) is (e&f) + (~e&g) with f as
// the copy t4 of the previous round's e; Maj(a,b,c) is Ch(a^b, c, b) with
// b^c kept in x3 from the previous round's a^b (left in x2); Sigma0(a) is
// left in t1 and added to the new a at the start of the next round.
#define SHA512_ROUND(a, b, d, e, g, h, x2, x3, off)                                                \
  __asm__("addq " #off "(%[WK]), %[H]\n\t"                                                         \
          "andq %[E], %[T4]\n\t"                                                                   \
          "rorxq $41, %[E], %[T0]\n\t"                                                             \
          "rorxq $18, %[E], %[X2]\n\t"                                                             \
          "leaq (%[A],%[T1]), %[A]\n\t"                                                            \
          "leaq (%[H],%[T4]), %[H]\n\t"                                                            \
          "andnq %[G], %[E], %[T4]\n\t"                                                            \
          "xorq %[X2], %[T0]\n\t"                                                                  \
          "rorxq $14, %[E], %[T1]\n\t"                                                             \
          "leaq (%[H],%[T4]), %[H]\n\t"                                                            \
          "xorq %[T1], %[T0]\n\t"                                                                  \
          "movq %[A], %[X2]\n\t"                                                                   \
          "rorxq $39, %[A], %[T4]\n\t"                                                             \
          "leaq (%[H],%[T0]), %[H]\n\t"                                                            \
          "xorq %[B], %[X2]\n\t"                                                                   \
          "rorxq $34, %[A], %[T1]\n\t"                                                             \
          "rorxq $28, %[A], %[T0]\n\t"                                                             \
          "leaq (%[D],%[H]), %[D]\n\t"                                                             \
          "andq %[X2], %[X3]\n\t"                                                                  \
          "xorq %[T4], %[T1]\n\t"                                                                  \
          "xorq %[B], %[X3]\n\t"                                                                   \
          "xorq %[T0], %[T1]\n\t"                                                                  \
          "leaq (%[H],%[X3]), %[H]\n\t"                                                            \
          "movq %[E], %[T4]"                                                                       \
          : [A] "+r"(a), [D] "+r"(d), [H] "+r"(h), [T0] "=&r"(t0), [T1] "+r"(t1), [X2] "=&r"(x2), \
            [X3] "+r"(x3), [T4] "+r"(t4)                                                           \
          : [B] "r"(b), [E] "r"(e), [G] "r"(g), [WK] "r"(wk))

// Sixteen rounds, the names of the working words rotating by one each
// round; after every four, STEP (a statement) runs.
#define SHA512_ROUNDS16(STEP)                     \
  SHA512_ROUND(a, b, d, e, g, h, x2, x3, 0);      \
  SHA512_ROUND(h, a, c, d, f, g, x3, x2, 8);      \
  SHA512_ROUND(g, h, b, c, e, f, x2, x3, 16);     \
  SHA512_ROUND(f, g, a, b, d, e, x3, x2, 24);     \
  STEP;                                           \
  SHA512_ROUND(e, f, h, a, c, d, x2, x3, 32);     \
  SHA512_ROUND(d, e, g, h, b, c, x3, x2, 40);     \
  SHA512_ROUND(c, d, f, g, a, b, x2, x3, 48);     \
  SHA512_ROUND(b, c, e, f, h, a, x3, x2, 56);     \
  STEP;                                           \
  SHA512_ROUND(a, b, d, e, g, h, x2, x3, 64);     \
  SHA512_ROUND(h, a, c, d, f, g, x3, x2, 72);     \
  SHA512_ROUND(g, h, b, c, e, f, x2, x3, 80);     \
  SHA512_ROUND(f, g, a, b, d, e, x3, x2, 88);     \
  STEP;                                           \
  SHA512_ROUND(e, f, h, a, c, d, x2, x3, 96);     \
  SHA512_ROUND(d, e, g, h, b, c, x3, x2, 104);    \
  SHA512_ROUND(c, d, f, g, a, b, x2, x3, 112);    \
  SHA512_ROUND(b, c, e, f, h, a, x3, x2, 120);    \
  STEP

// Loads the state into the working words, and adds them back (with the
// last Sigma0 still pending in t1).
#define SHA512_ENTER                                                          \
  u64 a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7]; \
  u64 t0, t1 = 0, x2, x3 = b ^ c, t4 = f
#define SHA512_LEAVE \
  a += t1;           \
  s[0] += a;         \
  s[1] += b;         \
  s[2] += c;         \
  s[3] += d;         \
  s[4] += e;         \
  s[5] += f;         \
  s[6] += g;         \
  s[7] += h

// The 80 rounds of one block on its schedule wk.
SHA512_TARGET void rounds(u64 (&s)[8], const u64 *wk) {
  SHA512_ENTER;
#pragma GCC unroll 1
  for (int r = 0; r < 5; r++, wk += 16) {
    SHA512_ROUNDS16(static_cast<void>(0));
  }
  SHA512_LEAVE;
}

// The rounds of a pair of blocks on the schedules wk0 and wk1, with the
// schedules of the next pair, at pa and pb, computed into na and nb along
// the way: one step (two words of both) after every four rounds.
SHA512_TARGET void rounds_pair_scheduling(u64 (&s)[8], const u64 *wk0, const u64 *wk1, u64 *na, u64 *nb,
                                          const byte *pa, const byte *pb) {
  sched_window w;
  sched_load(w, na, nb, pa, pb);
  int k = 8;
#pragma GCC unroll 1
  for (int half = 0; half < 2; half++) {
    const u64 *wk = half ? wk1 : wk0;
    SHA512_ENTER;
#pragma GCC unroll 1
    for (int r = 0; r < 5; r++, wk += 16) {
      SHA512_ROUNDS16(if (k < 40) { sched_step(w, na, nb, k++); });
    }
    SHA512_LEAVE;
  }
}

#undef SHA512_LEAVE
#undef SHA512_ENTER
#undef SHA512_ROUNDS16
#undef SHA512_ROUND

SHA512_TARGET void compress_avx2(u64 (&st)[8], const byte *data, size_t nblocks) {
  // Two schedules of a pair each: the one being used and the next.
  alignas(32) u64 wk[2][160];
  if (nblocks >= 2) {
    schedule_pair(wk[0], wk[0] + 80, data, data + 128);
    int cur = 0;
    for (; nblocks >= 4; nblocks -= 2, data += 256, cur ^= 1) {
      rounds_pair_scheduling(st, wk[cur], wk[cur] + 80, wk[cur ^ 1], wk[cur ^ 1] + 80, data + 256, data + 384);
    }
    rounds(st, wk[cur]);
    rounds(st, wk[cur] + 80);
    nblocks -= 2;
    data += 256;
  }
  if (nblocks) {
    schedule_pair(wk[0], wk[0] + 80, data, data);
    rounds(st, wk[0]);
  }
  // The schedule is the message in another form: cleared once per call,
  // at the speed of a memset that is never optimised away.
  ::explicit_bzero(wk, sizeof wk);
}
#undef SHA512_TARGET
#endif

struct sha512_traits {
  using ctx = SHA512_CONTEXT;
  static constexpr size_t kBlock = 128;
  static constexpr int kBurn = 768;
  static void compress(ctx *hd, const byte *data, size_t nblocks) {
    u64 st[8];
    sha2::get_state(hd, st);
#if defined(__x86_64__)
    if (md_cpu_avx2()) {
      compress_avx2(st, data, nblocks);
    } else {
      compress_portable(st, data, nblocks);
    }
#else
    compress_portable(st, data, nblocks);
#endif
    sha2::set_state(hd, st);
  }
};

void sha512_init(void *context) {
  static constexpr u64 iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
                                0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                                0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  sha2::init_state(static_cast<SHA512_CONTEXT *>(context), iv);
}

void sha384_init(void *context) {
  static constexpr u64 iv[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL,
                                0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
                                0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
  sha2::init_state(static_cast<SHA512_CONTEXT *>(context), iv);
}

void sha512_write(void *context, const byte *inbuf, size_t inlen) {
  mdframe::write<sha512_traits>(static_cast<SHA512_CONTEXT *>(context), inbuf, inlen);
}

void sha512_final(void *context) {
  auto *hd = static_cast<SHA512_CONTEXT *>(context);
  mdframe::final<sha512_traits>(hd);
  sha2::store_output(hd);
}

byte *sha512_read(void *context) { return static_cast<SHA512_CONTEXT *>(context)->buf; }

}  // namespace

const char *sha512_get_info(int algo, size_t *contextsize, const byte **r_asnoid, int *r_asnlen,
                            int *r_mdlen, md_init_fn *r_init, md_write_fn *r_write,
                            md_final_fn *r_final, md_read_fn *r_read) {
  // RFC 4880, 5.2.2: DigestInfo prefix of SHA-512.
  static const byte asn[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  static const mdframe::module_info info = {DIGEST_ALGO_SHA512, "SHA512", asn, sizeof asn, 64,
                                             sizeof(SHA512_CONTEXT), sha512_init, sha512_write,
                                             sha512_final, sha512_read};
  return mdframe::get_info(info, algo, contextsize, r_asnoid, r_asnlen, r_mdlen, r_init, r_write,
                           r_final, r_read);
}

const char *sha384_get_info(int algo, size_t *contextsize, const byte **r_asnoid, int *r_asnlen,
                            int *r_mdlen, md_init_fn *r_init, md_write_fn *r_write,
                            md_final_fn *r_final, md_read_fn *r_read) {
  // RFC 4880, 5.2.2: DigestInfo prefix of SHA-384.
  static const byte asn[19] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const mdframe::module_info info = {DIGEST_ALGO_SHA384, "SHA384", asn, sizeof asn, 48,
                                             sizeof(SHA512_CONTEXT), sha384_init, sha512_write,
                                             sha512_final, sha512_read};
  return mdframe::get_info(info, algo, contextsize, r_asnoid, r_asnlen, r_mdlen, r_init, r_write,
                           r_final, r_read);
}
