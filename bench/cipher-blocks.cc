// CFB throughput of AES, Triple-DES, CAST5 and Blowfish: each block function
// driven as the cipher handle's CFB loop drives it (encrypt the IV register
// in place through the descriptor, combine with the data), and the AES bulk
// CFB routines on the fastest and on the portable path.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "algorithms.h"
#include "rijndael.h"
#include "test-hooks.h"

namespace {

// Two kinds of benchmark share one way of making keys. keyed() asks a cipher's get_info for its
// block size, context size and functions, then keys a zeroed context; block_cfb() runs CFB itself
// over that context, while bulk_cfb() hands the whole buffer to the AES CFB routines. Both work in
// place and never reset the IV register or the data between iterations, so each pass runs on what
// the last one left. The buffer is 65536 bytes, a whole number of 8-byte and of 16-byte blocks,
// which the loops rely on.
constexpr size_t kBuffer = 64 * 1024;

using setkey_fn = int (*)(void *, const byte *, unsigned);
using crypt_fn = void (*)(void *, byte *, const byte *);

struct Keyed {
  size_t blocksize = 0;
  crypt_fn encrypt = nullptr;
  // Held as u64 so that the cipher's context starts on an 8-byte boundary.
  std::vector<u64> ctx;
};

// Here keylen counts bytes.
template <typename GetInfo>
Keyed keyed(GetInfo get_info, int algo, unsigned keylen) {
  Keyed k;
  size_t bits, contextsize;
  setkey_fn setkey;
  crypt_fn decrypt;
  get_info(algo, &bits, &k.blocksize, &contextsize, &setkey, &k.encrypt, &decrypt);
  // Adding one word covers the remainder that the division drops: 4168 bytes give 522 words, or
  // 4176 bytes.
  k.ctx.assign(contextsize / 8 + 1, 0);
  std::vector<byte> key(keylen);
  for (unsigned i = 0; i < keylen; i++) {
    // Since 37 is odd, the values 11, 48, 85 and so on do not repeat within 256 bytes, so the
    // three 8-byte parts of a Triple-DES key differ.
    key[i] = static_cast<byte>(i * 37 + 11);
  }
  setkey(k.ctx.data(), key.data(), keylen);
  return k;
}

// One CFB pass over the buffer, block by block through the descriptor.
void block_cfb(benchmark::State &state, Keyed k, bool decrypt) {
  std::vector<byte> buf(kBuffer, 0x5c);
  alignas(16) byte iv[16] = {0};
  const size_t bs = k.blocksize;
  for (auto _ : state) {
    for (size_t off = 0; off < kBuffer; off += bs) {
      k.encrypt(k.ctx.data(), iv, iv);
      byte *p = buf.data() + off;
      for (size_t i = 0; i < bs; i++) {
        // Saved before p[i] is overwritten, because decryption must feed the ciphertext byte back
        // into the register.
        const byte c = p[i];
        p[i] = iv[i] ^ c;
        // The register takes the ciphertext in both directions: the input byte when decrypting,
        // the byte just produced when encrypting. That is why only the encrypt function is ever
        // called.
        iv[i] = decrypt ? c : p[i];
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void bulk_cfb(benchmark::State &state, unsigned keylen, bool decrypt, bool portable) {
  Keyed k = keyed(rijndael_get_info, CIPHER_ALGO_AES, keylen);
  // The hook hands back the earlier setting, which is put back after the loop so that later
  // benchmarks are not left on this path.
  const int was = rijndael_force_portable(portable);
  std::vector<byte> buf(kBuffer, 0x5c);
  alignas(16) byte iv[16] = {0};
  for (auto _ : state) {
    if (decrypt) {
      rijndael_cfb_dec(k.ctx.data(), iv, buf.data(), buf.data(), kBuffer / 16);
    } else {
      rijndael_cfb_enc(k.ctx.data(), iv, buf.data(), buf.data(), kBuffer / 16);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  rijndael_force_portable(was);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_block_cfb(benchmark::State &state, int algo, bool decrypt) {
  switch (algo) {
    case CIPHER_ALGO_TRIPLEDES:
      block_cfb(state, keyed(des_get_info, algo, 24), decrypt);
      break;
    case CIPHER_ALGO_CAST5:
      block_cfb(state, keyed(cast5_get_info, algo, 16), decrypt);
      break;
    case CIPHER_ALGO_BLOWFISH:
      block_cfb(state, keyed(blowfish_get_info, algo, 16), decrypt);
      break;
    default:
      // The identifiers registered below that land here are AES, keyed with 16 bytes, and AES256,
      // keyed with 32.
      block_cfb(state, keyed(rijndael_get_info, algo, algo == CIPHER_ALGO_AES ? 16 : 32), decrypt);
      break;
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_block_cfb, 3des_enc, CIPHER_ALGO_TRIPLEDES, false);
BENCHMARK_CAPTURE(BM_block_cfb, 3des_dec, CIPHER_ALGO_TRIPLEDES, true);
BENCHMARK_CAPTURE(BM_block_cfb, cast5_enc, CIPHER_ALGO_CAST5, false);
BENCHMARK_CAPTURE(BM_block_cfb, cast5_dec, CIPHER_ALGO_CAST5, true);
BENCHMARK_CAPTURE(BM_block_cfb, blowfish_enc, CIPHER_ALGO_BLOWFISH, false);
BENCHMARK_CAPTURE(BM_block_cfb, blowfish_dec, CIPHER_ALGO_BLOWFISH, true);
BENCHMARK_CAPTURE(BM_block_cfb, aes128_enc, CIPHER_ALGO_AES, false);
BENCHMARK_CAPTURE(BM_block_cfb, aes256_enc, CIPHER_ALGO_AES256, false);
BENCHMARK_CAPTURE(bulk_cfb, aes128_enc, 16, false, false);
BENCHMARK_CAPTURE(bulk_cfb, aes128_dec, 16, true, false);
BENCHMARK_CAPTURE(bulk_cfb, aes256_enc, 32, false, false);
BENCHMARK_CAPTURE(bulk_cfb, aes256_dec, 32, true, false);
BENCHMARK_CAPTURE(bulk_cfb, aes128_enc_portable, 16, false, true);
BENCHMARK_CAPTURE(bulk_cfb, aes128_dec_portable, 16, true, true);
