// The request header record and its parser, the timeout, the search-term
// classes and the result-code mapping shared by the helpers.
#include "ksutil.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ks-strlist.h"
#include "util.h"

namespace {

// Matches "KEYWORD", optional white space and a value of up to limit
// non-blank characters (cut there) into value; false when the line is not
// of that form.
bool keyword_value(const char *line, const char *keyword, size_t limit, char *value) {
  // value needs limit + 1 bytes. "PORT 11371" with limit 10 gives "11371"; since the white space
  // is optional, "PORT11371" gives the same.
  const size_t klen = std::strlen(keyword);
  if (std::strncmp(line, keyword, klen)) {
    return false;
  }
  const char *p = line + klen;
  p += std::strspn(p, " \t\n\r\f\v");
  size_t n = std::strcspn(p, " \t\n\r\f\v");
  if (!n) {
    return false;
  }
  if (n > limit) {
    n = limit;
  }
  std::memcpy(value, p, n);
  value[n] = 0;
  return true;
}

// Replaces *field with a copy of value; false when memory is short.
bool replace_copy(char **field, const char *value) {
  // The copy is made before the old value is freed, so a failure leaves the field as it was.
  char *copy = xtrystrdup(value);
  if (!copy) {
    return false;
  }
  xfree(*field);
  *field = copy;
  return true;
}

// A decimal number as atoi reads it, kept within 0 and INT_MAX.
unsigned option_number(const char *s) {
  s += std::strspn(s, " \t");
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+') {
    s++;
  }
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    // Digits stop counting once v reaches INT_MAX, so v stays far below the range of long long.
    // For "3000000000" v is 300000000 before the last digit and 3000000000 after it, and the
    // result is INT_MAX.
    if (v < INT_MAX) {
      v = v * 10 + (*s - '0');
    }
  }
  // "-5", "0" and a text without digits all give 0.
  if (negative || !v) {
    return 0;
  }
  return v > INT_MAX ? INT_MAX : static_cast<unsigned>(v);
}

bool starts_with_nocase(const char *s, const char *prefix) {
  return !ascii_strncasecmp(s, prefix, std::strlen(prefix));
}

// The options every helper understands; 0 or KS_ERR_NO_MEMORY.
int generic_option(const char *text, struct ks_options *opt) {
  const bool no = starts_with_nocase(text, "no-");
  const char *start = no ? text + 3 : text;
  struct flag_option {
    const char *name;
    void (*set)(struct ks_options *, bool);
  };
  static constexpr flag_option kFlags[] = {
      {"include-disabled", [](struct ks_options *o, bool on) { o->flags.include_disabled = on; }},
      {"include-revoked", [](struct ks_options *o, bool on) { o->flags.include_revoked = on; }},
      {"include-subkeys", [](struct ks_options *o, bool on) { o->flags.include_subkeys = on; }},
      {"check-cert", [](struct ks_options *o, bool on) { o->flags.check_cert = on; }},
  };
  // Compared as a prefix so that "=" and a number may follow: "verbose=3" sets the level, while
  // each bare "verbose" raises it by one.
  if (starts_with_nocase(start, "verbose")) {
    if (no) {
      opt->verbose = 0;
    } else if (start[7] == '=') {
      opt->verbose = option_number(start + 8);
    } else {
      opt->verbose++;
    }
    return 0;
  }
  for (const flag_option &f : kFlags) {
    // The plain flags must match as a whole word; "check-certs" is not taken for "check-cert".
    if (!ascii_strcasecmp(start, f.name)) {
      f.set(opt, !no);
      return 0;
    }
  }
  if (starts_with_nocase(start, "debug")) {
    if (no) {
      opt->debug = 0;
    } else if (start[5] == '=') {
      opt->debug = option_number(start + 6);
    } else if (!start[5]) {
      opt->debug = 1;
    }
    return 0;
  }
  if (starts_with_nocase(start, "timeout")) {
    if (no) {
      opt->timeout = 0;
    } else if (start[7] == '=') {
      // "timeout=0" has the same effect as "no-timeout", because arm_timeout skips a value of 0.
      opt->timeout = option_number(start + 8);
    } else if (!start[7]) {
      opt->timeout = KS_DEFAULT_TIMEOUT;
    }
    return 0;
  }
  if (starts_with_nocase(start, "max-fetch-size")) {
    if (no) {
      // The negated form goes back to the default bound instead of lifting it. In the same way
      // "max-fetch-size=0" is ignored below, so an option cannot set the bound to 0.
      opt->max_fetch = KS_MAX_FETCH_SIZE;
    } else if (start[14] == '=' && option_number(start + 15)) {
      opt->max_fetch = option_number(start + 15);
    }
    return 0;
  }
  if (starts_with_nocase(start, "ca-cert-file")) {
    if (no) {
      xfree(opt->ca_cert_file);
      opt->ca_cert_file = nullptr;
    } else if (start[12] == '=' && !replace_copy(&opt->ca_cert_file, start + 13)) {
      return KS_ERR_NO_MEMORY;
    }
  }
  // An unknown option is no error here, since it may be one that the helper itself understands.
  return 0;
}

