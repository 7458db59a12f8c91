// Validity periods and creation times as users write them: units, exact
// seconds, dates, and the values that do not fit 32 bits.
#include <string>

#include <gtest/gtest.h>

#include "runtime/expire.h"
#include "util.h"

namespace {

constexpr u32 kBad = static_cast<u32>(-1);
constexpr u32 kDay = 86400;

TEST(Expire, ExpireStrings) {
  // At time 0 only the interval's own size bounds it.
  const u32 now = 0;
  struct {
    const char *text;
    u32 want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"10", 10 * kDay},
      {"5d", 5 * kDay},
      {"5D", 5 * kDay},
      {"2w", 14 * kDay},
      {"3m", 90 * kDay},
      {"1y", 365 * kDay},
      {"2Y", 730 * kDay},
      {"seconds=3600", 3600},
      {"seconds=", 0},
      {"2x", kBad},
      {"2ww", kBad},
      {"w2", kBad},
      {"-1", kBad},
      {" 2w", kBad},
      // 136 years still fit in 32 bits; 137 do not and must not wrap around
      // to a few hundred days.
      {"136y", 136u * 365 * kDay},
      {"137y", kBad},
      {"49710", 49710u * kDay},
      {"49711", kBad},
      {"7101w", 49707u * kDay},
      {"7102w", kBad},
      {"99999999999999999999", kBad},
      {"seconds=4294967295", kBad},
      {"seconds=99999999999", kBad},
      {"seconds=-5", kBad},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_expire_string(now, c.text), c.want) << c.text;
  }
}

TEST(Expire, ExpireDates) {
  const u32 ref = scan_isodatestr("2030-01-01");
  ASSERT_NE(ref, 0u);
  EXPECT_EQ(parse_expire_string(ref, "2030-01-08"), scan_isodatestr("2030-01-08") - ref);
  // A date at or before the reference time is not a validity period.
  EXPECT_EQ(parse_expire_string(ref, "2030-01-01"), kBad);
  EXPECT_EQ(parse_expire_string(ref + 1, "2030-01-01"), kBad);
  EXPECT_EQ(parse_expire_string(ref, "2029-12-31"), kBad);
  EXPECT_EQ(parse_expire_string(ref, "2030-13-01"), kBad);
}

TEST(Expire, ValidDaysAndCreationStrings) {
  EXPECT_EQ(check_valid_days("12"), 1);
  EXPECT_EQ(check_valid_days("1w"), 7);
  EXPECT_EQ(check_valid_days("1M"), 30);
  EXPECT_EQ(check_valid_days("1y"), 365);
  EXPECT_EQ(check_valid_days("1q"), 0);
  EXPECT_EQ(check_valid_days("y"), 0);

  EXPECT_EQ(parse_creation_string(""), 0u);
  EXPECT_EQ(parse_creation_string("seconds=1234"), 1234u);
  EXPECT_EQ(parse_creation_string("seconds=99999999999"), 0u);
  EXPECT_EQ(parse_creation_string("2020-01-01"), scan_isodatestr("2020-01-01"));
  EXPECT_EQ(parse_creation_string("20200101T120000"), 1577880000u);
  EXPECT_EQ(parse_creation_string("yesterday"), 0u);
}

// A period whose end does not fit a 32-bit time is refused, whatever its
// form, instead of wrapping to an end just after (or before) the start.
TEST(Expire, EndMustFit32Bits) {
  const u32 now = scan_isodatestr("2026-12-27");
  ASSERT_NE(now, 0u);
  const u32 room = 0xffffffffu - now;
  struct {
    const char *text;
    u32 want;
  } cases[] = {
      {"80y", kBad},
      {"seconds=4000000000", kBad},
      {"29000", kBad},
      {"79y", 79u * 365 * kDay},
      {"seconds=2000000000", 2000000000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_expire_string(now, c.text), c.want) << c.text;
  }
  // The last second that fits, and the one after it.
  EXPECT_EQ(parse_expire_string(now, ("seconds=" + std::to_string(room)).c_str()), room);
  EXPECT_EQ(parse_expire_string(now, ("seconds=" + std::to_string(room + 1ULL)).c_str()), kBad);
}

}  // namespace
