// Signed addition and subtraction of big integers, also by an unsigned
// value and modulo a third number.
#include "mpi-internal.h"

void mpi_add(MPI w, MPI u, MPI v) {
  larger_first(u, v);
  const mpi_size_t usize = u->nlimbs;
  const mpi_size_t vsize = v->nlimbs;
  const int usign = u->sign;
  const int vsign = v->sign;
  RESIZE_IF_NEEDED(w, usize + 1);
  const mpi_limb_t *up = u->d;
  const mpi_limb_t *vp = v->d;
  mpi_ptr_t wp = w->d;
  mpi_size_t wsize;
  int wsign;

  if (!vsize) {
    MPN_COPY(wp, up, usize);
    wsize = usize;
    wsign = usign;
  } else if (usign != vsign) {
    wsize = usize;
    if (usize != vsize) {
      mpihelp_sub(wp, up, usize, vp, vsize);
      wsign = usign;
    } else if (mpihelp_cmp(up, vp, usize) < 0) {
      mpihelp_sub_n(wp, vp, up, usize);
      wsign = vsign;
    } else {
      mpihelp_sub_n(wp, up, vp, usize);
      wsign = usign;
    }
    MPN_NORMALIZE(wp, wsize);
  } else {
    const mpi_limb_t cy = mpihelp_add(wp, up, usize, vp, vsize);
    wp[usize] = cy;
    wsize = usize + static_cast<mpi_size_t>(cy);
    wsign = usign;
  }
  w->nlimbs = wsize;
  w->sign = wsign;
}

void mpi_sub(MPI w, MPI u, MPI v) {
  if (u == v) {
    w->nlimbs = 0;
    w->sign = 0;
  } else if (w == v) {
    MPI vv = mpi_copy(v);
    vv->sign = !vv->sign;
    mpi_add(w, u, vv);
    mpi_free(vv);
  } else {
    v->sign = !v->sign;
    mpi_add(w, u, v);
    v->sign = !v->sign;
  }
}

namespace {

// w = |u| + v (u not zero): a carry becomes a new top limb.
void add_magnitude_ui(MPI w, MPI u, mpi_limb_t v, int sign) {
  const mpi_size_t usize = u->nlimbs;
  const mpi_limb_t cy = mpihelp_add_1(w->d, u->d, usize, v);
  w->d[usize] = cy;
  w->nlimbs = usize + static_cast<mpi_size_t>(cy);
  w->sign = sign;
}

// w = ||u| - v|: the result's sign is flip when |u| < v, else keep.
void sub_magnitude_ui(MPI w, MPI u, mpi_limb_t v, int keep, int flip) {
  const mpi_size_t usize = u->nlimbs;
  if (usize == 1 && u->d[0] < v) {
    w->d[0] = v - u->d[0];
    w->nlimbs = 1;
    w->sign = flip;
    return;
  }
  mpihelp_sub_1(w->d, u->d, usize, v);
  w->nlimbs = usize - (w->d[usize - 1] == 0 ? 1 : 0);
  w->sign = keep;
}

// w = u + v, or u - v when negate is set.
void add_signed_ui(MPI w, MPI u, unsigned long v, int negate) {
  const mpi_limb_t vl = static_cast<mpi_limb_t>(v);
  RESIZE_IF_NEEDED(w, u->nlimbs + 1);
  if (!u->nlimbs) {
    w->d[0] = vl;
    w->nlimbs = vl ? 1 : 0;
    w->sign = negate;
  } else if (u->sign == negate) {
    add_magnitude_ui(w, u, vl, negate);
  } else {
    sub_magnitude_ui(w, u, vl, u->sign, negate);
  }
}

}  // namespace

void mpi_add_ui(MPI w, MPI u, unsigned long v) { add_signed_ui(w, u, v, 0); }

void mpi_sub_ui(MPI w, MPI u, unsigned long v) { add_signed_ui(w, u, v, 1); }

void mpi_addm(MPI w, MPI u, MPI v, MPI m) {
  mpi_add(w, u, v);
  mpi_fdiv_r(w, w, m);
}

void mpi_subm(MPI w, MPI u, MPI v, MPI m) {
  mpi_sub(w, u, v);
  mpi_fdiv_r(w, w, m);
}
