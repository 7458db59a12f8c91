// The answer matchers, with the built-in words and with a translation
// installed from a message catalogue written by the test.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "tempdir.h"
#include "util.h"

namespace {

// A template lists words parted by '|'. The reply matches when it starts with one of them in upper
// or lower case, so "Yes please" matches "yes", but a shortened reply such as "ye" or "oka" does
// not.
TEST(AnswersTest, MatchMultistr) {
  EXPECT_EQ(match_multistr("yes", "Yes please"), 1);
  EXPECT_EQ(match_multistr("yes", "ye"), 0);
  EXPECT_EQ(match_multistr("ja|jawohl", "JAWOHL"), 1);
  EXPECT_EQ(match_multistr("ja|jawohl", "nein"), 0);
  EXPECT_EQ(match_multistr("a|b|c", "c"), 1);
  EXPECT_EQ(match_multistr("okay|okay", "oka"), 0);
}

TEST(AnswersTest, EnglishWords) {
  // The default 7 is a value no recognised reply gives, so a 7 shows that nothing matched.
  // answer_is_yes_no_quit takes no default: its 0 stands for no and for an unknown reply alike, -1
  // for quit. A single letter counts only when it is alone: "y" is yes, "yy" is not.
  const struct {
    const char *reply;
    int yes_no;    // answer_is_yes_no_default with default 7
    int yes_quit;  // answer_is_yes_no_quit
    int ok_cancel; // answer_is_okay_cancel with default 7
  } cases[] = {
      {"Yes please", 1, 1, 7}, {"Y", 1, 1, 7},       {"y", 1, 1, 7},     {"ye", 7, 0, 7},   {"", 7, 0, 7},
      {"no", 0, 0, 7},         {"N", 0, 0, 7},       {"nope", 0, 0, 7},  {"q", 7, -1, 7},   {"QUIT", 7, -1, 7},
      {"maybe", 7, 0, 7},      {"OK", 7, 0, 1},      {"okay", 7, 0, 1},  {"o", 7, 0, 1},    {"c", 7, 0, 0},
      {"Cancel", 7, 0, 0},     {"x", 7, 0, 7},       {"yy", 7, 0, 7},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(answer_is_yes_no_default(c.reply, 7), c.yes_no) << c.reply;
    EXPECT_EQ(answer_is_yes_no_quit(c.reply), c.yes_quit) << c.reply;
    EXPECT_EQ(answer_is_okay_cancel(c.reply, 7), c.ok_cancel) << c.reply;
  }
  EXPECT_EQ(answer_is_yes("yes"), 1);
  EXPECT_EQ(answer_is_yes("what"), 0);
}

// Writes a GNU message catalogue (little-endian, no hash table).
void write_mo(const std::string &path, const std::map<std::string, std::string> &msgs) {
  const uint32_t n = static_cast<uint32_t>(msgs.size());
  // The header is seven 32-bit words, 28 bytes, and a table entry is two words. For the fixture's
  // 11 messages the second table starts at 28 + 88 = 116 and the strings at 204.
  const uint32_t orig = 28, trans = orig + 8 * n, strings = trans + 8 * n;
  std::vector<uint32_t> head = {0x950412de, 0, n, orig, trans, 0, strings};
  std::vector<uint32_t> otab, ttab;
  std::string ids, strs;
  // The order matters because, with no hash table, the reader finds an id by binary search.
  // Lengths leave out the closing NUL but offsets count it: "" is at 0, "cC" at 1 and the id after
  // it at 4.
  for (const auto &[id, str] : msgs) {  // std::map keeps them sorted
    otab.push_back(static_cast<uint32_t>(id.size()));
    otab.push_back(static_cast<uint32_t>(ids.size()));
    ids += id + '\0';
  }
  for (const auto &[id, str] : msgs) {
    ttab.push_back(static_cast<uint32_t>(str.size()));
    ttab.push_back(static_cast<uint32_t>(strs.size()));
    strs += str + '\0';
  }
  // The odd entries are offsets, so far relative to their own string block. The ids start at
  // strings and the translations follow right behind them, in the order of the final write.
  for (size_t i = 1; i < otab.size(); i += 2) {
    otab[i] += strings;
    ttab[i] += strings + static_cast<uint32_t>(ids.size());
  }
  std::ofstream out(path, std::ios::binary);
  for (const auto *tab : {&head, &otab, &ttab}) {
    out.write(reinterpret_cast<const char *>(tab->data()), static_cast<std::streamsize>(tab->size() * 4));
  }
  out << ids << strs;
}

// Installs a German-like catalogue for the text domain "orvix".
class AnswersTranslated : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("orvix-answers");
    ASSERT_FALSE(dir_.empty());
    ::mkdir((dir_ + "/xx").c_str(), 0700);
    ::mkdir((dir_ + "/xx/LC_MESSAGES").c_str(), 0700);
    // gettext builds this path from the bound directory, the language, LC_MESSAGES and the domain,
    // so it has to agree with LANGUAGE and with the bindtextdomain call.
    write_mo(dir_ + "/xx/LC_MESSAGES/orvix.mo",
             {{"", "Content-Type: text/plain; charset=UTF-8\n"},
              {"yes", "ja|jawohl"},
              {"yY", "jJ"},
              {"no", "nein"},
              {"nN", "nN"},
              {"quit", "beenden|ende"},
              {"qQ", "bB"},
              {"okay|okay", "okay|gut"},
              {"cancel|cancel", "abbrechen|abbruch"},
              {"oO", "gG"},
              {"cC", "aA"}});
    ::setenv("LANGUAGE", "xx", 1);
    // gettext ignores LANGUAGE while the locale is plain "C", so another one must be set first;
    // both spellings of its name are tried.
    if (!std::setlocale(LC_ALL, "C.UTF-8") && !std::setlocale(LC_ALL, "C.utf8")) {
      GTEST_SKIP() << "no C.UTF-8 locale for the message catalogue";
    }
    bindtextdomain("orvix", dir_.c_str());
    textdomain("orvix");
    // One lookup is tried before the test relies on the catalogue. TearDown also runs after a
    // skip, so the locale and LANGUAGE are still reset.
    if (std::strcmp(_("yes"), "ja|jawohl")) {
      GTEST_SKIP() << "the message catalogue is not used in this environment";
    }
  }
  void TearDown() override {
    ::unsetenv("LANGUAGE");
    std::setlocale(LC_ALL, "C");
    textdomain("orvix");  // drops the cached translations
    remove_temp_dir(dir_);
  }
  std::string dir_;
};

