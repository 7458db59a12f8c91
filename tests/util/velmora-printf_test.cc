// The formatted-print engine: a generated table of formats compared with the
// C library where both follow POSIX, then the engine's own rules (rejected
// formats, numbered arguments, its deliberate differences) and its sinks.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util.h"
#include "velmora-printf.h"

namespace {

// Formats with both engines and compares text and return value.
template <typename... Args>
void expect_same(const std::string &fmt, Args... args) {
  char mine[512], libc[512];
  // The fill makes a missing terminator visible, since the comparison would then run on into the
  // Zs.
  std::memset(mine, 'Z', sizeof mine);
  const int n1 = velmora_snprintf(mine, sizeof mine, fmt.c_str(), args...);
  const int n2 = std::snprintf(libc, sizeof libc, fmt.c_str(), args...);
  // Both functions return the full length without the terminator. A mismatch stops here, before
  // the texts are compared.
  ASSERT_EQ(n1, n2) << "format '" << fmt << "'";
  EXPECT_STREQ(mine, libc) << "format '" << fmt << "'";
}

template <typename... Args>
std::string fmt(const char *format, Args... args) {
  char *p = nullptr;
  const int n = velmora_asprintf(&p, format, args...);
  EXPECT_GE(n, 0) << "format '" << format << "'";
  // Takes the length from the return value, so a wrong count shows up as a wrong string. A failed
  // call leaves p null and yields "<error>".
  std::string s = p ? std::string(p, static_cast<size_t>(n)) : std::string("<error>");
  xfree(p);
  return s;
}

// The result and errno of a format expected to be rejected.
template <typename... Args>
void expect_rejected(const char *format, Args... args) {
  // The text must survive the call: a format is checked as a whole before output starts, so a
  // rejected one does not even write a terminator.
  char buf[16] = "untouched";
  errno = 0;
  EXPECT_EQ(velmora_snprintf(buf, sizeof buf, format, args...), -1) << "format '" << format << "'";
  EXPECT_EQ(errno, EINVAL) << "format '" << format << "'";
  EXPECT_STREQ(buf, "untouched") << "format '" << format << "'";
  // A non-null start value proves that a failed call sets the pointer to null and leaves nothing
  // to free.
  char *p = reinterpret_cast<char *>(1);
  EXPECT_EQ(velmora_asprintf(&p, format, args...), -1);
  EXPECT_EQ(p, nullptr);
}

// The apostrophe flag is left out because its grouping is one of the engine's own rules, tested
// further down.
const char *const int_flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "-#", "+ ", " 0", "-+"};
const char *const widths[] = {"", "1", "5", "12", "25"};
const char *const precisions[] = {"", ".", ".0", ".1", ".3", ".10", ".22"};

// Tries 13 flag sets, 5 widths and 7 precisions, 455 formats for each conversion, with each value.
// T has to be the type that the length modifier reads from the argument list; for h and hh that is
// int, because of promotion.
template <typename T>
void int_table(const char *lenmod, const char *convs, std::initializer_list<T> values) {
  for (const char *conv = convs; *conv; conv++) {
    for (const char *fl : int_flags) {
      for (const char *w : widths) {
        for (const char *pr : precisions) {
          // Flag "-", width 12, precision .3, modifier l and conversion d make "<%-12.3ld>". The
          // brackets show where the padding ends.
          const std::string f = std::string("<%") + fl + w + pr + lenmod + *conv + ">";
          for (T v : values) {
            // '#' with a zero hex value prints "0x0" here (see below).
            if (std::strchr(fl, '#') && !v && (*conv == 'x' || *conv == 'X')) {
              continue;
            }
            expect_same(f, v);
          }
        }
      }
    }
  }
}

TEST(VelmoraTable, IntegersMatchTheCLibrary) {
  // INT_MIN has no positive counterpart in int, so it catches a conversion that negates the value
  // before it prints the digits.
  int_table<int>("", "dioxXu", {0, 1, -1, 7, -42, 255, 9876543, INT_MAX, INT_MIN});
  int_table<long>("l", "dxo", {0L, -1L, LONG_MAX, LONG_MIN, 1234567890123L});
  int_table<unsigned long long>("ll", "uxX", {0ULL, 1ULL, ULLONG_MAX});
  int_table<long long>("ll", "di", {LLONG_MIN, -5LL});
  int_table<intmax_t>("j", "d", {INTMAX_MIN, 3});
  // Values outside the short range check that the argument is narrowed first: 70000 prints as 4464
  // with hd.
  int_table<int>("h", "dux", {70000, -1, 32767, -32768});
  int_table<int>("hh", "dux", {300, -1, 127, -128});
  // No d here: the engine prints %zd as unsigned, see TheEngineOwnRules.
  int_table<size_t>("z", "ux", {0, SIZE_MAX});
  int_table<ptrdiff_t>("t", "dx", {-3, PTRDIFF_MAX});
}

