// Limb-vector shifts by 1 to 31 bits.
#include "mpi-internal.h"

// Works from the top limb down, so wp may be up or lie above it.
mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt) {
  const unsigned sh2 = BITS_PER_MPI_LIMB - cnt;
  mpi_size_t i = usize - 1;
  mpi_limb_t high = up[i];
  const mpi_limb_t retval = high >> sh2;
  for (; i > 0; i--) {
    const mpi_limb_t low = up[i - 1];
    wp[i] = (high << cnt) | (low >> sh2);
    high = low;
  }
  wp[0] = high << cnt;
  return retval;
}

// Works from the bottom limb up, so wp may be up or lie below it.
mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt) {
  const unsigned sh2 = BITS_PER_MPI_LIMB - cnt;
  mpi_limb_t low = up[0];
  const mpi_limb_t retval = low << sh2;
  mpi_size_t i = 0;
  for (; i < usize - 1; i++) {
    const mpi_limb_t high = up[i + 1];
    wp[i] = (low >> cnt) | (high << sh2);
    low = high;
  }
  wp[i] = low >> cnt;
  return retval;
}
