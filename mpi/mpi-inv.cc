// Modular inverse: the binary extended Euclidean algorithm (Knuth, TAOCP
// vol. 2, 4.5.2, Algorithm X with the binary method of exercise 35).
#include <initializer_list>

#include "mpi-internal.h"

namespace {

struct inv_state {
  MPI u, v;          // the reduced a and the modulus, halved while both even
  bool odd;          // v is odd: the second column (U2, V2, T2) is not needed
  MPI u1, u2, u3;
  MPI v1, v2, v3;
  MPI t1, t2, t3;
};

// Makes T1 (and T2) even by adding v (and subtracting u), then halves T1, T2, T3.
void halve(inv_state &s) {
  if (mpi_test_bit(s.t1, 0) || (!s.odd && mpi_test_bit(s.t2, 0))) {
    mpi_add(s.t1, s.t1, s.v);
    if (!s.odd) {
      mpi_sub(s.t2, s.t2, s.u);
    }
  }
  mpi_rshift(s.t1, s.t1, 1);
  if (!s.odd) {
    mpi_rshift(s.t2, s.t2, 1);
  }
  mpi_rshift(s.t3, s.t3, 1);
}

// x = a^-1 mod n for 0 < a < n and n > 1.
void binary_inverse(MPI x, MPI a, MPI n) {
  inv_state s{};
  s.u = a;
  s.v = mpi_copy(n);
  while (!mpi_test_bit(s.u, 0) && !mpi_test_bit(s.v, 0)) {
    mpi_rshift(s.u, s.u, 1);
    mpi_rshift(s.v, s.v, 1);
  }
  s.odd = mpi_test_bit(s.v, 0);

  s.u1 = mpi_alloc_set_ui(1);
  s.u3 = mpi_copy(s.u);
  s.v1 = mpi_copy(s.v);
  s.v3 = mpi_copy(s.v);
  if (!s.odd) {
    s.u2 = mpi_alloc_set_ui(0);
    s.v2 = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(s.u)));
    mpi_sub(s.v2, s.u1, s.u);
  }
  const bool u_odd = mpi_test_bit(s.u, 0);
  if (u_odd) {
    s.t1 = mpi_alloc_set_ui(0);
    if (!s.odd) {
      s.t2 = mpi_alloc_set_ui(1);
      s.t2->sign = 1;
    }
    s.t3 = mpi_copy(s.v);
    s.t3->sign = !s.t3->sign;
  } else {
    s.t1 = mpi_alloc_set_ui(1);
    if (!s.odd) {
      s.t2 = mpi_alloc_set_ui(0);
    }
    s.t3 = mpi_copy(s.u);
  }

  bool halve_first = !u_odd;
  do {
    if (halve_first) {
      halve(s);
    }
    halve_first = true;
    while (!mpi_test_bit(s.t3, 0)) {
      halve(s);
    }
    if (!s.t3->sign) {
      mpi_set(s.u1, s.t1);
      if (!s.odd) {
        mpi_set(s.u2, s.t2);
      }
      mpi_set(s.u3, s.t3);
    } else {
      mpi_sub(s.v1, s.v, s.t1);
      if (!s.odd) {
        s.u->sign = !s.u->sign;
        mpi_sub(s.v2, s.u, s.t2);
        s.u->sign = !s.u->sign;
      }
      s.t3->sign = !s.t3->sign;
      mpi_set(s.v3, s.t3);
      s.t3->sign = !s.t3->sign;
    }
    mpi_sub(s.t1, s.u1, s.v1);
    if (!s.odd) {
      mpi_sub(s.t2, s.u2, s.v2);
    }
    mpi_sub(s.t3, s.u3, s.v3);
    if (s.t1->sign) {
      mpi_add(s.t1, s.t1, s.v);
      if (!s.odd) {
        mpi_sub(s.t2, s.t2, s.u);
      }
    }
  } while (mpi_cmp_ui(s.t3, 0));

  mpi_set(x, s.u1);
  for (MPI m : {s.v, s.u1, s.u2, s.u3, s.v1, s.v2, s.v3, s.t1, s.t2, s.t3}) {
    mpi_free(m);
  }
}

}  // namespace

// No inverse exists when a = 0 mod n or n <= 1; the result is then 0.  Other
// values without an inverse give a number that is not one, unreported.
void mpi_invm(MPI x, MPI a, MPI n) {
  if (mpi_cmp_ui(n, 1) <= 0) {
    x->nlimbs = 0;
    x->sign = 0;
    return;
  }
  MPI u = mpi_copy(a);
  mpi_fdiv_r(u, u, n);
  if (!mpi_cmp_ui(u, 0)) {
    x->nlimbs = 0;
    x->sign = 0;
  } else {
    binary_inverse(x, u, n);
  }
  mpi_free(u);
}