TEST(VelmoraTable, FloatsMatchTheCLibrary) {
  // No '0' flag and no precision above 100: the engine differs there.
  const char *const float_flags[] = {"", "-", "+", " ", "#", "-+", "#-", "+ "};
  const double dvals[] = {0.0, -0.0, 1.0, -3.14159, 1e10, 1.5e-5, 123456.789, 1e300, -DBL_MAX,
                          DBL_MIN, HUGE_VAL, -HUGE_VAL, NAN};
  for (const char *conv = "fFeEgGaA"; *conv; conv++) {
    for (const char *fl : float_flags) {
      for (const char *w : widths) {
        for (const char *pr : precisions) {
          const std::string f = std::string("[%") + fl + w + pr + *conv + "]";
          for (double v : dvals) {
            // %f of the largest values needs more than the table's buffer.
            if (std::fabs(v) > 1e200 && std::isfinite(v) && (*conv == 'f' || *conv == 'F')) {
              continue;
            }
            expect_same(f, v);
          }
          // The L modifier makes the engine fetch a long double, which must be passed as one;
          // hence the literal 2.5L instead of the table's doubles.
          expect_same(std::string("[%") + fl + w + pr + 'L' + *conv + "]", 2.5L);
        }
      }
    }
  }
}

TEST(VelmoraTable, StringsAndNumberedArgumentsMatchTheCLibrary) {
  for (const char *fl : {"", "-"}) {
    for (const char *w : widths) {
      for (const char *pr : precisions) {
        const std::string f = std::string("(%") + fl + w + pr + "s)";
        for (const char *v : {"", "a", "abc", "hello, world"}) {
          expect_same(f, v);
        }
      }
    }
  }
  expect_same("%2$s %1$s", "A", "B");
  // Width and value are both picked by number: 42 in width 6, then x left-aligned in width 3,
  // giving "    42|x  |".
  expect_same("%1$*2$d|%3$-*4$s|", 42, 6, "x", 3);
  expect_same("%3$.*1$f %2$d", 2, 7, 3.14159);
  expect_same("%*.*d|%-*s|", 8, 4, 42, 5, "ab");
  // A negative width from the arguments means left-aligned with its absolute value, and a negative
  // precision in the next line counts as none given.
  expect_same("%*d", -5, 42);
  expect_same("%.*d", -1, 7);
  expect_same("%%|%c|", 'q');
  expect_same("no conversions at all");
  // A large %f value takes the heap rather than overrunning a stack buffer.
  expect_same("%.100f", 1e300);
  expect_same("%.100Lf", 1e300L);
}

TEST(VelmoraDifferences, TheEngineOwnRules) {
  EXPECT_EQ(fmt("%08.3f", 3.14159), "   3.142");  // '0' flag ignored for floats
  EXPECT_EQ(fmt("%-08.1e", 2.0), "2.0e+00 ");
  EXPECT_EQ(fmt("%#x|%#X", 0, 0), "0x0|0X0");    // prefix also for zero
  EXPECT_EQ(fmt("%5c|%-3c", 'x', 'y'), "x|y");   // width ignored for c
  // Pointers are printed with 16 hex digits after 0x, 18 characters in all, and the width of 20 in
  // the next line adds no padding.
  EXPECT_EQ(fmt("%p", static_cast<void *>(nullptr)), "0x0000000000000000");
  EXPECT_EQ(fmt("%20p", reinterpret_cast<void *>(0xabcdef)), "0x0000000000abcdef");
  // Digits are grouped by three from the right with an apostrophe for d and u; for x the flag has
  // no effect.
  EXPECT_EQ(fmt("%'d|%'u|%'x", 9876543, 1000u, 0x123456), "9'876'543|1'000|123456");
  EXPECT_EQ(fmt("%'d", -100), "-100");
  EXPECT_EQ(fmt("%zd", static_cast<size_t>(-1)), "18446744073709551615");
  EXPECT_EQ(fmt("%.150f", 1.0), fmt("%.100f", 1.0));  // precision capped at 100
  EXPECT_EQ(fmt("%+.1f|% .1f", 1.0, 1.0), "+1.0| 1.0");
  EXPECT_EQ(fmt("%S|%.2S", "bytes", "bytes"), "bytes|by");
}

