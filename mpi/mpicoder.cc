// The OpenPGP wire form of big integers (RFC 4880, 3.2): a two-byte bit
// count, most significant byte first, then the big-endian magnitude.
#include "iobuf.h"
#include "mpi-internal.h"

namespace {

// Fills the nbytes-byte magnitude into a's limbs from the top, each limb
// most significant byte first.  next() gives a byte or -1 to stop; returns
// false when it stopped.
template <typename Next>
bool fill_limbs(MPI a, unsigned nbytes, Next next) {
  unsigned i = (BYTES_PER_MPI_LIMB - nbytes % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB;
  for (int j = a->nlimbs; j > 0; j--) {
    mpi_limb_t limb = 0;
    for (; i < BYTES_PER_MPI_LIMB; i++) {
      const int c = next();
      if (c < 0) {
        return false;
      }
      limb = (limb << 8) | static_cast<mpi_limb_t>(c);
    }
    i = 0;
    a->d[j - 1] = limb;
  }
  return true;
}

MPI alloc_for_bits(unsigned nbits, int secure, unsigned &nbytes) {
  nbytes = (nbits + 7) / 8;
  const unsigned nlimbs = mpi_nlimb_hint_from_nbytes(nbytes);
  MPI val = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
  val->nbits = nbits;
  val->nlimbs = static_cast<int>(nlimbs);
  val->sign = 0;
  return val;
}

}  // namespace

int mpi_write(IOBUF out, MPI a) {
  const unsigned n = mpi_get_nbits(a);
  if (n > MAX_EXTERN_MPI_BITS) {
    k27_log_bug("mpi_encode: mpi too large (%u bits)\n", n);
  }
  int rc = iobuf_writebyte(out, n >> 8);
  rc |= iobuf_writebyte(out, n & 0xff);
  unsigned nbytes;
  byte *buf = mpi_get_buffer(a, &nbytes, nullptr);
  rc |= iobuf_write(out, buf, nbytes);
  xfree(buf);
  return rc ? -1 : 0;
}

MPI mpi_read(IOBUF inp, unsigned *ret_nread, int secure) {
  const unsigned nmax = *ret_nread;
  unsigned nread = 0;
  bool over_budget = false;
  // One byte within the budget, or -1 at the budget or the end of input.
  auto next = [&]() -> int {
    if (nread == nmax) {
      over_budget = true;
      return -1;
    }
    const int c = iobuf_get_byte(inp);
    if (c != -1) {
      nread++;
    }
    return c;
  };

  MPI val = nullptr;
  const int c1 = next();
  const int c2 = c1 < 0 ? -1 : next();
  if (c2 >= 0) {
    const unsigned nbits = static_cast<unsigned>(c1 << 8 | c2);
    if (nbits > MAX_EXTERN_MPI_BITS) {
      k27_log_error("mpi too large for this implementation (%u bits)\n", nbits);
    } else {
      unsigned nbytes;
      val = alloc_for_bits(nbits, secure, nbytes);
      // Input that ends inside the magnitude is an error, not a number.
      if (!fill_limbs(val, nbytes, next)) {
        mpi_free(val);
        val = nullptr;
      }
    }
  }
  if (over_budget) {
    k27_log_error("mpi larger than indicated length (%u bytes)\n", nmax);
  }
  *ret_nread = nread;
  return val;
}

MPI mpi_read_from_buffer(const byte *buffer, unsigned *ret_nread, int secure) {
  const unsigned avail = *ret_nread;
  if (avail < 2) {
    *ret_nread = 0;
    return nullptr;
  }
  const unsigned nbits = static_cast<unsigned>(buffer[0] << 8 | buffer[1]);
  if (nbits > MAX_EXTERN_MPI_BITS) {
    k27_log_info("mpi too large (%u bits)\n", nbits);
    *ret_nread = 0;
    return nullptr;
  }
  unsigned nbytes;
  MPI val = alloc_for_bits(nbits, secure, nbytes);
  unsigned nread = 2;
  auto next = [&]() -> int {
    if (++nread > avail) {
      return -1;
    }
    return buffer[nread - 1];
  };
  if (!fill_limbs(val, nbytes, next)) {
    k27_log_info("mpi larger than buffer\n");
    mpi_free(val);
    val = nullptr;
  }
  *ret_nread = nread;
  return val;
}
