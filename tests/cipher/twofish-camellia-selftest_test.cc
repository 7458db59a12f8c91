// The Twofish and Camellia self-tests forced to fail, each in a fresh
// process: the report, its channel, and the remembered failure.
#include <cstdlib>

#include "block-desc.h"
#include "test-hooks.h"

namespace {

int twofish_failure_scenario() {
  twofish_selftest_inject_fault();
  const BlockDesc d = describe(twofish_get_info, CIPHER_ALGO_TWOFISH);
  BlockContext ctx(d);
  byte key[32] = {};
  bool ok = d.setkey(ctx.get(), key, 24) == K27ERR_WRONG_KEYLEN;  // no self-test for a bad length
  std::fputs("marker\n", stderr);
  ok = ok && d.setkey(ctx.get(), key, 16) == K27ERR_SELFTEST_FAILED;
  ok = ok && d.setkey(ctx.get(), key, 32) == K27ERR_SELFTEST_FAILED;
  return ok ? 0 : 1;
}

TEST(TwofishCamelliaSelftest, TwofishPrintsOnceToStderrAndRefusesKeys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(twofish_failure_scenario()), testing::ExitedWithCode(0),
              testing::Eq("marker\nTwofish-128 test encryption failed.\n"));
}

int camellia_failure_scenario() {
  camellia_selftest_inject_fault();
  const BlockDesc d = describe(camellia_get_info, CIPHER_ALGO_CAMELLIA128);
  BlockContext ctx(d);
  byte key[32] = {};
  bool ok = d.setkey(ctx.get(), key, 20) == K27ERR_WRONG_KEYLEN;
  ok = ok && log_get_errorcount(0) == 0;
  ok = ok && d.setkey(ctx.get(), key, 16) == K27ERR_SELFTEST_FAILED;
  ok = ok && d.setkey(ctx.get(), key, 32) == K27ERR_SELFTEST_FAILED;
  ok = ok && log_get_errorcount(0) == 1;  // a counted error, reported once
  return ok ? 0 : 1;
}

TEST(TwofishCamelliaSelftest, CamelliaLogsOneCountedErrorAndRefusesKeys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(camellia_failure_scenario()), testing::ExitedWithCode(0),
              testing::ContainsRegex("CAMELLIA128 test encryption failed\\.\n$"));
}

}  // namespace
