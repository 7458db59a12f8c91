// Prime generation: random primes found by a sieve over the small primes, a
// Fermat test to base 2 and Miller-Rabin rounds, and Lim-Lee primes whose
// p - 1 has a known factorisation, with a generator of the whole group.
#include <array>
#include <cstdlib>

#include "algorithms.h"
#include "cipher.h"
#include "pk-common.h"
#include "test-hooks.h"

namespace {

// The odd primes below 5000, then 0 as terminator (669 entries).
constexpr std::array<u16, 669> make_small_primes() {
  std::array<u16, 669> t{};
  size_t k = 0;
  for (unsigned c = 3; c < 5000; c += 2) {
    bool prime = true;
    for (unsigned d = 3; d * d <= c; d += 2) {
      if (c % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) {
      t[k++] = static_cast<u16>(c);
    }
  }
  return t;
}
constexpr std::array<u16, 669> small_prime_numbers = make_small_primes();
static_assert(small_prime_numbers[667] == 4999 && small_prime_numbers[668] == 0);

int no_of_small_prime_numbers;

pk_progress_slot progress_slot;

void progress(int c) { progress_slot.put(c); }

int count_small_primes() {
  if (!no_of_small_prime_numbers) {
    while (small_prime_numbers[no_of_small_prime_numbers]) {
      no_of_small_prime_numbers++;
    }
  }
  return no_of_small_prime_numbers;
}

// Miller-Rabin with STEPS rounds: base 2 first, then random bases below
// 2^(nbits - 1) and above 1.  Returns 1 when every round passed.
int is_prime(MPI n, int steps, int *count) {
  const unsigned nbits = mpi_get_nbits(n);
  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(n));
  MPI x = mpi_alloc(nlimbs);
  MPI y = mpi_alloc(nlimbs);
  MPI nminus1 = mpi_alloc(nlimbs);
  MPI q = mpi_alloc(nlimbs);
  int rc = 0;

  mpi_sub_ui(nminus1, n, 1);
  const unsigned k = mpi_trailing_zeros(nminus1);
  mpi_tdiv_q_2exp(q, nminus1, k);

  for (int i = 0; i < steps; i++) {
    ++*count;
    if (!i) {
      mpi_set_ui(x, 2);
    } else {
      // A drawn 0 or 1 is no witness at all: draw again.
      do {
        pk_set_random(x, nbits, 0, 0);
        mpi_clear_highbit(x, nbits - 1);
        mpi_normalize(x);
      } while (mpi_cmp_ui(x, 1) <= 0);
    }
    mpi_powm(y, x, q, n);
    if (mpi_cmp_ui(y, 1) && mpi_cmp(y, nminus1)) {
      for (unsigned j = 1; j < k && mpi_cmp(y, nminus1); j++) {
        mpi_mulm(y, y, y, n);
        if (!mpi_cmp_ui(y, 1)) {
          goto leave;
        }
      }
      if (mpi_cmp(y, nminus1)) {
        goto leave;
      }
    }
    progress('+');
  }
  rc = 1;

leave:
  mpi_free(x);
  mpi_free(y);
  mpi_free(nminus1);
  mpi_free(q);
  return rc;
}

// 2^(n - 1) mod n == 1.
bool fermat_base2(MPI n, MPI val_2, MPI scratch, MPI result) {
  mpi_sub_ui(scratch, n, 1);
  mpi_powm(result, val_2, scratch, n);
  return !mpi_cmp_ui(result, 1);
}

// The candidate search: a random start of NBITS bits (top bit set, and the
// next one too for secret primes, odd), then the odd numbers above it that
// no small prime divides, each through the Fermat and Miller-Rabin tests.
MPI gen_prime(unsigned nbits, int secret, int randomlevel) {
  if (nbits < 16) {
    k27_log_error(_("can't generate a prime with less than %d bits\n"), 16);
    std::exit(2);
  }
  const int nprimes = count_small_primes();
  unsigned *mods = static_cast<unsigned *>(xmalloc(static_cast<size_t>(nprimes) * sizeof *mods));
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(nbits);
  MPI val_2 = mpi_alloc_set_ui(2);
  MPI prime = secret ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
  MPI result = mpi_alloc_like(prime);
  MPI pminus1 = mpi_alloc_like(prime);
  MPI ptest = mpi_alloc_like(prime);
  int count2 = 0;

  for (;;) {
    pk_set_random(prime, nbits, randomlevel, secret);
    mpi_set_highbit(prime, nbits - 1);
    if (secret) {
      mpi_set_bit(prime, nbits - 2);
    }
    mpi_set_bit(prime, 0);
    int dotcount = 0;

    for (int i = 0; i < nprimes; i++) {
      mods[i] = static_cast<unsigned>(mpi_fdiv_r_ui(nullptr, prime, small_prime_numbers[i]));
    }

    for (unsigned step = 0; step < 20000; step += 2) {
      // The remainders are reduced lazily: mods[i] + step (mod 2^32) is the
      // candidate's remainder by the i-th prime once brought below it.
      bool divisible = false;
      for (int i = 0; i < nprimes; i++) {
        const unsigned x = small_prime_numbers[i];
        while (mods[i] + step >= x) {
          mods[i] -= x;
        }
        if (!(mods[i] + step)) {
          divisible = true;
          break;
        }
      }
      if (divisible) {
        continue;
      }

      mpi_add_ui(ptest, prime, step);
      if (fermat_base2(ptest, val_2, pminus1, result) && is_prime(ptest, 5, &count2)) {
        if (!mpi_test_bit(ptest, nbits - 1)) {
          progress('\n');
          k27_log_debug("overflow in prime generation\n");
          break;
        }
        mpi_free(val_2);
        mpi_free(prime);
        mpi_free(result);
        mpi_free(pminus1);
        xfree(mods);
        return ptest;
      }
      if (++dotcount == 10) {
        progress('.');
        dotcount = 0;
      }
    }
    progress(':');
  }
}

// The full test of a Lim-Lee candidate.
int check_prime(MPI prime, MPI val_2) {
  const int nprimes = count_small_primes();
  for (int i = 0; i < nprimes; i++) {
    if (mpi_divisible_ui(prime, small_prime_numbers[i])) {
      return 0;
    }
  }
  MPI result = mpi_alloc_like(prime);
  MPI pminus1 = mpi_alloc_like(prime);
  int rc = 0;
  int count = 0;
  if (!fermat_base2(prime, val_2, pminus1, result)) {
    progress('.');
  } else if (!is_prime(prime, 5, &count)) {
    progress('.');
  } else {
    rc = 1;
  }
  mpi_free(result);
  mpi_free(pminus1);
  return rc;
}

void debug_dump_limlee(int mode, MPI prime, MPI q, MPI q0, MPI *factors, unsigned n) {
  progress('\n');
  k27_log_mpidump("prime    : ", prime);
  k27_log_mpidump("factor  q: ", q);
  if (mode) {
    k27_log_mpidump("factor q0: ", q0);
  }
  for (unsigned i = 0; i < n; i++) {
    k27_log_mpidump("factor pi: ", factors[i]);
  }
  k27_log_debug("bit sizes: prime=%u, q=%u", mpi_get_nbits(prime), mpi_get_nbits(q));
  if (mode) {
    std::fprintf(stderr, ", q0=%u", mpi_get_nbits(q0));
  }
  for (unsigned i = 0; i < n; i++) {
    std::fprintf(stderr, ", p%u=%u", i, mpi_get_nbits(factors[i]));
  }
  progress('\n');
}

// The smallest g from 3 upwards with g^((p - 1) / f) != 1 mod p for every
// prime factor f of p - 1 (the pool primes, q and 2).
void find_generator(MPI g, MPI prime, MPI q, MPI *factors, unsigned n) {
  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(prime));
  MPI pmin1 = mpi_alloc(nlimbs);
  MPI tmp = mpi_alloc(nlimbs);
  MPI b = mpi_alloc(nlimbs);
  MPI two = mpi_alloc_set_ui(2);
  mpi_sub_ui(pmin1, prime, 1);
  mpi_set_ui(g, 2);
  bool good;
  do {
    mpi_add_ui(g, g, 1);
    if (k27c_debug_mode) {
      k27_log_debug("checking g: ");
      mpi_print(stderr, g, 1);
    } else {
      progress('^');
    }
    good = true;
    for (unsigned i = 0; good && i < n + 2; i++) {
      const MPI f = i < n ? factors[i] : i == n ? q : two;
      mpi_fdiv_q(tmp, pmin1, f);
      mpi_powm(b, g, tmp, prime);
      good = mpi_cmp_ui(b, 1) != 0;
    }
    if (k27c_debug_mode) {
      progress('\n');
    }
  } while (!good);
  mpi_free(pmin1);
  mpi_free(tmp);
  mpi_free(b);
  mpi_free(two);
}

}  // namespace

