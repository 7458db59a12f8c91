// Validity periods as users write them, measured from a start time: a
// period whose end would not fit a 32-bit time.
#include <string>

#include <gtest/gtest.h>

#include "keygen/keygen.h"
#include "util.h"

namespace {

constexpr u32 kBad = static_cast<u32>(-1);
constexpr u32 kDay = 86400;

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