TEST(VelmoraDifferences, SpecEdgeCases) {
  EXPECT_EQ(fmt("a%%b"), "a%b");
  EXPECT_EQ(fmt("%2$s %1$s", "A", "B"), "B A");
  EXPECT_EQ(fmt("%*d|", -5, 42), "42   |");
  // The sign counts towards the width, so -42 in %05d gets two zeros. A zero with precision 0
  // prints no digits.
  EXPECT_EQ(fmt("%05d|%-05d|%.3d|%.0d|", -42, 42, 7, 0), "-0042|42   |007||");
  // For octal the prefix is just a leading zero, so 0 is not doubled, and it appears even with
  // precision 0.
  EXPECT_EQ(fmt("%#x|%#o|%#o|%#.0o", 255, 8, 0, 0), "0xff|010|0|0");
  EXPECT_EQ(fmt("%hhd|%hhu", 300, -1), "44|255");
  EXPECT_EQ(fmt("%s|%.3s", static_cast<const char *>(nullptr), "abcdef"), "(null)|abc");
  EXPECT_EQ(fmt("%+e", 1.0), "+1.000000e+00");
  EXPECT_EQ(fmt("abc"), "abc");
  // A precision stops the reading: no byte beyond it is touched.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(fmt("%.3s", unterminated), "xyz");
}

