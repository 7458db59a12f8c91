// The table-driven parser of command lines and options files: one option per
// call, its argument converted, errors reported on the call that follows.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "argparse-local.h"

namespace {

// Words the error that the previous call left in r_opt, so the caller must not change that field
// between calls. With a filename the message gives the position, and codes without a case there,
// such as -8, read as an invalid option. Without one it quotes internal.last, cut to 50
// characters.
void report_error(const ARGPARSE_ARGS *arg, const char *filename, const unsigned *lineno) {
  if (filename) {
    const char *msg;
    switch (arg->r_opt) {
      case -6: msg = "%s:%u: argument not expected\n"; break;
      case -5: msg = "%s:%u: read error\n"; break;
      case -4: msg = "%s:%u: keyword too long\n"; break;
      case -3: msg = "%s:%u: missing argument\n"; break;
      case -7: msg = "%s:%u: invalid command\n"; break;
      case -10: msg = "%s:%u: invalid alias definition\n"; break;
      default: msg = "%s:%u: invalid option\n"; break;
    }
    k27_log_error(msg, filename, lineno ? *lineno : 0u);
    return;
  }
  const char *s = arg->internal.last ? arg->internal.last : "[??]";
  const char *msg;
  switch (arg->r_opt) {
    case -3: msg = "Missing argument for option \"%.50s\"\n"; break;
    case -6: msg = "Option \"%.50s\" does not expect an argument\n"; break;
    case -7: msg = "Invalid command \"%.50s\"\n"; break;
    case -8: msg = "Option \"%.50s\" is ambiguous\n"; break;
    case -9: msg = "Command \"%.50s\" is ambiguous\n"; break;
    default: msg = "Invalid option \"%.50s\"\n"; break;
  }
  k27_log_error(msg, s);
}

// Index of the row named keyword or by a unique prefix; -1 unknown, -2 ambiguous.
int find_long_option(const ARGPARSE_OPTS *opts, std::string_view keyword) {
  // An empty name, as in "--=x", would otherwise count as a prefix of each long name.
  if (keyword.empty()) {
    return -1;
  }
  // Exact matches go first, so a name that is also the start of a longer one stays reachable.
  for (int i = 0; opts[i].short_opt; i++) {
    if (opts[i].long_opt && keyword == opts[i].long_opt) {
      return i;
    }
  }
  // With rows "output" and "outfile", "outp" finds the first, while "out" meets a second match and
  // gives -2.
  int found = -1;
  for (int i = 0; opts[i].short_opt; i++) {
    if (opts[i].long_opt && std::string_view(opts[i].long_opt).starts_with(keyword)) {
      if (found >= 0) {
        return -2;
      }
      found = i;
    }
  }
  return found;
}

// The command-line cursor: what is left of the caller's vector.
struct Cursor {
  int argc;
  char **argv;
  int idx;
  void consume() {
    argc--;
    argv++;
    idx++;
  }
  // argv[0] is the element being parsed, so a following one exists only when argc is at least 2.
  char *next() const { return argc > 1 ? argv[1] : nullptr; }
};

[[noreturn]] void dump_options(const ARGPARSE_OPTS *opts) {
  for (int i = 0; opts[i].short_opt; i++) {
    if (opts[i].long_opt) {
      std::printf("--%s\n", opts[i].long_opt);
    }
  }
  std::fputs("--dump-options\n--help\n--version\n--warranty\n", stdout);
  std::fflush(stdout);
  ::exit(0);
}

// Answers the built-in long names; returns only when name is none of them.
void builtin_long_option(const ARGPARSE_ARGS *arg, const ARGPARSE_OPTS *opts, const char *name) {
  // The flag turns off help and version only; warranty and dump-options are answered regardless.
  const bool builtin_help = !(arg->flags & ARGPARSE_FLAG_NOVERSION);
  if (builtin_help && !std::strcmp(name, "help")) {
    argparse_show_help(opts, arg->flags);
  }
  if (builtin_help && !std::strcmp(name, "version")) {
    argparse_show_version();
    ::exit(0);
  }
  if (!std::strcmp(name, "warranty")) {
    std::puts(strusage(16));
    std::fflush(stdout);
    ::exit(0);
  }
  if (!std::strcmp(name, "dump-options")) {
    dump_options(opts);
  }
}

// Takes a row's argument from the next element. An optional argument is
// left out when that element looks like an option: a dash, and for letters
// a dash with at least one more character.
void take_next_argument(ARGPARSE_ARGS *arg, Cursor &c, const ARGPARSE_OPTS &o, bool need_second_char) {
  char *s2 = c.next();
  const bool optional = o.flags & ARGPARSE_OPT_OPTIONAL;
  if (!s2) {
    if (optional) {
      arg->r_type = 0;
    } else {
      arg->r_opt = -3;
    }
  } else if (optional && *s2 == '-' && (!need_second_char || s2[1])) {
    arg->r_type = 0;  // left for the next call
  } else {
    // A mandatory argument is taken even when it starts with a dash.
    argparse_set_opt_arg(arg, o.flags, s2);
    // Drops the option's own element; the caller's consume() then drops the argument.
    c.consume();
  }
}

void parse_long(ARGPARSE_ARGS *arg, const ARGPARSE_OPTS *opts, Cursor &c, char *s) {
  char *argpos = std::strchr(s + 2, '=');
  const std::string_view name(s + 2, argpos ? static_cast<size_t>(argpos - (s + 2)) : std::strlen(s + 2));
  const int i = find_long_option(opts, name);
  // Table rows, even when matched by a unique prefix, win over the built-in names. The text still
  // includes any "=value", so "--help=x" does not ask for help.
  if (i < 0) {
    builtin_long_option(arg, opts, s + 2);
  }
  if (i == -2) {
    arg->r_opt = -8;
  } else if (i == -1) {
    arg->r_opt = -2;
    arg->r.ret_str = s + 2;
  } else {
    const ARGPARSE_OPTS &o = opts[i];
    // Must precede the conversion, which overwrites r_opt with -2 when a number is out of range.
    arg->r_opt = o.short_opt;
    if (o.flags & ARGPARSE_TYPE_MASK) {
      // "--name value" uses the next element and "--name=value" the text after the sign. "--name="
      // counts as having no argument, which is an error unless the argument is optional.
      if (!argpos) {
        take_next_argument(arg, c, o, false);
      } else if (argpos[1]) {
        argparse_set_opt_arg(arg, o.flags, argpos + 1);
      } else if (o.flags & ARGPARSE_OPT_OPTIONAL) {
        arg->r_type = 0;
      } else {
        arg->r_opt = -3;
      }
    } else if (argpos) {
      arg->r_opt = -6;
    } else {
      arg->r_type = 0;
    }
  }
  c.consume();
}

// Handles one letter per call; internal.inarg is its position in the element, 0 meaning a new
// element. For "-ab" the first call reads a at position 1 and leaves inarg at 2 without consuming;
// the second reads b, finds the end, resets inarg and consumes the element.
void parse_short(ARGPARSE_ARGS *arg, const ARGPARSE_OPTS *opts, Cursor &c, char *s) {
  int i = 0;
  bool as_long = false;
  if (!arg->internal.inarg) {
    arg->internal.inarg++;
    // Only a whole long name matches after a single dash, and only at the start of an element;
    // otherwise the text is read as letters.
    if (arg->flags & ARGPARSE_FLAG_ONEDASH) {
      for (i = 0; opts[i].short_opt; i++) {
        if (opts[i].long_opt && !std::strcmp(opts[i].long_opt, s + 1)) {
          as_long = true;
          break;
        }
      }
    }
  }
  s += arg->internal.inarg;
  // Unsigned, so that a byte such as 0xE9 compares as 233 and not as a negative number.
  const int letter = static_cast<unsigned char>(*s);
  if (!as_long) {
    for (i = 0; opts[i].short_opt; i++) {
      if (opts[i].short_opt == letter) {
        break;
      }
    }
  }
  const ARGPARSE_OPTS &o = opts[i];
  // The table comes first: h and ? ask for help only when no row claims them.
  if (!o.short_opt && (letter == 'h' || letter == '?') && !(arg->flags & ARGPARSE_FLAG_NOVERSION)) {
    argparse_show_help(opts, arg->flags);
  }
  bool used_up = as_long || !s[1];
  arg->r_opt = o.short_opt;
  if (!o.short_opt) {
    arg->r_opt = (o.flags & ARGPARSE_OPT_COMMAND) ? -7 : -2;
    arg->internal.inarg++;
    arg->r.ret_str = s;
  } else if (o.flags & ARGPARSE_TYPE_MASK) {
    // In "-ofile" the rest of the element, "file", is the argument. A long name matched after one
    // dash has no such rest and looks to the next element.
    if (s[1] && !as_long) {
      argparse_set_opt_arg(arg, o.flags, s + 1);
    } else {
      take_next_argument(arg, c, o, true);
    }
    used_up = true;
  } else {
    arg->r_type = 0;
    arg->internal.inarg++;
  }
  if (used_up) {
    arg->internal.inarg = 0;
    c.consume();
  }
}

}  // namespace

