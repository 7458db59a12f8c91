// Domain restrictions of trust signatures. The expression comes from the
// signer, so before it is compiled it is made into a plain pattern in
// which "." is the only operator; the usual frame of a domain restriction,
// "<[^>]+[@.]" ... ">$", is kept as it is.
//
// Every other character must come out literal. A backslash is put only
// before the characters that are operators of an extended expression: the
// system's engine gives escaped letters and digits meanings of their own
// (\w, \s, \b, back-references), so those are copied bare.
#include <regex.h>

#include <cstring>
#include <string>

#include "trustdb-local.h"
#include "util.h"

namespace {

constexpr char kFrameStart[] = "<[^>]+[@.]";
constexpr char kFrameEnd[] = ">$";

// The characters that ERE gives a meaning to outside brackets ("]" and "}"
// alone are ordinary, and escaping them is not defined).
bool is_operator(char c) { return c && std::strchr(".[()*+?{|^$\\", c); }

void put_literal(std::string &out, char c) {
  if (is_operator(c)) {
    out += '\\';
  }
  out += c;
}

std::string sanitize_regexp(const char *old) {
  const size_t len = std::strlen(old);
  const size_t frame = sizeof kFrameStart - 1;
  size_t start = 0, end = len;
  std::string out;
  if (len >= 12 && !std::strncmp(old, kFrameStart, frame) && !std::strcmp(old + len - 2, kFrameEnd)) {
    out.assign(old, frame);
    start = frame;
    end = len - 2;
  }
  bool escaped = false;
  for (size_t i = start; i < end; i++) {
    const char c = old[i];
    if (escaped) {
      put_literal(out, c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      out += c;
    } else {
      put_literal(out, c);
    }
  }
  if (escaped) {
    out += '\\';  // a trailing backslash does not compile: nothing matches
  }
  if (start) {
    out += kFrameEnd;
  }
  return out;
}

}  // namespace

int check_regexp(const char *expr, const char *string) {
  const std::string safe = sanitize_regexp(expr);
  int ret = 0;
  regex_t pat;
  if (!::regcomp(&pat, safe.c_str(), REG_ICASE | REG_NOSUB | REG_EXTENDED)) {
    ret = !::regexec(&pat, string, 0, nullptr, 0);
    ::regfree(&pat);
  }
  if (trust_debug()) {
    k27_log_debug("regexp `%s' (`%s') on `%s': %s\n", safe.c_str(), expr, string, ret ? "YES" : "NO");
  }
  return ret;
}
