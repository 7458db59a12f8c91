// Multiplication of big integers: by another, by a limb, by a power of two
// and modulo a third number.
#include "mpi-internal.h"

// Sizes, signs, memory kinds and limb pointers are all read before w changes, because w may be u
// or v. The longer operand goes first, as mpihelp_mul peels vsize-limb pieces off up.
void mpi_mul(MPI w, MPI u, MPI v) {
  larger_first(u, v);
  const mpi_size_t usize = u->nlimbs;
  const mpi_size_t vsize = v->nlimbs;
  const int sign_product = u->sign ^ v->sign;
  const int usecure = mpi_is_secure(u);
  const int vsecure = mpi_is_secure(v);
  const mpi_limb_t *up = u->d;
  const mpi_limb_t *vp = v->d;
  mpi_size_t wsize = usize + vsize;

  // A product with a secret factor is formed in secure memory; it moves to
  // w's ordinary array only once it is complete.
  const bool via_secure = !mpi_is_secure(w) && (usecure || vsecure);
  limb_space new_space;
  limb_space operand_copy;
  mpi_ptr_t wp;
  if (via_secure) {
    new_space.p = mpi_alloc_limb_space(static_cast<unsigned>(wsize), 1);
    wp = new_space.p;
  } else if (w->alloced < wsize) {
    // Resizing w here could discard limbs still to be read, so the product goes to a new array
    // that w takes over after the multiplication.
    if (w->d == up || w->d == vp) {
      new_space.p = mpi_alloc_limb_space(static_cast<unsigned>(wsize), mpi_is_secure(w));
      wp = new_space.p;
    } else {
      mpi_resize(w, static_cast<unsigned>(wsize));
      wp = w->d;
    }
  } else {
    wp = w->d;
    // The multiplication stores low product limbs while it still reads both operands, so one that
    // shares w's array is copied first, into memory of its own kind.
    if (wp == up) {
      operand_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(usize), usecure);
      MPN_COPY(operand_copy.p, up, usize);
      // When squaring w in place, both pointers must move to the copy.
      if (up == vp) {
        vp = operand_copy.p;
      }
      up = operand_copy.p;
    } else if (wp == vp) {
      operand_copy.p = mpi_alloc_limb_space(static_cast<unsigned>(vsize), vsecure);
      MPN_COPY(operand_copy.p, vp, vsize);
      vp = operand_copy.p;
    }
  }

  // mpihelp_mul writes nothing for an empty factor, so the size alone must make the product zero.
  if (!vsize) {
    wsize = 0;
  } else {
    // The returned top limb may be zero: 3 * 5 = 15 fills one of its two limbs, so wsize drops to
    // 1.
    const mpi_limb_t cy = mpihelp_mul(wp, up, usize, vp, vsize);
    wsize -= cy ? 0 : 1;
  }

  if (via_secure) {
    mpi_ptr_t p = nullptr;
    if (wsize) {
      p = mpi_alloc_limb_space(static_cast<unsigned>(wsize), 0);
      MPN_COPY(p, wp, wsize);
    }
    mpi_assign_limb_space(w, p, static_cast<unsigned>(wsize));
  } else if (new_space.p) {
    mpi_assign_limb_space(w, new_space.release(), static_cast<unsigned>(usize + vsize));
  }
  w->nlimbs = wsize;
  w->sign = sign_product;
}

void mpi_mul_ui(MPI prod, MPI mult, unsigned long small_mult) {
  mpi_size_t size = mult->nlimbs;
  const mpi_limb_t v = static_cast<mpi_limb_t>(small_mult);
  if (!size || !v) {
    prod->nlimbs = 0;
    prod->sign = 0;
    return;
  }
  const int sign = mult->sign;
  // One limb more than mult has, for the carry; mult->d is fetched only afterwards, so prod may be
  // mult.
  RESIZE_IF_NEEDED(prod, size + 1);
  const mpi_limb_t cy = mpihelp_mul_1(prod->d, mult->d, size, v);
  if (cy) {
    prod->d[size++] = cy;
  }
  prod->nlimbs = size;
  prod->sign = sign;
}

void mpi_mul_2exp(MPI w, MPI u, unsigned cnt) {
  const mpi_size_t usize = u->nlimbs;
  if (!usize) {
    w->nlimbs = 0;
    w->sign = 0;
    return;
  }
  const int usign = u->sign;
  // With 32-bit limbs, cnt = 70 moves the number up two whole limbs and then shifts it by 6 bits.
  const mpi_size_t limb_cnt = static_cast<mpi_size_t>(cnt / BITS_PER_MPI_LIMB);
  mpi_size_t wsize = usize + limb_cnt;
  RESIZE_IF_NEEDED(w, wsize + 1);
  mpi_ptr_t wp = w->d;
  const mpi_limb_t *up = u->d;
  cnt %= BITS_PER_MPI_LIMB;
  if (cnt) {
    const mpi_limb_t wlimb = mpihelp_lshift(wp + limb_cnt, up, usize, cnt);
    if (wlimb) {
      wp[wsize++] = wlimb;
    }
  } else {
    MPN_COPY(wp + limb_cnt, up, usize);
  }
  // Cleared last, since with w equal to u these limbs are still the source of the shift.
  MPN_ZERO(wp, limb_cnt);
  w->nlimbs = wsize;
  w->sign = usign;
}

// The unreduced product passes through w, so w must not be m.
void mpi_mulm(MPI w, MPI u, MPI v, MPI m) {
  mpi_mul(w, u, v);
  mpi_fdiv_r(w, w, m);
}
