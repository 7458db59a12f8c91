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
// 2^(nbits - 1) and above 1.  Returns 1 when every round passed.  The
// values derived from n take its memory kind: for a secret prime, n - 1,
// its odd part and the powers would tell much about it.  The random bases
// say nothing about n and stay in ordinary memory.
int is_prime(MPI n, int steps, int *count) {
  const unsigned nbits = mpi_get_nbits(n);
  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(n));
  const mpi_ptr x(mpi_alloc(nlimbs)), y(mpi_alloc_like(n)), nminus1(mpi_alloc_like(n)), q(mpi_alloc_like(n));

  mpi_sub_ui(nminus1.get(), n, 1);
  const unsigned k = mpi_trailing_zeros(nminus1.get());
  mpi_tdiv_q_2exp(q.get(), nminus1.get(), k);

  for (int i = 0; i < steps; i++) {
    ++*count;
    if (!i) {
      mpi_set_ui(x.get(), 2);
    } else {
      // A drawn 0 or 1 is no witness at all: draw again.
      do {
        pk_set_random(x.get(), nbits, 0, 0);
        mpi_clear_highbit(x.get(), nbits - 1);
        mpi_normalize(x.get());
      } while (mpi_cmp_ui(x.get(), 1) <= 0);
    }
    mpi_powm(y.get(), x.get(), q.get(), n);
    if (mpi_cmp_ui(y.get(), 1) && mpi_cmp(y.get(), nminus1.get())) {
      for (unsigned j = 1; j < k && mpi_cmp(y.get(), nminus1.get()); j++) {
        mpi_mulm(y.get(), y.get(), y.get(), n);
        if (!mpi_cmp_ui(y.get(), 1)) {
          return 0;
        }
      }
      if (mpi_cmp(y.get(), nminus1.get())) {
        return 0;
      }
    }
    progress('+');
  }
  return 1;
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
// For a secret prime every working value stays in secure memory; the
// remainders of the start by the small primes, which would pin it down,
// are too many for the small secure pool and are wiped instead.
MPI gen_prime(unsigned nbits, int secret, int randomlevel) {
  if (nbits < 16) {
    k27_log_error(_("can't generate a prime with less than %d bits\n"), 16);
    std::exit(2);
  }
  const int nprimes = count_small_primes();
  const size_t mods_size = static_cast<size_t>(nprimes) * sizeof(unsigned);
  struct wiped_mods {
    unsigned *p;
    size_t size;
    ~wiped_mods() {
      wipememory(p, size);
      xfree(p);
    }
  } const mods{static_cast<unsigned *>(xmalloc(mods_size)), mods_size};
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(nbits);
  const mpi_ptr val_2(mpi_alloc_set_ui(2));
  const mpi_ptr prime(secret ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs));
  const mpi_ptr result(mpi_alloc_like(prime.get()));
  const mpi_ptr pminus1(mpi_alloc_like(prime.get()));
  mpi_ptr ptest(mpi_alloc_like(prime.get()));
  int count2 = 0;

  for (;;) {
    pk_set_random(prime.get(), nbits, randomlevel, secret);
    mpi_set_highbit(prime.get(), nbits - 1);
    if (secret) {
      mpi_set_bit(prime.get(), nbits - 2);
    }
    mpi_set_bit(prime.get(), 0);
    int dotcount = 0;

    for (int i = 0; i < nprimes; i++) {
      mods.p[i] = static_cast<unsigned>(mpi_fdiv_r_ui(nullptr, prime.get(), small_prime_numbers[i]));
    }

    for (unsigned step = 0; step < 20000; step += 2) {
      // The remainders are reduced lazily: mods[i] + step (mod 2^32) is the
      // candidate's remainder by the i-th prime once brought below it.
      bool divisible = false;
      for (int i = 0; i < nprimes; i++) {
        unsigned &mod = mods.p[i];
        const unsigned x = small_prime_numbers[i];
        while (mod + step >= x) {
          mod -= x;
        }
        if (!(mod + step)) {
          divisible = true;
          break;
        }
      }
      if (divisible) {
        continue;
      }

      mpi_add_ui(ptest.get(), prime.get(), step);
      if (fermat_base2(ptest.get(), val_2.get(), pminus1.get(), result.get()) &&
          is_prime(ptest.get(), 5, &count2)) {
        if (!mpi_test_bit(ptest.get(), nbits - 1)) {
          progress('\n');
          k27_log_debug("overflow in prime generation\n");
          break;
        }
        return ptest.release();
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
  const mpi_ptr result(mpi_alloc_like(prime)), pminus1(mpi_alloc_like(prime));
  int count = 0;
  if (!fermat_base2(prime, val_2, pminus1.get(), result.get()) || !is_prime(prime, 5, &count)) {
    progress('.');
    return 0;
  }
  return 1;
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
  const mpi_ptr pmin1(mpi_alloc(nlimbs)), tmp(mpi_alloc(nlimbs)), b(mpi_alloc(nlimbs)), two(mpi_alloc_set_ui(2));
  mpi_sub_ui(pmin1.get(), prime, 1);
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
      const MPI f = i < n ? factors[i] : i == n ? q : two.get();
      mpi_fdiv_q(tmp.get(), pmin1.get(), f);
      mpi_powm(b.get(), g, tmp.get(), prime);
      good = mpi_cmp_ui(b.get(), 1) != 0;
    }
    if (k27c_debug_mode) {
      progress('\n');
    }
  } while (!good);
}

