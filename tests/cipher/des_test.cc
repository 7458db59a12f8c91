// Triple-DES: the SP 800-67 vectors, single DES through K1 = K2 = K3, the
// weak-key verdicts and their independence of the parity bits, the accepted
// key form, the descriptor, and the self-test forced to fail.
#include <gtest/gtest.h>

#include <random>

#include "block-vectors.h"
#include "des.h"
#include "test-hooks.h"

namespace {

using block_test::hex;

BlockDesc tdes() { return describe(des_get_info, CIPHER_ALGO_TRIPLEDES); }

// Two-key vectors name K1 K2 and mean K1 K2 K1; the registry takes only 24 bytes.
std::vector<byte> three_keys(const std::vector<byte> &k) {
  std::vector<byte> key = k;
  if (key.size() == 16) {
    key.insert(key.end(), k.begin(), k.begin() + 8);
  }
  return key;
}

std::vector<byte> thrice(const std::vector<byte> &k) {
  std::vector<byte> key;
  for (int i = 0; i < 3; i++) {
    key.insert(key.end(), k.begin(), k.end());
  }
  return key;
}

TEST(TripleDes, PublishedVectors) {
  block_test::run_section(tdes(), "des.vec", "TripleDES", three_keys, true);
}

// With K1 = K2 = K3 the cipher is single DES, so the DES vectors apply.
TEST(TripleDes, EqualKeysGiveSingleDes) {
  block_test::run_section(tdes(), "des.vec", "DES", thrice, true);
}

// FIPS 74: the four weak keys and the six pairs of semi-weak keys.
const char *const kWeak[] = {"0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "1F1F1F1F0E0E0E0E"};
const char *const kSemiWeak[][2] = {{"011F011F010E010E", "1F011F010E010E01"}, {"01E001E001F101F1", "E001E001F101F101"},
                                    {"01FE01FE01FE01FE", "FE01FE01FE01FE01"}, {"1FE01FE00EF10EF1", "E01FE01FF10EF10E"},
                                    {"1FFE1FFE0EFE0EFE", "FE1FFE1FFE0EFE0E"}, {"E0FEE0FEF1FEF1FE", "FEE0FEE0FEF1FEF1"}};

std::vector<byte> flip_parity(std::vector<byte> k, std::mt19937 &gen) {
  for (byte &b : k) {
    b ^= gen() & 1;
  }
  return k;
}

TEST(TripleDes, WeakKeysAnswer43AndStillWork) {
  const BlockDesc c = tdes();
  std::mt19937 gen(7);
  BlockContext ctx(c), inv(c);
  const std::vector<byte> plain = vec_unhex("0123456789ABCDEF");
  byte once[8], twice[8];
  // A weak key is its own inverse: encrypting twice gives the plaintext back.
  for (const char *w : kWeak) {
    const std::vector<byte> key = thrice(flip_parity(vec_unhex(w), gen));
    ASSERT_EQ(c.setkey(ctx.get(), key.data(), 24), K27ERR_WEAK_KEY) << w;
    c.encrypt(ctx.get(), once, plain.data());
    c.encrypt(ctx.get(), twice, once);
    EXPECT_EQ(hex(twice, 8), hex(plain)) << w;
  }
  // A semi-weak key's partner undoes it.
  for (const auto &pair : kSemiWeak) {
    const std::vector<byte> k1 = thrice(flip_parity(vec_unhex(pair[0]), gen));
    const std::vector<byte> k2 = thrice(flip_parity(vec_unhex(pair[1]), gen));
    ASSERT_EQ(c.setkey(ctx.get(), k1.data(), 24), K27ERR_WEAK_KEY) << pair[0];
    ASSERT_EQ(c.setkey(inv.get(), k2.data(), 24), K27ERR_WEAK_KEY) << pair[1];
    c.encrypt(ctx.get(), once, plain.data());
    c.encrypt(inv.get(), twice, once);
    EXPECT_EQ(hex(twice, 8), hex(plain)) << pair[0];
  }
}

// A weak middle key alone makes the verdict 43; the installed schedule is the
// full E(K3) D(K2) E(K1) composition, checked through single-DES contexts.
TEST(TripleDes, WeakMiddleKeyKeepsThreeKeySchedule) {
  const BlockDesc c = tdes();
  std::mt19937 gen(8);
  const std::vector<byte> k1 = vec_unhex("0123456789ABCDEF");
  const std::vector<byte> k3 = vec_unhex("FEDCBA9876543210");
  const std::vector<byte> plain = vec_unhex("4E6F772069732074");
  for (const char *w : {kWeak[2], kSemiWeak[3][1], "1E1E00000E0E0000"}) {
    const std::vector<byte> k2 = flip_parity(vec_unhex(w), gen);
    std::vector<byte> key = k1;
    key.insert(key.end(), k2.begin(), k2.end());
    key.insert(key.end(), k3.begin(), k3.end());
    BlockContext ctx(c), s1(c), s2(c), s3(c);
    ASSERT_EQ(c.setkey(ctx.get(), key.data(), 24), K27ERR_WEAK_KEY) << w;
    ASSERT_EQ(c.setkey(s1.get(), thrice(k1).data(), 24), 0);
    ASSERT_EQ(c.setkey(s2.get(), thrice(k2).data(), 24), K27ERR_WEAK_KEY);
    ASSERT_EQ(c.setkey(s3.get(), thrice(k3).data(), 24), 0);
    byte want[8], got[8];
    c.encrypt(s1.get(), want, plain.data());
    c.decrypt(s2.get(), want, want);
    c.encrypt(s3.get(), want, want);
    c.encrypt(ctx.get(), got, plain.data());
    EXPECT_EQ(hex(got, 8), hex(want, 8)) << w;
  }
}

TEST(TripleDes, ParityBitsAreIgnored) {
  const BlockDesc c = tdes();
  std::mt19937 gen(9);
  const std::vector<byte> key = vec_unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  const std::vector<byte> plain = vec_unhex("6BC1BEE22E409F96");
  BlockContext ctx(c);
  ASSERT_EQ(c.setkey(ctx.get(), key.data(), 24), 0);
  byte want[8], got[8];
  c.encrypt(ctx.get(), want, plain.data());
  for (int round = 0; round < 8; round++) {
    const std::vector<byte> other = flip_parity(key, gen);
    ASSERT_EQ(c.setkey(ctx.get(), other.data(), 24), 0);
    c.encrypt(ctx.get(), got, plain.data());
    EXPECT_EQ(hex(got, 8), hex(want, 8));
  }
}

TEST(TripleDes, OnlyTwentyFourByteKeys) {
  block_test::expect_wrong_lengths_refused(tdes(), 24, {0, 8, 16, 23, 25, 32});
}

TEST(TripleDes, DescriptorValues) {
  const BlockDesc c = tdes();
  EXPECT_STREQ(c.name, "3DES");
  EXPECT_EQ(c.keylen, 192u);
  EXPECT_EQ(c.blocksize, 8u);
  EXPECT_EQ(c.contextsize, sizeof(tripledes_ctx));
  // Another identifier: null, and the outputs are left as they were.
  BlockDesc other;
  other.keylen = 1;
  other.blocksize = 2;
  other.contextsize = 3;
  EXPECT_EQ(des_get_info(CIPHER_ALGO_CAST5, &other.keylen, &other.blocksize, &other.contextsize, &other.setkey,
                         &other.encrypt, &other.decrypt),
            nullptr);
  EXPECT_EQ(other.keylen, 1u);
  EXPECT_EQ(other.blocksize, 2u);
  EXPECT_EQ(other.contextsize, 3u);
  EXPECT_EQ(other.setkey, nullptr);
}

// A failing self-test: the first descriptor query prints the text and answers
// null without touching the outputs; key setup answers 50 from then on; the
// test does not run again.
TEST(TripleDes, SelfTestFailure) {
  struct Case {
    int fault;
    const char *text;
  };
  const Case cases[] = {
      {1, "DES maintenance test failed."},
      {2, "Triple-DES test failed."},
      {3, "Triple-DES SSLeay test pattern no. 1 failend on encryption."},
      {4, "Triple-DES SSLeay test pattern no. 1 failend on decryption."},
      {21, "Triple-DES SSLeay test pattern no. 10 failend on encryption."},
      {22, "Triple-DES SSLeay test pattern no. 10 failend on decryption."},
      {23, "DES weak key detection failed"},
  };
  const BlockDesc c = tdes();
  BlockContext ctx(c);
  const std::vector<byte> key = vec_unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  for (const Case &t : cases) {
    des_selftest_fault(t.fault);
    BlockDesc d;
    d.keylen = 5;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(des_get_info(CIPHER_ALGO_TRIPLEDES, &d.keylen, &d.blocksize, &d.contextsize, &d.setkey, &d.encrypt,
                           &d.decrypt),
              nullptr);
    EXPECT_EQ(d.keylen, 5u);
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 24), K27ERR_SELFTEST_FAILED);
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), 8), K27ERR_SELFTEST_FAILED);
    EXPECT_STREQ(tdes().name, "3DES");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(t.text) + "\n");
  }
  des_selftest_fault(0);
  ::testing::internal::CaptureStderr();
  EXPECT_STREQ(tdes().name, "3DES");
  EXPECT_EQ(c.setkey(ctx.get(), key.data(), 24), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
