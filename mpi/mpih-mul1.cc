// Multiplication of a limb vector by one limb, with store, add or subtract.
// The loops take two adjacent limbs as one 64-bit word and form its 96-bit
// product with the limb in one 128-bit multiplication; an odd last limb
// takes a 64-bit product.  Neither sum can overflow: with W < 2^64 and
// v < 2^32, W v + R + c < 2^128 for R < 2^64 and c < 2^64.
#include "mpi-internal.h"

namespace {

typedef unsigned __int128 u128;

inline u64 load2(const mpi_limb_t *p) { return static_cast<u64>(p[0]) | static_cast<u64>(p[1]) << 32; }
inline void store2(mpi_ptr_t p, u64 w) {
  p[0] = static_cast<mpi_limb_t>(w);
  p[1] = static_cast<mpi_limb_t>(w >> 32);
}

}  // namespace

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb) {
  u64 cy = 0;
  mpi_size_t i = 0;
  for (; i + 1 < s1_size; i += 2) {
    const u128 t = static_cast<u128>(load2(s1 + i)) * s2_limb + cy;
    store2(res + i, static_cast<u64>(t));
    cy = static_cast<u64>(t >> 64);
  }
  if (i < s1_size) {
    cy += static_cast<u64>(s1[i]) * s2_limb;
    res[i] = static_cast<mpi_limb_t>(cy);
    cy >>= 32;
  }
  return static_cast<mpi_limb_t>(cy);
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb) {
  u64 cy = 0;
  mpi_size_t i = 0;
  for (; i + 1 < s1_size; i += 2) {
    const u128 t = static_cast<u128>(load2(s1 + i)) * s2_limb + load2(res + i) + cy;
    store2(res + i, static_cast<u64>(t));
    cy = static_cast<u64>(t >> 64);
  }
  if (i < s1_size) {
    // cy < 2^32 here, so the 64-bit sum cannot overflow.
    cy += static_cast<u64>(s1[i]) * s2_limb + res[i];
    res[i] = static_cast<mpi_limb_t>(cy);
    cy >>= 32;
  }
  return static_cast<mpi_limb_t>(cy);
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb) {
  u64 borrow = 0;
  mpi_size_t i = 0;
  for (; i + 1 < s1_size; i += 2) {
    const u128 prod = static_cast<u128>(load2(s1 + i)) * s2_limb + borrow;
    const u64 lo = static_cast<u64>(prod);
    const u64 r = load2(res + i);
    store2(res + i, r - lo);
    borrow = static_cast<u64>(prod >> 64) + (r < lo);
  }
  if (i < s1_size) {
    const u64 prod = static_cast<u64>(s1[i]) * s2_limb + borrow;
    const mpi_limb_t lo = static_cast<mpi_limb_t>(prod);
    const mpi_limb_t r = res[i];
    res[i] = r - lo;
    borrow = (prod >> 32) + (r < lo);
  }
  return static_cast<mpi_limb_t>(borrow);
}
