// CAST5: the RFC 2144 B.1 vector and further 128-bit-key vectors, the B.2
// maintenance test, the accepted key length, the descriptor, and the
// self-test forced to fail.
#include <gtest/gtest.h>

#include "block-vectors.h"
#include "test-hooks.h"

namespace {

using block_test::hex;

BlockDesc cast5() { return describe(cast5_get_info, CIPHER_ALGO_CAST5); }

// Only 128-bit keys are offered; the file's shorter keys are skipped.
std::vector<byte> only_128_bits(const std::vector<byte> &k) { return k.size() == 16 ? k : std::vector<byte>{}; }

TEST(Cast5, PublishedVectors) { block_test::run_section(cast5(), "cast128.vec", "CAST-128", only_128_bits); }

TEST(Cast5, MaintenanceTest) {
  const std::vector<TestVector> v = block_test::read_section("cast128-maintenance.vec", "CAST-128-Maintenance");
  ASSERT_EQ(v.size(), 1u);
  const BlockDesc c = cast5();
  BlockContext ctx(c);
  std::vector<byte> a = v[0].in;
  std::vector<byte> b = v[0].key;
  long iterations = 0;
  for (byte n : v[0].nonce) {
    iterations = iterations * 256 + n;
  }
  ASSERT_EQ(iterations, 1000000);
  for (long i = 0; i < iterations; i++) {
    ASSERT_EQ(c.setkey(ctx.get(), b.data(), 16), 0);
    c.encrypt(ctx.get(), a.data(), a.data());
    c.encrypt(ctx.get(), a.data() + 8, a.data() + 8);
    ASSERT_EQ(c.setkey(ctx.get(), a.data(), 16), 0);
    c.encrypt(ctx.get(), b.data(), b.data());
    c.encrypt(ctx.get(), b.data() + 8, b.data() + 8);
  }
  EXPECT_EQ(hex(a) + hex(b), hex(v[0].out));
}

TEST(Cast5, OnlySixteenByteKeys) {
  block_test::expect_wrong_lengths_refused(cast5(), 16, {0, 5, 10, 15, 17, 32});
}

TEST(Cast5, DescriptorValuesForAnyIdentifier) {
  for (int algo : {CIPHER_ALGO_CAST5, CIPHER_ALGO_BLOWFISH}) {
    const BlockDesc c = describe(cast5_get_info, algo);
    EXPECT_STREQ(c.name, algo == CIPHER_ALGO_CAST5 ? "CAST5" : nullptr);
    EXPECT_EQ(c.keylen, 128u);
    EXPECT_EQ(c.blocksize, 8u);
    EXPECT_EQ(c.contextsize, 16 * sizeof(u32) + 16);
    EXPECT_NE(c.setkey, nullptr);
    EXPECT_NE(c.encrypt, nullptr);
    EXPECT_NE(c.decrypt, nullptr);
  }
}

// The first key setup, even with a bad length, runs the test; a failure is
// printed once and every key setup answers 50 until the seam restores it.
TEST(Cast5, SelfTestFailure) {
  const BlockDesc c = cast5();
  BlockContext ctx(c);
  const std::vector<byte> key = vec_unhex("0123456712345678234567893456789A");
  for (int n : {1, 2}) {
    cast5_selftest_fault(n);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 5), K27ERR_SELFTEST_FAILED);
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 16), K27ERR_SELFTEST_FAILED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CAST5 selftest failed (" + std::to_string(n) + ").\n");
  }
  cast5_selftest_fault(0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(c.setkey(ctx.get(), key.data(), 5), K27ERR_WRONG_KEYLEN);
  EXPECT_EQ(c.setkey(ctx.get(), key.data(), 16), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