void argparse_initialize(ARGPARSE_ARGS *arg, const char *filename, const unsigned *lineno) {
  // The mark lives in the caller's flags, so the same record must be passed to each call for the
  // cursor state to survive.
  if (!(arg->flags & ARGPARSE_FLAG_INITIALIZED)) {
    arg->internal = {};
    arg->err = 0;
    arg->flags |= ARGPARSE_FLAG_INITIALIZED;
    if (arg->argc && *arg->argc < 0) {
      k27_log_bug("Invalid argument for ArgParse\n");
    }
  }
  if (arg->err) {
    report_error(arg, filename, lineno);
    // Only err 1 lets parsing go on, and a read error (-5) ends the process even then.
    if (arg->err != 1 || arg->r_opt == -5) {
      ::exit(2);
    }
    arg->err = 0;
  }
  arg->r.ret_str = nullptr;
}

int argparse_set_opt_arg(ARGPARSE_ARGS *arg, unsigned flags, char *s) {
  // Base 0 lets strtol read the prefix: "0x1F" gives 31 and "010" gives 8, where base 10 reads
  // "010" as 10.
  const int base = (flags & ARGPARSE_OPT_PREFIX) ? 0 : 10;
  // A number outside the type's range is refused like an invalid option;
  // it used to wrap ("4294967297" became 1 for an int).
  const auto out_of_range = [arg] {
    arg->r_opt = -2;
    arg->r_type = 0;
    arg->r.ret_str = nullptr;
    return 0;
  };
  // strtol and strtoul set errno on overflow but never clear it, so an old ERANGE would refuse a
  // good number.
  errno = 0;
  switch (arg->r_type = static_cast<int>(flags & ARGPARSE_TYPE_MASK)) {
    case ARGPARSE_TYPE_INT: {
      const long v = std::strtol(s, nullptr, base);
      if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return out_of_range();
      }
      arg->r.ret_int = static_cast<int>(v);
      return 0;
    }
    case ARGPARSE_TYPE_LONG:
      arg->r.ret_long = std::strtol(s, nullptr, base);
      return errno == ERANGE ? out_of_range() : 0;
    case ARGPARSE_TYPE_ULONG: {
      // strtoul takes "-1" as the largest value; a negative number is no
      // unsigned one.
      const char *p = s;
      // Skips the blanks strtoul itself skips, so that the sign in " -1" is seen.
      while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        p++;
      }
      arg->r.ret_ulong = std::strtoul(s, nullptr, base);
      // "-0" passes, since its value is 0.
      return errno == ERANGE || (*p == '-' && arg->r.ret_ulong) ? out_of_range() : 0;
    }
    default:
      // The pointer is stored without copying, so the text must outlive the caller's use of it.
      arg->r.ret_str = s;
      return 1;
  }
}

