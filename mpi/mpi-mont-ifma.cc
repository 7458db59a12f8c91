// Modular exponentiation for odd moduli on the 52-bit multiply-add
// instructions of AVX-512 (IFMA), used where the processor has them.
//
// Numbers are held as digits of 52 bits, one per 64-bit lane, eight to a
// register; products of digits are accumulated without carries in the
// lanes' spare bits and normalised once per multiplication.  The
// multiplication is Montgomery's, in its "almost" form (Gueron and
// Krasnov, "Accelerating Big Integer Arithmetic Using Intel IFMA
// Extensions", 2016): with R = 2^(52n) more than four times the modulus,
// operands below 2m give a result below 2m, so no final subtraction is
// needed until the result leaves Montgomery form.  The values are those of
// the portable code.
//
// The multiplication is bound by its chain of dependencies (each digit's
// reduction factor needs the previous digit's result), so two independent
// exponentiations, the halves of an RSA secret operation, run interleaved
// in one loop and take little more time than one.
#include <algorithm>
#include <cstring>

#include "mpi-mont.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

typedef unsigned __int128 u128;

constexpr u64 kMask52 = (static_cast<u64>(1) << 52) - 1;
// Registers of eight digits a number may take: 80 digits, 4160 bits.
constexpr int kMaxVectors = 10;
// Below this many limbs the portable code is as fast.
constexpr mpi_size_t kMinLimbs = 16;
// The largest modulus (in limbs) whose tables may lie in the secure pool,
// RSA-4096's halves; larger ones are left to the portable code.
constexpr mpi_size_t kMaxSecureTableLimbs = 64;
constexpr int kMaxWindow = 4;

// Bits per exponent window: the tables have 2^w entries, which are not
// worth building for a short exponent, and which for a secret base lie in
// the small secure pool (where four entries leave room for the rest).
int window_bits(unsigned ebits, bool secure_table) {
  if (ebits <= 32) {
    return 1;
  }
  if (ebits <= 256 || secure_table) {
    return 2;
  }
  return kMaxWindow;
}

bool cpu_has_ifma() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) {
    return false;
  }
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX512F) || !(b & bit_AVX512IFMA)) {
    return false;
  }
  // The system saves the SSE, AVX and AVX-512 register state.
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xe6) == 0xe6;
}

int forced_portable;

bool ifma_available() {
  static const bool available = cpu_has_ifma();
  return available && !forced_portable;
}

// Digits of R = 2^(52 n) for a modulus of msize limbs: R exceeds both four
// times the modulus and every base of msize limbs.
int digits_for(mpi_size_t msize) { return (32 * msize + 2 + 51) / 52; }

// The digits of a number of nl limbs into d[0..nd-1].
void to_digits(u64 *d, int nd, const mpi_limb_t *l, mpi_size_t nl) {
  for (int i = 0; i < nd; i++) {
    const unsigned pos = 52 * static_cast<unsigned>(i);
    const mpi_size_t w = static_cast<mpi_size_t>(pos / 32);
    u128 v = 0;
    for (int k = 2; k >= 0; k--) {
      v = v << 32 | (w + k < nl ? l[w + k] : 0);
    }
    d[i] = static_cast<u64>(v >> (pos % 32)) & kMask52;
  }
}

// The limbs rp[0..nl-1] of a number of nd digits.
void from_digits(mpi_ptr_t rp, mpi_size_t nl, const u64 *d, int nd) {
  for (mpi_size_t i = 0; i < nl; i++) {
    const unsigned pos = 32 * static_cast<unsigned>(i);
    const int k = static_cast<int>(pos / 52);
    const unsigned sh = pos % 52;
    u128 v = k < nd ? d[k] : 0;
    if (k + 1 < nd) {
      v |= static_cast<u128>(d[k + 1]) << 52;
    }
    rp[i] = static_cast<mpi_limb_t>(v >> sh);
  }
}

// a < b for normalised digit arrays of n digits.
bool digits_less(const u64 *a, const u64 *b, int n) {
  for (int i = n - 1; i >= 0; i--) {
    if (a[i] != b[i]) {
      return a[i] < b[i];
    }
  }
  return false;
}

// a -= b for normalised digit arrays of n digits with a >= b.
void digits_sub(u64 *a, const u64 *b, int n) {
  u64 borrow = 0;
  for (int i = 0; i < n; i++) {
    const u64 d = a[i] - b[i] - borrow;
    borrow = d >> 63;
    a[i] = d & kMask52;
  }
}

