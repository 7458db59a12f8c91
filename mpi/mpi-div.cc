// Truncating and floored division of big integers and their variants.
// A zero divisor yields a zero quotient and the dividend as remainder.
#include "mpi-internal.h"

namespace {

// rem = num with the given sign (a plain copy of the limbs).
void copy_as_remainder(MPI rem, MPI num, mpi_size_t nsize, int sign) {
  // When both are the same number, its limbs and count are already in place.
  if (rem != num) {
    RESIZE_IF_NEEDED(rem, nsize);
    MPN_COPY(rem->d, num->d, nsize);
    rem->nlimbs = nsize;
  }
  rem->sign = sign;
}

void set_zero_quotient(MPI quot) {
  if (quot) {
    quot->nlimbs = 0;
    quot->sign = 0;
  }
}

}  // namespace

// Divides towards zero, with the remainder taking the sign of num: -7 / 2 gives -3 and remainder
// -1. Multi-limb divisors go through mpihelp_divrem, which works in the limbs of rem. quot may be
// null when just the remainder is wanted; otherwise it must be a different number from rem.
void mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den) {
  mpi_size_t nsize = num->nlimbs;
  mpi_size_t dsize = den->nlimbs;
  MPN_NORMALIZE(den->d, dsize);
  // Both signs are taken now because quot or rem may be one of the operands and is overwritten
  // below.
  const int sign_remainder = num->sign;
  const int sign_quotient = num->sign ^ den->sign;

  if (!dsize || nsize < dsize) {
    copy_as_remainder(rem, num, nsize, sign_remainder);
    set_zero_quotient(quot);
    return;
  }
  // rem holds the shifted dividend during the division, which can be one limb longer than num.
  RESIZE_IF_NEEDED(rem, nsize + 1);
  if (quot) {
    RESIZE_IF_NEEDED(quot, nsize - dsize + 1);
  }
  // Read the limb pointers only after every resize: rem or quot may be an operand.
  const mpi_limb_t *np = num->d;
  const mpi_limb_t *dp = den->d;
  mpi_ptr_t rp = rem->d;

  // A one-limb divisor needs neither scaling nor long division.
  if (dsize == 1) {
    mpi_limb_t rlimb;
    if (quot) {
      mpi_ptr_t qp = quot->d;
      rlimb = mpihelp_divmod_1(qp, np, nsize, dp[0]);
      quot->nlimbs = nsize - (qp[nsize - 1] == 0 ? 1 : 0);
      quot->sign = sign_quotient;
    } else {
      rlimb = mpihelp_mod_1(np, nsize, dp[0]);
    }
    rp[0] = rlimb;
    rem->nlimbs = rlimb ? 1 : 0;
    rem->sign = sign_remainder;
    return;
  }

  // Without quot, the quotient limbs land in rem above the low dsize limbs, where the remainder
  // ends up, and are dropped by the final limb count.
  mpi_ptr_t qp = quot ? quot->d : rp + dsize;
  limb_space num_copy;
  if (qp == np) {
    num_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(nsize), mpi_is_secure(quot));
    MPN_COPY(num_copy.p, np, nsize);
    np = num_copy.p;
  }

  limb_space den_copy;
  // mpihelp_divrem needs the divisor's top bit set. Shifting both operands by the same amount
  // keeps the quotient and scales just the remainder; a top limb of 0x00010000 takes 15 steps.
  const unsigned normalization_steps = count_leading_zeros(dp[dsize - 1]);
  if (normalization_steps) {
    // Shift the divisor first: rem may share its limbs.
    den_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(dsize), mpi_is_secure(den));
    mpihelp_lshift(den_copy.p, dp, dsize, normalization_steps);
    dp = den_copy.p;
    const mpi_limb_t nlimb = mpihelp_lshift(rp, np, nsize, normalization_steps);
    // Bits pushed out of the top limb become a new one.
    if (nlimb) {
      rp[nsize] = nlimb;
      nsize++;
    }
  } else {
    // Filling rp or writing the quotient would overwrite a divisor that shares those limbs.
    if (dp == rp || dp == qp) {
      den_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(dsize), mpi_is_secure(den));
      MPN_COPY(den_copy.p, dp, dsize);
      dp = den_copy.p;
    }
    if (rp != np) {
      MPN_COPY(rp, np, nsize);
    }
  }

  const mpi_limb_t q_limb = mpihelp_divrem(qp, 0, rp, nsize, dp, dsize);
  if (quot) {
    mpi_size_t qsize = nsize - dsize;
    // The topmost quotient limb is returned rather than stored, and counts only if nonzero.
    if (q_limb) {
      qp[qsize] = q_limb;
      qsize++;
    }
    quot->nlimbs = qsize;
    quot->sign = sign_quotient;
  }

  mpi_size_t rsize = dsize;
  MPN_NORMALIZE(rp, rsize);
  // Undoes the scaling of the remainder. A zero remainder has no limbs to shift, and the shift can
  // empty the top limb.
  if (normalization_steps && rsize) {
    mpihelp_rshift(rp, rp, rsize, normalization_steps);
    rsize -= rp[rsize - 1] == 0 ? 1 : 0;
  }
  rem->nlimbs = rsize;
  rem->sign = sign_remainder;
}

