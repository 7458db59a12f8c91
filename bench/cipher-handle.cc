// CFB throughput through the cipher handle for every cipher of the registry
// (the path the packet layer takes: 8 KiB calls on a keyed handle), and the
// bare Twofish and Camellia block functions.
#include <benchmark/benchmark.h>

#include <vector>

#include "algorithms.h"

namespace {

// Everything here goes through cipher_open, cipher_setkey and the encrypt or decrypt call of a
// handle, and each benchmark closes the handle it opened. The CFB runs get their handle from
// keyed_handle() and walk a 1 MiB buffer in 128 calls of 8192 bytes, which leaves no short call at
// the end. The ECB runs pass 64 KiB in a single call, and the last benchmark repeats only the key
// setup. Data is processed in place, so each iteration takes the previous one's output as input.
constexpr size_t kBuffer = 1 << 20;
constexpr size_t kCall = 8192;

// Returns an open handle that the caller must close, or null when the key is refused, in which
// case the handle has already been closed here.
CIPHER_HANDLE keyed_handle(int algo) {
  CIPHER_HANDLE h = cipher_open(algo, CIPHER_MODE_CFB, 0);
  // The registry gives key lengths in bits, cipher_setkey takes bytes: 192 becomes 24.
  std::vector<byte> key(cipher_get_keylen(algo) / 8);
  for (size_t i = 0; i < key.size(); i++) {
    key[i] = static_cast<byte>(i * 37 + 11);
  }
  if (cipher_setkey(h, key.data(), static_cast<unsigned>(key.size()))) {
    cipher_close(h);
    return nullptr;
  }
  // The IV is set once, after the key; the benchmark loop does not set it again between calls or
  // iterations.
  cipher_setiv(h, nullptr, 0);
  return h;
}

void BM_handle_cfb(benchmark::State &state, int algo, bool decrypt) {
  CIPHER_HANDLE h = keyed_handle(algo);
  if (!h) {
    state.SkipWithError("key setup failed");
    return;
  }
  std::vector<byte> buf(kBuffer, 0x5c);
  for (auto _ : state) {
    for (size_t off = 0; off < kBuffer; off += kCall) {
      if (decrypt) {
        cipher_decrypt(h, buf.data() + off, buf.data() + off, kCall);
      } else {
        cipher_encrypt(h, buf.data() + off, buf.data() + off, kCall);
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  cipher_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

// One block at a time through the descriptor, as ECB runs.
void BM_block(benchmark::State &state, int algo, unsigned keylen, bool decrypt) {
  // The key length is a parameter in bytes, not the registry's figure, so that one identifier can
  // be measured at two sizes, as Twofish is with 16 and 32.
  CIPHER_HANDLE h = cipher_open(algo, CIPHER_MODE_ECB, 0);
  std::vector<byte> key(keylen, 0x42);
  if (cipher_setkey(h, key.data(), keylen)) {
    state.SkipWithError("key setup failed");
    cipher_close(h);
    return;
  }
  // ECB has no partial blocks; 65536 bytes make 4096 blocks of 16.
  std::vector<byte> buf(64 * 1024, 0x5c);
  for (auto _ : state) {
    if (decrypt) {
      cipher_decrypt(h, buf.data(), buf.data(), static_cast<unsigned>(buf.size()));
    } else {
      cipher_encrypt(h, buf.data(), buf.data(), static_cast<unsigned>(buf.size()));
    }
    benchmark::DoNotOptimize(buf.data());
  }
  cipher_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_twofish_setkey(benchmark::State &state) {
  CIPHER_HANDLE h = cipher_open(CIPHER_ALGO_TWOFISH, CIPHER_MODE_ECB, 0);
  std::vector<byte> key(32, 0x42);
  for (auto _ : state) {
    // Rekeys the same handle each time, so opening and closing stay outside the measurement.
    benchmark::DoNotOptimize(cipher_setkey(h, key.data(), 32));
  }
  cipher_close(h);
}

}  // namespace

// Registers an encrypting and a decrypting run per cipher. The second line has no semicolon
// because the use supplies it. Pasting also works for 3des, since 3des_enc is still a single
// preprocessing token.
#define HANDLE_CFB(name, algo)                               \
  BENCHMARK_CAPTURE(BM_handle_cfb, name##_enc, algo, false); \
  BENCHMARK_CAPTURE(BM_handle_cfb, name##_dec, algo, true)

HANDLE_CFB(aes128, CIPHER_ALGO_AES);
HANDLE_CFB(aes192, CIPHER_ALGO_AES192);
HANDLE_CFB(aes256, CIPHER_ALGO_AES256);
HANDLE_CFB(twofish, CIPHER_ALGO_TWOFISH);
HANDLE_CFB(blowfish, CIPHER_ALGO_BLOWFISH);
HANDLE_CFB(cast5, CIPHER_ALGO_CAST5);
HANDLE_CFB(3des, CIPHER_ALGO_TRIPLEDES);
HANDLE_CFB(camellia128, CIPHER_ALGO_CAMELLIA128);
HANDLE_CFB(camellia192, CIPHER_ALGO_CAMELLIA192);
HANDLE_CFB(camellia256, CIPHER_ALGO_CAMELLIA256);

BENCHMARK_CAPTURE(BM_block, twofish128_enc, CIPHER_ALGO_TWOFISH, 16, false);
BENCHMARK_CAPTURE(BM_block, twofish256_enc, CIPHER_ALGO_TWOFISH, 32, false);
BENCHMARK_CAPTURE(BM_block, twofish256_dec, CIPHER_ALGO_TWOFISH, 32, true);
BENCHMARK_CAPTURE(BM_block, camellia128_enc, CIPHER_ALGO_CAMELLIA128, 16, false);
BENCHMARK_CAPTURE(BM_block, camellia128_dec, CIPHER_ALGO_CAMELLIA128, 16, true);
BENCHMARK_CAPTURE(BM_block, camellia256_enc, CIPHER_ALGO_CAMELLIA256, 32, false);
BENCHMARK(BM_twofish_setkey);
