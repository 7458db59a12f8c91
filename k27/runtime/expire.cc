// Validity periods and creation times as users write them: "2w", "3m",
// "1y", "10", a date, or an exact number of seconds.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keygen/keygen.h"
#include "util.h"

namespace {

constexpr u32 kInvalid = static_cast<u32>(-1);

// The decimal number at the start of s, or false when there is none or it
// does not fit 32 bits (an unchecked conversion would wrap silently).
bool leading_u32(const char *s, u32 *value) {
  if (!std::isdigit(static_cast<byte>(*s))) {
    return false;
  }
  errno = 0;
  const unsigned long long v = std::strtoull(s, nullptr, 10);
  if (errno == ERANGE || v > 0xffffffffULL) {
    return false;
  }
  *value = static_cast<u32>(v);
  return true;
}

// The number after "seconds=", taken as it is (no digits read as 0); a
// negative count or one beyond 32 bits is invalid rather than wrapped.
bool seconds_value(const char *string, u32 *value) {
  if (std::strncmp(string, "seconds=", 8)) {
    return false;
  }
  errno = 0;
  const long long v = std::strtoll(string + 8, nullptr, 10);
  *value = errno == ERANGE || v < 0 || v >= kInvalid ? kInvalid : static_cast<u32>(v);
  return true;
}

}  // namespace

int check_valid_days(const char *s) {
  if (!std::isdigit(static_cast<byte>(*s))) {
    return 0;
  }
  while (std::isdigit(static_cast<byte>(*s))) {
    s++;
  }
  if (!*s) {
    return 1;
  }
  if (s[1]) {
    return 0;
  }
  switch (*s) {
    case 'd': case 'D': return 1;
    case 'w': case 'W': return 7;
    case 'm': case 'M': return 30;
    case 'y': case 'Y': return 365;
    default: return 0;
  }
}

namespace {

// The interval a string names, or kInvalid.
u32 interval_of(u32 timestamp, const char *string) {
  u32 seconds;
  if (seconds_value(string, &seconds)) {
    return seconds;
  }
  const u32 abs_date = scan_isodatestr(string);
  if (abs_date && abs_date > timestamp) {
    return abs_date - timestamp;
  }
  const int mult = check_valid_days(string);
  u32 n;
  if (!mult || !leading_u32(string, &n)) {
    return kInvalid;
  }
  // In 64 bits: "137y" must not wrap around to a few hundred days.
  const unsigned long long total = static_cast<unsigned long long>(mult) * n * 86400ULL;
  return total >= kInvalid ? kInvalid : static_cast<u32>(total);
}

}  // namespace

u32 parse_expire_string(u32 timestamp, const char *string) {
  if (!*string) {
    return 0;
  }
  const u32 interval = interval_of(timestamp, string);
  // Keys and signatures keep their end as a 32-bit time: an end past 2106
  // would wrap to a time before their creation.
  if (interval == kInvalid || static_cast<unsigned long long>(timestamp) + interval > 0xffffffffULL) {
    return kInvalid;
  }
  return interval;
}

u32 parse_creation_string(const char *string) {
  if (!*string) {
    return 0;
  }
  u32 seconds;
  if (seconds_value(string, &seconds)) {
    return seconds == kInvalid ? 0 : seconds;
  }
  if (u32 stamp = scan_isodatestr(string)) {
    return stamp;
  }
  return isotime2seconds(string);
}
