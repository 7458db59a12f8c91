// Small pieces shared by the public-key modules and prime generation: the
// progress callback slot, random values and secrets, the unpacking of key
// arrays into key records and the get_info answer.
#ifndef ORVIX_CIPHER_PK_COMMON_H
#define ORVIX_CIPHER_PK_COMMON_H

#include <cstdio>
#include <cstring>
#include <type_traits>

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
  const xmalloc_ptr<byte> buf(get_random_bits(nbits, level, secure));
  mpi_set_buffer(a, buf.get(), (nbits + 7) / 8, 0);
}

// The random buffer BUF of a secret that is drawn until it fits: NBITS
// fresh bits in secure memory the first time (and every time for sizes below
// LEAD bytes); later only its leading LEAD bytes are renewed, which saves
// entropy from the pool.
inline void pk_redraw_secret(xmalloc_ptr<byte> &buf, unsigned nbits, unsigned lead, int level) {
  if (!buf || nbits < lead * 8) {
    buf.reset(get_random_bits(nbits, level, 1));
  } else {
    const xmalloc_ptr<byte> fresh(get_random_bits(lead * 8, level, 1));
    std::memcpy(buf.get(), fresh.get(), lead);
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

// Views the registry's key array A as the key record KEY, a struct of MPI
// members in the array's order; false, with nothing stored, when one of
// them is missing (a secret key that was never unprotected).
template <typename Key>
bool pk_unpack(MPI *a, Key *key) {
  constexpr int n = static_cast<int>(sizeof(Key) / sizeof(MPI));
  static_assert(sizeof(Key) == n * sizeof(MPI) && std::is_trivially_copyable_v<Key> &&
                std::is_standard_layout_v<Key>);
  if (!pk_mpis_present(a, n)) {
    return false;
  }
  std::memcpy(static_cast<void *>(key), a, sizeof *key);
  return true;
}

// The secret exponent of DSA and ElGamal: *R_X is drawn with XBITS bits at
// level 2 into secure memory until 0 < x < LIMIT (retries renew only the
// leading 2 bytes, which saves entropy), and *R_Y = g^x mod p.
inline void pk_draw_secret_x(MPI *r_x, MPI *r_y, unsigned xbits, MPI limit, MPI g, MPI p,
                             const pk_progress_slot &progress) {
  mpi_ptr x(mpi_alloc_secure(mpi_nlimb_hint_from_nbits(xbits)));
  xmalloc_ptr<byte> rndbuf;
  do {
    progress.debug_put('.');
    pk_redraw_secret(rndbuf, xbits, 2, 2);
    mpi_set_buffer(x.get(), rndbuf.get(), (xbits + 7) / 8, 0);
    mpi_clear_highbit(x.get(), xbits + 1);
    mpi_normalize(x.get());
  } while (!(mpi_cmp_ui(x.get(), 0) > 0 && mpi_cmp(x.get(), limit) < 0));
  MPI y = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  mpi_powm(y, g, x.get(), p);
  *r_x = x.release();
  *r_y = y;
}

// The secret-key check of DSA and ElGamal: g^x mod p == y.
inline bool pk_power_matches(MPI g, MPI x, MPI p, MPI y) {
  const mpi_ptr t(mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(y))));
  mpi_powm(t.get(), g, x, p);
  return !mpi_cmp(t.get(), y);
}

// Frees a null-terminated factor list and its MPIs (null allowed).
inline void pk_free_factors(MPI *factors) {
  for (MPI *f = factors; f && *f; f++) {
    mpi_free(*f);
  }
  xfree(factors);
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
