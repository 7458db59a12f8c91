// Big integers: the MPI type with 32-bit limbs, its allocation, its outside
// forms (the OpenPGP wire form, bytes, hex text), signed arithmetic and
// modular exponentiation.
//
// Conventions: every operation writes its result into the MPI passed first,
// which grows as needed and may be the same MPI as an operand.  Operands are
// expected normalised (no zero top limb).  Temporaries take the memory kind
// of the operand they copy; a product with a secure factor is formed in
// secure memory.
#ifndef ORVIX_MPI_H
#define ORVIX_MPI_H

#include <cstdio>
#include <memory>

#include "types.h"

struct iobuf_struct;
typedef struct iobuf_struct *IOBUF;

typedef u32 mpi_limb_t;
typedef mpi_limb_t *mpi_ptr_t;
typedef int mpi_size_t;

#define BITS_PER_MPI_LIMB 32
#define BYTES_PER_MPI_LIMB 4

// The largest number of bits the wire form carries.
#define MAX_EXTERN_MPI_BITS 16384

struct qerb_mpi {
  int alloced;     // limbs the array d has room for
  int nlimbs;      // limbs in use; 0 is the value zero
  unsigned nbits;  // wire-form bit count; for an opaque MPI the byte length
  int sign;        // 1 for negative
  unsigned flags;  // 1 = limbs in secure memory, 4 = opaque
  mpi_ptr_t d;     // the limbs, least significant first (or the opaque bytes)
};
typedef struct qerb_mpi *MPI;

// ---- Allocation, release and assignment ------------------------------------
MPI mpi_alloc(unsigned nlimbs);
MPI mpi_alloc_secure(unsigned nlimbs);
MPI mpi_alloc_like(MPI a);
mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs, int secure);
void mpi_free_limb_space(mpi_ptr_t a);
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs);
void mpi_resize(MPI a, unsigned nlimbs);
void mpi_clear(MPI a);
void mpi_free(MPI a);
void mpi_set_secure(MPI a);
MPI mpi_copy(MPI a);
void mpi_set(MPI w, MPI u);
void mpi_set_ui(MPI w, unsigned long u);
MPI mpi_alloc_set_ui(unsigned long u);
void mpi_swap(MPI a, MPI b);
MPI mpi_set_opaque(MPI a, void *p, unsigned len);
void *mpi_get_opaque(MPI a, unsigned *len);
void mpi_m_check(MPI a);

// Owner of an MPI for the error paths of a function; get() hands the MPI
// to calls, release() gives it to the caller.
struct mpi_freer {
  void operator()(MPI a) const noexcept { mpi_free(a); }
};
using mpi_ptr = std::unique_ptr<qerb_mpi, mpi_freer>;

