// Big integers as big-endian byte strings and hexadecimal text, printed
// values and the key ID of version-3 keys.
#include <cstring>

#include "mpi-internal.h"

namespace {

// Writes the limbs from the top down as big-endian bytes, then moves the result over its leading
// zero bytes: the limb 0x00012345 becomes 01 23 45 with *nbytes = 3. The caller owns the buffer.
// It comes from secure memory when forced or when a itself is secure, so secret values don't leak
// into ordinary memory.
byte *do_get_buffer(MPI a, unsigned *nbytes, int *sign, int force_secure) {
  if (sign) {
    *sign = a->sign;
  }
  const size_t n = static_cast<size_t>(a->nlimbs) * BYTES_PER_MPI_LIMB;
  // Zero has no bytes, but the caller still gets a buffer to release, with *nbytes = 0.
  const size_t alloc_len = n ? n : 1;
  byte *buffer = static_cast<byte *>((force_secure || mpi_is_secure(a)) ? xmalloc_secure(alloc_len)
                                                                          : xmalloc(alloc_len));
  byte *p = buffer;
  for (int i = a->nlimbs - 1; i >= 0; i--) {
    const mpi_limb_t alimb = a->d[i];
    *p++ = static_cast<byte>(alimb >> 24);
    *p++ = static_cast<byte>(alimb >> 16);
    *p++ = static_cast<byte>(alimb >> 8);
    *p++ = static_cast<byte>(alimb);
  }
  size_t skip = 0;
  while (skip < n && !buffer[skip]) {
    skip++;
  }
  if (skip) {
    std::memmove(buffer, buffer + skip, n - skip);
  }
  *nbytes = static_cast<unsigned>(n - skip);
  return buffer;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

byte *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign) { return do_get_buffer(a, nbytes, sign, 0); }

byte *mpi_get_secure_buffer(MPI a, unsigned *nbytes, int *sign) { return do_get_buffer(a, nbytes, sign, 1); }

// Bytes 01 02 03 04 05 give d[0] = 0x02030405 and then d[1] = 0x01 from the one byte left over.
// Leading zero bytes are not stripped, so the top limb can be zero.
void mpi_set_buffer(MPI a, const byte *buffer, unsigned nbytes, int sign) {
  const unsigned nlimbs = mpi_nlimb_hint_from_nbytes(nbytes);
  RESIZE_IF_NEEDED(a, static_cast<mpi_size_t>(nlimbs));
  a->sign = sign;
  // From the last (least significant) byte backwards, 4 bytes per limb.
  unsigned left = nbytes;
  int i = 0;
  for (; left >= BYTES_PER_MPI_LIMB; left -= BYTES_PER_MPI_LIMB) {
    const byte *p = buffer + left - BYTES_PER_MPI_LIMB;
    a->d[i++] = static_cast<mpi_limb_t>(p[0]) << 24 | static_cast<mpi_limb_t>(p[1]) << 16 |
                static_cast<mpi_limb_t>(p[2]) << 8 | p[3];
  }
  if (left) {
    mpi_limb_t limb = 0;
    for (unsigned k = 0; k < left; k++) {
      limb = (limb << 8) | buffer[k];
    }
    a->d[i++] = limb;
  }
  a->nlimbs = i;
}

// Reads an optional minus, a required 0x and hex digits; returns 0 on success and 1 on error. A
// wrong prefix leaves val untouched, while a bad digit clears it, because limbs may already have
// been written.
int mpi_fromstr(MPI val, const char *str) {
  int sign = 0;
  if (*str == '-') {
    sign = 1;
    str++;
  }
  if (str[0] != '0' || str[1] != 'x') {
    return 1;
  }
  str += 2;
  const size_t ndigits = std::strlen(str);
  const size_t nbytes = (ndigits + 1) / 2;
  const size_t nlimbs = (nbytes + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB;
  RESIZE_IF_NEEDED(val, static_cast<mpi_size_t>(nlimbs));
  val->nlimbs = static_cast<int>(nlimbs);
  val->sign = sign;

  // An odd digit count is read as if a 0 stood in front, so 12345 becomes the bytes 01 23 45.
  bool pad_digit = ndigits % 2 != 0;
  auto next = [&]() -> int {
    const int hi = pad_digit ? 0 : hex_digit(*str++);
    pad_digit = false;
    if (hi < 0) {
      return -1;
    }
    const int lo = hex_digit(*str++);
    return lo < 0 ? -1 : hi << 4 | lo;
  };
  // Number of bytes missing from the top limb, so that it alone is short: 3 bytes start at i = 1,
  // 4 bytes at i = 0. Later limbs start at 0.
  unsigned i = static_cast<unsigned>((BYTES_PER_MPI_LIMB - nbytes % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB);
  for (size_t j = nlimbs; j > 0; j--) {
    mpi_limb_t limb = 0;
    for (; i < BYTES_PER_MPI_LIMB; i++) {
      const int c = next();
      if (c < 0) {
        mpi_clear(val);
        return 1;
      }
      limb = (limb << 8) | static_cast<mpi_limb_t>(c);
    }
    i = 0;
    val->d[j - 1] = limb;
  }
  return 0;
}

// Mode 0 prints just the bit count, other modes the value in hex.
int mpi_print(FILE *fp, MPI a, int mode) {
  if (!a) {
    return std::fprintf(fp, "[MPI_NULL]");
  }
  if (!mode) {
    return std::fprintf(fp, "[%u bits]", mpi_get_nbits(a));
  }
  int n = 0;
  if (a->sign) {
    std::putc('-', fp);
  }
  for (int i = a->nlimbs - 1; i >= 0; i--) {
    // Lower limbs are padded to 8 digits so their leading zeros survive: limbs {5, 1} print as
    // 100000005.
    n += std::fprintf(fp, i != a->nlimbs - 1 ? "%08lX" : "%lX", static_cast<unsigned long>(a->d[i]));
  }
  if (!a->nlimbs) {
    std::putc('0', fp);
  }
  return n;
}

void k27_log_mpidump(const char *text, MPI a) {
  FILE *fp = log_stream();
  k27_log_print_prefix(text);
  mpi_print(fp, a, 1);
  std::putc('\n', fp);
}

// Takes the low 64 bits of a, high word in keyid[0] and low word in keyid[1], with absent limbs as
// 0. The low word is also returned, so keyid may be null.
u32 mpi_get_keyid(MPI a, u32 *keyid) {
  if (keyid) {
    keyid[0] = a->nlimbs >= 2 ? a->d[1] : 0;
    keyid[1] = a->nlimbs >= 1 ? a->d[0] : 0;
  }
  return a->nlimbs >= 1 ? a->d[0] : 0;
}
