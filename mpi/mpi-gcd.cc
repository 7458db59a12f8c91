// Greatest common divisor of big integers (Euclid's algorithm).
#include "mpi-internal.h"

int mpi_gcd(MPI g, MPI a, MPI b) {
  MPI xa = mpi_copy(a);
  MPI xb = mpi_copy(b);
  xa->sign = 0;
  xb->sign = 0;
  while (mpi_cmp_ui(xb, 0)) {
    mpi_fdiv_r(g, xa, xb);
    mpi_set(xa, xb);
    mpi_set(xb, g);
  }
  mpi_set(g, xa);
  mpi_free(xa);
  mpi_free(xb);
  return !mpi_cmp_ui(g, 1);
}
