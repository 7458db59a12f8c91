// SHA-256 and SHA-224 (FIPS 180-2 with its change notice): the portable SHA-2
// compression shared with SHA-512, and one on the processor's SHA extensions,
// chosen once per process.
#include "algorithms.h"
#include "md-frame.h"
#include "sha2.h"

#if defined(__x86_64__) || defined(__i386__)
// Defined on x86 targets only. Without it compress_ni and the processor test are compiled out, and
// sha256_traits::compress always takes the portable route through sha2::compress.
#define ORVIX_SHA256_NI 1
#include <immintrin.h>
#endif

namespace {

// State for both SHA-256 and SHA-224, which differ here only in the initial hash values. One of
// the two init functions must run first, then sha256_write, then sha256_final, after which
// sha256_read points at the output. The compression paths change h0 to h7 and nothing else.
typedef struct {
  u32 h0, h1, h2, h3, h4, h5, h6, h7;  // hash values
  u64 nblocks;                         // 64-byte blocks compressed so far
  byte buf[64];                        // input not yet compressed; after final, the output
  int count;                           // bytes held in buf
} SHA256_CONTEXT;

// The round constants, shared by both compression paths.
alignas(16) constexpr u32 k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The parameter record P that sha2::compress expects, here for 32-bit words.
struct sha256_params {
  using word = u32;
  // Must be a multiple of 16, because sha2::compress always runs 16 rounds per pass; 64 gives four
  // passes.
  static constexpr int kRounds = 64;
  // The leading :: is needed to reach the table above, since inside this struct the plain name k
  // means the member being declared.
  static constexpr const u32 *k = ::k;
  static u32 Sum0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
  static u32 Sum1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
  // The two sigma functions end in a shift, not a third rotation as in Sum0 and Sum1, so bits drop
  // out at the low end. They feed the message schedule, while the Sum functions work on a and e in
  // the rounds.
  static u32 sigma0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
  static u32 sigma1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }
  static u32 load(const byte *p) { return load_be32(p); }
};