// _exit may be called from a signal handler, where exit may not. It flushes no stdio buffers, so
// reply text still held in one is lost.
void timeout_handler(int) { ::_exit(KS_ERR_TIMEOUT); }

}  // namespace

STRLIST ks_try_strlist_node(const char *text) {
  const size_t len = std::strlen(text);
  auto *node = static_cast<STRLIST>(xtrymalloc(sizeof(struct string_list) + len));
  if (node) {
    node->next = nullptr;
    node->flags = 0;
    std::memcpy(node->d, text, len + 1);
  }
  return node;
}

// The caller owns the record and releases it with free_ks_options. Returns NULL when memory is
// short.
struct ks_options *init_ks_options(void) {
  auto *opt = static_cast<struct ks_options *>(xtrymalloc(sizeof(struct ks_options)));
  if (!opt) {
    return nullptr;
  }
  // Leaves every string null until a header line sets it; only path gets a default below.
  std::memset(opt, 0, sizeof *opt);
  opt->action = KS_UNKNOWN;
  opt->flags.include_revoked = 1;
  opt->flags.include_subkeys = 1;
  opt->flags.check_cert = 1;
  opt->timeout = KS_DEFAULT_TIMEOUT;
  opt->max_fetch = KS_MAX_FETCH_SIZE;
  opt->path = xtrystrdup("/");
  if (!opt->path) {
    xfree(opt);
    return nullptr;
  }
  return opt;
}

void free_ks_options(struct ks_options *opt) {
  if (!opt) {
    return;
  }
  for (char *s : {opt->host, opt->port, opt->scheme, opt->auth, opt->path, opt->opaque, opt->ca_cert_file}) {
    xfree(s);
  }
  xfree(opt);
}

// Returns 0 for a line that is dealt with, a positive result code for one that must end the run,
// and -1 for one the caller may look at itself.
int parse_ks_options(const char *line, struct ks_options *opt) {
  if (line[0] == '#') {
    return 0;
  }
  // Holds the longest limit in use, 1024 for PATH and OPAQUE, plus the terminator. A field with a
  // larger limit needs a larger buffer.
  char value[1025];
  // The limit of 7 is the length of "getname", the longest command word. An unknown word leaves
  // action as it was.
  if (keyword_value(line, "COMMAND", 7, value)) {
    static constexpr struct {
      const char *word;
      enum ks_action action;
    } kCommands[] = {{"get", KS_GET}, {"getname", KS_GETNAME}, {"send", KS_SEND}, {"search", KS_SEARCH}};
    for (const auto &c : kCommands) {
      if (!ascii_strcasecmp(value, c.word)) {
        opt->action = c.action;
      }
    }
    return 0;
  }
  static constexpr struct {
    const char *keyword;
    size_t limit;
    char *ks_options::*field;
  } kFields[] = {
      {"HOST", 80, &ks_options::host},      {"PORT", 10, &ks_options::port},
      {"SCHEME", 20, &ks_options::scheme},  {"AUTH", 128, &ks_options::auth},
      {"PATH", 1024, &ks_options::path},    {"OPAQUE", 1024, &ks_options::opaque},
  };
  for (const auto &f : kFields) {
    if (keyword_value(line, f.keyword, f.limit, value)) {
      // A repeated keyword replaces the earlier value. One without a value does not match at all,
      // and the line ends up at the -1 below.
      return replace_copy(&(opt->*f.field), value) ? 0 : KS_ERR_NO_MEMORY;
    }
  }
  if (!std::strncmp(line, "VERSION", 7)) {
    const char *p = line + 7;
    p += std::strspn(p, " \t\n\r\f\v");
    // Steps over one sign to check that a digit follows; without a digit the line is not treated
    // as a version.
    const char *digits = p + (*p == '+' || *p == '-');
    if (*digits >= '0' && *digits <= '9') {
      // strtoll clamps a number that is too large instead of wrapping it, so it cannot turn into
      // the right version by overflow.
      return std::strtoll(p, nullptr, 10) == KS_PROTOCOL_VERSION ? 0 : KS_ERR_VERSION;
    }
  }
  if (!std::strncmp(line, "OPTION", 6)) {
    const char *p = line + 6;
    p += std::strspn(p, " \t\n\r\f\v");
    size_t n = std::strcspn(p, "\n");
    if (n) {
      char text[257];
      if (n > 256) {
        n = 256;
      }
      std::memcpy(text, p, n);
      text[n] = 0;
      if (generic_option(text, opt)) {
        return KS_ERR_NO_MEMORY;
      }
    }
  }
  // OPTION lines end here even when generic_option has applied them, which lets read_header offer
  // them to the helper as well.
  return -1;
}

