// The native character set: selection by name, native <-> UTF-8 for the
// three table sets against an independent fixture, and the escaping of
// characters and sequences the native set cannot show.
#include <clocale>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util.h"

namespace {

std::string utf8_of(unsigned cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string to_native(const std::string &utf8, int delim = 0) {
  char *p = utf8_to_native(utf8.data(), utf8.size(), delim);
  std::string s(p);
  xfree(p);
  return s;
}

std::string to_utf8(const std::string &native) {
  char *p = native_to_utf8(native.c_str());
  std::string s(p);
  xfree(p);
  return s;
}

// charset name -> (native byte -> code point), from the fixture.
std::map<std::string, std::map<int, unsigned>> load_codepages() {
  std::map<std::string, std::map<int, unsigned>> tables;
  std::ifstream in(ORVIX_TEST_DATA "/charset/codepages.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    int b;
    unsigned cp;
    fields >> name >> std::hex >> b >> cp;
    tables[name][b] = cp;
  }
  return tables;
}

class CharsetTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_EQ(set_native_charset("iso-8859-1"), 0); }
};

TEST_F(CharsetTest, NamesAreCanonicalised) {
  const struct {
    const char *name;
    const char *canonical;
  } cases[] = {{"ISO-8859-2", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"}, {"ISO8859-2", "iso-8859-2"},
               {"KOI8-R", "koi8-r"},         {"utf8", "utf-8"},           {"UTF-8", "utf-8"},
               {"646", "iso-8859-1"},        {"ASCII", "iso-8859-1"},     {"ANSI_X3.4-1968", "iso-8859-1"},
               {"iso-8859-1", "iso-8859-1"}, {"", "iso-8859-1"},          {"iso-", "iso-8859-1"}};
  for (const auto &c : cases) {
    ASSERT_EQ(set_native_charset("koi8-r"), 0);
    EXPECT_EQ(set_native_charset(c.name), 0) << c.name;
    EXPECT_STREQ(get_native_charset(), c.canonical) << c.name;
  }
  ASSERT_EQ(set_native_charset("koi8-r"), 0);
  for (const char *bad : {"ISO8859-15", "latin1", "iso", "utf-16"}) {
    EXPECT_EQ(set_native_charset(bad), 1) << bad;
    EXPECT_STREQ(get_native_charset(), "koi8-r");
  }
}

TEST_F(CharsetTest, NullNameTakesTheLocaleCodeset) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  ASSERT_EQ(set_native_charset("koi8-r"), 0);
  EXPECT_EQ(set_native_charset(nullptr), 0);
  EXPECT_STREQ(get_native_charset(), "iso-8859-1");
  if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
    EXPECT_EQ(set_native_charset(nullptr), 0);
    EXPECT_STREQ(get_native_charset(), "utf-8");
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST_F(CharsetTest, TablesRoundTripAgainstTheFixture) {
  const auto tables = load_codepages();
  ASSERT_EQ(tables.size(), 3u);
  for (const auto &[name, table] : tables) {
    ASSERT_EQ(table.size(), 128u) << name;
    ASSERT_EQ(set_native_charset(name.c_str()), 0);
    std::string all_native, all_utf8;
    for (const auto &[b, cp] : table) {
      const std::string native(1, static_cast<char>(b));
      EXPECT_EQ(to_utf8(native), utf8_of(cp)) << name << " byte " << b;
      if (cp >= 0x80 && cp <= 0x9F) {
        continue;  // the C1 controls come back escaped (see below)
      }
      EXPECT_EQ(to_native(utf8_of(cp)), native) << name << " byte " << b;
      all_native += native;
      all_utf8 += utf8_of(cp);
    }
    // Whole strings, with ASCII mixed in.
    EXPECT_EQ(to_utf8("a" + all_native + "z"), "a" + all_utf8 + "z");
    EXPECT_EQ(to_native("a" + all_utf8 + "z"), "a" + all_native + "z");
  }
}

TEST_F(CharsetTest, CharactersOutsideTheSetAreEscaped) {
  ASSERT_EQ(set_native_charset("iso-8859-1"), 0);
  EXPECT_EQ(to_native("\xC3\xA4"), "\xE4");
  EXPECT_EQ(to_native("\xE2\x82\xAC"), "\\xe2\\x82\\xac");  // U+20AC
  EXPECT_EQ(to_native("\xC1\x81"), "\\xc1\\x81");            // an overlong 'A'
  ASSERT_EQ(set_native_charset("koi8-r"), 0);
  EXPECT_EQ(to_utf8("\xC1"), "\xD0\xB0");  // U+0430
  EXPECT_EQ(to_native("\xD0\xB0"), "\xC1");
  EXPECT_EQ(to_native("\xC3\xA4"), "\\xc3\\xa4");  // U+00E4 is not in KOI8-R
  ASSERT_EQ(set_native_charset("iso-8859-2"), 0);
  EXPECT_EQ(to_native("\xD0\xB0"), "\\xd0\\xb0");
  EXPECT_EQ(to_native("\xC5\x81"), "\xA3");  // U+0141
}

TEST_F(CharsetTest, InvalidSequencesAreEscapedAndResynchronised) {
  for (const char *set : {"iso-8859-1", "koi8-r", "utf-8"}) {
    ASSERT_EQ(set_native_charset(set), 0);
    EXPECT_EQ(to_native(std::string("\xC3\x41\x42")), "\\xc3\\x41B") << set;
    EXPECT_EQ(to_native(std::string("\x80\x80\x41")), "\\x80\\x80A") << set;
    EXPECT_EQ(to_native(std::string("\xFE\xFF\xBF!")), "\\xfe\\xff\\xbf!") << set;
    EXPECT_EQ(to_native(std::string("ok\xC3")), "ok") << set;          // incomplete at the end
    EXPECT_EQ(to_native(std::string("ok\xE2\x82")), "ok") << set;
    // After a break, a new lead byte starts a fresh sequence.
    EXPECT_EQ(to_native(std::string("\xC3\x41\xE2\x82")), "\\xc3\\x41") << set;
  }
  ASSERT_EQ(set_native_charset("utf-8"), 0);
  EXPECT_EQ(to_native("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(to_utf8("\xE4 as is"), "\xE4 as is");
}

// Forms that decode to a character but are no valid UTF-8, and C1 controls,
// never reach the output raw, in any native set: an overlong ':' or line
// feed would slip past the delimiter and control escaping, 0x9B is a
// terminal's CSI.
TEST_F(CharsetTest, OverlongSurrogateOutOfRangeAndC1FormsAreEscaped) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"\xC0\xBA", "\\xc0\\xba"},                              // overlong ':'
      {"\xC0\x8A", "\\xc0\\x8a"},                              // overlong line feed
      {"\xE0\x80\x9B", "\\xe0\\x80\\x9b"},                    // overlong ESC
      {"\xF0\x80\x80\xBA", "\\xf0\\x80\\x80\\xba"},          // 4-byte overlong ':'
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                    // surrogate U+D800
      {"\xED\xBF\xBF", "\\xed\\xbf\\xbf"},                    // surrogate U+DFFF
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},          // U+110000
      {"\xF8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},  // 5-byte form
      {"\xFC\x84\x80\x80\x80\x80", "\\xfc\\x84\\x80\\x80\\x80\\x80"},
      {"\xC2\x9B", "\\xc2\\x9b"},  // C1 CSI
      {"\xC2\x80", "\\xc2\\x80"},
      {"\xC2\x9F", "\\xc2\\x9f"},
  };
  for (const char *set : {"iso-8859-1", "iso-8859-2", "koi8-r", "utf-8"}) {
    ASSERT_EQ(set_native_charset(set), 0);
    for (const auto &c : cases) {
      EXPECT_EQ(to_native(c.in, ':'), c.out) << set << " " << c.out;
      EXPECT_EQ(to_native(c.in, 0), c.out) << set << " " << c.out;
    }
    // U+00A0, right after the C1 range, is in every set and shown as it is.
    EXPECT_EQ(to_native("\xC2\xA0", ':').find('\\'), std::string::npos) << set;
  }
  ASSERT_EQ(set_native_charset("utf-8"), 0);
  for (const char *ok : {"\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF0\x90\x80\x80",
                         "\xF4\x8F\xBF\xBF"}) {
    EXPECT_EQ(to_native(ok, ':'), ok);
  }
  // With delim -1 control characters are wanted raw, C1 ones too; invalid
  // forms stay escaped.
  EXPECT_EQ(to_native("\xC2\x9B", -1), "\xC2\x9B");
  EXPECT_EQ(to_native("\xC0\xBA", -1), "\\xc0\\xba");
  ASSERT_EQ(set_native_charset("iso-8859-1"), 0);
  EXPECT_EQ(to_native("\xC2\xA0\xC3\xBF", ':'), "\xA0\xFF");
}

