// AES with the processor's AES instructions over the same schedules as the
// table-driven code. Only these functions are compiled for the instructions,
// and they are reached only after cpuid has shown them to be present.
#include "rijndael.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <wmmintrin.h>

#define AESNI_TARGET __attribute__((target("aes,sse4.1")))

namespace {

AESNI_TARGET inline __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

AESNI_TARGET inline void store(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// Round keys in registers (or one load away); R is the number of rounds.
template <int R>
struct keys {
  __m128i k[R + 1];
};

template <int R>
AESNI_TARGET inline keys<R> load_keys(const byte (*sched)[4][4]) {
  keys<R> ks;
#pragma GCC unroll 15
  for (int i = 0; i <= R; i++) {
    ks.k[i] = load(sched[i]);
  }
  return ks;
}

// Rounds 1 to R-1 of the cipher on a block already XORed with round key 0.
template <int R>
AESNI_TARGET inline __m128i middle_rounds(const keys<R> &ks, __m128i x) {
#pragma GCC unroll 13
  for (int i = 1; i < R; i++) {
    x = _mm_aesenc_si128(x, ks.k[i]);
  }
  return x;
}

template <int R>
AESNI_TARGET void encrypt_block(const RIJNDAEL_context *ctx, byte *out, const byte *in) {
  const keys<R> ks = load_keys<R>(ctx->keySched);
  const __m128i x = middle_rounds<R>(ks, _mm_xor_si128(load(in), ks.k[0]));
  store(out, _mm_aesenclast_si128(x, ks.k[R]));
}

template <int R>
AESNI_TARGET void decrypt_block(const RIJNDAEL_context *ctx, byte *out, const byte *in) {
  const keys<R> ks = load_keys<R>(ctx->keySched2);
  __m128i x = _mm_xor_si128(load(in), ks.k[R]);
#pragma GCC unroll 13
  for (int i = R - 1; i > 0; i--) {
    x = _mm_aesdec_si128(x, ks.k[i]);
  }
  store(out, _mm_aesdeclast_si128(x, ks.k[0]));
}

// CFB encryption is a chain: each block's cipher input is the previous
// ciphertext. The last round's key XOR absorbs both the plaintext and the next
// block's round key 0, so the chain costs only the R AES rounds per block.
template <int R>
AESNI_TARGET void cfb_enc_blocks(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in,
                                 unsigned nblocks) {
  if (!nblocks) {
    return;
  }
  const keys<R> ks = load_keys<R>(ctx->keySched);
  const __m128i k_last_first = _mm_xor_si128(ks.k[R], ks.k[0]);
  __m128i x = _mm_xor_si128(load(iv), ks.k[0]);
  __m128i c = x;
  for (; nblocks; nblocks--, in += 16, out += 16) {
    const __m128i p = load(in);
    x = middle_rounds<R>(ks, x);
    c = _mm_aesenclast_si128(x, _mm_xor_si128(ks.k[R], p));
    x = _mm_aesenclast_si128(x, _mm_xor_si128(k_last_first, p));
    store(out, c);
  }
  store(iv, c);
}

// CFB decryption: all cipher inputs are known ciphertext, so eight blocks go
// through the rounds together. Each group is read whole before it is written,
// which keeps in-place use correct.
template <int R>
AESNI_TARGET void cfb_dec_blocks(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in,
                                 unsigned nblocks) {
  if (!nblocks) {
    return;
  }
  const keys<R> ks = load_keys<R>(ctx->keySched);
  __m128i prev = load(iv);
  for (; nblocks >= 8; nblocks -= 8, in += 128, out += 128) {
    __m128i c[8];
    __m128i x[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      c[j] = load(in + 16 * j);
    }
    x[0] = _mm_xor_si128(prev, ks.k[0]);
#pragma GCC unroll 8
    for (int j = 1; j < 8; j++) {
      x[j] = _mm_xor_si128(c[j - 1], ks.k[0]);
    }
#pragma GCC unroll 13
    for (int i = 1; i < R; i++) {
      const __m128i k = ks.k[i];
#pragma GCC unroll 8
      for (int j = 0; j < 8; j++) {
        x[j] = _mm_aesenc_si128(x[j], k);
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      store(out + 16 * j, _mm_aesenclast_si128(x[j], _mm_xor_si128(ks.k[R], c[j])));
    }
    prev = c[7];
  }
  for (; nblocks; nblocks--, in += 16, out += 16) {
    const __m128i c = load(in);
    const __m128i x = middle_rounds<R>(ks, _mm_xor_si128(prev, ks.k[0]));
    store(out, _mm_aesenclast_si128(x, _mm_xor_si128(ks.k[R], c)));
    prev = c;
  }
  store(iv, prev);
}

// The number of rounds picks the unrolled variant.
template <template <int> class Op, typename... A>
void by_rounds(const RIJNDAEL_context *ctx, A... args) {
  switch (ctx->ROUNDS) {
    case 10:
      Op<10>::run(ctx, args...);
      break;
    case 12:
      Op<12>::run(ctx, args...);
      break;
    default:
      Op<14>::run(ctx, args...);
      break;
  }
}

template <int R>
struct enc_op {
  static void run(const RIJNDAEL_context *ctx, byte *out, const byte *in) { encrypt_block<R>(ctx, out, in); }
};
template <int R>
struct dec_op {
  static void run(const RIJNDAEL_context *ctx, byte *out, const byte *in) { decrypt_block<R>(ctx, out, in); }
};
template <int R>
struct cfb_enc_op {
  static void run(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned n) {
    cfb_enc_blocks<R>(ctx, iv, out, in, n);
  }
};
template <int R>
struct cfb_dec_op {
  static void run(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned n) {
    cfb_dec_blocks<R>(ctx, iv, out, in, n);
  }
};

void aesni_encrypt(const RIJNDAEL_context *ctx, byte *out, const byte *in) { by_rounds<enc_op>(ctx, out, in); }

void aesni_decrypt(const RIJNDAEL_context *ctx, byte *out, const byte *in) { by_rounds<dec_op>(ctx, out, in); }

void aesni_cfb_enc(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned nblocks) {
  by_rounds<cfb_enc_op>(ctx, iv, out, in, nblocks);
}

void aesni_cfb_dec(const RIJNDAEL_context *ctx, byte *iv, byte *out, const byte *in, unsigned nblocks) {
  by_rounds<cfb_dec_op>(ctx, iv, out, in, nblocks);
}

constexpr rijndael_impl aesni_impl = {aesni_encrypt, aesni_decrypt, aesni_cfb_enc, aesni_cfb_dec};

bool have_aesni() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    return false;
  }
  return (ecx & bit_AES) && (ecx & bit_SSE4_1);
}

}  // namespace

const rijndael_impl *rijndael_aesni_impl(void) { return have_aesni() ? &aesni_impl : nullptr; }

#else

const rijndael_impl *rijndael_aesni_impl(void) { return nullptr; }

#endif
