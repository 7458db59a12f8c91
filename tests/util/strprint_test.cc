// The escaped printers for untrusted bytes.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "util.h"

namespace {

// Captures what a printer writes to a stream.
template <typename F>
std::string printed(F print) {
  FILE *fp = std::tmpfile();
  print(fp);
  std::string s;
  // The printer and the loop below share one file position, so without the rewind the loop would
  // start at the end and return an empty string.
  std::rewind(fp);
  // c is an int so that the byte 0xFF, which one case below prints raw, is not taken for EOF.
  for (int c; (c = std::fgetc(fp)) != EOF;) {
    s += static_cast<char>(c);
  }
  std::fclose(fp);
  return s;
}

// The pointer refers to the string's own storage, so a temporary argument is good only until the
// end of the full expression that holds the call.
const byte *bytes(const std::string &s) { return reinterpret_cast<const byte *>(s.data()); }

// A backslash is escaped only when a delimiter is set: a\b is unchanged with 0, 0 but becomes
// a\x5cb once delim2 is '/'.
TEST(StrprintTest, PrintString) {
  const struct {
    std::string in;
    int delim, delim2;
    std::string want;
  } cases[] = {
      {"a\n\x01\xE4", 0, 0, "a\\n\\x01\xE4"},
      {"a\\b", 0, 0, "a\\b"},
      {"a\\b:c", ':', 0, "a\\x5cb\\x3ac"},
      {"a:b/c", ':', '/', "a\\x3ab\\x2fc"},
      {"a\\b", 0, '/', "a\\x5cb"},
      {std::string("\r\f\v\b\0\x7F\x1b", 7), 0, 0, "\\r\\f\\v\\b\\0\\x7f\\x1b"},
      {"\x85\xFF", 0, 0, "\x85\xFF"},
      {"", 0, 0, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(printed([&](FILE *fp) { print_string2(fp, bytes(c.in), c.in.size(), c.delim, c.delim2); }), c.want)
        << c.in;
  }
  EXPECT_EQ(printed([](FILE *fp) { print_string(fp, bytes("x\ty"), 3, 0); }), "x\\x09y");
}

TEST(StrprintTest, PrintUtf8String) {
  ASSERT_EQ(set_native_charset("iso-8859-1"), 0);
  EXPECT_EQ(printed([](FILE *fp) { print_utf8_string(fp, bytes("ab\n"), 3); }), "ab\\n");
  EXPECT_EQ(printed([](FILE *fp) { print_utf8_string(fp, bytes("M\xC3\xBCller\n"), 8); }), "M\xFCller\\n");
  EXPECT_EQ(printed([](FILE *fp) { print_utf8_string2(fp, bytes("\xC3\xBC:"), 3, ':'); }), "\xFC\\x3a");
  // The euro sign does not exist in ISO-8859-1, so its three bytes come out as hex escapes, while
  // C3 BC above converts to the single byte FC.
  EXPECT_EQ(printed([](FILE *fp) { print_utf8_string(fp, bytes("\xE2\x82\xAC"), 3); }), "\\xe2\\x82\\xac");
}

TEST(StrprintTest, MakePrintableString) {
  const struct {
    std::string in;
    int delim;
    std::string want;
  } cases[] = {
      {"\x85\xE4", 0, "\\x85\xE4"},
      {"\x7F\x9F\xA0", 0, "\\x7f\\x9f\xA0"},
      {std::string("a\0b\n", 4), 0, "a\\0b\\n"},
      {"a\\b:c", ':', "a\\x5cb\\x3ac"},
      {"a\\b", 0, "a\\b"},
      {"", 0, ""},
  };
  for (const auto &c : cases) {
    // Here 0x85 and 0x9F are escaped, unlike in print_string2. The caller owns the result and
    // releases it with xfree.
    char *p = make_printable_string(bytes(c.in), c.in.size(), c.delim);
    EXPECT_EQ(std::string(p), c.want) << c.in;
    xfree(p);
  }
}

}  // namespace
