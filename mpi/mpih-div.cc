// Division of limb vectors: by one limb, and long division by a normalised
// multi-limb divisor (Knuth, TAOCP vol. 2, 4.3.1, Algorithm D).
#include "mpi-internal.h"

namespace {

// Two-limb by one-limb division; the caller guarantees hi < d, so the
// quotient fits in one limb.
inline mpi_limb_t udiv_qrnnd(mpi_limb_t &r, mpi_limb_t hi, mpi_limb_t lo, mpi_limb_t d) {
  const mpi_dlimb_t n = (static_cast<mpi_dlimb_t>(hi) << 32) | lo;
  r = static_cast<mpi_limb_t>(n % d);
  return static_cast<mpi_limb_t>(n / d);
}

}  // namespace

mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend, mpi_size_t dividend_size, mpi_limb_t divisor_limb) {
  if (!divisor_limb) {
    return 0;
  }
  mpi_limb_t r = 0;
  for (mpi_size_t i = dividend_size - 1; i >= 0; i--) {
    udiv_qrnnd(r, r, dividend[i], divisor_limb);
  }
  return r;
}

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t *dividend, mpi_size_t dividend_size,
                            mpi_limb_t divisor_limb) {
  if (!divisor_limb) {
    MPN_ZERO(quot, dividend_size);
    return 0;
  }
  mpi_limb_t r = 0;
  for (mpi_size_t i = dividend_size - 1; i >= 0; i--) {
    quot[i] = udiv_qrnnd(r, r, dividend[i], divisor_limb);
  }
  return r;
}

namespace {

mpi_limb_t divrem_1(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize, mpi_limb_t d) {
  mpi_limb_t most_significant_q_limb = 0;
  mpi_limb_t r = np[nsize - 1];
  if (r >= d) {
    r -= d;
    most_significant_q_limb = 1;
  }
  qp += qextra_limbs;
  for (mpi_size_t i = nsize - 2; i >= 0; i--) {
    qp[i] = udiv_qrnnd(r, r, np[i], d);
  }
  qp -= qextra_limbs;
  for (mpi_size_t i = qextra_limbs - 1; i >= 0; i--) {
    qp[i] = udiv_qrnnd(r, r, 0, d);
  }
  np[0] = r;
  return most_significant_q_limb;
}

}  // namespace

// The window of dsize limbs moves down the dividend; its top limb is kept in
// n0, so the quotient limb of a step may overwrite the limb just consumed
// (qp == np + dsize).
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t *dp, mpi_size_t dsize) {
  if (dsize <= 0) {
    // No defined quotient: leave the dividend as remainder, quotient 0.
    MPN_ZERO(qp, nsize + qextra_limbs);
    return 0;
  }
  if (dsize == 1) {
    return divrem_1(qp, qextra_limbs, np, nsize, dp[0]);
  }

  mpi_limb_t most_significant_q_limb = 0;
  np += nsize - dsize;
  const mpi_limb_t dX = dp[dsize - 1];
  const mpi_limb_t d1 = dp[dsize - 2];
  mpi_limb_t n0 = np[dsize - 1];

  if (n0 >= dX && (n0 > dX || mpihelp_cmp(np, dp, dsize - 1) >= 0)) {
    mpihelp_sub_n(np, np, dp, dsize);
    n0 = np[dsize - 1];
    most_significant_q_limb = 1;
  }

  for (mpi_size_t i = qextra_limbs + nsize - dsize - 1; i >= 0; i--) {
    if (i >= qextra_limbs) {
      np--;
    } else {
      std::memmove(np + 1, np, static_cast<size_t>(dsize - 1) * sizeof(mpi_limb_t));
      np[0] = 0;
    }

    mpi_limb_t q;
    if (n0 == dX) {
      // The estimate may be one too large; the add-back below corrects it.
      q = ~static_cast<mpi_limb_t>(0);
    } else {
      mpi_limb_t r;
      q = udiv_qrnnd(r, n0, np[dsize - 1], dX);
      mpi_dlimb_t qd1 = static_cast<mpi_dlimb_t>(d1) * q;
      const mpi_limb_t n2 = np[dsize - 2];
      // While q * d1 > r:n2, q is too large; stop once r overflows a limb.
      while (qd1 > ((static_cast<mpi_dlimb_t>(r) << 32) | n2)) {
        q--;
        qd1 -= d1;
        const mpi_limb_t old_r = r;
        r += dX;
        if (r < old_r) {
          break;
        }
      }
    }

    const mpi_limb_t cy_limb = mpihelp_submul_1(np, dp, dsize, q);
    if (n0 != cy_limb) {
      mpihelp_add_n(np, np, dp, dsize);
      q--;
    }
    qp[i] = q;
    n0 = np[dsize - 1];
  }
  return most_significant_q_limb;
}