// An array of MPIs that frees them all, null entries allowed.
struct mpi_array {
  MPI *a;
  unsigned n;
  explicit mpi_array(unsigned n) : a(static_cast<MPI *>(xcalloc(n, sizeof(MPI)))), n(n) {}
  mpi_array(const mpi_array &) = delete;
  mpi_array &operator=(const mpi_array &) = delete;
  ~mpi_array() {
    clear();
    xfree(a);
  }
  void clear() {
    for (unsigned i = 0; i < n; i++) {
      mpi_free(a[i]);
      a[i] = nullptr;
    }
  }
};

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

  const mpi_ptr val_2(mpi_alloc_set_ui(2));
  mpi_ptr prime(mpi_alloc(mpi_nlimb_hint_from_nbits(pbits)));
  mpi_ptr q(gen_prime(qbits, 0, 0));
  const mpi_ptr q0(mode ? gen_prime(req_qbits, 0, 0) : nullptr);
  // factors borrows the pool's primes of the current subset.
  const xmalloc_ptr<MPI> factors(static_cast<MPI *>(xcalloc(n + 2, sizeof(MPI))));
  unsigned m = n * 3 + 5 + (mode ? 5 : 0);
  if (m < 25) {
    m = 25;
  }
  mpi_array pool(m);
  xmalloc_ptr<char> perms;
  int count1 = 0, count2 = 0;

  for (;;) {
    if (!perms) {
      pool.clear();
      perms.reset(static_cast<char *>(xcalloc(1, m)));
      for (unsigned i = 0; i < n; i++) {
        perms.get()[i] = 1;
        pool.a[i] = gen_prime(fbits, 0, 0);
        factors.get()[i] = pool.a[i];
      }
    } else {
      primegen_m_out_of_n(perms.get(), static_cast<int>(n), static_cast<int>(m));
      unsigned i = 0, j = 0;
      for (; i < m && j < n; i++) {
        if (perms.get()[i]) {
          if (!pool.a[i]) {
            pool.a[i] = gen_prime(fbits, 0, 0);
          }
          factors.get()[j++] = pool.a[i];
        }
      }
      if (i == n) {
        // Back at the first subset: every product of this pool was tried.
        perms.reset();
        progress('!');
        continue;
      }
    }

    mpi_set(prime.get(), q.get());
    mpi_mul_ui(prime.get(), prime.get(), 2);
    if (mode) {
      mpi_mul(prime.get(), prime.get(), q0.get());
    }
    for (unsigned i = 0; i < n; i++) {
      mpi_mul(prime.get(), prime.get(), factors.get()[i]);
    }
    mpi_add_ui(prime.get(), prime.get(), 1);
    const unsigned nprime = mpi_get_nbits(prime.get());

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
      q.reset(gen_prime(qbits, 0, 0));
      return true;
    };
    if (resize_q(nprime < pbits, count1, 1, '>') || resize_q(nprime > pbits, count2, -1, '<')) {
      continue;
    }
    if (nprime == pbits && check_prime(prime.get(), val_2.get())) {
      break;
    }
  }

  if (k27c_debug_mode) {
    debug_dump_limlee(mode, prime.get(), q.get(), q0.get(), factors.get(), n);
  }
  if (ret_factors) {
    MPI *list = static_cast<MPI *>(xcalloc(n + 2, sizeof *list));
    unsigned i = 0;
    if (mode) {
      list[i++] = mpi_copy(q0.get());
    }
    for (unsigned j = 0; j < n; j++) {
      list[i++] = mpi_copy(factors.get()[j]);
    }
    *ret_factors = list;
  }
  if (g) {
    if (mode) {
      BUG();
    }
    find_generator(g, prime.get(), q.get(), factors.get(), n);
  }
  if (!k27c_debug_mode) {
    progress('\n');
  }
  return prime.release();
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
