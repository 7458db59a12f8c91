// Blowfish: the designer's variable-key vectors and long keys, the cyclic use
// of key bytes, the weak-key verdict, the descriptor, and the self-test
// forced to fail.
#include <gtest/gtest.h>

#include <algorithm>

#include "test-hooks.h"
#include "block-vectors.h"

namespace {


BlockDesc blowfish() { return describe(blowfish_get_info, CIPHER_ALGO_BLOWFISH); }

TEST(Blowfish, PublishedVectors) { block_test::run_section(blowfish(), "blowfish.vec", "Blowfish"); }

// The schedule a key gives, as the raw context.
std::vector<u64> schedule(const std::vector<byte> &key, int *rc = nullptr) {
  const BlockDesc c = blowfish();
  BlockContext ctx(c);
  const int r = c.setkey(ctx.get(), key.data(), static_cast<unsigned>(key.size()));
  if (rc) {
    *rc = r;
  } else {
    EXPECT_EQ(r, 0);
  }
  return ctx.mem;
}

TEST(Blowfish, KeyBytesAreUsedCyclically) {
  EXPECT_EQ(schedule({0x5a}), schedule(std::vector<byte>(72, 0x5a)));
  EXPECT_EQ(schedule({1, 2, 3, 4}), schedule({1, 2, 3, 4, 1, 2, 3, 4}));
  std::vector<byte> long1(80), long2(80);
  for (size_t i = 0; i < 80; i++) {
    long1[i] = long2[i] = static_cast<byte>(i * 7);
  }
  long2[72] ^= 0xff;
  long2[79] ^= 0x01;
  EXPECT_EQ(schedule(long1), schedule(long2));
  long2[71] ^= 0x01;
  EXPECT_NE(schedule(long1), schedule(long2));
}

// A key whose S-boxes hold two equal entries (found by search) answers 43
// with the schedule installed.
TEST(Blowfish, WeakKeyAnswers43AndStillWorks) {
  const std::vector<byte> key = {0x00, 0x00, 0x22, 0x97};
  int rc = 0;
  const std::vector<u64> ctx = schedule(key, &rc);
  EXPECT_EQ(rc, K27ERR_WEAK_KEY);
  // The four S-boxes open the context; one of them must repeat an entry.
  const u32 *boxes = reinterpret_cast<const u32 *>(ctx.data());
  bool repeated = false;
  for (int b = 0; b < 4; b++) {
    std::vector<u32> box(boxes + 256 * b, boxes + 256 * (b + 1));
    std::sort(box.begin(), box.end());
    repeated |= std::adjacent_find(box.begin(), box.end()) != box.end();
  }
  EXPECT_TRUE(repeated);
  const BlockDesc c = blowfish();
  BlockContext weak(c);
  ASSERT_EQ(c.setkey(weak.get(), key.data(), 4), K27ERR_WEAK_KEY);
  const byte plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  byte out[8];
  c.encrypt(weak.get(), out, plain);
  EXPECT_NE(block_test::hex(out, 8), block_test::hex(plain, 8));
  c.decrypt(weak.get(), out, out);
  EXPECT_EQ(block_test::hex(out, 8), block_test::hex(plain, 8));
}

// An empty key has no bytes to cycle through and is refused.
TEST(Blowfish, EmptyKeyRefused) {
  const BlockDesc c = blowfish();
  BlockContext ctx(c);
  const byte key[1] = {0};
  EXPECT_EQ(c.setkey(ctx.get(), key, 0), K27ERR_WRONG_KEYLEN);
}

TEST(Blowfish, DescriptorValuesForAnyIdentifier) {
  for (int algo : {CIPHER_ALGO_BLOWFISH, CIPHER_ALGO_CAST5}) {
    const BlockDesc c = describe(blowfish_get_info, algo);
    EXPECT_STREQ(c.name, algo == CIPHER_ALGO_BLOWFISH ? "BLOWFISH" : nullptr);
    EXPECT_EQ(c.keylen, 128u);
    EXPECT_EQ(c.blocksize, 8u);
    EXPECT_EQ(c.contextsize, (4 * 256 + 18) * sizeof(u32));
    EXPECT_NE(c.setkey, nullptr);
    EXPECT_NE(c.encrypt, nullptr);
    EXPECT_NE(c.decrypt, nullptr);
  }
}

TEST(Blowfish, SelfTestFailure) {
  const BlockDesc c = blowfish();
  BlockContext ctx(c);
  const std::vector<byte> key = vec_unhex("0123456712345678234567893456789A");
  for (int n = 1; n <= 4; n++) {
    blowfish_selftest_fault(n);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 16), K27ERR_SELFTEST_FAILED);
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 8), K27ERR_SELFTEST_FAILED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Blowfish selftest failed (" + std::to_string(n) + ").\n");
  }
  blowfish_selftest_fault(0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(c.setkey(ctx.get(), key.data(), 16), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
