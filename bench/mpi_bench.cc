// Modular exponentiation at RSA sizes (a 1024-bit powm is one half of an
// RSA-2048 private operation with CRT) and the two-base product of powers
// of a DSA-2048 verification.
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "mpi.h"
#include "util.h"

namespace {

// A random odd number of exactly nbits bits.
MPI random_mpi(std::mt19937 &rng, unsigned nbits, bool secure) {
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(nbits);
  MPI a = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
  for (unsigned i = 0; i < nlimbs; i++) {
    a->d[i] = static_cast<mpi_limb_t>(rng());
  }
  a->nlimbs = static_cast<int>(nlimbs);
  a->d[0] |= 1;
  const unsigned top_bit = (nbits - 1) % 32;
  a->d[nlimbs - 1] &= top_bit == 31 ? ~0u : (2u << top_bit) - 1;
  a->d[nlimbs - 1] |= 1u << top_bit;
  return a;
}

// Times res = base^exp mod mod, then frees all four.
void time_powm(benchmark::State &state, MPI res, MPI base, MPI exp, MPI mod) {
  for (auto _ : state) {
    mpi_powm(res, base, exp, mod);
    benchmark::DoNotOptimize(res->d);
  }
  mpi_free(res);
  mpi_free(exp);
  mpi_free(base);
  mpi_free(mod);
}

void BM_powm(benchmark::State &state) {
  static const bool pool = (secmem_init(32768), true);
  (void)pool;
  std::mt19937 rng(1);
  const unsigned bits = static_cast<unsigned>(state.range(0));
  // A private operation: secret exponent, secret base.
  MPI mod = random_mpi(rng, bits, false);
  MPI base = random_mpi(rng, bits - 1, true);
  MPI exp = random_mpi(rng, bits, true);
  time_powm(state, mpi_alloc_secure(0), base, exp, mod);
}
BENCHMARK(BM_powm)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// A public operation (an RSA verification): the exponent 65537.
void BM_powm_65537(benchmark::State &state) {
  std::mt19937 rng(1);
  const unsigned bits = static_cast<unsigned>(state.range(0));
  MPI mod = random_mpi(rng, bits, false);
  MPI base = random_mpi(rng, bits - 1, false);
  MPI exp = mpi_alloc_set_ui(65537);
  time_powm(state, mpi_alloc(0), base, exp, mod);
}
BENCHMARK(BM_powm_65537)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);

// DSA-2048 verification: g^u1 * y^u2 mod p with 256-bit exponents.
void BM_mulpowm_dsa2048(benchmark::State &state) {
  std::mt19937 rng(2);
  MPI p = random_mpi(rng, 2048, false);
  MPI g = random_mpi(rng, 2047, false);
  MPI y = random_mpi(rng, 2047, false);
  MPI u1 = random_mpi(rng, 256, false);
  MPI u2 = random_mpi(rng, 256, false);
  MPI bases[] = {g, y, nullptr};
  MPI exps[] = {u1, u2, nullptr};
  MPI res = mpi_alloc(0);
  for (auto _ : state) {
    mpi_mulpowm(res, bases, exps, p);
    benchmark::DoNotOptimize(res->d);
  }
  for (MPI a : {res, p, g, y, u1, u2}) {
    mpi_free(a);
  }
}
BENCHMARK(BM_mulpowm_dsa2048)->Unit(benchmark::kMillisecond);

}  // namespace
