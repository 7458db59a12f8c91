// The option parser: command lines and options files against a test table,
// the error reports and exit statuses, and the built-in help and version.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-run.h"
#include "util.h"

namespace {

// The codes start at 300, beyond the characters, so they cannot clash with an option letter and
// describe prints them as numbers: oMaxSize shows as 301, oVerify as 304.
enum { oDebugLevel = 300, oMaxSize, oCount, oLong, oVerify, oList };

// A row holds the code, the long name, the argument flags and the help text; the row with code 0
// ends the table. Row order and names are relied on by the --dump-options test, and "verbose" and
// "verify" share "ver" for the ambiguity cases.
const ARGPARSE_OPTS opts[] = {
    {'a', "armor", 0, "create ascii armored output"},
    {'o', "output", ARGPARSE_TYPE_STRING, "|FILE|write output to FILE"},
    {'v', "verbose", 0, "verbose"},
    {oVerify, "verify", ARGPARSE_OPT_COMMAND, "verify a signature"},
    {'z', nullptr, ARGPARSE_TYPE_INT, "|N|set compress level N"},
    {oDebugLevel, "debug-level", ARGPARSE_TYPE_STRING | ARGPARSE_OPT_OPTIONAL, "|=LEVEL|debug"},
    {oMaxSize, "max-size", ARGPARSE_TYPE_ULONG | ARGPARSE_OPT_PREFIX, "@"},
    {oCount, "count", ARGPARSE_TYPE_INT, "@"},
    {oLong, "long", ARGPARSE_TYPE_LONG, "@"},
    {'d', nullptr, ARGPARSE_TYPE_STRING | ARGPARSE_OPT_OPTIONAL, "@"},
    {0, nullptr, 0, nullptr}};

// One result as text: the code (a letter where it has one), then the value.
std::string describe(const ARGPARSE_ARGS &a) {
  // A printable code becomes its letter. Everything else, including the final 0 and the negative
  // error codes, is printed as a number.
  std::string s = a.r_opt > ' ' && a.r_opt < 127 ? std::string(1, static_cast<char>(a.r_opt)) : std::to_string(a.r_opt);
  // r_type tells which member of r holds the value. An optional argument that was not given comes
  // back without a type, so it prints as "300" and not as "300=".
  switch (a.r_type) {
    case ARGPARSE_TYPE_INT: return s + "=" + std::to_string(a.r.ret_int);
    case ARGPARSE_TYPE_LONG: return s + "=" + std::to_string(a.r.ret_long);
    case ARGPARSE_TYPE_ULONG: return s + "=" + std::to_string(a.r.ret_ulong);
    case ARGPARSE_TYPE_STRING: return s + "=" + (a.r.ret_str ? a.r.ret_str : "(null)");
    // Codes below -1 are errors and may carry the offending text, as in "-2=bogus=1". Code -1 is a
    // plain argument, not an error, and its text is printed by the string case.
    default: return a.r_opt < -1 && a.r.ret_str ? s + "=" + a.r.ret_str : s;
  }
}

// Shared by both parse helpers. parse_file puts the line number before each result and leaves rest
// empty.
struct Trace {
  std::string results;  // the results, blank-separated, up to the final 0
  std::string rest;     // the arguments left over
  std::string log;      // what the error reports printed
};

// Parses a whole command line, going on after errors (err 1).
Trace parse_line(std::vector<const char *> args, unsigned flags, const ARGPARSE_OPTS *table = opts) {
  // The parser wants a writable, null-terminated argv. The terminator is not counted in argc,
  // which is taken from args.
  std::vector<char *> v;
  for (const char *s : args) {
    v.push_back(const_cast<char *>(s));
  }
  v.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char **argv = v.data();
  ARGPARSE_ARGS a{};
  // The parser gets pointers to argc and argv and moves them on, so after the loop they describe
  // the arguments that were not consumed.
  a.argc = &argc;
  a.argv = &argv;
  a.flags = flags;
  Trace t;
  // The expected reports begin with "?: ", the form printed when no log name is set.
  log_set_name(nullptr);
  ::testing::internal::CaptureStderr();
  // The bound keeps a parser that never returns 0 from hanging the test; the trace then lacks its
  // final "0" and the comparison fails.
  for (int n = 0; n < 50; n++) {
    const int rc = arg_parse(&a, table);
    if (!t.results.empty()) {
      t.results += " ";
    }
    t.results += describe(a);
    if (!rc) {
      break;
    }
    // An error is reported by the next arg_parse call, which looks at err: 1 prints the message
    // and goes on. The loop must therefore make one more call after an error, or the log would
    // miss it.
    a.err = rc < -1 ? 1 : 0;
    // Without this, a result that sets no type could be printed with the value of the one before.
    a.r_type = 0;
  }
  t.log = ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < argc; i++) {
    t.rest += (i ? " " : "") + std::string(argv[i]);
  }
  return t;
}

