// The compression shared by SHA-256 and SHA-512 (FIPS 180-2, 6.2 and 6.3):
// the message schedule advances in a 16-word window as the rounds go, every
// round unrolled.  A parameter record P supplies the word type, the number of
// rounds, the round constants k, the functions Sum0, Sum1, sigma0 and sigma1,
// and the big-endian load of one word.
#ifndef ORVIX_CIPHER_SHA2_H
#define ORVIX_CIPHER_SHA2_H

#include "md-frame.h"
#include "types.h"

namespace sha2 {

template <class W>
inline W Ch(W x, W y, W z) {
  return z ^ (x & (y ^ z));
}

template <class W>
inline W Maj(W x, W y, W z) {
  return y ^ ((x ^ y) & (y ^ z));
}

// Round i + j; the callers rotate the roles of a..h instead of moving values.
// From round 16 on, w[j] is first advanced to the schedule word of the round.
#define SHA2_ROUND(a, b, c, d, e, f, g, h, j)                                            \
  do {                                                                                   \
    if (i) {                                                                             \
      w[j] += P::sigma1(w[((j) + 14) & 15]) + w[((j) + 9) & 15] + P::sigma0(w[((j) + 1) & 15]); \
    }                                                                                    \
    h += P::Sum1(e) + Ch(e, f, g) + P::k[i + (j)] + w[j];                               \
    d += h;                                                                              \
    h += P::Sum0(a) + Maj(a, b, c);                                                      \
  } while (0)

// Compresses nblocks blocks into the eight hash values s.
template <class P>
[[gnu::always_inline]] inline void compress(typename P::word (&s)[8], const byte *data,
                                            size_t nblocks) {
  using W = typename P::word;
  for (; nblocks; nblocks--, data += 16 * sizeof(W)) {
    W w[16];
    for (int j = 0; j < 16; j++) {
      w[j] = P::load(data + sizeof(W) * static_cast<size_t>(j));
    }
    W a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 5
    for (int i = 0; i < P::kRounds; i += 16) {
      SHA2_ROUND(a, b, c, d, e, f, g, h, 0);
      SHA2_ROUND(h, a, b, c, d, e, f, g, 1);
      SHA2_ROUND(g, h, a, b, c, d, e, f, 2);
      SHA2_ROUND(f, g, h, a, b, c, d, e, 3);
      SHA2_ROUND(e, f, g, h, a, b, c, d, 4);
      SHA2_ROUND(d, e, f, g, h, a, b, c, 5);
      SHA2_ROUND(c, d, e, f, g, h, a, b, 6);
      SHA2_ROUND(b, c, d, e, f, g, h, a, 7);
      SHA2_ROUND(a, b, c, d, e, f, g, h, 8);
      SHA2_ROUND(h, a, b, c, d, e, f, g, 9);
      SHA2_ROUND(g, h, a, b, c, d, e, f, 10);
      SHA2_ROUND(f, g, h, a, b, c, d, e, 11);
      SHA2_ROUND(e, f, g, h, a, b, c, d, 12);
      SHA2_ROUND(d, e, f, g, h, a, b, c, 13);
      SHA2_ROUND(c, d, e, f, g, h, a, b, 14);
      SHA2_ROUND(b, c, d, e, f, g, h, a, 15);
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  }
}

#undef SHA2_ROUND

// The hash values h0..h7 of a context, in and out of an array.
template <class Ctx, class W>
inline void get_state(const Ctx *hd, W (&s)[8]) {
  s[0] = hd->h0;
  s[1] = hd->h1;
  s[2] = hd->h2;
  s[3] = hd->h3;
  s[4] = hd->h4;
  s[5] = hd->h5;
  s[6] = hd->h6;
  s[7] = hd->h7;
}

template <class Ctx, class W>
inline void set_state(Ctx *hd, const W (&s)[8]) {
  hd->h0 = s[0];
  hd->h1 = s[1];
  hd->h2 = s[2];
  hd->h3 = s[3];
  hd->h4 = s[4];
  hd->h5 = s[5];
  hd->h6 = s[6];
  hd->h7 = s[7];
}

// Sets the initial hash values and empties the block buffer.
template <class Ctx, class W>
inline void init_state(Ctx *hd, const W (&iv)[8]) {
  set_state(hd, iv);
  hd->nblocks = mdframe::test_start_blocks;
  hd->count = 0;
}

// Stores all eight hash values big-endian over the start of buf.
template <class Ctx>
inline void store_output(Ctx *hd) {
  decltype(+hd->h0) h[8];
  get_state(hd, h);
  for (size_t i = 0; i < 8; i++) {
    if constexpr (sizeof(h[0]) == 8) {
      store_be64(hd->buf + 8 * i, h[i]);
    } else {
      store_be32(hd->buf + 4 * i, h[i]);
    }
  }
}

}  // namespace sha2

#endif