#ifdef ORVIX_SHA256_NI
// Two rounds per instruction on the state split as ABEF and CDGH; the message
// schedule runs four words ahead in the m registers.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_ni(SHA256_CONTEXT *hd,
                                                              const byte *data, size_t nblocks) {
  // Reverses the bytes inside each 32-bit lane but leaves the lanes in place, so the first message
  // word is in lane 0, matching the order in which the constants are loaded from k.
  const __m128i kMask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // _mm_set_epi32 takes signed ints; the cast passes on the same 32 bits.
  const auto word = [](u32 v) { return static_cast<int>(v); };
  // The split that _mm_sha256rnds2_epu32 works on, top lane first: h0, h1, h4, h5 here and h2, h3,
  // h6, h7 in s1. It is not the order of the fields, so the stores at the end have to undo it.
  __m128i s0 = _mm_set_epi32(word(hd->h0), word(hd->h1), word(hd->h4), word(hd->h5));
  __m128i s1 = _mm_set_epi32(word(hd->h2), word(hd->h3), word(hd->h6), word(hd->h7));
  __m128i msg, m0, m1, m2, m3;
  for (; nblocks; nblocks--, data += 64) {
    // Kept so that the state from before the block can be added to the result of its 64 rounds.
    const __m128i abef_save = s0;
    const __m128i cdgh_save = s1;
    // rounds 0 to 3
    m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 0)), kMask);
    // The round instruction has no constants of its own, so it is given the sums of message word
    // and round constant, four prepared at a time.
    msg = _mm_add_epi32(m0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 0)));
    // Uses the lower two sums of msg. The result is the new ABEF, written over the old CDGH, while
    // the old ABEF in s0 becomes the new CDGH without being moved. The roles of s0 and s1 are thus
    // swapped until the next instruction.
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    // The shuffle brings the upper two sums down to the lanes that the instruction reads. This
    // second pair of rounds swaps the roles back, so s0 is ABEF again at the end of every group of
    // four.
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    // rounds 4 to 7
    m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16)), kMask);
    msg = _mm_add_epi32(m1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 4)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    // Starts turning words 0 to 3 into words 16 to 19 by adding sigma0 of words 1 to 4, which is
    // why m1 has to be loaded first.
    m0 = _mm_sha256msg1_epu32(m0, m1);
    // rounds 8 to 11
    m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 32)), kMask);
    msg = _mm_add_epi32(m2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 8)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m1 = _mm_sha256msg1_epu32(m1, m2);
    // rounds 12 to 15
    m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 48)), kMask);
    msg = _mm_add_epi32(m3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 12)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    // Finishes words 16 to 19. Shifting the pair m3, m2 down by 4 bytes gives words 9 to 12, the
    // ones 7 places back, and _mm_sha256msg2_epu32 adds sigma1 of the words 2 places back. It has
    // to come before m2 is reworked below, as it needs the plain words 8 to 11.
    m0 = _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m2 = _mm_sha256msg1_epu32(m2, m3);
    // rounds 16 to 19
    msg = _mm_add_epi32(m0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 16)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m1 = _mm_sha256msg2_epu32(_mm_add_epi32(m1, _mm_alignr_epi8(m0, m3, 4)), m0);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m3 = _mm_sha256msg1_epu32(m3, m0);
    // rounds 20 to 23
    msg = _mm_add_epi32(m1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 20)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m2 = _mm_sha256msg2_epu32(_mm_add_epi32(m2, _mm_alignr_epi8(m1, m0, 4)), m1);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m0 = _mm_sha256msg1_epu32(m0, m1);
    // rounds 24 to 27
    msg = _mm_add_epi32(m2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 24)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m3 = _mm_sha256msg2_epu32(_mm_add_epi32(m3, _mm_alignr_epi8(m2, m1, 4)), m2);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m1 = _mm_sha256msg1_epu32(m1, m2);
    // rounds 28 to 31
    msg = _mm_add_epi32(m3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 28)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m0 = _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m2 = _mm_sha256msg1_epu32(m2, m3);
    // rounds 32 to 35
    msg = _mm_add_epi32(m0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 32)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m1 = _mm_sha256msg2_epu32(_mm_add_epi32(m1, _mm_alignr_epi8(m0, m3, 4)), m0);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m3 = _mm_sha256msg1_epu32(m3, m0);
    // rounds 36 to 39
    msg = _mm_add_epi32(m1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 36)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m2 = _mm_sha256msg2_epu32(_mm_add_epi32(m2, _mm_alignr_epi8(m1, m0, 4)), m1);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m0 = _mm_sha256msg1_epu32(m0, m1);
    // rounds 40 to 43
    msg = _mm_add_epi32(m2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 40)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m3 = _mm_sha256msg2_epu32(_mm_add_epi32(m3, _mm_alignr_epi8(m2, m1, 4)), m2);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m1 = _mm_sha256msg1_epu32(m1, m2);
    // rounds 44 to 47
    msg = _mm_add_epi32(m3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 44)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m0 = _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m2 = _mm_sha256msg1_epu32(m2, m3);
    // rounds 48 to 51
    msg = _mm_add_epi32(m0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 48)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    m1 = _mm_sha256msg2_epu32(_mm_add_epi32(m1, _mm_alignr_epi8(m0, m3, 4)), m0);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    m3 = _mm_sha256msg1_epu32(m3, m0);
    // rounds 52 to 55
    msg = _mm_add_epi32(m1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 52)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    // Completes words 56 to 59. No _mm_sha256msg1_epu32 follows in this group, because it would
    // begin words 64 to 67, which no round uses.
    m2 = _mm_sha256msg2_epu32(_mm_add_epi32(m2, _mm_alignr_epi8(m1, m0, 4)), m1);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    // rounds 56 to 59
    msg = _mm_add_epi32(m2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 56)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    // The last schedule step, giving words 60 to 63 for the final group.
    m3 = _mm_sha256msg2_epu32(_mm_add_epi32(m3, _mm_alignr_epi8(m2, m1, 4)), m2);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    // rounds 60 to 63
    msg = _mm_add_epi32(m3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 60)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    // Every group ends with the roles of s0 and s1 restored, so each register is added to its own
    // saved half, lane by lane and modulo 2^32.
    s0 = _mm_add_epi32(s0, abef_save);
    s1 = _mm_add_epi32(s1, cdgh_save);
  }
  // Undoes the lane order set up before the loop. With nblocks zero this puts back the values that
  // were read.
  hd->h0 = static_cast<u32>(_mm_extract_epi32(s0, 3));
  hd->h1 = static_cast<u32>(_mm_extract_epi32(s0, 2));
  hd->h4 = static_cast<u32>(_mm_extract_epi32(s0, 1));
  hd->h5 = static_cast<u32>(_mm_extract_epi32(s0, 0));
  hd->h2 = static_cast<u32>(_mm_extract_epi32(s1, 3));
  hd->h3 = static_cast<u32>(_mm_extract_epi32(s1, 2));
  hd->h6 = static_cast<u32>(_mm_extract_epi32(s1, 1));
  hd->h7 = static_cast<u32>(_mm_extract_epi32(s1, 0));
}
#endif

