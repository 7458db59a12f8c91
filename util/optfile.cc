// The options-file half of the parser: one "keyword [argument]" line per
// option, "#" comments, keywords looked up by their exact long names.
#include <cctype>
#include <cstring>

#include "argparse-local.h"

namespace {

// Longest keyword kept; one more character is "keyword too long".
constexpr size_t kMaxKeyword = 99;

enum class State { LineStart, Comment, Keyword, BeforeArg, Arg, Skip };

// The argument text of the line being read, grown as it comes.
struct ArgBuffer {
  char *buf = nullptr;
  size_t len = 0;
  size_t size = 0;
  ~ArgBuffer() { xfree(buf); }
  void add(char c) {
    if (len + 1 >= size) {
      size = size ? size * 2 : 150;
      buf = static_cast<char *>(xrealloc(buf, size));
    }
    buf[len++] = c;
  }
  // Hands the NUL-terminated text to the caller.
  char *release() {
    add(0);
    char *p = buf;
    buf = nullptr;
    len = size = 0;
    return p;
  }
};

// Looks a complete keyword up by its exact long name: the row in *idx, or
// an alias definition, or the rest of the line is skipped with r_opt set.
State end_keyword(ARGPARSE_ARGS *arg, const ARGPARSE_OPTS *opts, const char *keyword, int *idx, bool *in_alias) {
  int i = 0;
  for (; opts[i].short_opt; i++) {
    if (opts[i].long_opt && !std::strcmp(opts[i].long_opt, keyword)) {
      *idx = i;
      return State::BeforeArg;
    }
  }
  if (!std::strcmp(keyword, "alias")) {
    *in_alias = true;
    return State::BeforeArg;
  }
  arg->r_opt = (opts[i].flags & ARGPARSE_OPT_COMMAND) ? -7 : -2;
  return State::Skip;
}

// Removes one pair of enclosing double quotes when no other quote is inside.
void strip_quotes(char *p) {
  const size_t n = std::strlen(p);
  if (n >= 2 && p[0] == '"' && p[n - 1] == '"' && !std::memchr(p + 1, '"', n - 2)) {
    std::memmove(p, p + 1, n - 2);
    p[n - 2] = 0;
  }
}

// An "alias NAME VALUE" line: aliases are not kept, so a well-formed one is
// skipped with a note and reading goes on; one without a value is an error.
bool alias_line(char *text, const char *filename, const unsigned *lineno) {
  char *value = text ? std::strpbrk(text, " \t") : nullptr;
  if (value) {
    *value++ = 0;
    trim_spaces(value);
  }
  if (!value || !*value) {
    return false;
  }
  k27_log_info("%s:%u: alias definitions are not supported; line ignored\n", filename,
               lineno ? *lineno : 0u);
  return true;
}

}  // namespace

int optfile_parse(FILE *fp, const char *filename, unsigned *lineno, ARGPARSE_ARGS *arg,
                  const ARGPARSE_OPTS *opts) {
  if (!fp) {
    return arg_parse(arg, opts);
  }
  argparse_initialize(arg, filename, lineno);
  char keyword[kMaxKeyword + 1];
  size_t klen = 0;
  int idx = 0;
  bool in_alias = false;
  ArgBuffer value;
  State state = State::LineStart;
  for (;;) {
    const int c = std::getc(fp);
    if (c == '\n' || c == EOF) {
      if (c == '\n' && lineno) {
        ++*lineno;
      }
      if (state == State::Skip) {
        return arg->r_opt;
      }
      if (state == State::Keyword) {
        keyword[klen] = 0;
        state = end_keyword(arg, opts, keyword, &idx, &in_alias);
        if (state == State::Skip) {
          return arg->r_opt;
        }
      }
      if (state == State::BeforeArg) {
        if (in_alias) {
          return arg->r_opt = -10;
        }
        arg->r_opt = opts[idx].short_opt;
        arg->r_type = 0;
        if ((opts[idx].flags & ARGPARSE_TYPE_MASK) && !(opts[idx].flags & ARGPARSE_OPT_OPTIONAL)) {
          arg->r_opt = -3;
        }
        return arg->r_opt;
      }
      if (state == State::Arg) {
        char *text = value.release();
        if (in_alias) {
          const bool ok = alias_line(text, filename, lineno);
          xfree(text);
          if (!ok) {
            return arg->r_opt = -10;
          }
        } else if (!(opts[idx].flags & ARGPARSE_TYPE_MASK)) {
          xfree(text);
          return arg->r_opt = -6;
        } else {
          trim_spaces(text);
          strip_quotes(text);
          arg->r_opt = opts[idx].short_opt;
          if (!argparse_set_opt_arg(arg, opts[idx].flags, text)) {
            xfree(text);
          }
          return arg->r_opt;
        }
      }
      if (c == EOF) {
        return arg->r_opt = std::ferror(fp) ? -5 : 0;
      }
      state = State::LineStart;
      klen = 0;
      in_alias = false;
      continue;
    }
    switch (state) {
      case State::LineStart:
        if (c == '#') {
          state = State::Comment;
        } else if (!std::isspace(c)) {
          keyword[0] = static_cast<char>(c);
          klen = 1;
          state = State::Keyword;
        }
        break;
      case State::Keyword:
        if (std::isspace(c)) {
          keyword[klen] = 0;
          state = end_keyword(arg, opts, keyword, &idx, &in_alias);
        } else if (klen >= kMaxKeyword) {
          arg->r_opt = -4;
          state = State::Skip;
        } else {
          keyword[klen++] = static_cast<char>(c);
        }
        break;
      case State::BeforeArg:
        if (!std::isspace(c)) {
          value.add(static_cast<char>(c));
          state = State::Arg;
        }
        break;
      case State::Arg:
        value.add(static_cast<char>(c));
        break;
      case State::Comment:
      case State::Skip:
        break;
    }
  }
}