// Works on a copy of the caller's argc and argv and writes it back at the end, so each call
// resumes where the last one stopped. Returns r_opt: an option's code, -1 for a plain argument, 0
// at the end, or a lower value for an error.
int arg_parse(ARGPARSE_ARGS *arg, const ARGPARSE_OPTS *opts) {
  argparse_initialize(arg, nullptr, nullptr);
  Cursor c{*arg->argc, *arg->argv, arg->internal.idx};
  if (!c.idx && c.argc && !(arg->flags & ARGPARSE_FLAG_ARG0)) {
    c.consume();  // the program name
  }
  for (;;) {
    if (!c.argc) {
      arg->r_opt = 0;
      break;
    }
    char *s = *c.argv;
    arg->internal.last = s;
    // After the stop, ARGPARSE_FLAG_ALL hands out the remaining elements one by one; without it
    // they stay in the caller's vector.
    if (arg->internal.stopped) {
      if (arg->flags & ARGPARSE_FLAG_ALL) {
        arg->r_opt = -1;
        arg->r_type = ARGPARSE_TYPE_STRING;
        arg->r.ret_str = s;
        c.consume();
      } else {
        arg->r_opt = 0;
      }
      break;
    }
    if (s[0] == '-' && s[1] == '-') {
      arg->internal.inarg = 0;
      if (!s[2] && !(arg->flags & ARGPARSE_FLAG_NOSTOP)) {
        arg->internal.stopped = 1;
        c.consume();
        continue;
      }
      parse_long(arg, opts, c, s);
      break;
    }
    // A lone "-" is not an option and falls through to the plain arguments.
    if ((s[0] == '-' && s[1]) || arg->internal.inarg) {
      parse_short(arg, opts, c, s);
      break;
    }
    if (arg->flags & ARGPARSE_FLAG_MIXED) {
      arg->r_opt = -1;
      arg->r_type = ARGPARSE_TYPE_STRING;
      arg->r.ret_str = s;
      c.consume();
      break;
    }
    // The element is not consumed: the next round meets it again in the stopped branch.
    arg->internal.stopped = 1;
  }
  *arg->argc = c.argc;
  *arg->argv = c.argv;
  arg->internal.idx = c.idx;
  return arg->r_opt;
}
