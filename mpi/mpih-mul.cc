// Multiplication of limb vectors: the schoolbook method below the Karatsuba
// threshold, Karatsuba's method from it on, squares apart, and the unbalanced
// product that keeps its scratch in a karatsuba_ctx.
#include "mpi-internal.h"

namespace {

// prodp[0..size-1] = up * v, by copying or zeroing for the multipliers 1 and 0.
mpi_limb_t mul_first_limb(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_limb_t v) {
  if (v <= 1) {
    if (v == 1) {
      MPN_COPY(prodp, up, size);
    } else {
      MPN_ZERO(prodp, size);
    }
    return 0;
  }
  return mpihelp_mul_1(prodp, up, size, v);
}

// prodp[0..size-1] += up * v, skipping the multiply for 0 and 1.
mpi_limb_t addmul_limb(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_limb_t v) {
  if (v <= 1) {
    return v ? mpihelp_add_n(prodp, prodp, up, size) : 0;
  }
  return mpihelp_addmul_1(prodp, up, size, v);
}

// Schoolbook product of usize by vsize limbs (vsize >= 1).
mpi_limb_t mul_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                        mpi_size_t vsize) {
  mpi_limb_t cy = mul_first_limb(prodp, up, usize, vp[0]);
  prodp[usize] = cy;
  for (mpi_size_t i = 1; i < vsize; i++) {
    cy = addmul_limb(prodp + i, up, usize, vp[i]);
    prodp[usize + i] = cy;
  }
  return cy;
}

// prodp[0..2n-1] = up * vp, schoolbook below the threshold.
void mul_n_any(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n, mpi_ptr_t tspace) {
  if (n < KARATSUBA_THRESHOLD) {
    mul_n_basecase(prodp, up, vp, n);
  } else {
    mul_n(prodp, up, vp, n, tspace);
  }
}

void sqr_n_any(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t n, mpi_ptr_t tspace) {
  if (n < KARATSUBA_THRESHOLD) {
    mpih_sqr_n_basecase(prodp, up, n);
  } else {
    mpih_sqr_n(prodp, up, n, tspace);
  }
}

// Completes a Karatsuba product UV = (B^2h + B^h) H + B^h M + (B^h + 1) L
// from H = U1 V1 (in prodp[n..2n-1]) and |M| = |(U1 - U0)(V0 - V1)| (in
// tspace[0..n-1], negative when negflg), forming L = U0 V0 on the way.
void karatsuba_combine(mpi_ptr_t prodp, mpi_size_t n, mpi_ptr_t tspace, bool negflg, const mpi_limb_t *up,
                       const mpi_limb_t *vp, bool square) {
  const mpi_size_t hsize = n >> 1;
  MPN_COPY(prodp + hsize, prodp + n, hsize);
  mpi_limb_t cy = mpihelp_add_n(prodp + n, prodp + n, prodp + n + hsize, hsize);
  if (negflg) {
    cy -= mpihelp_sub_n(prodp + hsize, prodp + hsize, tspace, n);
  } else {
    cy += mpihelp_add_n(prodp + hsize, prodp + hsize, tspace, n);
  }
  // L = U0 * V0 into tspace[0..n-1].
  if (square) {
    sqr_n_any(tspace, up, hsize, tspace + n);
  } else {
    mul_n_any(tspace, up, vp, hsize, tspace + n);
  }
  cy += mpihelp_add_n(prodp + hsize, prodp + hsize, tspace, n);
  if (cy) {
    mpihelp_add_1(prodp + hsize + n, prodp + hsize + n, hsize, cy);
  }
  MPN_COPY(prodp, tspace, hsize);
  cy = mpihelp_add_n(prodp + hsize, prodp + hsize, tspace + hsize, hsize);
  if (cy) {
    mpihelp_add_1(prodp + n, prodp + n, n, 1);
  }
}

// Into dst[0..h-1] the difference |hi - lo|; returns true when hi < lo.
bool abs_diff(mpi_ptr_t dst, const mpi_limb_t *hi, const mpi_limb_t *lo, mpi_size_t h) {
  if (mpihelp_cmp(hi, lo, h) >= 0) {
    mpihelp_sub_n(dst, hi, lo, h);
    return false;
  }
  mpihelp_sub_n(dst, lo, hi, h);
  return true;
}

// tspace[0..2n-1] is scratch, n limbs of the product's storage at a time.
void ensure_scratch(mpi_ptr_t &space, mpi_size_t &space_size, mpi_size_t n, bool secure) {
  if (!space || space_size < n) {
    mpi_free_limb_space(space);
    space = mpi_alloc_limb_space(static_cast<unsigned>(2 * n), secure);
    space_size = n;
  }
}

}  // namespace

mpi_limb_t mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size) {
  return mul_basecase(prodp, up, size, vp, size);
}

void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size) {
  mul_basecase(prodp, up, size, up, size);
}

