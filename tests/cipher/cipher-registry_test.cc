// The cipher registry: rows and their order, name and identifier lookups,
// the disabled list, and the fatal reactions to unknown identifiers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "cipher.h"

namespace {

TEST(CipherRegistry, RowsInTableOrder) {
  const struct {
    int algo;
    const char *name;
    unsigned keylen, blocksize;
  } rows[] = {{7, "AES", 128, 16},         {8, "AES192", 192, 16},       {9, "AES256", 256, 16},
              {10, "TWOFISH", 256, 16},    {4, "BLOWFISH", 128, 8},      {3, "CAST5", 128, 8},
              {2, "3DES", 192, 8},         {11, "CAMELLIA128", 128, 16}, {12, "CAMELLIA192", 192, 16},
              {13, "CAMELLIA256", 256, 16}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(cipher_algo_to_string(r.algo), r.name);
    EXPECT_EQ(string_to_cipher_algo(r.name), r.algo);
    EXPECT_EQ(check_cipher_algo(r.algo), 0);
    EXPECT_EQ(cipher_get_keylen(r.algo), r.keylen);
    EXPECT_EQ(cipher_get_blocksize(r.algo), r.blocksize);
  }
  EXPECT_EQ(load_cipher_modules(), 0);  // filled by the first lookup, never again
}

TEST(CipherRegistry, NoIdeaWithoutModule) {
  EXPECT_EQ(check_cipher_algo(CIPHER_ALGO_IDEA), K27ERR_UNKNOWN_CIPHER_ALGORITHM);
  EXPECT_EQ(cipher_algo_to_string(CIPHER_ALGO_IDEA), nullptr);
  EXPECT_EQ(string_to_cipher_algo("IDEA"), 0);
  EXPECT_EQ(check_cipher_algo(0), K27ERR_UNKNOWN_CIPHER_ALGORITHM);
  EXPECT_EQ(check_cipher_algo(99), K27ERR_UNKNOWN_CIPHER_ALGORITHM);
}

TEST(CipherRegistry, NameLookup) {
  const struct {
    const char *name;
    int algo;
  } cases[] = {
      {"rijndael192", 8}, {"RiJnDaEl192", 8}, {"RIJNDAEL", 7}, {"rijndael256", 9}, {"aes256", 9},
      {"Twofish", 10},    {"camellia192", 12}, {"3des", 2},    {"S7", 7},          {"s13", 13},
      {"S 3", 3},         {"S7x", 0},          {"S", 0},       {"S99", 0},         {"S1", 0},
      {"S-7", 0},         {"S99999999999999999999", 0},        {"S4294967303", 0}, {"", 0},
      {"rijndael128", 0}, {"AES-128", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(string_to_cipher_algo(c.name), c.algo) << '"' << c.name << '"';
  }
  EXPECT_EQ(string_to_cipher_algo(nullptr), 0);
}

// Disabled identifiers stay known by name but not by the S form; the list
// keeps one entry per identifier and ends the program when full.
int disable_scenario() {
  bool ok = true;
  disable_cipher_algo(0);  // what an unknown name gives: no entry used
  disable_cipher_algo(CIPHER_ALGO_CAST5);
  disable_cipher_algo(CIPHER_ALGO_CAST5);
  ok = ok && check_cipher_algo(CIPHER_ALGO_CAST5) == K27ERR_UNKNOWN_CIPHER_ALGORITHM;
  ok = ok && string_to_cipher_algo("CAST5") == CIPHER_ALGO_CAST5;
  ok = ok && string_to_cipher_algo("S3") == 0;
  ok = ok && check_cipher_algo(CIPHER_ALGO_AES) == 0;
  for (int algo = 100; algo < 113; algo++) {  // 13 more: 14 entries in all
    disable_cipher_algo(algo);
  }
  if (!ok) {
    return 1;
  }
  disable_cipher_algo(113);
  return 1;
}

TEST(CipherRegistry, DisabledListIsFatalWhenFull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(disable_scenario()), testing::ExitedWithCode(2),
              "can't disable cipher algo 113: table full");
}

TEST(CipherRegistry, FatalReactions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cipher_open(99, CIPHER_MODE_AUTO_CFB, 0), testing::ExitedWithCode(2),
              "cipher_open: algorithm 99 not available");
  EXPECT_EXIT(cipher_open(CIPHER_ALGO_IDEA, CIPHER_MODE_CFB, 0), testing::ExitedWithCode(2),
              "cipher_open: algorithm 1 not available");
  EXPECT_DEATH(cipher_get_keylen(99), "cipher 99 not found");
  EXPECT_DEATH(cipher_get_blocksize(0), "cipher 0 not found");
}

}  // namespace
