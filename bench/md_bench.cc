// Throughput of each digest through a hash handle, written in 8 KiB blocks;
// SHA-1 and SHA-256 also on the portable path; and the keyed check that
// binds a second reading of a file to the first.
#include <benchmark/benchmark.h>

#include <vector>

#include "algorithms.h"
#include "cipher.h"
#include "test-hooks.h"

namespace {

void BM_digest(benchmark::State &state, int algo, bool portable) {
  md_force_portable(portable);
  std::vector<byte> block(8192);
  for (size_t i = 0; i < block.size(); i++) {
    block[i] = static_cast<byte>(i * 29 + 3);
  }
  MD_HANDLE h = md_open(0, 0);
  if (algo == MD_ALGO_KEYED_CHECK) {
    md_enable_keyed_check(h);
  } else {
    md_enable(h, algo);
  }
  for (auto _ : state) {
    md_write(h, block.data(), block.size());
  }
  md_final(h);
  benchmark::DoNotOptimize(md_read(h, algo));
  md_close(h);
  md_force_portable(0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(block.size()));
}

BENCHMARK_CAPTURE(BM_digest, MD5, DIGEST_ALGO_MD5, false);
BENCHMARK_CAPTURE(BM_digest, SHA1, DIGEST_ALGO_SHA1, false);
BENCHMARK_CAPTURE(BM_digest, SHA1_portable, DIGEST_ALGO_SHA1, true);
BENCHMARK_CAPTURE(BM_digest, RIPEMD160, DIGEST_ALGO_RMD160, false);
BENCHMARK_CAPTURE(BM_digest, SHA224, DIGEST_ALGO_SHA224, false);
BENCHMARK_CAPTURE(BM_digest, SHA256, DIGEST_ALGO_SHA256, false);
BENCHMARK_CAPTURE(BM_digest, SHA256_portable, DIGEST_ALGO_SHA256, true);
BENCHMARK_CAPTURE(BM_digest, SHA384, DIGEST_ALGO_SHA384, false);
BENCHMARK_CAPTURE(BM_digest, SHA512, DIGEST_ALGO_SHA512, false);
BENCHMARK_CAPTURE(BM_digest, keyed_check, MD_ALGO_KEYED_CHECK, false);

}  // namespace