void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace) {
  if (size & 1) {
    // Odd size: the low size - 1 limbs recursively, then the two edges.
    const mpi_size_t esize = size - 1;
    mul_n_any(prodp, up, vp, esize, tspace);
    prodp[esize + esize] = mpihelp_addmul_1(prodp + esize, up, esize, vp[esize]);
    prodp[esize + size] = mpihelp_addmul_1(prodp + esize, vp, size, up[esize]);
    return;
  }
  const mpi_size_t hsize = size >> 1;
  // H = U1 * V1.
  mul_n_any(prodp + size, up + hsize, vp + hsize, hsize, tspace);
  // |U1 - U0| and |V1 - V0|; M = (U1 - U0)(V0 - V1) is negative when exactly
  // one of U1 < U0 and V1 >= V0 fails.
  bool negflg = abs_diff(prodp, up + hsize, up, hsize);
  if (!abs_diff(prodp + hsize, vp + hsize, vp, hsize)) {
    negflg = !negflg;
  }
  mul_n_any(tspace, prodp, prodp + hsize, hsize, tspace + size);
  karatsuba_combine(prodp, size, tspace, negflg, up, vp, false);
}

void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace) {
  if (size & 1) {
    const mpi_size_t esize = size - 1;
    sqr_n_any(prodp, up, esize, tspace);
    prodp[esize + esize] = mpihelp_addmul_1(prodp + esize, up, esize, up[esize]);
    prodp[esize + size] = mpihelp_addmul_1(prodp + esize, up, size, up[esize]);
    return;
  }
  const mpi_size_t hsize = size >> 1;
  sqr_n_any(prodp + size, up + hsize, hsize, tspace);
  abs_diff(prodp, up + hsize, up, hsize);
  // The middle term -(U1 - U0)^2 is never positive.
  sqr_n_any(tspace, prodp, hsize, tspace + size);
  karatsuba_combine(prodp, size, tspace, true, up, up, true);
}

void mpihelp_mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size) {
  const bool secure = m_is_secure(up) || m_is_secure(vp);
  if (up == vp) {
    if (size < KARATSUBA_THRESHOLD) {
      mpih_sqr_n_basecase(prodp, up, size);
    } else {
      limb_space tspace(2 * size, secure);
      mpih_sqr_n(prodp, up, size, tspace.p);
    }
  } else if (size < KARATSUBA_THRESHOLD) {
    mul_n_basecase(prodp, up, vp, size);
  } else {
    limb_space tspace(2 * size, secure);
    mul_n(prodp, up, vp, size, tspace.p);
  }
}

void mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                                mpi_size_t vsize, struct karatsuba_ctx *ctx) {
  const bool secure = m_is_secure(up) || m_is_secure(vp);
  ensure_scratch(ctx->tspace, ctx->tspace_size, vsize, secure);
  mul_n_any(prodp, up, vp, vsize, ctx->tspace);
  prodp += vsize;
  up += vsize;
  usize -= vsize;

  if (usize >= vsize) {
    ensure_scratch(ctx->tp, ctx->tp_size, vsize, secure);
    do {
      mul_n_any(ctx->tp, up, vp, vsize, ctx->tspace);
      const mpi_limb_t cy = mpihelp_add_n(prodp, prodp, ctx->tp, vsize);
      mpihelp_add_1(prodp + vsize, ctx->tp + vsize, vsize, cy);
      prodp += vsize;
      up += vsize;
      usize -= vsize;
    } while (usize >= vsize);
  }

  if (usize) {
    if (usize < KARATSUBA_THRESHOLD) {
      mpihelp_mul(ctx->tspace, vp, vsize, up, usize);
    } else {
      if (!ctx->next) {
        ctx->next = static_cast<karatsuba_ctx *>(xmalloc_clear(sizeof *ctx->next));
      }
      mpihelp_mul_karatsuba_case(ctx->tspace, vp, vsize, up, usize, ctx->next);
    }
    const mpi_limb_t cy = mpihelp_add_n(prodp, prodp, ctx->tspace, vsize);
    mpihelp_add_1(prodp + vsize, ctx->tspace + vsize, usize, cy);
  }
}

void mpihelp_release_karatsuba_ctx(struct karatsuba_ctx *ctx) {
  mpi_free_limb_space(ctx->tp);
  mpi_free_limb_space(ctx->tspace);
  ctx->tp = ctx->tspace = nullptr;
  for (karatsuba_ctx *c = ctx->next; c;) {
    karatsuba_ctx *next = c->next;
    mpi_free_limb_space(c->tp);
    mpi_free_limb_space(c->tspace);
    xfree(c);
    c = next;
  }
  ctx->next = nullptr;
}

mpi_limb_t mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                       mpi_size_t vsize) {
  if (vsize < KARATSUBA_THRESHOLD) {
    if (!vsize) {
      return 0;
    }
    return mul_basecase(prodp, up, usize, vp, vsize);
  }
  karatsuba_ctx ctx = {};
  mpihelp_mul_karatsuba_case(prodp, up, usize, vp, vsize, &ctx);
  mpihelp_release_karatsuba_ctx(&ctx);
  return prodp[usize + vsize - 1];
}
