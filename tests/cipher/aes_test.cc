// AES: the FIPS-197 / AESAVS vectors on both implementations, key lengths,
// the lazy decryption schedule, the bulk CFB routines against single-block
// CFB, and the self-test forced to fail.
#include <gtest/gtest.h>

#include <random>

#include "block-vectors.h"
#include "rijndael.h"
#include "test-hooks.h"

namespace {

using block_test::hex;

BlockDesc aes() { return describe(rijndael_get_info, CIPHER_ALGO_AES); }

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low 8 bits of one generator draw.
std::vector<byte> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<byte> v(n);
  for (byte &b : v) {
    b = static_cast<byte>(gen());
  }
  return v;
}

// Runs each test once on the portable code and once on the fastest one.
class AesImpl : public ::testing::TestWithParam<int> {
 protected:
  // The choice of path is global to the module, not part of a context. TearDown puts it back even
  // after a failed ASSERT, so the portable setting does not leak into the next test.
  void SetUp() override { rijndael_force_portable(GetParam()); }
  void TearDown() override { rijndael_force_portable(0); }
};

INSTANTIATE_TEST_SUITE_P(Paths, AesImpl, ::testing::Values(1, 0), [](const auto &info) {
  return std::string(info.param ? "portable" : "best");
});

TEST_P(AesImpl, PublishedVectors) {
  const BlockDesc c = aes();
  block_test::run_section(c, "aes.vec", "AES-128");
  block_test::run_section(c, "aes.vec", "AES-192");
  block_test::run_section(c, "aes.vec", "AES-256");
}

TEST_P(AesImpl, DecryptionScheduleFollowsEachKeySetup) {
  const BlockDesc c = aes();
  BlockContext ctx(c);
  const std::vector<byte> key1 = random_bytes(16, 1);
  const std::vector<byte> key2 = random_bytes(32, 2);
  const std::vector<byte> plain = random_bytes(16, 3);
  byte ct1[16], ct2[16], out[16];
  // Under key2 only an encryption is done at first, giving ct2 for the last step. The decryption
  // under key1 then makes the context hold a decryption schedule for key1, and after key2 is set
  // again the first operation is a decryption. The keys differ in length too, so a leftover
  // schedule would also have the wrong number of rounds, 10 instead of 14.
  ASSERT_EQ(c.setkey(ctx.get(), key2.data(), 32), 0);
  c.encrypt(ctx.get(), ct2, plain.data());
  ASSERT_EQ(c.setkey(ctx.get(), key1.data(), 16), 0);
  c.encrypt(ctx.get(), ct1, plain.data());
  c.decrypt(ctx.get(), out, ct1);
  EXPECT_EQ(hex(out, 16), hex(plain));
  // A new key must not reuse the previous key's decryption schedule.
  ASSERT_EQ(c.setkey(ctx.get(), key2.data(), 32), 0);
  c.decrypt(ctx.get(), out, ct2);
  EXPECT_EQ(hex(out, 16), hex(plain));
}

TEST_P(AesImpl, BlocksAtOddAddresses) {
  const BlockDesc c = aes();
  BlockContext ctx(c);
  const std::vector<byte> key = random_bytes(24, 4);
  ASSERT_EQ(c.setkey(ctx.get(), key.data(), 24), 0);
  const std::vector<byte> plain = random_bytes(16, 5);
  byte aligned[16];
  c.encrypt(ctx.get(), aligned, plain.data());
  // The plaintext lies at bytes 3 to 18, the ciphertext at 21 to 36 and the recovered block at 5
  // to 20. Offsets 3 and 21 differ modulo 16, so wherever buf starts, the source and destination
  // of the encryption cannot both be 16-byte aligned. The last output overlaps the old plaintext
  // but not the ciphertext it is made from.
  byte buf[40];
  std::memcpy(buf + 3, plain.data(), 16);
  c.encrypt(ctx.get(), buf + 21, buf + 3);
  EXPECT_EQ(hex(buf + 21, 16), hex(aligned, 16));
  c.decrypt(ctx.get(), buf + 5, buf + 21);
  EXPECT_EQ(hex(buf + 5, 16), hex(plain));
}