void register_primegen_progress(pk_progress_fn cb, void *cb_data) {
  progress_slot = {cb, cb_data};
}

MPI generate_secret_prime(unsigned nbits) {
  MPI prime = gen_prime(nbits, 1, 2);
  progress('\n');
  return prime;
}

MPI generate_public_prime(unsigned nbits) {
  MPI prime = gen_prime(nbits, 0, 2);
  progress('\n');
  return prime;
}

int primegen_limlee_sizes(int mode, unsigned pbits, unsigned req_qbits, unsigned *n, unsigned *fbits,
                          unsigned *qbits) {
  // The largest n with (pbits - req_qbits - 1) / n >= req_qbits.
  unsigned count = 0;
  if (req_qbits && pbits > 2 * req_qbits) {
    count = (pbits - req_qbits - 1) / req_qbits;
  }
  if (!count || (mode == 1 && count < 2)) {
    return -1;
  }
  if (mode == 1) {
    count--;
    *fbits = (pbits - 2 * req_qbits - 1) / count;
    *qbits = pbits - req_qbits - count * *fbits;
  } else {
    *fbits = (pbits - req_qbits - 1) / count;
    *qbits = pbits - count * *fbits;
  }
  *n = count;
  return 0;
}

MPI generate_elg_prime(int mode, unsigned pbits, unsigned qbits, MPI g, MPI **ret_factors) {
  const unsigned req_qbits = qbits;
  unsigned n, fbits;
  if (primegen_limlee_sizes(mode, pbits, req_qbits, &n, &fbits, &qbits)) {
    k27_log_fatal(_("can't gen prime with pbits=%u qbits=%u\n"), pbits, req_qbits);
  }
  if (k27c_debug_mode) {
    k27_log_debug("gen prime: pbits=%u qbits=%u fbits=%u/%u n=%d\n", pbits, req_qbits, qbits, fbits,
                  static_cast<int>(n));
  }

  MPI val_2 = mpi_alloc_set_ui(2);
  MPI prime = mpi_alloc(mpi_nlimb_hint_from_nbits(pbits));
  MPI q = gen_prime(qbits, 0, 0);
  MPI q0 = mode ? gen_prime(req_qbits, 0, 0) : nullptr;
  MPI *factors = static_cast<MPI *>(xcalloc(n + 2, sizeof *factors));
  unsigned m = n * 3 + 5 + (mode ? 5 : 0);
  if (m < 25) {
    m = 25;
  }
  MPI *pool = static_cast<MPI *>(xcalloc(m, sizeof *pool));
  char *perms = nullptr;
  int count1 = 0, count2 = 0;

  for (;;) {
    if (!perms) {
      for (unsigned i = 0; i < m; i++) {
        mpi_free(pool[i]);
        pool[i] = nullptr;
      }
      perms = static_cast<char *>(xcalloc(1, m));
      for (unsigned i = 0; i < n; i++) {
        perms[i] = 1;
        pool[i] = gen_prime(fbits, 0, 0);
        factors[i] = pool[i];
      }
    } else {
      primegen_m_out_of_n(perms, static_cast<int>(n), static_cast<int>(m));
      unsigned i = 0, j = 0;
      for (; i < m && j < n; i++) {
        if (perms[i]) {
          if (!pool[i]) {
            pool[i] = gen_prime(fbits, 0, 0);
          }
          factors[j++] = pool[i];
        }
      }
      if (i == n) {
        // Back at the first subset: every product of this pool was tried.
        xfree(perms);
        perms = nullptr;
        progress('!');
        continue;
      }
    }

    mpi_set(prime, q);
    mpi_mul_ui(prime, prime, 2);
    if (mode) {
      mpi_mul(prime, prime, q0);
    }
    for (unsigned i = 0; i < n; i++) {
      mpi_mul(prime, prime, factors[i]);
    }
    mpi_add_ui(prime, prime, 1);
    const unsigned nprime = mpi_get_nbits(prime);

    // 21 products in a row that are too short (too long) make q one bit
    // longer (shorter).
    const auto resize_q = [&](bool off, int &count, int delta, int c) {
      if (!off) {
        count = 0;
        return false;
      }
      if (++count <= 20) {
        return false;
      }
      count = 0;
      qbits += static_cast<unsigned>(delta);
      progress(c);
      mpi_free(q);
      q = gen_prime(qbits, 0, 0);
      return true;
    };
    if (resize_q(nprime < pbits, count1, 1, '>') || resize_q(nprime > pbits, count2, -1, '<')) {
      continue;
    }
    if (nprime == pbits && check_prime(prime, val_2)) {
      break;
    }
  }

  if (k27c_debug_mode) {
    debug_dump_limlee(mode, prime, q, q0, factors, n);
  }
  if (ret_factors) {
    MPI *list = static_cast<MPI *>(xcalloc(n + 2, sizeof *list));
    unsigned i = 0;
    if (mode) {
      list[i++] = mpi_copy(q0);
    }
    for (unsigned j = 0; j < n; j++) {
      list[i++] = mpi_copy(factors[j]);
    }
    *ret_factors = list;
  }
  if (g) {
    if (mode) {
      BUG();
    }
    find_generator(g, prime, q, factors, n);
  }
  if (!k27c_debug_mode) {
    progress('\n');
  }

  for (unsigned i = 0; i < m; i++) {
    mpi_free(pool[i]);
  }
  xfree(pool);
  xfree(factors);
  xfree(perms);
  mpi_free(q);
  mpi_free(q0);
  mpi_free(val_2);
  return prime;
}