TEST(VelmoraRejected, FormatsAndArgumentLists) {
  // Passed through a variable so that the compiler's format check stays out.
  const char *const bad[] = {"",      "%",      "x%5",      "%ld%",      "%-.3",   "%y",     "%.-3d",
                             "%1$s %1$s", "%2$s", "%1$s %s", "%s %1$s", "%1$*d", "%1$*x$d",
                             "%99999999999d", "%.99999999999d", "%99999999999$d", "%1$.*3d"};
  // Among the rejected forms are empty and unfinished formats, numbers too large to hold, a mix of
  // numbered and plain arguments, a number used twice, and a gap: %2$s alone leaves the type of
  // argument 1 unknown, so it can't be skipped.
  for (const char *f : bad) {
    expect_rejected(f, "A", "B", 1);
  }
  // The highest argument number must be below the format's length.
  const char *const too_high = "%9$s";
  expect_rejected(too_high, "1", "2", "3", "4", "5", "6", "7", "8", "9");
  const char *const null_format = nullptr;
  errno = 0;
  EXPECT_EQ(velmora_fprintf(stdout, null_format), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(VelmoraArgs, ManyDirectivesAndNumbers) {
  // More than the local tables hold: 12 numbered values in reverse order.
  EXPECT_EQ(fmt("%12$d%11$d%10$d%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                12),
            "121110987654321");
  // Forty directives in one format, built together with the expected text, so the table of parsed
  // directives has to grow as well.
  std::string f, want;
  for (int i = 0; i < 40; i++) {
    f += "%d,";
    want += std::to_string(i) + ",";
  }
  EXPECT_EQ(fmt(f.c_str(), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39),
            want);
}

TEST(VelmoraArgs, StrerrorAndBytesSoFar) {
  const std::string enoent = std::strerror(ENOENT);
  errno = ENOENT;
  // %m takes no argument; the 5 belongs to %d.
  EXPECT_EQ(fmt("<%m|%d>", 5), "<" + enoent + "|5>");
  // Set again because the calls in between may have changed errno.
  errno = ENOENT;
  EXPECT_EQ(fmt("%.4m"), enoent.substr(0, 4));

  int n = -1;
  signed char hh = -1;
  size_t z = 0;
  // %n prints nothing and stores the count so far through its pointer: 3 after abc, 8 after the
  // five columns of %5d, 9 after the bar. The modifier must match the pointed-to type, or the
  // store would overwrite neighbouring bytes.
  EXPECT_EQ(fmt("abc%n%5d%hhn|%zn", &n, 1, &hh, &z), "abc    1|");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(hh, 8);
  EXPECT_EQ(z, 9u);
}

TEST(VelmoraSinks, FixedBuffer) {
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // The result is the length the whole text needs, 5, not what was stored: three characters and
  // the terminator.
  EXPECT_EQ(velmora_snprintf(buf, 4, "hello"), 5);
  EXPECT_STREQ(buf, "hel");
  EXPECT_EQ(buf[4], 'Z');
  std::memset(buf, 'Z', sizeof buf);
  // With size 0 not even a terminator is written, so the first byte keeps its fill.
  EXPECT_EQ(velmora_snprintf(buf, 0, "hello"), 5);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(velmora_snprintf(buf, 6, "hello"), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(velmora_snprintf(buf, 1, "%d", 123), 3);
  EXPECT_STREQ(buf, "");
}

TEST(VelmoraSinks, GrowingBufferHoldsLongOutput) {
  std::string big(5000, 'q');
  char *p = nullptr;
  // Two runs of 5000, a field of 600 and four literal characters.
  ASSERT_EQ(velmora_asprintf(&p, "<%s|%600d|%s>", big.c_str(), 7, big.c_str()), 2 * 5000 + 604);
  EXPECT_EQ(std::string(p), "<" + big + "|" + std::string(599, ' ') + "7|" + big + ">");
  // The next call overwrites p without freeing it, so the old buffer has to go first.
  xfree(p);
  // Empty output still yields an allocated, terminated string that the caller must free.
  ASSERT_EQ(velmora_asprintf(&p, "%s", ""), 0);
  EXPECT_STREQ(p, "");
  xfree(p);
}

TEST(VelmoraSinks, StdioStream) {
  FILE *fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(velmora_fprintf(fp, "%s", ""), 0);
  EXPECT_EQ(std::ftell(fp), 0);
  EXPECT_EQ(velmora_fprintf(fp, "%s=%03d\n", "x", 5), 0);
  // A stream open for both needs a reposition between writing and reading, and the line has to be
  // read from its start.
  std::rewind(fp);
  char line[32] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
  EXPECT_STREQ(line, "x=005\n");
  std::fclose(fp);
}

// A sink that records its calls and fails once it has taken `limit` bytes.
struct recorder {
  std::vector<std::string> calls;
  size_t limit = SIZE_MAX;
  size_t taken = 0;
};

int record_out(void *arg, const char *buf, size_t len) {
  auto *r = static_cast<recorder *>(arg);
  // A piece that would pass the limit is refused whole, so taken and calls hold only complete
  // pieces. Any nonzero result tells the engine to stop.
  if (r->taken + len > r->limit) {
    return 7;
  }
  r->taken += len;
  r->calls.emplace_back(buf, len);
  return 0;
}

int format_to(recorder *r, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // Returns 0 on success, not a character count as the printf-like calls do, or the sink's own
  // error code.
  const int rc = velmora_format(record_out, r, format, ap);
  va_end(ap);
  return rc;
}

TEST(VelmoraSinks, CallerSinkRunsAndFailures) {
  recorder r;
  // The width of 40 leaves 39 blanks before the x, which arrive as one piece of 32 and one of 7.
  EXPECT_EQ(format_to(&r, "ab%dcd%40s", 1, "x"), 0);
  // Literal runs in one call each; fill in pieces of at most 32 bytes.
  ASSERT_EQ(r.calls.size(), 6u);
  EXPECT_EQ(r.calls[0], "ab");
  EXPECT_EQ(r.calls[1], "1");
  EXPECT_EQ(r.calls[2], "cd");
  EXPECT_EQ(r.calls[3], std::string(32, ' '));
  EXPECT_EQ(r.calls[4], std::string(7, ' '));
  EXPECT_EQ(r.calls[5], "x");

  recorder failing;
  failing.limit = 3;
  // "ab" and "1" use up the 3 bytes, the two bytes of "cd" are refused, and the sink's 7 comes
  // back unchanged.
  EXPECT_EQ(format_to(&failing, "ab%dcd", 1), 7);
  EXPECT_EQ(failing.taken, 3u);

  recorder none;
  // The fault is in the last directive, after text that could already have been written if parsing
  // and output ran side by side.
  const char *const bad = "ok so far %1$s %s";
  EXPECT_EQ(format_to(&none, bad, "a", "b"), -1);
  EXPECT_TRUE(none.calls.empty());  // a rejected format writes nothing
}

}  // namespace