// CFB by the definition, one block at a time through the registered encrypt.
void cfb_reference(const BlockDesc &c, void *ctx, byte *iv, byte *out, const byte *in, size_t nblocks, bool dec) {
  for (size_t b = 0; b < nblocks; b++) {
    // Encrypting iv in place turns it into the keystream for this block.
    c.encrypt(ctx, iv, iv);
    for (int i = 0; i < 16; i++) {
      // The input byte is saved before out is written, so in and out may be the same buffer.
      const byte x = in[16 * b + i];
      out[16 * b + i] = iv[i] ^ x;
      // The feedback is the ciphertext in both directions: the input when decrypting, the output
      // when encrypting. After the last block iv therefore holds the last ciphertext block.
      iv[i] = dec ? x : out[16 * b + i];
    }
  }
}

TEST_P(AesImpl, BulkCfbMatchesBlockCfb) {
  const BlockDesc c = aes();
  for (unsigned keylen : {16u, 24u, 32u}) {
    BlockContext ctx(c);
    const std::vector<byte> key = random_bytes(keylen, keylen);
    ASSERT_EQ(c.setkey(ctx.get(), key.data(), keylen), 0);
    // The counts lie on and around multiples of eight, so code that takes blocks in groups meets
    // full groups, leftovers and both together; 31 is three groups of eight and 7 more.
    for (unsigned n : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 31u}) {
      const std::vector<byte> plain = random_bytes(16 * n, n);
      const std::vector<byte> iv0 = random_bytes(16, 100 + n);
      std::vector<byte> want(16 * n);
      byte iv_ref[16];
      std::memcpy(iv_ref, iv0.data(), 16);
      cfb_reference(c, ctx.get(), iv_ref, want.data(), plain.data(), n, false);

      alignas(16) byte iv[16];
      std::memcpy(iv, iv0.data(), 16);
      std::vector<byte> ct(16 * n);
      rijndael_cfb_enc(ctx.get(), iv, ct.data(), plain.data(), n);
      EXPECT_EQ(hex(ct), hex(want)) << keylen << " " << n;
      // The IV must come back as the last ciphertext block, so that another call can continue the
      // stream. For n = 7 that is bytes 96 to 111 of want.
      EXPECT_EQ(hex(iv, 16), hex(want.data() + 16 * (n - 1), 16));

      // Decryption in place from the same IV gives the plaintext and the same IV.
      std::memcpy(iv, iv0.data(), 16);
      // In place, each plaintext block overwrites the ciphertext that the next block needs as
      // feedback, so the routine must keep that block before storing. The IV is checked against
      // want because ct no longer holds ciphertext afterwards.
      rijndael_cfb_dec(ctx.get(), iv, ct.data(), ct.data(), n);
      EXPECT_EQ(hex(ct), hex(plain)) << keylen << " " << n;
      EXPECT_EQ(hex(iv, 16), hex(want.data() + 16 * (n - 1), 16));

      // Encryption in place.
      std::memcpy(iv, iv0.data(), 16);
      // ct holds the plaintext again after the decryption above, so it is the right input here.
      rijndael_cfb_enc(ctx.get(), iv, ct.data(), ct.data(), n);
      EXPECT_EQ(hex(ct), hex(want));
    }
  }
}

TEST_P(AesImpl, BulkCfbOfNoBlocksChangesNothing) {
  const BlockDesc c = aes();
  BlockContext ctx(c);
  const std::vector<byte> key = random_bytes(16, 9);
  ASSERT_EQ(c.setkey(ctx.get(), key.data(), 16), 0);
  // The three buffers start with different bytes, so a stray copy or XOR of a block would show in
  // iv or out.
  byte iv[16] = {1, 2, 3};
  byte out[16] = {7};
  const byte in[16] = {9};
  rijndael_cfb_enc(ctx.get(), iv, out, in, 0);
  rijndael_cfb_dec(ctx.get(), iv, out, in, 0);
  EXPECT_EQ(hex(iv, 16), "01020300000000000000000000000000");
  EXPECT_EQ(hex(out, 16), "07000000000000000000000000000000");
}