TEST_F(CharsetTest, DelimiterAndControlEscapes) {
  const std::string in("a:b\n\\\x7F\r\t\x00z", 10);
  EXPECT_EQ(to_native(in, ':'), "a\\x3ab\\n\\x5c\\x7f\\r\\x09\\0z");
  EXPECT_EQ(to_native(in, 0), std::string("a:b\\n\\\\x7f\\r\\x09\\0z"));
  char *p = utf8_to_native(in.data(), in.size(), -1);
  EXPECT_EQ(std::memcmp(p, in.data(), in.size()), 0);
  xfree(p);
}

TEST_F(CharsetTest, StringToUtf8GuessesLatin1OrUtf8) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"M\xFCller", "M\xC3\xBCller"},        // Latin-1
      {"M\xC3\xBCller", "M\xC3\xBCller"},    // UTF-8 already
      {"plain", "plain"},
      {"\xE4\xC3", "\xE4\xC3"},              // a C3 byte anywhere: unchanged
      {"x\xFF", "x\xC3\xBF"},
  };
  ASSERT_EQ(set_native_charset("koi8-r"), 0);  // plays no part
  for (const auto &c : cases) {
    char *p = string_to_utf8(c.in);
    EXPECT_STREQ(p, c.out) << c.in;
    xfree(p);
  }
  EXPECT_EQ(string_to_utf8(nullptr), nullptr);
}

}  // namespace
