// Time stamps: parsing of ISO dates, durations, and printing in UTC and
// local time across the limits of a signed 32-bit time.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "util.h"

namespace {

// Sets the time zone for one test and restores the previous one.
class TimeZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. tzset then makes the C library take up the new zone.
  explicit TimeZone(const char *tz) {
    if (const char *old = std::getenv("TZ")) {
      saved_ = old;
      had_ = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Objects in one scope are destroyed in reverse order, so each puts back the zone it found and
  // the outermost restores the original. A variable that was unset is removed again, not left
  // empty.
  ~TimeZone() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty string, which saved_ alone could not.
  bool had_ = false;
};

TEST(TimeTest, ScanIsoDate) {
  // The scanner takes a date as local midnight, so the zone is pinned to make the expected values
  // hold on any machine.
  TimeZone tz("UTC0");
  const struct {
    const char *in;
    // 0 is both the stamp of 1970-01-01 and the answer for refused input. A day up to 31 passes in
    // any month: 2009-02-31 is 61 days after January 1, 1230768000 + 61 * 86400 = 1236038400.
    u32 want;
  } cases[] = {
      {"1970-01-01", 0},          {"1970-01-02", 86400},      {"2009-01-01", 1230768000},
      {"2009-02-31", 1236038400},  // rolls over into 2009-03-03
      {"1969-12-31", 0},          {"2009-13-01", 0},          {"2009-00-10", 0},
      {"2009-01-32", 0},          {"2009-01-00", 0},          {"2009-1-01", 0},
      {"2009-01-01x", 0},         {"2009/01/01", 0},          {"20a9-01-01", 0},
      {"", 0},                    {"2038-01-19", 2147472000}, {"2106-02-07", 4294944000u},
      {"2106-02-08", 0},  // beyond what a stamp holds
  };
  for (const auto &c : cases) {
    EXPECT_EQ(scan_isodatestr(c.in), c.want) << c.in;
  }
}

TEST(TimeTest, ScanIsoDateIsLocalMidnight) {
  TimeZone tz("EST5");
  // EST5 is five hours behind UTC, so local midnight is 05:00 UTC, a larger stamp: 1230786000.
  EXPECT_EQ(scan_isodatestr("2009-01-01"), 1230768000u + 5 * 3600);
  // This object saves EST5 as its old value; one hour east, midnight comes 3600 seconds earlier in
  // UTC.
  TimeZone east("CET-1");
  EXPECT_EQ(scan_isodatestr("2009-01-01"), 1230768000u - 3600);
  EXPECT_EQ(scan_isodatestr("1970-01-01"), 0u);  // before the epoch in UTC
}

// No zone is set because this format is read as UTC. Second 60 is accepted and runs into the next
// day, 1230768000 + 86400 = 1230854400, while 62 is refused. A space, colon or comma may follow
// the seconds, but not a Z.
TEST(TimeTest, IsoTimeToSeconds) {
  const struct {
    const char *in;
    u32 want;
  } cases[] = {
      {"20090101T000000", 1230768000},  {"20090101T000000Z", 0},         {"20090101T235960", 1230854400},
      {"20090101T120000 x", 1230811200}, {"20090101T120000:", 1230811200}, {"20090101T120000,", 1230811200},
      {"19700101T000001", 1},            {"19691231T235959", 0},          {"20090101T240000", 0},
      {"20090101T006000", 0},            {"20090101T000062", 0},          {"20091301T000000", 0},
      {"2009010T000000", 0},             {"20090101 000000", 0},          {"", 0},
      {"20380119T031407", 2147483647},   {"21060207T062815", 4294967295u}, {"21060207T062816", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isotime2seconds(c.in), c.want) << c.in;
  }
}

// Years count as 365 days and leftover seconds are dropped. 4294967295 is 136 years with 6071295
// seconds left, then 70 days with 23295 left, which is 6h28m and 15 seconds.
TEST(TimeTest, DurationValues) {
  const struct {
    u32 in;
    const char *want;
  } cases[] = {
      {0, "0h0m"},      {59, "0h0m"},        {300, "0h5m"},           {90000, "1d1h0m"},
      {31536000, "1y0d0h0m"}, {31536000 + 86400 + 3660, "1y1d1h1m"}, {4294967295u, "136y70d6h28m"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(strtimevalue(c.in), c.want) << c.in;
  }
}

TEST(TimeTest, UtcStampsAcrossTheLimits) {
  EXPECT_STREQ(strtimestamp(0), "1970-01-01");
  EXPECT_STREQ(isotimestamp(0), "1970-01-01 00:00:00");
  EXPECT_STREQ(strtimestamp(1230768000), "2009-01-01");
  EXPECT_STREQ(isotimestamp(1230811261), "2009-01-01 12:01:01");
  EXPECT_STREQ(strtimestamp(2147483647), "2038-01-19");
  EXPECT_STREQ(isotimestamp(2147483647), "2038-01-19 03:14:07");
  // The marks are escaped because two of them followed by a minus form a trigraph. One second past
  // the signed 32-bit maximum already gives the marks instead of a date.
  EXPECT_STREQ(strtimestamp(2147483648u), "\?\?\?\?-\?\?-\?\?");
  EXPECT_STREQ(isotimestamp(2147483648u), "\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?");
  EXPECT_STREQ(strtimestamp(4294967295u), "\?\?\?\?-\?\?-\?\?");
}

TEST(TimeTest, LocalStampShowsTheZone) {
  TimeZone tz("UTC0");
  EXPECT_STREQ(asctimestamp(0), "Thu Jan  1 00:00:00 1970 UTC");
  EXPECT_STREQ(asctimestamp(2147483647), "Tue Jan 19 03:14:07 2038 UTC");
  // Out of range, the result is only the date-shaped marks, without time or zone.
  EXPECT_STREQ(asctimestamp(2147483648u), "\?\?\?\?-\?\?-\?\?");
  TimeZone est("EST5");
  EXPECT_STREQ(asctimestamp(0), "Wed Dec 31 19:00:00 1969 EST");
}

TEST(TimeTest, MakeTimestampIsNow) {
  // Reading the clock first gives a lower bound; the five seconds above it allow for a slow run.
  const u32 before = static_cast<u32>(std::time(nullptr));
  const u32 now = make_timestamp();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

}  // namespace