// Positions are numbered from 1 (position k is array[k - 1]); each call
// inverts exactly two places, walking every M-subset of the N places once
// before it comes back to the first M places.
void primegen_m_out_of_n(char *array, int m, int n) {
  if (!m || m >= n) {
    return;
  }
  if (m == 1) {
    for (int i = 0; i < n; i++) {
      if (array[i]) {
        array[i] = 0;
        array[i + 1 < n ? i + 1 : 0] = 1;
        return;
      }
    }
    BUG();
  }

  int j1 = 0;
  for (int j = 1; j < n; j++) {
    if (array[n - 1] != array[n - 1 - j]) {
      j1 = j;
      break;
    }
  }

  int k1 = 0, k2 = 0;
  bool scan = false;
  if (m & 1) {
    if (array[n - 1]) {
      if (j1 & 1) {
        k1 = n - j1;
        k2 = k1 + 2 < n ? k1 + 2 : n;
      } else {
        scan = true;
      }
    } else {
      k2 = n - j1 - 1;
      k1 = array[k2] && array[k2 - 1] ? n : k2 + 1;
    }
  } else if (!array[n - 1]) {
    k1 = n - j1;
    k2 = k1 + 1;
  } else if (!(j1 & 1)) {
    k1 = n - j1;
    k2 = k1 + 2 < n ? k1 + 2 : n;
  } else {
    scan = true;
  }

  if (scan) {
    const int jp = n - j1 - 1;
    k1 = 1;
    k2 = n + 1 - m;
    for (int i = 1; i <= jp; i++) {
      const int i1 = jp + 2 - i;
      if (array[i1 - 1]) {
        k1 = i1 - 1;
        k2 = array[i1 - 2] ? n - j1 : n + 1 - j1;
        break;
      }
    }
  }
  array[k1 - 1] = !array[k1 - 1];
  array[k2 - 1] = !array[k2 - 1];
}