const char *ks_action_to_string(enum ks_action action) {
  switch (action) {
    case KS_UNKNOWN:
      return "UNKNOWN";
    case KS_GET:
      return "GET";
    case KS_GETNAME:
      return "GETNAME";
    case KS_SEND:
      return "SEND";
    case KS_SEARCH:
      return "SEARCH";
  }
  return "?";
}

void print_nocr(FILE *stream, const char *text) {
  for (; *text; text++) {
    if (*text != '\r') {
      std::fputc(*text, stream);
    }
  }
}

// Must come before arm_timeout: without the handler SIGALRM would kill the process, and the caller
// would not get KS_ERR_TIMEOUT as exit status.
int register_timeout(void) {
  struct sigaction act {};
  act.sa_handler = timeout_handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  return ::sigaction(SIGALRM, &act, nullptr) ? -1 : 0;
}

// A process has one alarm, so each call replaces the one still pending, and 0 cancels it.
void set_timeout(unsigned seconds) { ::alarm(seconds); }

void arm_timeout(const struct ks_options *opt) {
  if (opt->timeout) {
    set_timeout(opt->timeout);
  }
}

// Moves *search past the marker or the "0x" that decided the class, so the caller goes on with the
// bare term. A key ID without "0x" and a plain text are left in place.
enum ks_search_type classify_ks_search(const char **search) {
  const char *s = *search;
  switch (s[0]) {
    case '*':
      (*search)++;
      return KS_SEARCH_SUBSTR;
    case '=':
      (*search)++;
      return KS_SEARCH_EXACT;
    case '<':
      (*search)++;
      return KS_SEARCH_MAIL;
    case '@':
      (*search)++;
      return KS_SEARCH_MAILSUB;
    default:
      break;
  }
  const size_t len = std::strlen(s);
  if (s[0] == '0' && s[1] == 'x' && std::strspn(s, "0123456789abcdefABCDEFx") == len) {
    // Ten characters are "0x" and the 8 of a short key ID; 18 are "0x" and the 16 of a long one.
    if (len == 10) {
      *search += 2;
      return KS_SEARCH_KEYID_SHORT;
    }
    if (len == 18) {
      *search += 2;
      return KS_SEARCH_KEYID_LONG;
    }
  }
  // Only the lengths 8 and 16 count as key IDs. "DEADBEEF" is a short one, while "BEEF" or 40 hex
  // digits fall through to the substring search, as does an empty text.
  if (std::strspn(s, "0123456789abcdefABCDEF") == len) {
    if (len == 8) {
      return KS_SEARCH_KEYID_SHORT;
    }
    if (len == 16) {
      return KS_SEARCH_KEYID_LONG;
    }
  }
  return KS_SEARCH_SUBSTR;
}

// Reduces the transfer results to the helpers' exit codes; a result without a case of its own
// becomes the general KS_ERR_INTERNAL.
int curl_err_to_ovx_err(CURLcode error) {
  switch (error) {
    case CURLE_OK:
      return KS_ERR_NONE;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return KS_ERR_NO_HANDLER;
    case CURLE_COULDNT_CONNECT:
      return KS_ERR_UNREACHABLE;
    case CURLE_FTP_COULDNT_RETR_FILE:
      return KS_ERR_KEY_NOT_FOUND;
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_HEADER_TOO_LONG:
      return KS_ERR_TOO_LARGE;
    default:
      return KS_ERR_INTERNAL;
  }
}
