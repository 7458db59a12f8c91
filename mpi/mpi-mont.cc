// Modular exponentiation for odd moduli in Montgomery form (Montgomery,
// "Modular multiplication without trial division", 1985) on 64-bit words,
// with a sliding window over the exponent's bits, and the product of
// powers over a table of subset products.  They give the same values as
// the methods with long division, without the divisions.
#include "mpi-mont.h"

namespace {

typedef unsigned __int128 u128;

// Word arrays live in limb space: 8-byte aligned, in the requested kind.
struct word_space {
  limb_space limbs;
  u64 *p = nullptr;
  word_space() = default;
  word_space(int nwords, int secure) { alloc(nwords, secure); }
  void alloc(int nwords, int secure) {
    limbs.p = mpi_alloc_limb_space(static_cast<unsigned>(2 * nwords), secure);
    p = reinterpret_cast<u64 *>(limbs.p);
  }
};

struct mont_ctx {
  const u64 *m;
  int n;
  u64 minv;  // -m^-1 mod 2^64
  u64 *t;    // 2n + 1 words of scratch
};

// -m0^-1 mod 2^64 by Newton's iteration (each step doubles the good bits).
u64 neg_inverse(u64 m0) {
  u64 x = m0;  // correct to 3 bits for odd m0
  for (int i = 0; i < 5; i++) {
    x *= 2 - m0 * x;
  }
  return ~x + 1;
}

void limbs_to_words(u64 *w, int n, const mpi_limb_t *l, mpi_size_t nl) {
  for (int i = 0; i < n; i++) {
    const mpi_size_t lo = 2 * i;
    const u64 low = lo < nl ? l[lo] : 0;
    const u64 high = lo + 1 < nl ? l[lo + 1] : 0;
    w[i] = low | high << 32;
  }
}

// r = v - m when v + overflow 2^(64n) >= m, else v; v < 2m.
void final_subtract(u64 *r, const u64 *v, bool overflow, const mont_ctx &mc) {
  const int n = mc.n;
  const u64 *m = mc.m;
  bool subtract = overflow;
  if (!subtract) {
    subtract = true;
    for (int j = n - 1; j >= 0; j--) {
      if (v[j] != m[j]) {
        subtract = v[j] > m[j];
        break;
      }
    }
  }
  if (subtract) {
    u64 borrow = 0;
    for (int j = 0; j < n; j++) {
      const u128 d = static_cast<u128>(v[j]) - m[j] - borrow;
      r[j] = static_cast<u64>(d);
      borrow = static_cast<u64>(d >> 64) & 1;
    }
  } else {
    for (int j = 0; j < n; j++) {
      r[j] = v[j];
    }
  }
}

// Three-word accumulator (t0, t1, t2) += a b.
inline void mac3(u64 a, u64 b, u64 &t0, u64 &t1, u64 &t2) {
  const u128 p = static_cast<u128>(a) * b;
  const u128 acc = (static_cast<u128>(t1) << 64 | t0) + p;
  t2 += acc < p;
  t0 = static_cast<u64>(acc);
  t1 = static_cast<u64>(acc >> 64);
}

// r = a b R^-1 mod m by product scanning (the FIPS method): column by
// column, the product's words and the reduction's q m are summed in three
// registers, and each low column word becomes zero as q is chosen.
// The function starts on a cache line, so that the speed of its inner
// loops (a few per cent) does not depend on the code placed before it.
__attribute__((aligned(64))) void mont_mul(u64 *r, const u64 *a, const u64 *b, const mont_ctx &mc) {
  const int n = mc.n;
  const u64 *m = mc.m;
  u64 *q = mc.t;
  u64 t0 = 0, t1 = 0, t2 = 0;
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < i; j++) {
      mac3(a[j], b[i - j], t0, t1, t2);
      mac3(q[j], m[i - j], t0, t1, t2);
    }
    mac3(a[i], b[0], t0, t1, t2);
    q[i] = t0 * mc.minv;
    mac3(q[i], m[0], t0, t1, t2);
    t0 = t1;
    t1 = t2;
    t2 = 0;
  }
  u64 *v = mc.t + n;
  for (int i = n; i < 2 * n - 1; i++) {
    for (int j = i - n + 1; j < n; j++) {
      mac3(a[j], b[i - j], t0, t1, t2);
      mac3(q[j], m[i - j], t0, t1, t2);
    }
    v[i - n] = t0;
    t0 = t1;
    t1 = t2;
    t2 = 0;
  }
  v[n - 1] = t0;
  // v + t1 2^(64n) is below 2m: subtract m at most once.
  final_subtract(r, v, t1 != 0, mc);
}

