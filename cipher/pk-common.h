// Small pieces shared by the public-key modules and prime generation: the
// progress callback slot, the check for missing MPIs and the get_info answer.
#ifndef ORVIX_CIPHER_PK_COMMON_H
#define ORVIX_CIPHER_PK_COMMON_H

#include <cstdio>
#include <cstring>

#include "cipher.h"

// A registered progress callback; without one the characters go to
// standard error.
struct pk_progress_slot {
  pk_progress_fn cb;
  void *cb_data;

  void put(int c) const {
    if (cb) {
      cb(cb_data, c);
    } else {
      std::fputc(c, stderr);
    }
  }
  // The public-key modules report progress only while debugging.
  void debug_put(int c) const {
    if (k27c_debug_mode) {
      put(c);
    }
  }
};

// A = NBITS random bits of quality LEVEL, drawn into secure memory when
// SECURE is set, as a big-endian number of (NBITS + 7) / 8 bytes.
inline void pk_set_random(MPI a, unsigned nbits, int level, int secure) {
  byte *buf = get_random_bits(nbits, level, secure);
  mpi_set_buffer(a, buf, (nbits + 7) / 8, 0);
  xfree(buf);
}

// The random buffer *BUF of a secret that is drawn until it fits: NBITS
// fresh bits in secure memory the first time (and every time for sizes below
// LEAD bytes); later only its leading LEAD bytes are renewed, which saves
// entropy from the pool.  The caller frees *BUF.
inline void pk_redraw_secret(byte **buf, unsigned nbits, unsigned lead, int level) {
  if (!*buf || nbits < lead * 8) {
    xfree(*buf);
    *buf = get_random_bits(nbits, level, 1);
  } else {
    byte *fresh = get_random_bits(lead * 8, level, 1);
    std::memcpy(*buf, fresh, lead);
    xfree(fresh);
  }
}

// All N MPIs of A are there.
inline bool pk_mpis_present(MPI *a, int n) {
  for (int i = 0; i < n; i++) {
    if (!a[i]) {
      return false;
    }
  }
  return true;
}

// The secret-key check of DSA and ElGamal: g^x mod p == y.
inline bool pk_power_matches(MPI g, MPI x, MPI p, MPI y) {
  MPI t = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(y)));
  mpi_powm(t, g, x, p);
  const bool good = !mpi_cmp(t, y);
  mpi_free(t);
  return good;
}

struct pk_counts {
  int npkey, nskey, nenc, nsig;
};

// The get_info answer: the counts always; the usage bits and the name when
// the identifier is the module's own (OWN), else 0 and null.
inline const char *pk_describe(const pk_counts &c, bool own, const char *name, int usage, int *npkey, int *nskey,
                               int *nenc, int *nsig, int *use) {
  *npkey = c.npkey;
  *nskey = c.nskey;
  *nenc = c.nenc;
  *nsig = c.nsig;
  *use = own ? usage : 0;
  return own ? name : nullptr;
}

#endif
