// How long a key or a signature stays valid: the answer to the expiry
// question, or an --default-sig-expire text, in seconds from a reference
// time.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keygen.h"
#include "status.h"
#include "util.h"

namespace {

constexpr u32 kInvalid = static_cast<u32>(-1);
constexpr u64 kSecondsPerDay = 86400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The days one unit of the text stands for, 0 when the text is no number
// with an optional unit.
unsigned check_valid_days(const char *s) {
  if (!is_digit(*s)) {
    return 0;
  }
  while (is_digit(*s)) {
    s++;
  }
  if (!*s) {
    return 1;
  }
  if (s[1]) {
    return 0;
  }
  switch (*s) {
    case 'd':
    case 'D':
      return 1;
    case 'w':
    case 'W':
      return 7;
    case 'm':
    case 'M':
      return 30;
    case 'y':
    case 'Y':
      return 365;
    default:
      return 0;
  }
}

}  // namespace

u32 parse_expire_string(u32 timestamp, const char *string) {
  if (!*string) {
    return 0;
  }
  if (!std::strncmp(string, "seconds=", 8)) {
    return static_cast<u32>(std::atoi(string + 8));
  }
  const u32 abs_date = scan_isodatestr(string);
  if (abs_date && abs_date > timestamp) {
    return abs_date - timestamp;
  }
  const unsigned mult = check_valid_days(string);
  if (!mult) {
    return kInvalid;
  }
  // In 64 bits, so that a span too long for the 32-bit fields is refused
  // instead of wrapping to a short one.
  errno = 0;
  const unsigned long long count = std::strtoull(string, nullptr, 10);
  if (errno || count > UINT32_MAX) {
    return kInvalid;
  }
  const u64 seconds = count * mult * kSecondsPerDay;
  return seconds >= kInvalid ? kInvalid : static_cast<u32>(seconds);
}

u32 ask_expire_interval(u32 timestamp, int object, const char *def_expire) {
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
  u32 interval = 0;
  for (;;) {
    char *answer;
    if (object == 0) {
      answer = cpr_get("keygen.valid", _("Key is valid for? (0) "));
    } else {
      char *prompt = xasprintf(_("Signature is valid for? (%s) "), def_expire);
      answer = cpr_get("siggen.valid", prompt);
      xfree(prompt);
    }
    cpr_kill_prompt();
    // At the end of the input nobody is left to ask: the default holds.
    const bool end_of_input = !answer || (answer[0] == 0x04 && !answer[1]);
    if (end_of_input || (answer && !*trim_spaces(answer))) {
      xfree(answer);
      answer = xstrdup(object == 0 ? "" : def_expire);
    }
    interval = parse_expire_string(timestamp, answer);
    xfree(answer);
    if (interval == kInvalid) {
      tty_printf(_("invalid value\n"));
      if (end_of_input) {
        return 0;
      }
      continue;
    }
    if (!interval) {
      tty_printf(object == 0 ? _("Key does not expire at all\n") : _("Signature does not expire at all\n"));
    } else {
      const u32 expiry = timestamp + interval;
      tty_printf(object == 0 ? _("Key expires at %s\n") : _("Signature expires at %s\n"), asctimestamp(expiry));
      if (static_cast<std::int32_t>(expiry) < 0) {
        tty_printf(_("Your system can't display dates beyond 2038.\n"
                     "However, it will be correctly handled up to 2106.\n"));
      } else if (expiry < timestamp) {
        tty_printf(_("invalid value\n"));
        if (end_of_input) {
          return 0;
        }
        continue;
      }
    }
    if (end_of_input || cpr_enabled() || cpr_get_answer_is_yes("keygen.valid.okay", _("Is this correct? (y/N) "))) {
      break;
    }
  }
  return interval;
}
