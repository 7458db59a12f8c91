// Limb-vector addition, subtraction and comparison with carry and borrow.
#include "mpi-internal.h"

mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size) {
  mpi_dlimb_t cy = 0;
  for (mpi_size_t i = 0; i < size; i++) {
    // At most 2^33 - 1, so the sum fits: 0xffffffff + 1 stores 0 and carries 1.
    cy += static_cast<mpi_dlimb_t>(s1[i]) + s2[i];
    res[i] = static_cast<mpi_limb_t>(cy);
    cy >>= 32;
  }
  return static_cast<mpi_limb_t>(cy);
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size) {
  mpi_dlimb_t t = 0;
  for (mpi_size_t i = 0; i < size; i++) {
    // The borrow is 0 or all ones in the high half; adding it subtracts 1.
    t = static_cast<mpi_dlimb_t>(s1[i]) - s2[i] - (t >> 63);
    res[i] = static_cast<mpi_limb_t>(t);
  }
  // The difference wraps in 64 bits, so its top bit is the borrow: 3 - 5 stores 0xfffffffe and
  // returns 1.
  return static_cast<mpi_limb_t>(t >> 63);
}

// Needs at least one limb, as s1[0] is read unconditionally. Returns 1 only when the carry runs
// off the top.
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t limb) {
  mpi_limb_t x = s1[0] + limb;
  res[0] = x;
  mpi_size_t i = 1;
  // An unsigned sum below its addend has wrapped; with limb = 0 this is never true.
  if (x < limb) {
    for (;;) {
      if (i >= s1_size) {
        return 1;
      }
      x = s1[i] + 1;
      res[i++] = x;
      if (x != 0) {
        break;
      }
    }
  }
  // The carry has stopped, so the remaining limbs are unchanged and need copying only when res is
  // another array.
  if (res != s1) {
    MPN_COPY(res + i, s1 + i, s1_size - i);
  }
  return 0;
}

mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t limb) {
  mpi_limb_t x = s1[0];
  res[0] = x - limb;
  mpi_size_t i = 1;
  if (x < limb) {
    for (;;) {
      if (i >= s1_size) {
        return 1;
      }
      x = s1[i];
      res[i++] = x - 1;
      // x is the limb before the decrement: only a zero limb wraps to 0xffffffff and borrows from
      // the next.
      if (x != 0) {
        break;
      }
    }
  }
  if (res != s1) {
    MPN_COPY(res + i, s1 + i, s1_size - i);
  }
  return 0;
}

// Needs s1_size >= s2_size. The carry of the common low part runs on through the rest of s1, a
// step skipped for equal sizes because mpihelp_add_1 needs a limb.
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size) {
  mpi_limb_t cy = 0;
  if (s2_size) {
    cy = mpihelp_add_n(res, s1, s2, s2_size);
  }
  if (s1_size - s2_size) {
    cy = mpihelp_add_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
  }
  return cy;
}

// Sizes as for mpihelp_add. A returned 1 means s1 < s2, with res holding the difference wrapped
// modulo 2^(32 s1_size).
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size) {
  mpi_limb_t cy = 0;
  if (s2_size) {
    cy = mpihelp_sub_n(res, s1, s2, s2_size);
  }
  if (s1_size - s2_size) {
    cy = mpihelp_sub_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
  }
  return cy;
}

// The highest differing limb decides; size 0 compares equal.
int mpihelp_cmp(const mpi_limb_t *op1, const mpi_limb_t *op2, mpi_size_t size) {
  for (mpi_size_t i = size - 1; i >= 0; i--) {
    if (op1[i] != op2[i]) {
      return op1[i] > op2[i] ? 1 : -1;
    }
  }
  return 0;
}