// -m^-1 mod 2^52 for an odd m0, by Newton's iteration.
u64 neg_inverse52(u64 m0) {
  u64 x = m0;  // correct to 3 bits
  for (int i = 0; i < 5; i++) {
    x *= 2 - m0 * x;
  }
  return (~x + 1) & kMask52;
}

#define IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))

// One Montgomery multiplication per operand set s: r = a b R^-1 mod m,
// almost reduced.  Digit i of b is multiplied in at step i, and the
// reduction factor y chosen from the running low digit makes that digit
// vanish, so the accumulator moves down one lane.  The low 52 bits of the
// lanes are the digits; the carries wait in the high 12 bits until the end
// (at most 4 n products of 52 bits each reach a lane).
template <int NV, int K>
IFMA_TARGET void amm(u64 *const (&r)[K], const u64 *const (&a)[K], const u64 *const (&b)[K],
                     const u64 *const (&m)[K], const u64 (&k0)[K], int n) {
  __m512i av[K][NV], mv[K][NV], acc[K][NV];
  u64 a0[K], m0[K];
#pragma GCC unroll 2
  for (int s = 0; s < K; s++) {
#pragma GCC unroll 10
    for (int v = 0; v < NV; v++) {
      av[s][v] = _mm512_loadu_si512(a[s] + 8 * v);
      mv[s][v] = _mm512_loadu_si512(m[s] + 8 * v);
      acc[s][v] = _mm512_setzero_si512();
    }
    a0[s] = a[s][0];
    m0[s] = m[s][0];
  }
  const __m512i zero = _mm512_setzero_si512();
  for (int i = 0; i < n; i++) {
    __m512i bv[K], yv[K];
    u64 y[K], carry[K];
#pragma GCC unroll 2
    for (int s = 0; s < K; s++) {
      const u64 bi = b[s][i];
      bv[s] = _mm512_set1_epi64(static_cast<long long>(bi));
      const u64 t0 = static_cast<u64>(acc[s][0][0]) + ((a0[s] * bi) & kMask52);
      y[s] = (t0 * k0[s]) & kMask52;
      yv[s] = _mm512_set1_epi64(static_cast<long long>(y[s]));
      carry[s] = (t0 + ((m0[s] * y[s]) & kMask52)) >> 52;
    }
#pragma GCC unroll 2
    for (int s = 0; s < K; s++) {
#pragma GCC unroll 10
      for (int v = 0; v < NV; v++) {
        acc[s][v] = _mm512_madd52lo_epu64(acc[s][v], av[s][v], bv[s]);
        acc[s][v] = _mm512_madd52lo_epu64(acc[s][v], mv[s][v], yv[s]);
      }
    }
#pragma GCC unroll 2
    for (int s = 0; s < K; s++) {
#pragma GCC unroll 10
      for (int v = 0; v < NV; v++) {
        acc[s][v] = _mm512_maskz_alignr_epi64(0xff, v + 1 < NV ? acc[s][v + 1] : zero, acc[s][v], 1);
      }
      acc[s][0] = _mm512_add_epi64(acc[s][0], _mm512_maskz_set1_epi64(1, static_cast<long long>(carry[s])));
#pragma GCC unroll 10
      for (int v = 0; v < NV; v++) {
        acc[s][v] = _mm512_madd52hi_epu64(acc[s][v], av[s][v], bv[s]);
        acc[s][v] = _mm512_madd52hi_epu64(acc[s][v], mv[s][v], yv[s]);
      }
    }
  }
#pragma GCC unroll 2
  for (int s = 0; s < K; s++) {
    alignas(64) u64 t[8 * NV];
#pragma GCC unroll 10
    for (int v = 0; v < NV; v++) {
      _mm512_store_si512(t + 8 * v, acc[s][v]);
    }
    u64 c = 0;
    for (int j = 0; j < 8 * NV; j++) {
      const u64 x = t[j] + c;
      r[s][j] = x & kMask52;
      c = x >> 52;
    }
  }
}

// The working memory of the exponentiations, one block of each kind
// (ordinary, secure) in which the operands are handed out. The ordinary
// block is kept for the process and grown when a larger one is needed; the
// secure one is taken for each exponentiation at the size it needs and
// given back (and so wiped) after it, so that the small secure pool holds
// it only while a secret exponentiation runs.
struct workspace {
  mpi_ptr_t block = nullptr;
  size_t capacity = 0;  // words of 64 bits
  size_t used = 0;
};
workspace spaces[2];

