// Product of powers in one pass: simultaneous exponentiation with a table
// of the partial products that the exponents' bit patterns call for.  Odd
// moduli (those of DSA and ElGamal) take the Montgomery form; even moduli
// reduce every product by division.
#include "mpi-mont.h"

int build_index(MPI *exparray, int k, int i, int t) {
  const unsigned bitno = static_cast<unsigned>(t - i);
  int idx = 0;
  for (int j = k - 1; j >= 0; j--) {
    idx <<= 1;
    if (mpi_test_bit(exparray[j], bitno)) {
      idx |= 1;
    }
  }
  return idx;
}

namespace {

// res = the product of powers with every step reduced by mpi_mulm.
void mulpowm_by_division(MPI res, MPI *basearray, MPI *exparray, MPI m, int k, int t) {
  MPI *G = static_cast<MPI *>(xcalloc(static_cast<size_t>(1) << k, sizeof *G));
  MPI tmp = mpi_alloc(static_cast<unsigned>(m->nlimbs + 1));
  for (int i = 1; i <= t; i++) {
    mpi_mulm(tmp, res, res, m);
    const int idx = build_index(exparray, k, i, t);
    if (!G[idx]) {
      if (!idx) {
        G[0] = mpi_alloc_set_ui(1);
      } else {
        for (int j = 0; j < k; j++) {
          if (idx & (1 << j)) {
            if (!G[idx]) {
              G[idx] = mpi_copy(basearray[j]);
            } else {
              mpi_mulm(G[idx], G[idx], basearray[j], m);
            }
          }
        }
      }
    }
    mpi_mulm(res, tmp, G[idx], m);
  }
  // A remainder of zero keeps the negative product's sign; zero has none.
  if (!res->nlimbs) {
    res->sign = 0;
  }
  mpi_free(tmp);
  for (int i = 0; i < (1 << k); i++) {
    mpi_free(G[i]);
  }
  xfree(G);
}

// res = the product of powers for an odd modulus of msize limbs, with the
// floored remainder's sign (the modulus's), as the division path gives.
void mulpowm_mont(MPI res, MPI *basearray, MPI *exparray, MPI m, mpi_size_t msize, int k, int t) {
  const int msec = mpi_is_secure(m);
  limb_space mp(msize, msec);
  const unsigned mshift = count_leading_zeros(m->d[msize - 1]);
  if (mshift) {
    mpihelp_lshift(mp.p, m->d, msize, mshift);
  } else {
    MPN_COPY(mp.p, m->d, msize);
  }
  const int msign = m->sign;
  RESIZE_IF_NEEDED(res, msize);

  // The running product has a secure factor when a base is secure.
  mont_base bases[9];
  int ssec = 0;
  bool negative = false;
  for (int j = 0; j < k; j++) {
    MPI b = basearray[j];
    mpi_size_t bsize = b->nlimbs;
    MPN_NORMALIZE(b->d, bsize);
    bases[j] = {b->d, bsize, mpi_is_secure(b)};
    ssec |= bases[j].secure;
    if (b->sign && mpi_test_bit(exparray[j], 0)) {
      negative = !negative;
    }
  }
  mpihelp_mulpowm_odd(res->d, bases, k, exparray, t, mp.p, msize, mshift, msec, ssec);

  mpi_size_t rsize = msize;
  MPN_NORMALIZE(res->d, rsize);
  int rsign = 0;
  if (rsize) {
    // The floored remainder of the signed product lies between 0 and the
    // modulus: |m| - r when exactly one of the product and m is negative.
    rsign = msign;
    if (negative != (msign != 0)) {
      if (mshift) {
        mpihelp_rshift(mp.p, mp.p, msize, mshift);
      }
      mpihelp_sub(res->d, mp.p, msize, res->d, rsize);
      rsize = msize;
      MPN_NORMALIZE(res->d, rsize);
    }
  }
  res->nlimbs = rsize;
  res->sign = rsign;
}

}  // namespace

void mpi_mulpowm(MPI res, MPI *basearray, MPI *exparray, MPI m) {
  int k = 0;
  while (basearray[k]) {
    k++;
  }
  k27_assert(k > 0 && k < 10);
  int t = 0;
  int nexp = 0;
  for (; exparray[nexp]; nexp++) {
    const int nbits = static_cast<int>(mpi_get_nbits(exparray[nexp]));
    if (nbits > t) {
      t = nbits;
    }
  }
  k27_assert(nexp == k);

  mpi_size_t msize = m->nlimbs;
  MPN_NORMALIZE(m->d, msize);
  if (!msize) {
    // Without a modulus the products would grow without bound.
    res->nlimbs = 0;
    res->sign = 0;
    return;
  }
  mpi_set_ui(res, 1);
  if (!t) {
    // The empty product, except modulo 1.
    if (msize == 1 && m->d[0] == 1) {
      res->nlimbs = 0;
    }
    return;
  }
  if (m->d[0] & 1) {
    mulpowm_mont(res, basearray, exparray, m, msize, k, t);
  } else {
    mulpowm_by_division(res, basearray, exparray, m, k, t);
  }
}
