// Normalisation, bit counts, bit access and shifts of big integers.
#include "mpi-internal.h"

// Limb d[0] is the least significant, and bit n sits in limb n / BITS_PER_MPI_LIMB at position n %
// BITS_PER_MPI_LIMB: with 32-bit limbs, bit 37 is bit 5 of limb 1. Setting a bit past the top
// first grows the number through extend_to_limb, while testing or clearing one there finds a zero
// bit and leaves the number as it is. Bit operations look at the magnitude only, never at the
// sign. Several of them can leave zero limbs on top, which mpi_normalize strips.
const byte __clz_tab[256] = {
    0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

void mpi_normalize(MPI a) {
  if (mpi_is_opaque(a)) {
    return;
  }
  mpi_size_t n = a->nlimbs;
  MPN_NORMALIZE(a->d, n);
  a->nlimbs = n;
}

// The count comes from the top nonzero limb, so a is normalised in place first: limbs {0, 1} give
// 2 * 32 - 31 = 33 bits. Zero and opaque values give 0, which also keeps count_leading_zeros from
// seeing a zero limb.
unsigned mpi_get_nbits(MPI a) {
  if (mpi_is_opaque(a)) {
    return 0;
  }
  mpi_normalize(a);
  if (!a->nlimbs) {
    return 0;
  }
  const mpi_limb_t top = a->d[a->nlimbs - 1];
  return static_cast<unsigned>(a->nlimbs) * BITS_PER_MPI_LIMB - count_leading_zeros(top);
}

int mpi_test_bit(MPI a, unsigned n) {
  const unsigned limbno = n / BITS_PER_MPI_LIMB;
  if (limbno >= static_cast<unsigned>(a->nlimbs)) {
    return 0;
  }
  return (a->d[limbno] >> (n % BITS_PER_MPI_LIMB)) & 1;
}

namespace {

// Grows a to cover limb limbno, zeroing the new limbs up to it.
void extend_to_limb(MPI a, unsigned limbno) {
  if (limbno >= static_cast<unsigned>(a->nlimbs)) {
    mpi_resize(a, limbno + 1);
    // The gap starts at the old nlimbs, so the count may only be raised after this.
    MPN_ZERO(a->d + a->nlimbs, static_cast<mpi_size_t>(limbno + 1) - a->nlimbs);
    a->nlimbs = static_cast<int>(limbno + 1);
  }
}

}  // namespace

void mpi_set_bit(MPI a, unsigned n) {
  const unsigned limbno = n / BITS_PER_MPI_LIMB;
  extend_to_limb(a, limbno);
  a->d[limbno] |= static_cast<mpi_limb_t>(1) << (n % BITS_PER_MPI_LIMB);
}

// Makes n the highest bit: the mask keeps the bits below it and the new limb count cuts off
// everything above. For n = 37, limb 1 keeps its low 5 bits and gets bit 5.
void mpi_set_highbit(MPI a, unsigned n) {
  const unsigned limbno = n / BITS_PER_MPI_LIMB;
  const unsigned bitno = n % BITS_PER_MPI_LIMB;
  extend_to_limb(a, limbno);
  const mpi_limb_t bit = static_cast<mpi_limb_t>(1) << bitno;
  a->d[limbno] = (a->d[limbno] & (bit - 1)) | bit;
  a->nlimbs = static_cast<int>(limbno + 1);
}

// Clears bit n and everything above it, which reduces the magnitude modulo 2^n. The limb that held
// bit n stays counted even if it becomes zero.
void mpi_clear_highbit(MPI a, unsigned n) {
  const unsigned limbno = n / BITS_PER_MPI_LIMB;
  if (limbno >= static_cast<unsigned>(a->nlimbs)) {
    return;
  }
  const mpi_limb_t bit = static_cast<mpi_limb_t>(1) << (n % BITS_PER_MPI_LIMB);
  a->d[limbno] &= bit - 1;
  a->nlimbs = static_cast<int>(limbno + 1);
}

void mpi_clear_bit(MPI a, unsigned n) {
  const unsigned limbno = n / BITS_PER_MPI_LIMB;
  if (limbno >= static_cast<unsigned>(a->nlimbs)) {
    return;
  }
  a->d[limbno] &= ~(static_cast<mpi_limb_t>(1) << (n % BITS_PER_MPI_LIMB));
}

// x = a >> n for every n: whole limbs are dropped first, then the bit
// shift (1 to 31) works on the rest; 0 copies.
void mpi_rshift(MPI x, MPI a, unsigned n) {
  const unsigned nlimbs = n / BITS_PER_MPI_LIMB;
  const unsigned nbits = n % BITS_PER_MPI_LIMB;
  if (nlimbs >= static_cast<unsigned>(a->nlimbs)) {
    x->nlimbs = 0;
    x->sign = 0;
    return;
  }
  const mpi_size_t xsize = a->nlimbs - static_cast<mpi_size_t>(nlimbs);
  x->sign = a->sign;
  RESIZE_IF_NEEDED(x, xsize);
  if (nbits) {
    mpihelp_rshift(x->d, a->d + nlimbs, xsize, nbits);
  } else {
    MPN_COPY(x->d, a->d + nlimbs, xsize);
  }
  x->nlimbs = xsize;
  // The shift can empty the top limb; a result of zero must not keep a minus sign.
  mpi_normalize(x);
  if (!x->nlimbs) {
    x->sign = 0;
  }
}

void mpi_lshift_limbs(MPI a, unsigned count) {
  const mpi_size_t n = a->nlimbs;
  if (!count || !n) {
    return;
  }
  RESIZE_IF_NEEDED(a, n + static_cast<mpi_size_t>(count));
  // Source and target overlap, which MPN_COPY allows; the low limbs are zeroed only once their
  // contents have moved up.
  MPN_COPY(a->d + count, a->d, n);
  MPN_ZERO(a->d, static_cast<mpi_size_t>(count));
  a->nlimbs += static_cast<int>(count);
}

void mpi_rshift_limbs(MPI a, unsigned count) {
  const mpi_size_t n = a->nlimbs;
  if (count >= static_cast<unsigned>(n)) {
    a->nlimbs = 0;
    return;
  }
  MPN_COPY(a->d, a->d + count, n - static_cast<mpi_size_t>(count));
  a->nlimbs -= static_cast<int>(count);
}

// Limbs {0, 8} give 32 + 3 = 35. A zero value has no set bit, so the result is then just the bits
// of its counted limbs, 0 if there are none.
unsigned mpi_trailing_zeros(MPI a) {
  unsigned count = 0;
  for (mpi_size_t n = 0; n < a->nlimbs; n++) {
    if (a->d[n]) {
      return count + count_trailing_zeros(a->d[n]);
    }
    count += BITS_PER_MPI_LIMB;
  }
  return count;
}