// Makes room for the words wanted of each kind and starts handing out.
void workspace_open(const size_t (&want)[2]) {
  for (int k = 0; k < 2; k++) {
    workspace &ws = spaces[k];
    if (ws.capacity < want[k]) {
      mpi_free_limb_space(ws.block);
      ws.block = want[k] ? mpi_alloc_limb_space(static_cast<unsigned>(2 * want[k]), k) : nullptr;
      ws.capacity = want[k];
    }
    ws.used = 0;
  }
}

// The next n words of a kind, zeroed.
u64 *workspace_take(size_t n, int secure) {
  workspace &ws = spaces[secure ? 1 : 0];
  k27_assert(ws.used + n <= ws.capacity);
  u64 *p = reinterpret_cast<u64 *>(ws.block) + ws.used;
  ws.used += n;
  std::memset(p, 0, n * sizeof(u64));
  return p;
}

void workspace_close() {
  workspace &plain = spaces[0];
  if (plain.used) {
    ::explicit_bzero(plain.block, plain.used * sizeof(u64));
  }
  plain.used = 0;
  workspace &secure = spaces[1];
  mpi_free_limb_space(secure.block);
  secure = workspace{};
}

// One exponentiation's operands in digit form: the modulus, R^2 mod m,
// the table of powers of the base and the running result.
struct ifma_job {
  int n = 0;  // digits
  int w = 0;  // window bits
  u64 k0 = 0;
  u64 *m = nullptr, *r2 = nullptr, *acc = nullptr, *one = nullptr;
  u64 *table[1 << kMaxWindow] = {};
  const mpi_limb_t *ep = nullptr;
  unsigned ebits = 0;
  mpi_ptr_t rp = nullptr;
  mpi_size_t msize = 0;
};

// Words of scratch for the plain modulus and R^2 mod m: the dividend of
// 104 n bits and more.
size_t scratch_words(int n) { return (104 * static_cast<size_t>(n) + 32) / 64 + 2; }

// r2 = R^2 mod m = 2^(104 n) mod m, by long division with the normalised
// modulus; temp (scratch_words(n) words) is scratch.
void r_squared(u64 *r2, const mpi_limb_t *mp, mpi_size_t msize, unsigned mshift, int n, mpi_ptr_t temp) {
  const unsigned bits = 104 * static_cast<unsigned>(n) + mshift;
  const mpi_size_t xsize = static_cast<mpi_size_t>(bits / 32 + 1);
  mpi_ptr_t x = temp;
  MPN_ZERO(x, xsize);
  x[bits / 32] = static_cast<mpi_limb_t>(1) << (bits % 32);
  mpihelp_divrem(x + msize, 0, x, xsize, mp, msize);
  if (mshift) {
    mpihelp_rshift(x, x, msize, mshift);
  }
  to_digits(r2, n, x, msize);
}

unsigned window_at(const mpi_limb_t *ep, unsigned ebits, int top, int w) {
  unsigned v = 0;
  for (int i = top; i > top - w; i--) {
    v <<= 1;
    if (i >= 0 && static_cast<unsigned>(i) < ebits) {
      v |= (ep[i / 32] >> (i % 32)) & 1;
    }
  }
  return v;
}