TEST(ArgParse, CommandLines) {
  // Error codes seen here: -2 invalid option, -3 missing argument, -6 unexpected argument, -8
  // ambiguous prefix. "--verb" fits only verbose, while "--ver" also fits verify and the built-in
  // version. The prefix flag on max-size lets 0x10 read as 16 and 010 as 8; count lacks it, so its
  // 0x10 stops at the x and gives 0. An optional argument takes the next word unless that starts
  // with a dash, though a lone "-" is taken. 4294967297 is 2^32 + 1 and would wrap to 1.
  struct Case {
    std::vector<const char *> args;
    unsigned flags;
    const char *results, *rest, *log;
  } cases[] = {
      {{"ovx", "-a", "--armor", "file"}, 1, "a a 0", "file", ""},
      {{"ovx", "--output=x", "--output", "x", "-ox", "-o", "x"}, 1, "o=x o=x o=x o=x 0", "", ""},
      {{"ovx", "--out", "y", "--verb", "--ver"}, 1, "o=y v -8 0", "", "?: Option \"--ver\" is ambiguous\n"},
      {{"ovx", "--", "-a", "f"}, 1, "0", "-a f", ""},
      {{"ovx", "-", "-a"}, 1, "0", "- -a", ""},
      {{"ovx", "f", "-a"}, 1, "0", "f -a", ""},
      {{"ovx", "-aaa", "-ava"}, 1, "a a a a v a 0", "", ""},
      {{"ovx", "-z9", "-z", "3", "-az", "4"}, 1, "z=9 z=3 a z=4 0", "", ""},
      {{"ovx", "-o"}, 1, "-3 0", "", "?: Missing argument for option \"-o\"\n"},
      {{"ovx", "--output="}, 1, "-3 0", "", "?: Missing argument for option \"--output=\"\n"},
      {{"ovx", "--armor=yes"}, 1, "-6 0", "", "?: Option \"--armor=yes\" does not expect an argument\n"},
      {{"ovx", "--bogus=1", "-q"}, 1, "-2=bogus=1 -2=q 0", "",
       "?: Invalid option \"--bogus=1\"\n?: Invalid option \"-q\"\n"},
      {{"ovx", "--debug-level", "-a", "--debug-level=-a", "--debug-level", "5", "--debug-level="}, 1,
       "300 a 300=-a 300=5 300 0", "", ""},
      {{"ovx", "-d", "-", "-d", "-a"}, 1, "d=- d a 0", "", ""},
      {{"ovx", "--count=12x", "--count=0x10", "--max-size=0x10", "--max-size=010", "--long=-5"}, 1,
       "302=12 302=0 301=16 301=8 303=-5 0", "", ""},
      // Numbers outside their type's range are refused, never wrapped.
      {{"ovx", "--count=4294967297", "--count", "2147483648", "-z", "-2147483649", "--count=2147483647",
        "--count=-2147483648"},
       1, "-2 -2 -2 302=2147483647 302=-2147483648 0", "",
       "?: Invalid option \"--count=4294967297\"\n?: Invalid option \"--count\"\n?: Invalid option \"-z\"\n"},
      {{"ovx", "--long=9223372036854775808", "--max-size=18446744073709551616", "--max-size=-1", "--max-size=-0",
        "--max-size=0xffffffffffffffff"},
       1, "-2 -2 -2 301=0 301=18446744073709551615 0", "",
       "?: Invalid option \"--long=9223372036854775808\"\n?: Invalid option \"--max-size=18446744073709551616\"\n"
       "?: Invalid option \"--max-size=-1\"\n"},
      {{"ovx", "--verify", "x"}, 1, "304 0", "x", ""},
      {{"ovx", "--", "-a", "x"}, 1 | ARGPARSE_FLAG_ALL, "-1=-a -1=x 0", "", ""},
      {{"ovx", "a1", "-a", "a2"}, 1 | ARGPARSE_FLAG_MIXED, "-1=a1 a -1=a2 0", "", ""},
      {{"ovx", "--", "-a"}, 1 | ARGPARSE_FLAG_NOSTOP, "-2= a 0", "", "?: Invalid option \"--\"\n"},
      {{"-a", "f"}, 1 | ARGPARSE_FLAG_ARG0, "a 0", "f", ""},
      {{"ovx", "-armor", "-output", "f", "-av"}, 1 | ARGPARSE_FLAG_ONEDASH, "a o=f a v 0", "", ""},
      {{"ovx", "-h", "--help", "--version"}, 1 | ARGPARSE_FLAG_NOVERSION, "-2=h -2=help -2=version 0", "",
       "?: Invalid option \"-h\"\n?: Invalid option \"--help\"\n?: Invalid option \"--version\"\n"},
      {{"ovx"}, 1, "0", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.results);
    const Trace t = parse_line(c.args, c.flags);
    EXPECT_EQ(t.results, c.results);
    EXPECT_EQ(t.rest, c.rest);
    EXPECT_EQ(t.log, c.log);
  }
}