inline int mpi_get_nlimbs(MPI a) { return a->nlimbs; }
inline int mpi_is_neg(MPI a) { return a->sign; }
inline unsigned mpi_get_flags(MPI a) { return a->flags; }
inline int mpi_is_opaque(MPI a) { return a && (a->flags & 4); }
inline int mpi_is_secure(MPI a) { return a && (a->flags & 1); }
inline unsigned mpi_nlimb_hint_from_nbytes(unsigned n) { return (n + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB; }
inline unsigned mpi_nlimb_hint_from_nbits(unsigned n) { return (n + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB; }

// ---- Normalisation and size --------------------------------------------------
void mpi_normalize(MPI a);
unsigned mpi_get_nbits(MPI a);

// ---- Outside forms -------------------------------------------------------------
// Writes the wire form: 2-byte bit count, big-endian magnitude.
[[nodiscard]] int mpi_write(IOBUF out, MPI a);
// On entry *ret_nread is the byte budget; on return the bytes consumed.
MPI mpi_read(IOBUF inp, unsigned *ret_nread, int secure);
// On entry *ret_nread is the bytes available; on return the bytes used.  On
// truncated input the result is null and *ret_nread one more than the bytes
// available: use it only after a non-null result.
MPI mpi_read_from_buffer(const byte *buffer, unsigned *ret_nread, int secure);
byte *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign);
byte *mpi_get_secure_buffer(MPI a, unsigned *nbytes, int *sign);
void mpi_set_buffer(MPI a, const byte *buffer, unsigned nbytes, int sign);
// Parses "0x..." hex text with an optional leading "-"; 0 on success, 1 on error.
int mpi_fromstr(MPI val, const char *str);
int mpi_print(FILE *fp, MPI a, int mode);
void k27_log_mpidump(const char *text, MPI a);
u32 mpi_get_keyid(MPI a, u32 *keyid);

// ---- Addition and subtraction --------------------------------------------------
void mpi_add(MPI w, MPI u, MPI v);
void mpi_sub(MPI w, MPI u, MPI v);
void mpi_add_ui(MPI w, MPI u, unsigned long v);
void mpi_sub_ui(MPI w, MPI u, unsigned long v);
void mpi_addm(MPI w, MPI u, MPI v, MPI m);
void mpi_subm(MPI w, MPI u, MPI v, MPI m);

// ---- Bits and shifts ---------------------------------------------------------------
int mpi_test_bit(MPI a, unsigned n);
void mpi_set_bit(MPI a, unsigned n);
void mpi_set_highbit(MPI a, unsigned n);
void mpi_clear_highbit(MPI a, unsigned n);
void mpi_clear_bit(MPI a, unsigned n);
void mpi_rshift(MPI x, MPI a, unsigned n);
void mpi_lshift_limbs(MPI a, unsigned count);
void mpi_rshift_limbs(MPI a, unsigned count);

// ---- Comparison --------------------------------------------------------------------
int mpi_cmp(MPI u, MPI v);
int mpi_cmp_ui(MPI u, unsigned long v);

// ---- Division ----------------------------------------------------------------------
// A zero divisor gives a zero quotient and the dividend as remainder.
void mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den);
void mpi_tdiv_r(MPI rem, MPI num, MPI den);
void mpi_fdiv_qr(MPI quot, MPI rem, MPI dividend, MPI divisor);
void mpi_fdiv_q(MPI quot, MPI dividend, MPI divisor);
void mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor);
unsigned long mpi_fdiv_r_ui(MPI rem, MPI dividend, unsigned long divisor);
int mpi_divisible_ui(MPI dividend, unsigned long divisor);
void mpi_tdiv_q_2exp(MPI w, MPI u, unsigned count);

// ---- Greatest common divisor, inverse, multiplication, scanning -----------------
int mpi_gcd(MPI g, MPI a, MPI b);
// x = a^-1 mod n; 0 when a = 0 mod n or n <= 1.
void mpi_invm(MPI x, MPI a, MPI n);
void mpi_mul(MPI w, MPI u, MPI v);
void mpi_mul_ui(MPI prod, MPI mult, unsigned long small_mult);
void mpi_mul_2exp(MPI w, MPI u, unsigned cnt);
void mpi_mulm(MPI w, MPI u, MPI v, MPI m);
unsigned mpi_trailing_zeros(MPI a);

// ---- Modular exponentiation ----------------------------------------------------------
// res = base^exponent mod mod; a zero modulus gives 0.
void mpi_powm(MPI res, MPI base, MPI exponent, MPI mod);
// r1 = b1^e1 mod m1 and r2 = b2^e2 mod m2, with mpi_powm's rules for each:
// the two halves of an RSA secret operation, which run interleaved where the
// processor gains from it.  r1 and r2 must be distinct and neither may be an
// operand; the operands may be shared.
void mpi_powm_pair(MPI r1, MPI b1, MPI e1, MPI m1, MPI r2, MPI b2, MPI e2, MPI m2);
// res = prod basearray[i]^exparray[i] mod m; both arrays null-terminated,
// 1 to 9 bases.  res must not be one of the operands.  A zero m gives 0.
void mpi_mulpowm(MPI res, MPI *basearray, MPI *exparray, MPI m);

#endif