// Squares take the same product scanning: summing each column's symmetric
// products once and doubling them costs more in the loop than it saves.
void mont_sqr(u64 *r, const u64 *a, const mont_ctx &mc) { mont_mul(r, a, a, mc); }

inline unsigned exp_bit(const mpi_limb_t *ep, unsigned i) { return (ep[i / 32] >> (i % 32)) & 1; }

// Window sizes that keep squarings plus multiplications per bit low; at
// most 8 table entries, which may lie in the small secure pool.
int window_bits(unsigned ebits) {
  if (ebits > 192) {
    return 4;
  }
  if (ebits > 24) {
    return 3;
  }
  return 1;
}

// R^2 mod m = 2^(128 n) mod m, by long division with the normalised
// modulus: 2^(128 n + s) mod (m 2^s) = (R^2 mod m) 2^s.
void r_squared(u64 *r2, const mpi_limb_t *mp, mpi_size_t msize, unsigned s, int n, int secure) {
  const mpi_size_t xsize = 4 * n + 1;
  limb_space x(xsize, secure);
  MPN_ZERO(x.p, xsize);
  x.p[4 * n] = static_cast<mpi_limb_t>(1) << s;
  mpihelp_divrem(x.p + msize, 0, x.p, xsize, mp, msize);
  if (s) {
    mpihelp_rshift(x.p, x.p, msize, s);
  }
  limbs_to_words(r2, n, x.p, msize);
}

// An odd modulus in word form with its Montgomery constants, R^2 mod m and
// the product scratch, kept for one exponentiation.
struct mont_modulus {
  word_space m;
  word_space r2;
  word_space scratch;
  mont_ctx mc{};
  int msec;

  // mp is the modulus shifted left by mshift bits (top bit set).
  mont_modulus(const mpi_limb_t *mp, mpi_size_t msize, unsigned mshift, int msec, int ssec) : msec(msec) {
    const int n = (msize + 1) / 2;
    m.alloc(n, msec);
    {
      limb_space plain(msize, msec);
      if (mshift) {
        mpihelp_rshift(plain.p, mp, msize, mshift);
      } else {
        MPN_COPY(plain.p, mp, msize);
      }
      limbs_to_words(m.p, n, plain.p, msize);
    }
    r2.alloc(n, msec);
    r_squared(r2.p, mp, msize, mshift, n, msec);
    scratch.alloc(2 * n + 1, ssec);
    mc = {m.p, n, neg_inverse(m.p[0]), scratch.p};
  }
};

// w = b R mod m, for b of at most 2n limbs (b < R).
void to_mont(u64 *w, const mpi_limb_t *bp, mpi_size_t bsize, const mont_modulus &mm) {
  limbs_to_words(w, mm.mc.n, bp, bsize);
  mont_mul(w, w, mm.r2.p, mm.mc);
}

// rp[0..msize-1] = a R^-1 mod m, fully reduced.
void from_mont(mpi_ptr_t rp, mpi_size_t msize, u64 *a, const mont_modulus &mm) {
  const int n = mm.mc.n;
  word_space one(n, mm.msec);
  one.p[0] = 1;
  for (int j = 1; j < n; j++) {
    one.p[j] = 0;
  }
  mont_mul(a, a, one.p, mm.mc);
  for (mpi_size_t i = 0; i < msize; i++) {
    const u64 word = a[i / 2];
    rp[i] = static_cast<mpi_limb_t>(i % 2 ? word >> 32 : word);
  }
}

// The subset products of a product of powers, built on first use: entry
// idx is the product of the bases whose bits idx has set, each entry in
// secure memory when one of its factors is secure.
struct subset_table {
  u64 **entry;
  int count;
  explicit subset_table(int count)
      : entry(static_cast<u64 **>(xcalloc(static_cast<size_t>(count), sizeof(u64 *)))), count(count) {}
  subset_table(const subset_table &) = delete;
  subset_table &operator=(const subset_table &) = delete;
  ~subset_table() {
    for (int i = 0; i < count; i++) {
      mpi_free_limb_space(reinterpret_cast<mpi_ptr_t>(entry[i]));
    }
    xfree(entry);
  }
};

// forms[j] = b_j R mod m, so that every entry is in Montgomery form too.
const u64 *subset_product(subset_table &g, int idx, const word_space *forms, const mont_base *bases, int k,
                          const mont_ctx &mc) {
  if (!(idx & (idx - 1))) {
    // A single base: its own form.
    return forms[count_trailing_zeros(static_cast<mpi_limb_t>(idx))].p;
  }
  if (!g.entry[idx]) {
    int secure = 0;
    for (int j = 0; j < k; j++) {
      if (idx >> j & 1) {
        secure |= bases[j].secure;
      }
    }
    u64 *p = reinterpret_cast<u64 *>(mpi_alloc_limb_space(static_cast<unsigned>(2 * mc.n), secure));
    g.entry[idx] = p;
    bool first = true;
    for (int j = 0; j < k; j++) {
      if (!(idx >> j & 1)) {
        continue;
      }
      if (first) {
        for (int w = 0; w < mc.n; w++) {
          p[w] = forms[j].p[w];
        }
        first = false;
      } else {
        mont_mul(p, p, forms[j].p, mc);
      }
    }
  }
  return g.entry[idx];
}

}  // namespace