// Both paths must give identical bytes for the same key and data.
TEST(Aes, PortableAndFastPathsAgree) {
  const BlockDesc c = aes();
  for (unsigned keylen : {16u, 24u, 32u}) {
    BlockContext ctx(c);
    const std::vector<byte> key = random_bytes(keylen, 20 + keylen);
    // The key is set once, before the path is switched, so both paths must work from the same
    // context.
    ASSERT_EQ(c.setkey(ctx.get(), key.data(), keylen), 0);
    // 37 blocks are four groups of eight and 5 more. The same random bytes also serve as input to
    // decryption, which is defined for any block, so no matching ciphertext is needed.
    const std::vector<byte> data = random_bytes(16 * 37, 30 + keylen);
    std::string results[2];
    for (int portable = 0; portable < 2; portable++) {
      rijndael_force_portable(portable);
      std::vector<byte> enc(data.size()), dec(data.size()), ecb(data.size()), ecbd(data.size());
      byte iv1[16] = {0}, iv2[16] = {0};
      rijndael_cfb_enc(ctx.get(), iv1, enc.data(), data.data(), 37);
      rijndael_cfb_dec(ctx.get(), iv2, dec.data(), data.data(), 37);
      for (size_t off = 0; off < data.size(); off += 16) {
        c.encrypt(ctx.get(), ecb.data() + off, data.data() + off);
        c.decrypt(ctx.get(), ecbd.data() + off, data.data() + off);
      }
      // Every output and both final IVs go into one string, so a single comparison covers CFB and
      // single blocks in both directions.
      results[portable] = hex(enc) + hex(dec) + hex(ecb) + hex(ecbd) + hex(iv1, 16) + hex(iv2, 16);
    }
    rijndael_force_portable(0);
    EXPECT_EQ(results[0], results[1]) << keylen;
  }
}

// Plain tests run before the parameterised ones, so this sees the path that
// start-up chose.
TEST(Aes, FastestPathChosenAtStartUp) {
  // The call returns the setting that was in force before it. Portable code is expected at
  // start-up exactly when rijndael_aesni_impl() offers nothing.
  const int was_portable = rijndael_force_portable(0);
  EXPECT_EQ(was_portable, rijndael_aesni_impl() ? 0 : 1);
}

TEST(Aes, DescriptorValues) {
  struct Row {
    int algo;
    const char *name;
    size_t keylen;
  };
  // Key lengths are in bits here, while setkey takes bytes. Identifiers 10 and 0 get a null name
  // but a filled descriptor with 256 bits; EXPECT_STREQ accepts two null pointers as equal.
  const Row rows[] = {{7, "AES", 128}, {8, "AES192", 192}, {9, "AES256", 256}, {10, nullptr, 256}, {0, nullptr, 256}};
  for (const Row &r : rows) {
    const BlockDesc c = describe(rijndael_get_info, r.algo);
    EXPECT_STREQ(c.name, r.name) << r.algo;
    EXPECT_EQ(c.keylen, r.keylen) << r.algo;
    EXPECT_EQ(c.blocksize, 16u);
    EXPECT_EQ(c.contextsize, sizeof(RIJNDAEL_context));
    EXPECT_NE(c.setkey, nullptr);
  }
}

TEST(Aes, WrongKeyLengthLeavesContextAlone) {
  // 15 and 17 lie right beside a valid length, and 20 between two valid ones.
  block_test::expect_wrong_lengths_refused(aes(), 16, {0, 15, 17, 20, 64});
}

// Forcing each self-test comparison to fail: the first key setup (even one
// with a bad key length) prints the text once and answers 50, as does every
// later one, until the seam restores the normal test.
TEST(Aes, SelfTestFailure) {
  const char *texts[] = {"Rijndael-128 test encryption failed.", "Rijndael-128 test decryption failed.",
                         "Rijndael-192 test encryption failed.", "Rijndael-192 test decryption failed.",
                         "Rijndael-256 test encryption failed.", "Rijndael-256 test decryption failed."};
  const BlockDesc c = aes();
  BlockContext ctx(c);
  const std::vector<byte> key = random_bytes(32, 12);
  // Fault n makes the comparison behind texts[n - 1] fail, so n = 4 must report the 192-bit
  // decryption.
  for (int n = 1; n <= 6; n++) {
    rijndael_selftest_fault(n);
    ::testing::internal::CaptureStderr();
    // 17 bytes is a wrong length, yet the self-test error is expected, so that verdict must come
    // before the length check.
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 17), K27ERR_SELFTEST_FAILED);
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 16), K27ERR_SELFTEST_FAILED);
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 32), K27ERR_SELFTEST_FAILED);
    // The capture spans all three key setups, so an exact match with one line also proves that the
    // later two print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(texts[n - 1]) + "\n");
  }
  // The fault setting outlives this test's context and must be cleared for other tests. The
  // 17-byte key now gets the length error, which shows that the failed verdict was not kept.
  rijndael_selftest_fault(0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(c.setkey(ctx.get(), key.data(), 17), K27ERR_WRONG_KEYLEN);
  EXPECT_EQ(c.setkey(ctx.get(), key.data(), 16), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
