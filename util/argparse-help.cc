// The parser's built-in output: the help laid out from the option table, the
// version text, the short usage forms and the default usage texts.
#include <cstdlib>
#include <cstring>

#include "argparse-local.h"

namespace {

// Width of a row's long name plus the argument name of a "|ARG|text" help.
size_t long_opt_strlen(const ARGPARSE_OPTS *o) {
  size_t n = std::strlen(o->long_opt);
  if (o->description && *o->description == '|') {
    const char *s = o->description + 1;
    // Without a leading = the name is set off by a space, which counts too: "prefix" with
    // "|STRING|" gives 6 + 1 + 6 = 13.
    if (*s != '=') {
      n++;
    }
    for (; *s && *s != '|'; s++) {
      n++;
    }
  }
  return n;
}

void indent_to(int n) {
  for (int j = 0; j < n; j++) {
    std::putchar(' ');
  }
}

// Prints an argument name up to its closing bar; returns its width and
// leaves s behind the bar.
int put_arg_name(const char *&s) {
  int n = 0;
  for (; *s && *s != '|'; s++, n++) {
    std::putchar(*s);
  }
  // If the closing bar is missing, s stays on the terminating zero, so the caller sees an empty
  // text.
  if (*s) {
    s++;
  }
  return n;
}

void show_row(const ARGPARSE_OPTS *o, int indent) {
  const char *s = o->description ? _(o->description) : nullptr;
  // A lone @ as the description hides the option from the help; the parser's table still holds it.
  if (s && s[0] == '@' && !s[1]) {
    return;
  }
  if (s && *s == '@') {  // a heading, printed without indent
    for (s++; *s; s++) {
      if (*s != '\n') {
        // A newline at the very end of a heading is dropped, because one is always printed after
        // the loop.
        std::putchar(*s);
      } else if (s[1]) {
        std::putchar('\n');
      }
    }
    std::putchar('\n');
    return;
  }
  // j follows the output column. Both the " -c" form and the three blanks are three wide, so long
  // names line up.
  int j = 3;
  if (o->short_opt < 256) {
    std::printf(" -%c", o->short_opt);
    if (!o->long_opt && s && *s == '|') {
      std::putchar(' ');
      j++;
      s++;
      j += put_arg_name(s);
    }
  } else {
    std::fputs("   ", stdout);
  }
  if (o->long_opt) {
    // printf returns the number of characters written, which covers the separator, the " --" and
    // the name. For --prefix that is 10, so j becomes 13; " STRING" and the gap of three take it
    // to 23.
    j += std::printf("%c --%s", o->short_opt < 256 ? ',' : ' ', o->long_opt);
    if (s && *s == '|') {
      if (*++s != '=') {
        std::putchar(' ');
        j++;
      }
      j += put_arg_name(s);
    }
    std::fputs("   ", stdout);
    j += 3;
  }
  for (; j < indent; j++) {
    std::putchar(' ');
  }
  if (s) {
    // A row that already reaches past the text column puts its description on the next line, at
    // the same indent as the others.
    if (*s && j > indent) {
      std::putchar('\n');
      indent_to(indent);
    }
    for (; *s; s++) {
      if (*s != '\n') {
        std::putchar(*s);
      } else if (s[1]) {
        // Further lines of a description start in the text column; a final newline is dropped,
        // since the row ends with its own.
        std::putchar('\n');
        indent_to(indent);
      }
    }
  }
  std::putchar('\n');
}

}  // namespace