TEST_F(AnswersTranslated, TranslatedWordsFirstThenEnglish) {
  // English yes, quit, okay and cancel are still accepted once the translated words have failed to
  // match, but "no" gives the default 7, while "nein" and the letter "n", which the translated
  // "nN" covers, give 0.
  const struct {
    const char *reply;
    int yes_no;    // default 7
    int yes_quit;
    int ok_cancel; // default 7
  } cases[] = {
      {"ja", 1, 1, 7},      {"Jawohl!", 1, 1, 7}, {"j", 1, 1, 7},    {"nein", 0, 0, 7},   {"n", 0, 0, 7},
      {"yes", 1, 1, 7},     {"Y", 1, 1, 7},       {"no", 7, 0, 7},   {"ende", 7, -1, 7},  {"b", 7, -1, 7},
      {"quit", 7, -1, 7},   {"Q", 7, -1, 7},      {"gut", 7, 0, 1},  {"g", 7, 0, 1},      {"ok", 7, 0, 1},
      {"O", 7, 0, 1},       {"abbruch", 7, 0, 0}, {"a", 7, 0, 0},    {"cancel", 7, 0, 0}, {"c", 7, 0, 0},
      {"x", 7, 0, 7},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(answer_is_yes_no_default(c.reply, 7), c.yes_no) << c.reply;
    EXPECT_EQ(answer_is_yes_no_quit(c.reply), c.yes_quit) << c.reply;
    EXPECT_EQ(answer_is_okay_cancel(c.reply, 7), c.ok_cancel) << c.reply;
  }
}

}  // namespace
