// Comparison of big integers, with each other and with an unsigned value.
#include "mpi-internal.h"

// Both comparisons normalise their operands in place first, so that a larger limb count means a
// larger magnitude. Callers may rely only on the sign of the result, since mpi_cmp can return a
// difference of limb counts.
int mpi_cmp_ui(MPI u, unsigned long v) {
  const mpi_limb_t limb = static_cast<mpi_limb_t>(v);
  mpi_normalize(u);
  if (!u->nlimbs && !limb) {
    return 0;
  }
  if (u->sign) {
    return -1;
  }
  if (u->nlimbs > 1) {
    return 1;
  }
  if (!u->nlimbs) {
    return -1;
  }
  if (u->d[0] == limb) {
    return 0;
  }
  return u->d[0] > limb ? 1 : -1;
}

int mpi_cmp(MPI u, MPI v) {
  mpi_normalize(u);
  mpi_normalize(v);
  const mpi_size_t usize = u->nlimbs;
  const mpi_size_t vsize = v->nlimbs;
  if (!u->sign && v->sign) {
    return 1;
  }
  if (u->sign && !v->sign) {
    return -1;
  }
  if (usize != vsize && !u->sign && !v->sign) {
    return usize - vsize;
  }
  if (usize != vsize && u->sign && v->sign) {
    return vsize - usize;
  }
  if (!usize) {
    return 0;
  }
  const int cmp = mpihelp_cmp(u->d, v->d, usize);
  if (!cmp) {
    return 0;
  }
  // Between negatives the larger magnitude is the smaller number: for -3 and -5, cmp < 0 and the
  // result is 1.
  if ((cmp < 0) == (u->sign != 0)) {
    return 1;
  }
  return -1;
}
