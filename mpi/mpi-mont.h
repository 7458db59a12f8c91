// Private to the exponentiation: Montgomery multiplication on 64-bit words
// for odd moduli, the windowed exponentiation and the product of powers
// built on it.
#ifndef ORVIX_MPI_MONT_H
#define ORVIX_MPI_MONT_H

#include "mpi-internal.h"

// Memory kinds of the temporaries, after the operands they derive from.
struct mont_kinds {
  int base;     // the table of powers of the base
  int modulus;  // the modulus and the running result
  int scratch;  // the double-length products
};

// rp[0..msize-1] = b^e mod m for an odd m given normalised: mp is m
// shifted left by mshift bits so that its top bit is set.  b has bsize <=
// msize limbs, e has esize limbs with a nonzero top limb.
void mpihelp_powm_odd(mpi_ptr_t rp, const mpi_limb_t *bp, mpi_size_t bsize, const mpi_limb_t *ep,
                      mpi_size_t esize, const mpi_limb_t *mp, mpi_size_t msize, unsigned mshift,
                      const mont_kinds &kinds);

// One exponentiation with an odd modulus, its operands as
// mpihelp_powm_odd takes them: rp (msize limbs) = b^e mod m.
struct mont_job {
  mpi_ptr_t rp;
  const mpi_limb_t *bp;
  mpi_size_t bsize;
  const mpi_limb_t *ep;
  mpi_size_t esize;
  const mpi_limb_t *mp;  // normalised: shifted left by mshift bits
  mpi_size_t msize;
  unsigned mshift;
  mont_kinds kinds;
};

// The same exponentiation on AVX-512 IFMA (mpi-mont-ifma.cc), for the
// moduli and exponents (in limbs), and the memory kind of the table of
// powers of the base, for which mpihelp_ifma_usable says so: one job, or two at once
// (the halves of an RSA secret operation), with the values of the portable
// code.  Fixed windows: the sequence of squarings and multiplications does
// not depend on the exponent's bits, except for an exponent of one limb (a
// public one, RSA's e), which takes one squaring per bit and one
// multiplication per set bit.
bool mpihelp_ifma_usable(mpi_size_t msize, mpi_size_t esize, int secure_table);
void mpihelp_powm_ifma(const mont_job &job);
void mpihelp_powm_pair_ifma(const mont_job &job1, const mont_job &job2);

// Test hook: on != 0 keeps the exponentiations on the portable code, 0
// lets them take the fastest the processor offers; returns the previous
// setting.
int mpi_force_portable(int on);

// One factor of a product of powers: the base's limbs and memory kind.
struct mont_base {
  const mpi_limb_t *d;
  mpi_size_t size;
  int secure;
};

// rp[0..msize-1] = the product over j < k of bases[j]^exparray[j] mod m
// for an odd m given normalised as above, 0 < k < 10, with t > 0 the
// largest bit length of the exponents (their magnitudes are used).  The
// bases may have any number of limbs.  The modulus's words take kind msec;
// the running product and the scratch ssec; each subset product of the
// bases is secure when one of its bases is.  rp is written only after
// every operand has been read.
void mpihelp_mulpowm_odd(mpi_ptr_t rp, const mont_base *bases, int k, MPI *exparray, int t, const mpi_limb_t *mp,
                         mpi_size_t msize, unsigned mshift, int msec, int ssec);

#endif
