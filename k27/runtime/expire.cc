// Validity periods and creation times as users write them: "2w", "3m",
// "1y", "10", a date, or an exact number of seconds; and the question for
// the validity period of a new key or signature.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "expire.h"
#include "options.h"
#include "status.h"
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

// The interval asked for, printed as the user will see it; false when it
// cannot be represented and must be asked again.
bool show_expiry(u32 timestamp, u32 interval, int object) {
  if (!interval) {
    tty_printf(object ? _("Signature does not expire at all\n") : _("Key does not expire at all\n"));
    return true;
  }
  const u32 end = timestamp + interval;
  tty_printf(object ? _("Signature expires at %s\n") : _("Key expires at %s\n"), asctimestamp(end));
  if (static_cast<int32_t>(end) < 0) {
    tty_printf(_("Your system can't display dates beyond 2038.\n"
                 "However, it will be correctly handled up to 2106.\n"));
  } else if (end < timestamp) {
    tty_printf(_("invalid value\n"));
    return false;
  }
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

namespace {

// The validity-period dialogue; with once, an invalid answer is not asked
// again and gives kInvalid.
u32 ask_interval(u32 timestamp, int object, const char *def_expire, bool once) {
  switch (object) {
    case 0:
      if (def_expire) {
        BUG();
      }
      tty_printf(_("Please specify how long the key should be valid.\n"
                   "         0 = key does not expire\n"
                   "      <n>  = key expires in n days\n"
                   "      <n>w = key expires in n weeks\n"
                   "      <n>m = key expires in n months\n"
                   "      <n>y = key expires in n years\n"));
      break;
    case 1:
      if (!def_expire) {
        BUG();
      }
      tty_printf(_("Please specify how long the signature should be valid.\n"
                   "         0 = signature does not expire\n"
                   "      <n>  = signature expires in n days\n"
                   "      <n>w = signature expires in n weeks\n"
                   "      <n>m = signature expires in n months\n"
                   "      <n>y = signature expires in n years\n"));
      break;
    default:
      BUG();
  }

  for (;;) {
    char *answer;
    if (object == 0) {
      answer = get_answer("keygen.valid", _("Key is valid for? (0) "));
    } else {
      char *prompt = xasprintf(_("Signature is valid for? (%s) "), def_expire);
      answer = get_answer("siggen.valid", prompt);
      xfree(prompt);
    }
    // At the end of the input nobody is left to ask: the default holds.
    const bool end_of_input = answer[0] == CONTROL_D && !answer[1];
    if (end_of_input || !*answer) {
      xfree(answer);
      answer = xstrdup(object == 0 ? "" : def_expire);
    }
    const u32 interval = parse_expire_string(timestamp, answer);
    xfree(answer);
    if (interval == kInvalid) {
      tty_printf(_("invalid value\n"));
    }
    if (interval == kInvalid || !show_expiry(timestamp, interval, object)) {
      if (once) {
        return kInvalid;
      }
      if (end_of_input) {
        return 0;
      }
      continue;
    }
    if (end_of_input || cpr_enabled() ||
        cpr_get_answer_is_yes("keygen.valid.okay", _("Is this correct? (y/N) "))) {
      return interval;
    }
  }
}

}  // namespace

u32 ask_expire_interval(u32 timestamp, int object, const char *def_expire) {
  return ask_interval(timestamp, object, def_expire, false);
}

bool ask_expire_interval_checked(u32 timestamp, int object, const char *def_expire, u32 *interval) {
  *interval = ask_interval(timestamp, object, def_expire, opt.batch != 0);
  return *interval != kInvalid;
}