void mpihelp_powm_odd(mpi_ptr_t rp, const mpi_limb_t *bp, mpi_size_t bsize, const mpi_limb_t *ep,
                      mpi_size_t esize, const mpi_limb_t *mp, mpi_size_t msize, unsigned mshift,
                      const mont_kinds &kinds) {
  const mont_modulus mm(mp, msize, mshift, kinds.modulus, kinds.scratch);
  const mont_ctx &mc = mm.mc;
  const int n = mc.n;

  const unsigned ebits = static_cast<unsigned>(esize) * 32 - count_leading_zeros(ep[esize - 1]);
  const int w = window_bits(ebits);
  const int tsize = 1 << (w - 1);

  // table[k] = b^(2k+1) R mod m.
  word_space table(tsize * n, kinds.base);
  to_mont(table.p, bp, bsize, mm);
  word_space acc(n, kinds.modulus);
  if (tsize > 1) {
    mont_sqr(acc.p, table.p, mc);
    for (int k = 1; k < tsize; k++) {
      mont_mul(table.p + k * n, table.p + (k - 1) * n, acc.p, mc);
    }
  }

  // Left to right: a zero bit squares; a window of up to w bits ending in
  // a one squares once per bit and multiplies by its odd power.
  bool started = false;
  for (int i = static_cast<int>(ebits) - 1; i >= 0;) {
    if (!exp_bit(ep, static_cast<unsigned>(i))) {
      mont_sqr(acc.p, acc.p, mc);
      i--;
      continue;
    }
    int len = w < i + 1 ? w : i + 1;
    while (!exp_bit(ep, static_cast<unsigned>(i - len + 1))) {
      len--;
    }
    unsigned val = 0;
    for (int k = 0; k < len; k++) {
      val = val << 1 | exp_bit(ep, static_cast<unsigned>(i - k));
    }
    const u64 *power = table.p + (val >> 1) * n;
    if (!started) {
      for (int j = 0; j < n; j++) {
        acc.p[j] = power[j];
      }
      started = true;
    } else {
      for (int k = 0; k < len; k++) {
        mont_sqr(acc.p, acc.p, mc);
      }
      mont_mul(acc.p, acc.p, power, mc);
    }
    i -= len;
  }
  from_mont(rp, msize, acc.p, mm);
}

void mpihelp_mulpowm_odd(mpi_ptr_t rp, const mont_base *bases, int k, MPI *exparray, int t, const mpi_limb_t *mp,
                         mpi_size_t msize, unsigned mshift, int msec, int ssec) {
  const mont_modulus mm(mp, msize, mshift, msec, ssec);
  const mont_ctx &mc = mm.mc;
  const int n = mc.n;

  word_space forms[9];
  for (int j = 0; j < k; j++) {
    const mont_base &b = bases[j];
    forms[j].alloc(n, b.secure);
    if (b.size > msize) {
      // Reduce by the normalised modulus first (the quotient is discarded
      // into the upper part): to_mont needs b < R.
      limb_space r(b.size + 1, b.secure);
      MPN_COPY(r.p, b.d, b.size);
      mpihelp_divrem(r.p + msize, 0, r.p, b.size, mp, msize);
      to_mont(forms[j].p, r.p, msize, mm);
    } else {
      to_mont(forms[j].p, b.d, b.size, mm);
    }
  }

  // One squaring and one multiplication by a table entry per exponent
  // bit, from the top.  The top position's index is nonzero (an exponent
  // of t bits has that bit set), so the product starts as its entry rather
  // than as one squared; entry 0, the empty product, multiplies by one and
  // is skipped.
  subset_table g(1 << k);
  word_space acc(n, ssec);
  const u64 *top = subset_product(g, build_index(exparray, k, 1, t), forms, bases, k, mc);
  for (int w = 0; w < n; w++) {
    acc.p[w] = top[w];
  }
  for (int i = 2; i <= t; i++) {
    mont_sqr(acc.p, acc.p, mc);
    const int idx = build_index(exparray, k, i, t);
    if (idx) {
      mont_mul(acc.p, acc.p, subset_product(g, idx, forms, bases, k, mc), mc);
    }
  }
  from_mont(rp, msize, acc.p, mm);
}
