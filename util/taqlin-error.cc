// Texts of the agent protocol's error codes.
#include <cstdio>

#include "taqlin.h"

namespace {

// Maps a numeric protocol error to a text. Client codes count up from 0 and server codes from
// TAQLIN_Not_Implemented, and each range indexes its own table directly, so the texts must stand
// in the order of the constants. A code outside both ranges is either one of the two user error
// bounds or gets formatted as a number.
constexpr const char *kClientTexts[] = {
    "no error",        "general error",   "out of core",           "invalid value",
    "timeout",         "read error",      "write error",           "problem starting server",
    "not a server",    "not a client",    "nested commands",       "invalid response",
    "no data callback", "no inquire callback", "connect failed",   "accept failed",
};

constexpr const char *kServerTexts[] = {
    "not implemented",   "server fault",       "invalid command",
    "unknown command",   "syntax error",       "parameter error",
    "parameter conflict", "line too long",     "line not terminated",
    "no input",          "no output",          "canceled",
    "unsupported algorithm", "server resource problem", "server io error",
    "server bug",        "no data available",  "invalid data",
    "unexpected command", "too much data",     "inquire unknown",
    "inquire error",     "invalid option",     "invalid index",
    "unexpected status", "unexpected data",    "invalid status",
    "locale problem",    "not confirmed",
};

constexpr int kClientCount = static_cast<int>(sizeof kClientTexts / sizeof *kClientTexts);
constexpr int kServerCount = static_cast<int>(sizeof kServerTexts / sizeof *kServerTexts);
// A code added at the end without its text stops the build here; two swapped texts would go
// unnoticed.
static_assert(kClientCount == TAQLIN_Accept_Failed + 1);
static_assert(kServerCount == TAQLIN_Not_Confirmed - TAQLIN_Not_Implemented + 1);

}  // namespace

const char *taqlin_strerror(taqlin_error_t err) {
  if (err >= 0 && err < kClientCount) {
    return kClientTexts[err];
  }
  if (err >= TAQLIN_Not_Implemented && err <= TAQLIN_Not_Confirmed) {
    return kServerTexts[err - TAQLIN_Not_Implemented];
  }
  if (err == TAQLIN_USER_ERROR_FIRST) {
    return "user error first";
  }
  if (err == TAQLIN_USER_ERROR_LAST) {
    return "user error last";
  }
  // Shared by all calls, so a numeric text holds only until the next one is formatted.
  static char buf[50];
  const unsigned code = static_cast<unsigned>(err);
  // A nonzero top byte is shown apart from the low 24 bits: 0x02000005 gives "ec=2.5".
  if (code >> 24) {
    std::snprintf(buf, sizeof buf, "ec=%u.%u", code >> 24, code & 0xffffff);
  } else {
    std::snprintf(buf, sizeof buf, "ec=%d", err);
  }
  return buf;
}
