// Time stamps: the current time, parsing of ISO dates and the printing of
// durations and stamps in UTC and local time.
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <langinfo.h>

#include "util.h"

namespace {

// A stamp prints as a signed 32-bit time; 2^31 and above are invalid.
bool valid_stamp(u32 stamp) { return stamp <= static_cast<u32>(INT32_MAX); }

// Reads n decimal digits at s into *r; false when one is not a digit.
bool digits(const char *s, int n, int *r) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  *r = v;
  return true;
}

// A time from mktime or timegm as a stamp; 0 for an error or a time that a
// stamp cannot hold.
u32 to_stamp(time_t t) {
  if (t < 0 || static_cast<unsigned long long>(t) > UINT32_MAX) {
    return 0;
  }
  return static_cast<u32>(t);
}

// Broken-down fields of a valid stamp, narrowed so that the compiler can see
// they fit the fixed-size buffers (valid stamps end in 2038).
unsigned short year_of(const struct tm &tm) { return static_cast<unsigned short>(1900 + tm.tm_year); }
byte field(int v) { return static_cast<byte>(v); }

}  // namespace

u32 make_timestamp(void) { return static_cast<u32>(std::time(nullptr)); }

u32 scan_isodatestr(const char *string) {
  int year, month, day;
  if (std::strlen(string) != 10 || string[4] != '-' || string[7] != '-' || !digits(string, 4, &year) ||
      !digits(string + 5, 2, &month) || !digits(string + 8, 2, &day)) {
    return 0;
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) {
    return 0;
  }
  struct tm tmbuf = {};
  tmbuf.tm_year = year - 1900;
  tmbuf.tm_mon = month - 1;
  tmbuf.tm_mday = day;
  tmbuf.tm_isdst = -1;
  return to_stamp(std::mktime(&tmbuf));
}

u32 isotime2seconds(const char *string) {
  int year, month, day, hour, minute, sec;
  if (!digits(string, 8, &year) || string[8] != 'T' || !digits(string + 9, 6, &hour)) {
    return 0;
  }
  const char end = string[15];
  if (end && !std::isspace(static_cast<byte>(end)) && end != ':' && end != ',') {
    return 0;
  }
  day = year % 100;
  month = year / 100 % 100;
  year /= 10000;
  sec = hour % 100;
  minute = hour / 100 % 100;
  hour /= 10000;
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || sec > 61) {
    return 0;
  }
  struct tm tmbuf = {};
  tmbuf.tm_year = year - 1900;
  tmbuf.tm_mon = month - 1;
  tmbuf.tm_mday = day;
  tmbuf.tm_hour = hour;
  tmbuf.tm_min = minute;
  tmbuf.tm_sec = sec;
  return to_stamp(::timegm(&tmbuf));
}

const char *strtimevalue(u32 value) {
  static char buffer[30];
  const unsigned minutes = value / 60 % 60;
  const unsigned hours = value / 3600 % 24;
  const unsigned days = value / 86400 % 365;
  const unsigned years = value / 86400 / 365;
  std::snprintf(buffer, sizeof buffer, "%uy%ud%uh%um", years, days, hours, minutes);
  const char *p = buffer;
  if (!years) {
    p = std::strchr(p, 'y') + 1;
    if (!days) {
      p = std::strchr(p, 'd') + 1;
    }
  }
  return p;
}

const char *strtimestamp(u32 stamp) {
  static char buffer[16];
  const time_t t = stamp;
  struct tm tmbuf;
  if (!valid_stamp(stamp) || !::gmtime_r(&t, &tmbuf)) {
    return "\?\?\?\?-\?\?-\?\?";
  }
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year_of(tmbuf), field(tmbuf.tm_mon + 1),
                field(tmbuf.tm_mday));
  return buffer;
}

const char *isotimestamp(u32 stamp) {
  static char buffer[30];
  const time_t t = stamp;
  struct tm tmbuf;
  if (!valid_stamp(stamp) || !::gmtime_r(&t, &tmbuf)) {
    return "\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?";
  }
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year_of(tmbuf),
                field(tmbuf.tm_mon + 1), field(tmbuf.tm_mday), field(tmbuf.tm_hour), field(tmbuf.tm_min),
                field(tmbuf.tm_sec));
  return buffer;
}

const char *asctimestamp(u32 stamp) {
  static char buffer[50];
  static char fmt[50];
  const time_t t = stamp;
  struct tm tmbuf;
  if (!valid_stamp(stamp) || !::localtime_r(&t, &tmbuf)) {
    return "\?\?\?\?-\?\?-\?\?";
  }
  // The locale's format, always with the time zone name.
  std::snprintf(fmt, sizeof fmt, "%.46s", ::nl_langinfo(D_T_FMT));
  if (!std::strstr(fmt, "%Z")) {
    std::strcat(fmt, " %Z");
  }
  if (!std::strftime(buffer, sizeof buffer - 1, fmt, &tmbuf)) {
    buffer[0] = 0;
  }
  buffer[sizeof buffer - 1] = 0;
  return buffer;
}
