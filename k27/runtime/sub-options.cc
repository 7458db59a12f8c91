// Sub-option lists such as "show-photos,no-show-keyring show-sig-subpackets=2":
// items separated by commas or blanks, each a name (or an unambiguous
// prefix of one), optionally "no-" before it and "=value" after it.
#include <cstdio>
#include <cstring>

#include "main.h"
#include "util.h"

char *optsep(char **stringp) {
  char *tok = *stringp;
  if (!tok) {
    return nullptr;
  }
  char *end = std::strpbrk(tok, " ,=");
  if (!end) {
    *stringp = nullptr;
    return tok;
  }
  // Blanks and "=" after the name; an "=" among them starts a value.
  bool sawequals = false;
  char *ptr = end;
  for (; *ptr == ' ' || *ptr == '='; ptr++) {
    if (*ptr == '=') {
      sawequals = true;
    }
  }
  if (sawequals) {
    if (*ptr == '"') {
      end = std::strchr(ptr + 1, '"');
      if (end) {
        end++;  // the item ends right after the closing quote
      }
    } else {
      end = std::strpbrk(ptr, " ,");
    }
  }
  if (end && *end) {
    *end = 0;
    *stringp = end + 1;
  } else {
    *stringp = nullptr;
  }
  return tok;
}

char *argsplit(char *string) {
  char *equals = std::strchr(string, '=');
  if (!equals) {
    return nullptr;
  }
  *equals = 0;
  char *arg = equals + 1;
  if (char *quote = std::strchr(arg, '"')) {
    arg = quote + 1;
    if ((quote = std::strchr(arg, '"'))) {
      *quote = 0;
    }
  } else {
    arg += std::strspn(arg, " ");
  }
  // The name ends at its first blank ("a = b" names "a").
  if (char *space = std::strchr(string, ' ')) {
    *space = 0;
  }
  return arg;
}

int optlen(const char *s) {
  const char *end = std::strpbrk(s, " =");
  return static_cast<int>(end ? static_cast<size_t>(end - s) : std::strlen(s));
}

int parse_options(char *str, unsigned int *options, struct parse_options *opts, int noisy) {
  if (str && !std::strcmp(str, "help")) {
    int maxlen = 0;
    for (int i = 0; opts[i].name; i++) {
      if (opts[i].help) {
        const int n = static_cast<int>(std::strlen(opts[i].name));
        if (n > maxlen) {
          maxlen = n;
        }
      }
    }
    for (int i = 0; opts[i].name; i++) {
      if (opts[i].help) {
        std::printf("%s%*s%s\n", opts[i].name, maxlen + 2 - static_cast<int>(std::strlen(opts[i].name)),
                    "", _(opts[i].help));
      }
    }
    k27_exit(0);
  }

  char *cursor = str;
  while (char *tok = optsep(&cursor)) {
    if (!*tok) {
      continue;
    }
    const bool negate = !ascii_strncasecmp("no-", tok, 3);
    char *name = negate ? tok + 3 : tok;
    const size_t len = static_cast<size_t>(optlen(name));

    int match = -1;
    for (int i = 0; opts[i].name; i++) {
      if (!ascii_strncasecmp(opts[i].name, name, len)) {
        match = i;
        break;
      }
    }
    if (match < 0) {
      if (noisy) {
        k27_log_info(_("unknown option `%s'\n"), tok);
      }
      return 0;
    }
    // A prefix that also begins a later row is ambiguous; a whole name never is.
    if (len < std::strlen(opts[match].name)) {
      for (int j = match + 1; opts[j].name; j++) {
        if (!ascii_strncasecmp(opts[j].name, name, len)) {
          if (noisy) {
            k27_log_info(_("ambiguous option `%s'\n"), tok);
          }
          return 0;
        }
      }
    }
    if (negate) {
      *options &= ~opts[match].bit;
      if (opts[match].value) {
        *opts[match].value = nullptr;
      }
    } else {
      *options |= opts[match].bit;
      if (opts[match].value) {
        *opts[match].value = argsplit(tok);
      }
    }
  }
  return 1;
}