void mpi_tdiv_r(MPI rem, MPI num, MPI den) { mpi_tdiv_qr(nullptr, rem, num, den); }

namespace {

// The floored division on top of the truncating one: when the signs differ
// and a remainder is left, the quotient moves down by one and the remainder
// over by the divisor.
void fdiv(MPI quot, MPI rem, MPI dividend, MPI divisor) {
  MPI temp_divisor = nullptr;
  // The divisor is needed again for the correction after the division has overwritten quot and
  // rem.
  if (quot == divisor || rem == divisor) {
    temp_divisor = mpi_copy(divisor);
    divisor = temp_divisor;
  }
  const int signs_differ = dividend->sign ^ divisor->sign;
  mpi_size_t dsize = divisor->nlimbs;
  MPN_NORMALIZE(divisor->d, dsize);
  mpi_tdiv_qr(quot, rem, dividend, divisor);
  // For -7 / 2 the truncated -3 and -1 become -4 and 1. With a zero divisor there is nothing to
  // correct, so the zero quotient stays.
  if (signs_differ && rem->nlimbs && dsize) {
    if (quot) {
      mpi_sub_ui(quot, quot, 1);
    }
    mpi_add(rem, rem, divisor);
  }
  mpi_free(temp_divisor);
}

}  // namespace

void mpi_fdiv_qr(MPI quot, MPI rem, MPI dividend, MPI divisor) { fdiv(quot, rem, dividend, divisor); }

void mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor) { fdiv(nullptr, rem, dividend, divisor); }

// The remainder is computed into a scratch number, since the floor correction depends on it.
void mpi_fdiv_q(MPI quot, MPI dividend, MPI divisor) {
  MPI tmp = mpi_alloc(static_cast<unsigned>(quot->nlimbs));
  mpi_fdiv_qr(quot, tmp, dividend, divisor);
  mpi_free(tmp);
}

unsigned long mpi_fdiv_r_ui(MPI rem, MPI dividend, unsigned long divisor) {
  const mpi_limb_t d = static_cast<mpi_limb_t>(divisor);
  mpi_limb_t rlimb = mpihelp_mod_1(dividend->d, dividend->nlimbs, d);
  // The remainder is that of the magnitude, so a negative dividend takes the complement: for -7
  // and 3, 7 mod 3 = 1 becomes 2.
  if (rlimb && dividend->sign) {
    rlimb = d - rlimb;
  }
  if (rem) {
    RESIZE_IF_NEEDED(rem, 1);
    rem->d[0] = rlimb;
    rem->nlimbs = rlimb ? 1 : 0;
  }
  return rlimb;
}

// A zero divisor also yields 1, because mpihelp_mod_1 then gives remainder 0.
int mpi_divisible_ui(MPI dividend, unsigned long divisor) {
  return !mpihelp_mod_1(dividend->d, dividend->nlimbs, static_cast<mpi_limb_t>(divisor));
}

// Divides the magnitude by 2^count: a count of 40 skips one limb and shifts the rest by 8 bits.
void mpi_tdiv_q_2exp(MPI w, MPI u, unsigned count) {
  const mpi_size_t usize = u->nlimbs;
  const unsigned limb_cnt = count / BITS_PER_MPI_LIMB;
  if (limb_cnt >= static_cast<unsigned>(usize)) {
    w->nlimbs = 0;
    return;
  }
  mpi_size_t wsize = usize - static_cast<mpi_size_t>(limb_cnt);
  RESIZE_IF_NEEDED(w, wsize);
  mpi_ptr_t wp = w->d;
  const mpi_limb_t *up = u->d + limb_cnt;
  count %= BITS_PER_MPI_LIMB;
  if (count) {
    mpihelp_rshift(wp, up, wsize, count);
    // A shift of less than one limb can empty at most the top limb of a normalised number.
    wsize -= wp[wsize - 1] == 0 ? 1 : 0;
  } else {
    MPN_COPY(wp, up, wsize);
  }
  w->nlimbs = wsize;
}
