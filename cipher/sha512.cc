// SHA-512 and SHA-384 (FIPS 180-2), on the SHA-2 compression shared with
// SHA-256; with BMI2 rotates when the processor has them.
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

// The same code with the three-operand rotates of BMI2, which this chain of
// 64-bit rotations gains most from.
__attribute__((target("bmi2"))) void compress_bmi2(u64 (&st)[8], const byte *data,
                                                   size_t nblocks) {
  sha2::compress<sha512_params>(st, data, nblocks);
}

struct sha512_traits {
  using ctx = SHA512_CONTEXT;
  static constexpr size_t kBlock = 128;
  static constexpr int kBurn = 768;
  static void compress(ctx *hd, const byte *data, size_t nblocks) {
    u64 st[8];
    sha2::get_state(hd, st);
    if (md_cpu_bmi2()) {
      compress_bmi2(st, data, nblocks);
    } else {
      compress_portable(st, data, nblocks);
    }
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