template <int NV, int K>
IFMA_TARGET void run(ifma_job *const (&jobs)[K]) {
  const int n = jobs[0]->n;
  const int w = jobs[0]->w;
  u64 k0[K];
  const u64 *m[K];
  for (int s = 0; s < K; s++) {
    k0[s] = jobs[s]->k0;
    m[s] = jobs[s]->m;
  }
  const int stride = 8 * NV;
  const auto entry = [&](int s, unsigned v) { return jobs[s]->table[v]; };
  const auto mul = [&](u64 *const (&r)[K], const u64 *const (&a)[K], const u64 *const (&b)[K]) IFMA_TARGET {
    amm<NV, K>(r, a, b, m, k0, n);
  };

  // table[v] = base^v R mod m for v < 2^w; entry 1 holds the base in
  // digits on entry, entry 0 becomes R mod m (the Montgomery form of 1).
  {
    u64 *r[K];
    const u64 *a[K], *b[K];
    for (int s = 0; s < K; s++) {
      r[s] = entry(s, 0);
      a[s] = jobs[s]->r2;
      b[s] = jobs[s]->one;
    }
    mul(r, a, b);
    for (int s = 0; s < K; s++) {
      r[s] = entry(s, 1);
      a[s] = entry(s, 1);
      b[s] = jobs[s]->r2;
    }
    mul(r, a, b);
    for (unsigned v = 2; v < (1u << w); v++) {
      for (int s = 0; s < K; s++) {
        r[s] = entry(s, v);
        a[s] = entry(s, v - 1);
        b[s] = entry(s, 1);
      }
      mul(r, a, b);
    }
  }

  // Fixed windows from the top, the same for every operand set: w
  // squarings, then one multiplication by the window's entry (entry 0
  // multiplies by one).
  unsigned ebits = 0;
  for (int s = 0; s < K; s++) {
    ebits = jobs[s]->ebits > ebits ? jobs[s]->ebits : ebits;
  }
  const int nwin = static_cast<int>((ebits + w - 1) / w);
  u64 *acc[K];
  const u64 *accc[K], *tab[K];
  for (int s = 0; s < K; s++) {
    acc[s] = jobs[s]->acc;
    accc[s] = acc[s];
    const u64 *first = entry(s, window_at(jobs[s]->ep, jobs[s]->ebits, nwin * w - 1, w));
    for (int j = 0; j < stride; j++) {
      acc[s][j] = first[j];
    }
  }
  for (int win = nwin - 2; win >= 0; win--) {
    for (int q = 0; q < w; q++) {
      mul(acc, accc, accc);
    }
    for (int s = 0; s < K; s++) {
      tab[s] = entry(s, window_at(jobs[s]->ep, jobs[s]->ebits, win * w + w - 1, w));
    }
    mul(acc, accc, tab);
  }

  // Out of Montgomery form: a R^-1 is at most m, and m itself stands for 0.
  const u64 *ones[K];
  for (int s = 0; s < K; s++) {
    ones[s] = jobs[s]->one;
  }
  mul(acc, accc, ones);
  for (int s = 0; s < K; s++) {
    ifma_job &j = *jobs[s];
    if (!digits_less(acc[s], j.m, n)) {
      digits_sub(acc[s], j.m, n);
    }
    from_digits(j.rp, j.msize, acc[s], n);
  }
}

// A public exponent of one limb (RSA's e, most often 65537): left to
// right, one squaring per bit after the top one and one multiplication by
// the base per set bit, as the portable code does. Only the exponent's bits
// steer it, and those are no secret; the base's value never does.
template <int NV>
IFMA_TARGET void run_public(ifma_job *const (&jobs)[1]) {
  ifma_job &j = *jobs[0];
  const u64 k0[1] = {j.k0};
  const u64 *const m[1] = {j.m};
  u64 *const base[1] = {j.table[1]};
  u64 *const acc[1] = {j.acc};
  const u64 *const basec[1] = {base[0]};
  const u64 *const accc[1] = {acc[0]};
  const u64 *const r2[1] = {j.r2};
  const u64 *const one[1] = {j.one};
  amm<NV, 1>(base, basec, r2, m, k0, j.n);  // b R mod m
  for (int v = 0; v < 8 * NV; v++) {
    acc[0][v] = base[0][v];
  }
  for (int i = static_cast<int>(j.ebits) - 2; i >= 0; i--) {
    amm<NV, 1>(acc, accc, accc, m, k0, j.n);
    if ((j.ep[0] >> i) & 1) {
      amm<NV, 1>(acc, accc, basec, m, k0, j.n);
    }
  }
  amm<NV, 1>(acc, accc, one, m, k0, j.n);
  if (!digits_less(acc[0], j.m, j.n)) {
    digits_sub(acc[0], j.m, j.n);
  }
  from_digits(j.rp, j.msize, acc[0], j.n);
}

#undef IFMA_TARGET

void dispatch_public(int nv, ifma_job *const (&jobs)[1]) {
  switch (nv) {
    case 1: return run_public<1>(jobs);
    case 2: return run_public<2>(jobs);
    case 3: return run_public<3>(jobs);
    case 4: return run_public<4>(jobs);
    case 5: return run_public<5>(jobs);
    case 6: return run_public<6>(jobs);
    case 7: return run_public<7>(jobs);
    case 8: return run_public<8>(jobs);
    case 9: return run_public<9>(jobs);
    default: return run_public<10>(jobs);
  }
}

template <int K>
void dispatch(int nv, ifma_job *const (&jobs)[K]) {
  switch (nv) {
    case 1: return run<1, K>(jobs);
    case 2: return run<2, K>(jobs);
    case 3: return run<3, K>(jobs);
    case 4: return run<4, K>(jobs);
    case 5: return run<5, K>(jobs);
    case 6: return run<6, K>(jobs);
    case 7: return run<7, K>(jobs);
    case 8: return run<8, K>(jobs);
    case 9: return run<9, K>(jobs);
    default: return run<10, K>(jobs);
  }
}

