// Private to the big-integer module: the limb-vector primitives, the
// Karatsuba scratch context and small helpers shared by the MPI operations.
#ifndef ORVIX_MPI_INTERNAL_H
#define ORVIX_MPI_INTERNAL_H

#include <cstring>

#include "mpi.h"
#include "util.h"

// Products and squares below this many limbs use the schoolbook method.
#define KARATSUBA_THRESHOLD 16

typedef u64 mpi_dlimb_t;

// Entry i is the bit length of i (0 for 0, 8 for 128..255).
extern const byte __clz_tab[256];

// Number of leading zero bits of a nonzero limb.
inline unsigned count_leading_zeros(mpi_limb_t x) { return static_cast<unsigned>(__builtin_clz(x)); }
// Number of trailing zero bits of a nonzero limb.
inline unsigned count_trailing_zeros(mpi_limb_t x) { return static_cast<unsigned>(__builtin_ctz(x)); }

inline void MPN_COPY(mpi_ptr_t d, const mpi_limb_t *s, mpi_size_t n) {
  if (n > 0) {
    std::memmove(d, s, static_cast<size_t>(n) * sizeof(mpi_limb_t));
  }
}
inline void MPN_ZERO(mpi_ptr_t d, mpi_size_t n) {
  if (n > 0) {
    std::memset(d, 0, static_cast<size_t>(n) * sizeof(mpi_limb_t));
  }
}
inline void MPN_NORMALIZE(const mpi_limb_t *d, mpi_size_t &n) {
  while (n > 0 && d[n - 1] == 0) {
    n--;
  }
}
// Orders two operands so that u has at least as many limbs (u first on a tie).
inline void larger_first(MPI &u, MPI &v) {
  if (u->nlimbs < v->nlimbs) {
    MPI t = u;
    u = v;
    v = t;
  }
}
inline void RESIZE_IF_NEEDED(MPI a, mpi_size_t n) {
  if (a->alloced < n) {
    mpi_resize(a, static_cast<unsigned>(n));
  }
}

// A temporary limb array released (and wiped when secure) by its owner.
struct limb_space {
  mpi_ptr_t p = nullptr;
  limb_space() = default;
  limb_space(mpi_size_t n, int secure) : p(mpi_alloc_limb_space(static_cast<unsigned>(n), secure)) {}
  limb_space(const limb_space &) = delete;
  limb_space &operator=(const limb_space &) = delete;
  ~limb_space() { mpi_free_limb_space(p); }
  mpi_ptr_t release() {
    mpi_ptr_t r = p;
    p = nullptr;
    return r;
  }
};

// Scratch kept across the products of one large operation.
struct karatsuba_ctx {
  struct karatsuba_ctx *next;
  mpi_ptr_t tspace;
  mpi_size_t tspace_size;
  mpi_ptr_t tp;
  mpi_size_t tp_size;
};

// ---- Additions, subtractions, comparison, shifts ----------------------------
mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size);
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t limb);
mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t limb);
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size);
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size);
int mpihelp_cmp(const mpi_limb_t *op1, const mpi_limb_t *op2, mpi_size_t size);
mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt);
mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt);

// ---- Multiplication and division by one limb ----------------------------------
mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb);
// A zero divisor gives remainder 0 (and zero quotient limbs).
mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend, mpi_size_t dividend_size, mpi_limb_t divisor_limb);
mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t *dividend, mpi_size_t dividend_size,
                            mpi_limb_t divisor_limb);

// ---- Long division ------------------------------------------------------------------
// dp must be normalised (top bit set); dsize 0 leaves np untouched, writes
// zero quotient limbs and returns 0.
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t *dp, mpi_size_t dsize);

// ---- Multiplication of vectors ---------------------------------------------------
mpi_limb_t mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                       mpi_size_t vsize);
mpi_limb_t mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size);
void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace);
void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size);
void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace);
void mpihelp_mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size);
void mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                                mpi_size_t vsize, struct karatsuba_ctx *ctx);
void mpihelp_release_karatsuba_ctx(struct karatsuba_ctx *ctx);

// ---- Exponentiation helper -----------------------------------------------------------
// Bit j of the result is bit t - i of exparray[j], for j from 0 to k - 1.
int build_index(MPI *exparray, int k, int i, int t);

#endif