TEST(ArgParse, PrefixesAgainstExactNames) {
  // "--version" names a row here as well as a built-in. The row has to win, since the built-in
  // would print its text and end the test process.
  const ARGPARSE_OPTS two[] = {{'v', "verbose", 0, nullptr}, {'V', "version", 0, nullptr}, {0, nullptr, 0, nullptr}};
  EXPECT_EQ(parse_line({"ovx", "--ver", "--verb", "--vers", "--version"}, 1, two).results, "-8 v V V 0");
}

TEST(ArgParse, UnknownLetterOfCommandTableIsInvalidCommand) {
  // The closing row carries the command flag too. The table opts also holds a command, but its
  // closing row has no flag, and there an unknown letter gives -2 instead of -7.
  const ARGPARSE_OPTS cmds[] = {{'s', "sign", ARGPARSE_OPT_COMMAND, nullptr},
                                {0, nullptr, ARGPARSE_OPT_COMMAND, nullptr}};
  // The letters of one word are returned one by one, so s is delivered before x fails; the report
  // still quotes the whole word.
  const Trace t = parse_line({"ovx", "-sx"}, 1, cmds);
  EXPECT_EQ(t.results, "s -7=x 0");
  EXPECT_EQ(t.log, "?: Invalid command \"-sx\"\n");
}

// Runs one command line in a child until the parser exits there.
ChildResult run_line(std::vector<const char *> args, unsigned flags, const ARGPARSE_OPTS *table, int err = 0) {
  // Help, version and fatal errors end the process, so the parser has to run in a child. When the
  // function returns without exiting, the child's status is 99.
  return run_in_child([&] {
    std::vector<char *> v;
    for (const char *s : args) {
      v.push_back(const_cast<char *>(s));
    }
    int argc = static_cast<int>(v.size());
    char **argv = v.data();
    ARGPARSE_ARGS a{};
    a.argc = &argc;
    a.argv = &argv;
    a.flags = flags;
    // Stops at the first result that is 0 or negative. Built-ins such as --help exit inside this
    // loop and never reach the call below it.
    while (arg_parse(&a, table) > 0) {
    }
    // Hands the chosen severity to the parser, whose next call reports the pending error: 2 makes
    // it exit with status 2, 1 lets it return.
    a.err = err;
    arg_parse(&a, table);
  });
}

// Text after a leading "@" is a heading printed in place, while "@" alone hides the row, as with
// "secret". A null text still lists the option, as with "nodesc". A word between bars names the
// argument, and "=LEVEL" is joined to the option without a blank.
const ARGPARSE_OPTS help_opts[] = {
    {300, nullptr, 0, "@Commands:\n "},
    {'s', "sign", ARGPARSE_OPT_COMMAND, "make a signature"},
    {301, "list-keys", ARGPARSE_OPT_COMMAND, "list keys"},
    {302, nullptr, 0, "@\nOptions:\n "},
    {'a', "armor", 0, "create ascii armored output"},
    {'o', "output", ARGPARSE_TYPE_STRING, "|FILE|write output to FILE"},
    {'z', nullptr, ARGPARSE_TYPE_INT, "|N|set compress level N\n(0 disables)\n"},
    {303, "debug-level", ARGPARSE_TYPE_STRING | ARGPARSE_OPT_OPTIONAL, "|=LEVEL|debug at LEVEL"},
    {304, "a-very-long-option-name-beyond-the-column", 0, "long one"},
    {305, "secret", 0, "@"},
    {306, "nodesc", 0, nullptr},
    {0, nullptr, 0, nullptr}};