unsigned exponent_bits(const mont_job &job) {
  return static_cast<unsigned>(job.esize) * 32 - count_leading_zeros(job.ep[job.esize - 1]);
}

// The words of each kind that the job of an exponentiation takes.
void job_words(const mont_job &job, int n, int w, size_t (&words)[2]) {
  const size_t d = static_cast<size_t>(8 * ((n + 7) / 8));
  words[job.kinds.modulus ? 1 : 0] += 2 * d + scratch_words(n);  // m, R^2 mod m, their scratch
  words[0] += d;                              // one
  words[job.kinds.scratch ? 1 : 0] += d;      // the running result
  words[job.kinds.base ? 1 : 0] += d << w;    // the table
}

// Fills the job of one exponentiation (the operands as mpihelp_powm_odd
// takes them) for n digits and windows of w bits, from the workspace.
void prepare(ifma_job &j, const mont_job &job, int n, int w) {
  const size_t d = static_cast<size_t>(8 * ((n + 7) / 8));
  const mont_kinds &kinds = job.kinds;
  j.n = n;
  j.rp = job.rp;
  j.msize = job.msize;
  j.ep = job.ep;
  j.ebits = exponent_bits(job);
  j.w = w;
  j.m = workspace_take(d, kinds.modulus);
  j.r2 = workspace_take(d, kinds.modulus);
  auto *scratch = reinterpret_cast<mpi_ptr_t>(workspace_take(scratch_words(n), kinds.modulus));
  j.one = workspace_take(d, 0);
  j.one[0] = 1;
  j.acc = workspace_take(d, kinds.scratch);
  for (int v = 0; v < (1 << w); v++) {
    j.table[v] = workspace_take(d, kinds.base);
  }
  if (job.mshift) {
    mpihelp_rshift(scratch, job.mp, job.msize, job.mshift);
  } else {
    MPN_COPY(scratch, job.mp, job.msize);
  }
  to_digits(j.m, n, scratch, job.msize);
  j.k0 = neg_inverse52(j.m[0] | j.m[1] << 52);
  r_squared(j.r2, job.mp, job.msize, job.mshift, n, scratch);
  to_digits(j.table[1], n, job.bp, job.bsize);  // entry 1: the base
}

}  // namespace

bool mpihelp_ifma_usable(mpi_size_t msize, mpi_size_t, int secure_table) {
  return msize >= kMinLimbs && digits_for(msize) <= 8 * kMaxVectors &&
         (!secure_table || msize <= kMaxSecureTableLimbs) && ifma_available();
}

void mpihelp_powm_ifma(const mont_job &job) {
  const int n = digits_for(job.msize);
  const int w = window_bits(exponent_bits(job), job.kinds.base);
  size_t words[2] = {0, 0};
  job_words(job, n, w, words);
  workspace_open(words);
  ifma_job j;
  prepare(j, job, n, w);
  ifma_job *const jobs[1] = {&j};
  if (job.esize == 1) {
    dispatch_public((n + 7) / 8, jobs);
  } else {
    dispatch((n + 7) / 8, jobs);
  }
  workspace_close();
}

void mpihelp_powm_pair_ifma(const mont_job &job1, const mont_job &job2) {
  const int n1 = digits_for(job1.msize), n2 = digits_for(job2.msize);
  const int n = n1 > n2 ? n1 : n2;
  const unsigned e1 = exponent_bits(job1), e2 = exponent_bits(job2);
  const int w = window_bits(e1 > e2 ? e1 : e2, job1.kinds.base || job2.kinds.base);
  size_t words[2] = {0, 0};
  job_words(job1, n, w, words);
  job_words(job2, n, w, words);
  workspace_open(words);
  ifma_job j1, j2;
  prepare(j1, job1, n, w);
  prepare(j2, job2, n, w);
  ifma_job *const jobs[2] = {&j1, &j2};
  dispatch((n + 7) / 8, jobs);
  workspace_close();
}

int mpi_force_portable(int on) {
  const int was = forced_portable;
  forced_portable = on ? 1 : 0;
  return was;
}

#else

bool mpihelp_ifma_usable(mpi_size_t, mpi_size_t, int) { return false; }
void mpihelp_powm_ifma(const mont_job &) { BUG(); }
void mpihelp_powm_pair_ifma(const mont_job &, const mont_job &) { BUG(); }
int mpi_force_portable(int) { return 1; }

#endif
