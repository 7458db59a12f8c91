// Modular exponentiation.  The modulus is normalised once (shifted until its
// top bit is set, as the long division needs).  Even moduli take the
// left-to-right binary method with the squares and products formed
// alternately in two buffers and reduced by long division; odd moduli (those
// of every public-key algorithm) take the Montgomery form, which gives the
// same value without divisions.
#include <utility>

#include "mpi-mont.h"

namespace {

// Reduces xp[0..xsize-1] by the normalised modulus when it is longer,
// discarding the quotient into the upper part; returns the new size.
mpi_size_t reduce(mpi_ptr_t xp, mpi_size_t xsize, const mpi_limb_t *mp, mpi_size_t msize) {
  if (xsize > msize) {
    mpihelp_divrem(xp + msize, 0, xp, xsize, mp, msize);
    return msize;
  }
  return xsize;
}

void set_zero(MPI res) {
  res->nlimbs = 0;
  res->sign = 0;
}

// res_rp (2 msize limbs) = b^e mod m by the binary method; returns the
// result's size.  mp is the modulus shifted left by mshift bits.
mpi_size_t powm_binary(mpi_ptr_t res_rp, const mpi_limb_t *bp, mpi_size_t bsize, const mpi_limb_t *ep,
                       mpi_size_t esize, const mpi_limb_t *mp, mpi_size_t msize, unsigned mshift, int msec,
                       int tsec) {
  mpi_ptr_t rp = res_rp;
  MPN_COPY(rp, bp, bsize);
  mpi_size_t rsize = bsize;

  limb_space xp_space(2 * (msize + 1), msec);
  mpi_ptr_t xp = xp_space.p;
  limb_space tspace;
  mpi_size_t tsize = 0;
  karatsuba_ctx karactx = {};

  mpi_size_t i = esize - 1;
  mpi_limb_t e = ep[i];
  unsigned c = count_leading_zeros(e);
  e = (e << c) << 1;  // the top set bit is rp itself
  c = BITS_PER_MPI_LIMB - 1 - c;

  for (;;) {
    while (c) {
      if (rsize < KARATSUBA_THRESHOLD) {
        mpih_sqr_n_basecase(xp, rp, rsize);
      } else {
        if (tsize < 2 * rsize) {
          mpi_free_limb_space(tspace.release());
          tsize = 2 * rsize;
          tspace.p = mpi_alloc_limb_space(static_cast<unsigned>(tsize), tsec);
        }
        mpih_sqr_n(xp, rp, rsize, tspace.p);
      }
      mpi_size_t xsize = reduce(xp, 2 * rsize, mp, msize);
      std::swap(rp, xp);
      rsize = xsize;

      if (static_cast<int32_t>(e) < 0) {
        if (bsize < KARATSUBA_THRESHOLD) {
          mpihelp_mul(xp, rp, rsize, bp, bsize);
        } else {
          mpihelp_mul_karatsuba_case(xp, rp, rsize, bp, bsize, &karactx);
        }
        xsize = reduce(xp, rsize + bsize, mp, msize);
        std::swap(rp, xp);
        rsize = xsize;
      }
      e <<= 1;
      c--;
    }
    if (--i < 0) {
      break;
    }
    e = ep[i];
    c = BITS_PER_MPI_LIMB;
  }
  mpihelp_release_karatsuba_ctx(&karactx);

  // Undo the normalisation: (r 2^s) mod (m 2^s) = (r mod m) 2^s.
  if (mshift) {
    const mpi_limb_t carry = mpihelp_lshift(res_rp, rp, rsize, mshift);
    if (carry) {
      res_rp[rsize++] = carry;
    }
  } else if (rp != res_rp) {
    MPN_COPY(res_rp, rp, rsize);
  }
  if (rsize >= msize) {
    mpihelp_divrem(res_rp + msize, 0, res_rp, rsize, mp, msize);
    rsize = msize;
  }
  if (mshift) {
    mpihelp_rshift(res_rp, res_rp, rsize, mshift);
  }
  return rsize;
}

// One exponentiation between its preparation (normalised modulus, reduced
// base, room for the result) and its end (sign, size).
struct powm_state {
  MPI res = nullptr;
  limb_space mp, bp_copy, new_rp, ep_copy;
  mont_job job{};
  mpi_size_t size = 0;  // limbs of room for the result
  int msign = 0, bsign = 0;
  bool odd_modulus = false, negative_result = false;
  int tsec = 0;
  mpi_size_t rsize = 0;
};

// Prepares res = base^exponent mod mod; false when the result is already
// set (a zero modulus, a zero exponent or a zero base).
bool powm_prepare(powm_state &st, MPI res, MPI base, MPI exponent, MPI mod) {
  mpi_size_t esize = exponent->nlimbs;
  mpi_size_t msize = mod->nlimbs;
  MPN_NORMALIZE(exponent->d, esize);
  MPN_NORMALIZE(mod->d, msize);
  if (!msize) {
    // A zero modulus (possible in keys read from input) has no residues.
    set_zero(res);
    return false;
  }
  if (!esize) {
    // x^0 = 1, except modulo 1.
    const bool mod_is_one = msize == 1 && mod->d[0] == 1;
    RESIZE_IF_NEEDED(res, 1);
    res->d[0] = 1;
    res->nlimbs = mod_is_one ? 0 : 1;
    res->sign = 0;
    return false;
  }

  st.res = res;
  st.size = 2 * msize;
  st.msign = mod->sign;
  st.bsign = base->sign;
  const int esec = mpi_is_secure(exponent);
  const int msec = mpi_is_secure(mod);
  const int bsec = mpi_is_secure(base);
  const int rsec = mpi_is_secure(res);
  st.odd_modulus = mod->d[0] & 1;
  const mpi_limb_t *ep = exponent->d;

  st.mp.p = mpi_alloc_limb_space(static_cast<unsigned>(msize), msec);
  const unsigned mshift = count_leading_zeros(mod->d[msize - 1]);
  if (mshift) {
    mpihelp_lshift(st.mp.p, mod->d, msize, mshift);
  } else {
    MPN_COPY(st.mp.p, mod->d, msize);
  }

  mpi_size_t bsize = base->nlimbs;
  const mpi_limb_t *bp = base->d;
  if (bsize > msize) {
    st.bp_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(bsize + 1), bsec);
    MPN_COPY(st.bp_copy.p, bp, bsize);
    mpihelp_divrem(st.bp_copy.p + msize, 0, st.bp_copy.p, bsize, st.mp.p, msize);
    bsize = msize;
    bp = st.bp_copy.p;
  }
  MPN_NORMALIZE(bp, bsize);
  if (!bsize) {
    set_zero(res);
    return false;
  }