// Ties the context to the framing code in mdframe. SHA-224 uses the same record, as its blocks and
// rounds are identical.
struct sha256_traits {
  using ctx = SHA256_CONTEXT;
  // Has to equal the size of buf and the step of both compression loops; in the portable one that
  // is 16 words of 4 bytes.
  static constexpr size_t kBlock = 64;
  static constexpr int kBurn = 328;
  static constexpr bool kBigEndian = true;
  static void compress(ctx *hd, const byte *data, size_t nblocks) {
#ifdef ORVIX_SHA256_NI
    // Guards compress_ni, whose instructions exist only on processors with the SHA extensions.
    // Both branches leave the same hash values, so calls may continue a state whichever path
    // produced it.
    if (md_sha_extensions()) {
      compress_ni(hd, data, nblocks);
      return;
    }
#endif
    // sha2::compress takes its state as an array, while the context has separate fields. The copy
    // in and out is made once per call, however many blocks there are.
    u32 st[8];
    sha2::get_state(hd, st);
    sha2::compress<sha256_params>(st, data, nblocks);
    sha2::set_state(hd, st);
  }
};

void sha256_init(void *context) {
  static constexpr u32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  sha2::init_state(static_cast<SHA256_CONTEXT *>(context), iv);
}

// These initial values alone make the computation SHA-224; the write, final and read functions are
// those of SHA-256.
void sha224_init(void *context) {
  static constexpr u32 iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  sha2::init_state(static_cast<SHA256_CONTEXT *>(context), iv);
}

void sha256_write(void *context, const byte *inbuf, size_t inlen) {
  mdframe::write<sha256_traits>(static_cast<SHA256_CONTEXT *>(context), inbuf, inlen);
}

// The output is stored only after mdframe::final has dealt with the input left in buf, because it
// overwrites the start of that buffer. All eight words are stored, 32 bytes, for SHA-224 as well.
void sha256_final(void *context) {
  auto *hd = static_cast<SHA256_CONTEXT *>(context);
  mdframe::final<sha256_traits>(hd);
  sha2::store_output(hd);
}

// Returns a pointer into the context, valid only as long as the context is, with the output in
// place once sha256_final has run.
byte *sha256_read(void *context) { return static_cast<SHA256_CONTEXT *>(context)->buf; }

}  // namespace

const char *sha256_get_info(int algo, size_t *contextsize, const byte **r_asnoid, int *r_asnlen,
                            int *r_mdlen, md_init_fn *r_init, md_write_fn *r_write,
                            md_final_fn *r_final, md_read_fn *r_read) {
  // RFC 4880, 5.2.2: DigestInfo prefix of SHA-256.
  static const byte asn[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // Static because it is a fixed table, and asn must be static too since its address is kept here.
  // The length 32 covers all eight stored words.
  static const mdframe::module_info info = {DIGEST_ALGO_SHA256, "SHA256", asn, sizeof asn, 32,
                                             sizeof(SHA256_CONTEXT), sha256_init, sha256_write,
                                             sha256_final, sha256_read};
  return mdframe::get_info(info, algo, contextsize, r_asnoid, r_asnlen, r_mdlen, r_init, r_write,
                           r_final, r_read);
}

const char *sha224_get_info(int algo, size_t *contextsize, const byte **r_asnoid, int *r_asnlen,
                            int *r_mdlen, md_init_fn *r_init, md_write_fn *r_write,
                            md_final_fn *r_final, md_read_fn *r_read) {
  // RFC 4880, 5.2.2: DigestInfo prefix of SHA-224.
  static const byte asn[19] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
  // The context size and three of the four functions are shared with SHA-256. The length 28 limits
  // the digest to h0 to h6; the word h7 also lies in buf but is not part of it.
  static const mdframe::module_info info = {DIGEST_ALGO_SHA224, "SHA224", asn, sizeof asn, 28,
                                             sizeof(SHA256_CONTEXT), sha224_init, sha256_write,
                                             sha256_final, sha256_read};
  return mdframe::get_info(info, algo, contextsize, r_asnoid, r_asnlen, r_mdlen, r_init, r_write,
                           r_final, r_read);
}
