// Expiry texts as --default-sig-expire and the expiry question take them:
// units, seconds, ISO dates, and spans too long for the 32-bit fields.
#include <gtest/gtest.h>

#include "keygen.h"
#include "util.h"

namespace {

TEST(ParseExpireString, Table) {
  const u32 now = 1700000000;  // 2023-11-14 22:13:20 UTC
  const u32 invalid = static_cast<u32>(-1);
  const u32 day = 86400;
  const struct {
    const char *text;
    u32 expected;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"seconds=100", 100},
      {"2", 2 * day},
      {"2d", 2 * day},
      {"3W", 21 * day},
      {"1m", 30 * day},
      {"1y", 365 * day},
      {"136y", 136u * 365 * day},
      // 137 years do not fit 32 bits: refused, not wrapped to 295 days.
      {"137y", invalid},
      {"99999999999999999999d", invalid},
      {"x", invalid},
      {"1x", invalid},
      {"1dd", invalid},
      {"-1", invalid},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_expire_string(now, c.text), c.expected) << c.text;
  }
  // A date counts from the reference time; one not after it is invalid.
  const u32 date = scan_isodatestr("2030-01-01");
  ASSERT_GT(date, now);
  EXPECT_EQ(parse_expire_string(now, "2030-01-01"), date - now);
  EXPECT_EQ(parse_expire_string(now, "2020-01-01"), invalid);
}

}  // namespace