// The texts that belong to the library are fetched from default_strusage, so the tests pin their
// order and not their wording. Help output opens with the same block.
std::string version_text() {
  return std::string("orvix-test (Orvix) 1.4.10\n") + default_strusage(14) + "\n" + default_strusage(10) + "\n" +
         default_strusage(15);
}

TEST(ArgParse, HelpLayout) {
  // The text column is 10 plus the 17 characters of "debug-level=LEVEL". A name too long for it
  // pushes its text to the next line, and a second line of text is indented by the same 27 blanks.
  const std::string pad27(27, ' ');
  const std::string expected = version_text() + "\n" +
                               "Syntax: orvix-test [options] [files]\nTest driver of the Orvix suite\n\n"
                               "Commands:\n"
                               " \n"
                               " -s, --sign                make a signature\n"
                               "     --list-keys           list keys\n"
                               "\n"
                               "Options:\n"
                               " \n"
                               " -a, --armor               create ascii armored output\n"
                               " -o, --output FILE         write output to FILE\n"
                               " -z N                      set compress level N\n" +
                               pad27 + "(0 disables)\n" +
                               "     --debug-level=LEVEL   debug at LEVEL\n"
                               "     --a-very-long-option-name-beyond-the-column   \n" +
                               pad27 + "long one\n" +
                               "     --nodesc              \n"
                               "\n"
                               "(A single dash may be used instead of the double ones)\n"
                               "\n"
                               "Please report bugs to <bugs@orvix.test>.\n";
  for (const char *h : {"--help", "-h", "-?"}) {
    SCOPED_TRACE(h);
    // "-a" shows that help works after another option, and "--bogus" that nothing behind it is
    // parsed, as stderr must stay empty. The one-dash flag is what adds the remark on single
    // dashes near the end.
    const ChildResult r = run_line({"ovx", "-a", h, "--bogus"}, 1 | ARGPARSE_FLAG_ONEDASH, help_opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
  // "Options:" heads a table whose first row is an option; the text starts
  // 10 columns after the widest name and argument.
  const ARGPARSE_OPTS plain[] = {{'a', "armor", 0, "armor"}, {0, nullptr, 0, nullptr}};
  // "armor" has 5 characters, so the text starts at column 15, three blanks after the 12
  // characters of " -a, --armor".
  const ChildResult r = run_line({"ovx", "--help"}, 1, plain);
  // Skips the version and syntax text checked above. If the heading were missing, substr would
  // throw and the test would fail.
  EXPECT_EQ(r.out.substr(r.out.find("Options:")), "Options:\n -a, --armor   armor\n\n"
                                                  "Please report bugs to <bugs@orvix.test>.\n");
}

TEST(ArgParse, BuiltinVersionWarrantyAndDumpOptions) {
  ChildResult r = run_line({"ovx", "--version"}, 1, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version_text());

  // The no-version flag turns off --help and --version, as the command line cases show, but not
  // --warranty or --dump-options.
  r = run_line({"ovx", "--warranty"}, 1 | ARGPARSE_FLAG_NOVERSION, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(default_strusage(16)) + "\n");

  r = run_line({"ovx", "--dump-options"}, 1 | ARGPARSE_FLAG_NOVERSION, opts);
  EXPECT_EQ(r.status, 0);
  // Long names come in table order, then the built-ins. Rows hidden from help by "@" are listed,
  // while z and d have no long name and are left out.
  EXPECT_EQ(r.out,
            "--armor\n--output\n--verbose\n--verify\n--debug-level\n--max-size\n--count\n--long\n"
            "--dump-options\n--help\n--version\n--warranty\n");
}

TEST(ArgParse, ErrorsExitWithTwoUnlessToldToGoOn) {
  // The same bad option is run with both severities: 2 ends the child with status 2, 1 lets
  // run_line return, which shows as 99.
  ChildResult r = run_line({"ovx", "--bogus"}, 1, opts, 2);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "?: Invalid option \"--bogus\"\n");
  r = run_line({"ovx", "--bogus"}, 1, opts, 1);
  EXPECT_EQ(r.status, 99);
  r = run_in_child([] {
    // A negative argc with a null argv is a caller's mistake, not a user's, so the parser aborts
    // instead of returning an error code. Death by a signal shows as 128 plus its number.
    int argc = -1;
    char **argv = nullptr;
    ARGPARSE_ARGS a{};
    a.argc = &argc;
    a.argv = &argv;
    arg_parse(&a, opts);
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_NE(r.err.find("Invalid argument for ArgParse\n"), std::string::npos);
}

TEST(ArgParse, UsageLevels) {
  // Level 0 prints to stderr and returns, hence status 99. Level 1 prints to stderr and exits with
  // 2, level 2 prints to stdout and exits with 0.
  ChildResult r = run_in_child([] { usage(0); });
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.err, std::string("orvix-test (Orvix) 1.4.10; ") + default_strusage(14) + "\n");
  r = run_in_child([] { usage(1); });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Usage: orvix-test [options] [files] (-h for help)\n");
  r = run_in_child([] { usage(2); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Syntax: orvix-test [options] [files]\nTest driver of the Orvix suite\n\n");
}

TEST(ArgParse, DefaultUsageTexts) {
  EXPECT_STREQ(default_strusage(11), "foo");
  EXPECT_STREQ(default_strusage(13), "0.0");
  // Codes 40 and 41 give an empty string, whereas the codes in the list below give null, so a
  // caller must tell the two apart before printing.
  EXPECT_STREQ(default_strusage(40), "");
  EXPECT_STREQ(default_strusage(41), "");
  // Every program asks for bug reports at one address.
  EXPECT_STREQ(default_strusage(19), "Please report bugs to <" ORVIX_BUG_REPORT_ADDRESS ">.\n");
  for (int code : {12, 18, 20, 29, 30, 39}) {
    EXPECT_EQ(default_strusage(code), nullptr) << code;
  }
  for (int code : {10, 14, 15, 16}) {
    EXPECT_GT(std::strlen(default_strusage(code)), 0u) << code;
  }
}

// Parses a whole options file held in memory; each result with its line.
Trace parse_file(const std::string &text, const ARGPARSE_OPTS *table = opts) {
  // The stream reads the bytes of text directly, so text must outlive it. Mode "r" means nothing
  // is written through the cast pointer.
  FILE *fp = ::fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  // The parser counts lines through this pointer. The final 0 is reported with the number of the
  // last line read, as in "1:a 2:0", and an empty file stays at 0.
  unsigned lineno = 0;
  ARGPARSE_ARGS a{};
  a.flags = 1;
  Trace t;
  ::testing::internal::CaptureStderr();
  for (int n = 0; n < 50; n++) {
    const int rc = optfile_parse(fp, "test.conf", &lineno, &a, table);
    if (!t.results.empty()) {
      t.results += " ";
    }
    t.results += std::to_string(lineno) + ":" + describe(a);
    // A string argument read from a file is allocated for the caller, so it is freed here, after
    // describe has used it. The error results are left alone.
    if (a.r_type == ARGPARSE_TYPE_STRING && rc > 0) {
      xfree(a.r.ret_str);
    }
    if (!rc) {
      break;
    }
    // Every negative code is an error here, whereas parse_line has to let -1 through as a plain
    // argument.
    a.err = rc < 0 ? 1 : 0;
    a.r_type = 0;
  }
  t.log = ::testing::internal::GetCapturedStderr();
  std::fclose(fp);
  return t;
}

TEST(OptFile, Lines) {
  // 99 characters is the longest keyword accepted: k99 is looked up and found unknown (-2), while
  // k100 is refused as too long (-4), with or without an argument.
  const std::string k99(99, 'k'), k100(100, 'k');
  struct Case {
    std::string text;
    std::string results, log;
  } cases[] = {
      {"  armor  \n\toutput   my file.txt  \n", "1:a 2:o=my file.txt 2:0", ""},
      {"# comment\n\n   \t\n  # indented comment\narmor", "4:a 4:0", ""},
      {"output \"quoted value\"\noutput \"a\"b\"\noutput \"\"\n", "1:o=quoted value 2:o=\"a\"b\" 3:o= 3:0", ""},
      {"output x # not a comment\r\n", "1:o=x # not a comment 1:0", ""},
      {"max-size 0x20\ncount 7\nlong -3\n", "1:301=32 2:302=7 3:303=-3 3:0", ""},
      {"count 4294967297\ncount 12\nmax-size -5\n", "1:-2 2:302=12 3:-2 3:0",
       "?: test.conf:1: invalid option\n?: test.conf:3: invalid option\n"},
      {"debug-level\ndebug-level  \ndebug-level 2\n", "1:300 2:300 3:300=2 3:0", ""},
      {"armor\nout x\nbogus 1\nverbose\n", "1:a 2:-2 3:-2 4:v 4:0",
       "?: test.conf:2: invalid option\n?: test.conf:3: invalid option\n"},
      {"armor yes\noutput\noutput   \n", "1:-6 2:-3 3:-3 3:0",
       "?: test.conf:1: argument not expected\n?: test.conf:2: missing argument\n?: test.conf:3: missing argument\n"},
      {k99 + " x\n" + k100 + " x\n" + k100 + "\narmor\n", "1:-2 2:-4 3:-4 4:a 4:0",
       "?: test.conf:1: invalid option\n?: test.conf:2: keyword too long\n?: test.conf:3: keyword too long\n"},
      {"help\nversion\n", "1:-2 2:-2 2:0", "?: test.conf:1: invalid option\n?: test.conf:2: invalid option\n"},
      {"alias foo armor --verbose\nalias foo\nalias\nalias " + k100 + " x\narmor\n", "2:-10 3:-10 5:a 5:0",
       "?: test.conf:1: alias definitions are not supported; line ignored\n"
       "?: test.conf:2: invalid alias definition\n?: test.conf:3: invalid alias definition\n"
       "?: test.conf:4: alias definitions are not supported; line ignored\n"},
      {"", "0:0", ""},
  };
  log_set_name(nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const Trace t = parse_file(c.text);
    EXPECT_EQ(t.results, c.results);
    EXPECT_EQ(t.log, c.log);
  }
}

TEST(OptFile, LongArgumentIsReturnedWhole) {
  // The limit on keyword length does not apply to arguments, which must come back uncut.
  const std::string value(1000, 'v');
  EXPECT_EQ(parse_file("output " + value + "\n").results, "1:o=" + value + " 1:0");
}

TEST(OptFile, KeywordOf99CharactersIsLookedUp) {
  // The table row keeps a pointer into k99, so the string has to live as long as the table. The
  // second line, one character longer, must fail instead of matching its first 99 characters.
  const std::string k99(99, 'k');
  const ARGPARSE_OPTS table[] = {{'k', k99.c_str(), 0, nullptr}, {0, nullptr, 0, nullptr}};
  EXPECT_EQ(parse_file(k99 + "\n" + k99 + "k\n", table).results, "1:k 2:-4 2:0");
}

TEST(OptFile, UnknownKeywordOfCommandTableIsInvalidCommand) {
  const ARGPARSE_OPTS cmds[] = {{'s', "sign", ARGPARSE_OPT_COMMAND, nullptr},
                                {0, nullptr, ARGPARSE_OPT_COMMAND, nullptr}};
  // "sing" is a misspelt "sign". Unlike the command line report, the message gives file and line
  // but not the word.
  const Trace t = parse_file("sign\nsing\n", cmds);
  EXPECT_EQ(t.results, "1:s 2:-7 2:0");
  EXPECT_EQ(t.log, "?: test.conf:2: invalid command\n");
}

TEST(OptFile, ReadErrorAlwaysEnds) {
  const ChildResult r = run_in_child([] {
    FILE *fp = std::fopen("/", "r");  // reading a directory fails
    unsigned lineno = 0;
    ARGPARSE_ARGS a{};
    // Status 98 marks a failed setup or a wrong first result, distinct from the expected 2 and
    // from the 99 of a child that simply returns.
    if (!fp || optfile_parse(fp, "dir.conf", &lineno, &a, opts) != -5) {
      ::_exit(98);
    }
    // With err 1 the parser goes on after other errors, but a read error must end the program with
    // status 2 all the same.
    a.err = 1;
    optfile_parse(fp, "dir.conf", &lineno, &a, opts);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "?: dir.conf:0: read error\n");
}

TEST(OptFile, NullStreamReadsTheCommandLine) {
  char *v[] = {const_cast<char *>("ovx"), const_cast<char *>("-a"), nullptr};
  int argc = 2;
  char **argv = v;
  ARGPARSE_ARGS a{};
  a.argc = &argc;
  a.argv = &argv;
  unsigned lineno = 0;
  // With no stream the call acts like arg_parse on a.argc and a.argv, returning the letter first
  // and 0 at the end.
  EXPECT_EQ(optfile_parse(nullptr, "x", &lineno, &a, opts), 'a');
  EXPECT_EQ(optfile_parse(nullptr, "x", &lineno, &a, opts), 0);
}

}  // namespace
