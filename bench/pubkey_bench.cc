// The public-key operations at the sizes people use: RSA-2048 and RSA-4096
// signing and verification, DSA-2048/224 signing and verification,
// ElGamal-2048 encryption and decryption, and RSA-2048 key generation (run
// ten times; the median is the figure to read).  Random numbers come in
// quick-random mode, so no run waits for the entropy device.
#include <benchmark/benchmark.h>

#include "algorithms.h"
#include "cipher.h"

namespace {

void quiet(void *, int) {}

void setup_once() {
  static const bool done = [] {
    secmem_init(32768);
    secure_randoxmalloc();
    quick_random_gen(1);
    register_primegen_progress(quiet, nullptr);
    register_pk_dsa_progress(quiet, nullptr);
    register_pk_elg_progress(quiet, nullptr);
    return true;
  }();
  (void)done;
}

struct Key {
  MPI k[6] = {};
};

// One key per algorithm and size for the whole run.
MPI *cached_key(int algo, unsigned nbits, unsigned qbits) {
  setup_once();
  static Key rsa2048, rsa4096, dsa2048, elg2048;
  Key *key = algo == PUBKEY_ALGO_DSA ? &dsa2048 : algo == PUBKEY_ALGO_ELGAMAL_E ? &elg2048
                                                 : nbits == 4096                 ? &rsa4096
                                                                                 : &rsa2048;
  if (!key->k[0]) {
    MPI *factors = nullptr;
    const int rc = algo == PUBKEY_ALGO_DSA ? dsa2_generate(algo, nbits, qbits, key->k, &factors)
                         : pubkey_generate(algo, nbits, key->k, &factors);
    if (rc) {
      k27_log_fatal("key generation failed: %s\n", k27_errstr(rc));
    }
    for (MPI *f = factors; f && *f; f++) {
      mpi_free(*f);
    }
    xfree(factors);
  }
  return key->k;
}

// A random message representative of NBITS bits.
MPI message(unsigned nbits) {
  byte *buf = get_random_bits(nbits, 0, 0);
  MPI m = mpi_alloc(mpi_nlimb_hint_from_nbits(nbits));
  mpi_set_buffer(m, buf, (nbits + 7) / 8, 0);
  xfree(buf);
  return m;
}

void free_all(MPI *a, int n) {
  for (int i = 0; i < n; i++) {
    mpi_free(a[i]);
    a[i] = nullptr;
  }
}

// The key of ALGO with the sizes of the benchmark's argument: nbits, or
// nbits and qbits for DSA.
MPI *bench_key(const benchmark::State &state, int algo) {
  const unsigned nbits = static_cast<unsigned>(state.range(0));
  const unsigned qbits = algo == PUBKEY_ALGO_DSA ? static_cast<unsigned>(state.range(1)) : 0;
  return cached_key(algo, nbits, qbits);
}

// What a signature covers: a digest of q's size for DSA, a padded digest
// just below the modulus for RSA.
unsigned input_bits(const benchmark::State &state, int algo) {
  return static_cast<unsigned>(algo == PUBKEY_ALGO_DSA ? state.range(1) : state.range(0) - 16);
}

void BM_sign(benchmark::State &state, int algo) {
  MPI *key = bench_key(state, algo);
  MPI m = message(input_bits(state, algo));
  MPI sig[2] = {};
  for (auto _ : state) {
    if (pubkey_sign(algo, sig, m, key)) {
      state.SkipWithError("sign failed");
      break;
    }
    free_all(sig, 2);
  }
  mpi_free(m);
}

void BM_verify(benchmark::State &state, int algo) {
  MPI *key = bench_key(state, algo);
  MPI m = message(input_bits(state, algo));
  MPI sig[2] = {};
  if (pubkey_sign(algo, sig, m, key)) {
    state.SkipWithError("sign failed");
  }
  for (auto _ : state) {
    if (pubkey_verify(algo, m, sig, key)) {
      state.SkipWithError("verify failed");
      break;
    }
  }
  free_all(sig, 2);
  mpi_free(m);
}

void BM_encrypt(benchmark::State &state, int algo) {
  MPI *key = bench_key(state, algo);
  MPI m = message(static_cast<unsigned>(state.range(0) - 48));
  MPI enc[2] = {};
  for (auto _ : state) {
    if (pubkey_encrypt(algo, enc, m, key)) {
      state.SkipWithError("encrypt failed");
      break;
    }
    free_all(enc, 2);
  }
  mpi_free(m);
}

void BM_decrypt(benchmark::State &state, int algo) {
  MPI *key = bench_key(state, algo);
  MPI m = message(static_cast<unsigned>(state.range(0) - 48));
  MPI enc[2] = {};
  if (pubkey_encrypt(algo, enc, m, key)) {
    state.SkipWithError("encrypt failed");
  }
  for (auto _ : state) {
    MPI out = nullptr;
    if (pubkey_decrypt(algo, &out, enc, key)) {
      state.SkipWithError("decrypt failed");
      break;
    }
    mpi_free(out);
  }
  free_all(enc, 2);
  mpi_free(m);
}

void BM_rsa_keygen(benchmark::State &state) {
  setup_once();
  const unsigned nbits = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    MPI key[6] = {};
    if (pubkey_generate(PUBKEY_ALGO_RSA, nbits, key, nullptr)) {
      state.SkipWithError("generation failed");
      break;
    }
    free_all(key, 6);
  }
}

BENCHMARK_CAPTURE(BM_sign, rsa, PUBKEY_ALGO_RSA)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_verify, rsa, PUBKEY_ALGO_RSA)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_sign, dsa, PUBKEY_ALGO_DSA)->Args({2048, 224})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_verify, dsa, PUBKEY_ALGO_DSA)->Args({2048, 224})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_encrypt, elg, PUBKEY_ALGO_ELGAMAL_E)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_decrypt, elg, PUBKEY_ALGO_ELGAMAL_E)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_keygen)
    ->Arg(2048)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