// A null from strusage leaves that part out, except for levels 11 and 13, which are printed
// unchecked and must be strings. Levels 10, 12, 14 and 20 to 29 need no newline of their own; 15,
// 18 and 30 to 39 are written as they are and must bring one.
void argparse_show_version() {
  const char *s;
  std::fputs(strusage(11), stdout);
  if ((s = strusage(12))) {
    std::printf(" (%s)", s);
  }
  std::printf(" %s\n", strusage(13));
  for (int i = 20; i < 30; i++) {
    if ((s = strusage(i))) {
      std::printf("%s\n", s);
    }
  }
  if ((s = strusage(14))) {
    std::printf("%s\n", s);
  }
  if ((s = strusage(10))) {
    std::printf("%s\n", s);
  }
  if ((s = strusage(15))) {
    std::fputs(s, stdout);
  }
  if ((s = strusage(18))) {
    std::fputs(s, stdout);
  }
  for (int i = 30; i < 40; i++) {
    if ((s = strusage(i))) {
      std::fputs(s, stdout);
    }
  }
  std::fflush(stdout);
}

// Prints the version text, the syntax text and the option rows, then ends the process with status
// 0, so it does not return to the caller.
void argparse_show_help(const ARGPARSE_OPTS *opts, unsigned flags) {
  argparse_show_version();
  std::putchar('\n');
  std::puts(strusage(41));
  // A table whose first entry has no description gets no option list at all.
  if (opts[0].description) {
    int indent = 0;
    for (int i = 0; opts[i].short_opt; i++) {
      if (opts[i].long_opt && (!opts[i].description || *opts[i].description != '@')) {
        const int j = static_cast<int>(long_opt_strlen(&opts[i]));
        // Names of 35 or more characters do not widen the column for everyone; show_row breaks
        // their line instead.
        if (j > indent && j < 35) {
          indent = j;
        }
      }
    }
    // The ten columns are three for the short option, four for the separator and " --", and three
    // for the gap. In ovxsplit the widest name, secret-to-public, has 16 characters, so
    // descriptions start at column 26 and that row just fits.
    indent += 10;
    // A table that opens with a heading of its own replaces this fixed one.
    if (*opts[0].description != '@') {
      std::puts("Options:");
    }
    for (int i = 0; opts[i].short_opt; i++) {
      show_row(&opts[i], indent);
    }
  }
  if (flags & ARGPARSE_FLAG_ONEDASH) {
    std::puts("\n(A single dash may be used instead of the double ones)");
  }
  if (const char *s = strusage(19)) {
    std::putchar('\n');
    std::fputs(s, stdout);
  }
  std::fflush(stdout);
  ::exit(0);
}

// Level 0 prints one line to stderr and returns; level 1 is for wrong usage, on stderr with status
// 2; level 2 prints the syntax to stdout and exits with 0. Other levels do nothing.
void usage(int level) {
  if (level == 0) {
    const char *notice = strusage(14);
    std::fprintf(stderr, "%s %s; %s\n", strusage(11), strusage(13), notice ? notice : "");
    std::fflush(stderr);
  } else if (level == 1) {
    std::fputs(strusage(40), stderr);
    ::exit(2);
  } else if (level == 2) {
    std::puts(strusage(41));
    ::exit(0);
  }
}

// A program's own strusage passes on the levels it does not answer itself. Null means there is no
// such text, and the version output skips it.
const char *default_strusage(int level) {
  switch (level) {
    case 10:
      return _("License: free software under the terms its copying conditions state.");
    case 11:
      return "foo";
    case 13:
      return "0.0";
    case 14:
      return _("Copyright (C) 2026 The Orvix developers");
    case 15:
      return _("This is free software: you are free to change and redistribute it.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n");
    case 16:
      return _("This program is free software: you may use, copy, modify and\n"
               "redistribute it under the conditions that come with it.\n"
               "\n"
               "It is distributed in the hope that it will be useful, but WITHOUT\n"
               "ANY WARRANTY; without even the implied warranty of MERCHANTABILITY\n"
               "or FITNESS FOR A PARTICULAR PURPOSE.\n"
               "\n"
               "In no event shall the authors or copyright holders be liable for\n"
               "any claim, damages or other liability arising from the use of it.");
    case 19:
      // One address for every program of the suite.
      return _("Please report bugs to <" ORVIX_BUG_REPORT_ADDRESS ">.\n");
    case 40:
    case 41:
      // Empty rather than null, because usage and the help print these two levels without a check.
      return "";
    default:
      return nullptr;
  }
}