  // Room for the result; never overwrite an operand still to be read.
  mpi_ptr_t rp;
  if (res->alloced < st.size) {
    if (res->d == ep || res->d == mod->d || res->d == base->d) {
      st.new_rp.p = mpi_alloc_limb_space(static_cast<unsigned>(st.size), rsec);
      rp = st.new_rp.p;
    } else {
      mpi_resize(res, static_cast<unsigned>(st.size));
      rp = res->d;
    }
  } else {
    rp = res->d;
    if (rp == bp) {
      limb_space copy(bsize, bsec);
      MPN_COPY(copy.p, bp, bsize);
      mpi_free_limb_space(st.bp_copy.p);
      st.bp_copy.p = copy.release();
      bp = st.bp_copy.p;
    }
    if (rp == ep) {
      st.ep_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(esize), esec);
      MPN_COPY(st.ep_copy.p, ep, esize);
      ep = st.ep_copy.p;
    }
  }

  st.negative_result = (ep[0] & 1) && st.bsign;
  // The squares carry the secret exponent's pattern: keep them in secure
  // memory whenever the base or the exponent is secret.
  st.tsec = bsec || esec;
  st.job = {rp, bp, bsize, ep, esize, st.mp.p, msize, mshift, {bsec, msec, st.tsec || msec}};
  return true;
}

void powm_core(powm_state &st) {
  const mont_job &j = st.job;
  if (!st.odd_modulus) {
    st.rsize = powm_binary(j.rp, j.bp, j.bsize, j.ep, j.esize, j.mp, j.msize, j.mshift, j.kinds.modulus, st.tsec);
    return;
  }
  if (mpihelp_ifma_usable(j.msize, j.esize, j.kinds.base)) {
    mpihelp_powm_ifma(j);
  } else {
    mpihelp_powm_odd(j.rp, j.bp, j.bsize, j.ep, j.esize, j.mp, j.msize, j.mshift, j.kinds);
  }
  st.rsize = j.msize;
}

void powm_finish(powm_state &st) {
  MPI res = st.res;
  mpi_ptr_t rp = st.job.rp;
  mpi_size_t rsize = st.rsize;
  const mpi_size_t msize = st.job.msize;
  MPN_NORMALIZE(rp, rsize);

  int rsign = st.bsign;
  if (st.negative_result && rsize) {
    if (st.job.mshift) {
      mpihelp_rshift(st.mp.p, st.mp.p, msize, st.job.mshift);
    }
    mpihelp_sub(rp, st.mp.p, msize, rp, rsize);
    rsize = msize;
    rsign = st.msign;
    MPN_NORMALIZE(rp, rsize);
  }

  if (st.new_rp.p) {
    mpi_assign_limb_space(res, st.new_rp.release(), static_cast<unsigned>(st.size));
  }
  res->nlimbs = rsize;
  res->sign = rsign;
}

}  // namespace

void mpi_powm(MPI res, MPI base, MPI exponent, MPI mod) {
  powm_state st;
  if (powm_prepare(st, res, base, exponent, mod)) {
    powm_core(st);
    powm_finish(st);
  }
}

void mpi_powm_pair(MPI r1, MPI b1, MPI e1, MPI m1, MPI r2, MPI b2, MPI e2, MPI m2) {
  powm_state st1, st2;
  const bool run1 = powm_prepare(st1, r1, b1, e1, m1);
  const bool run2 = powm_prepare(st2, r2, b2, e2, m2);
  const auto ifma = [](const powm_state &st) {
    return st.odd_modulus && mpihelp_ifma_usable(st.job.msize, st.job.esize, st.job.kinds.base);
  };
  if (run1 && run2 && ifma(st1) && ifma(st2)) {
    mpihelp_powm_pair_ifma(st1.job, st2.job);
    st1.rsize = st1.job.msize;
    st2.rsize = st2.job.msize;
  } else {
    if (run1) {
      powm_core(st1);
    }
    if (run2) {
      powm_core(st2);
    }
  }
  if (run1) {
    powm_finish(st1);
  }
  if (run2) {
    powm_finish(st2);
  }
}
