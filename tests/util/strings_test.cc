// String lists, searching, trimming, the ASCII case functions and the
// allocating formatters.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util.h"

namespace {

// Copies the strings from head to tail so that a test can compare contents and order at once. The
// list stays the caller's to free, and a null list gives an empty vector.
std::vector<std::string> items(STRLIST sl) {
  std::vector<std::string> v;
  for (; sl; sl = sl->next) {
    v.emplace_back(sl->d);
  }
  return v;
}

TEST(StrlistTest, AddAppendPopAndNavigate) {
  STRLIST list = nullptr;
  EXPECT_EQ(strlist_last(list), nullptr);
  EXPECT_EQ(pop_strlist(&list), nullptr);
  // Adding puts an item in front and appending puts it at the end, so b, a, c go in and a, b, c
  // come out. Both return the new item, which the pointer checks below rely on.
  STRLIST b = add_to_strlist(&list, "b");
  STRLIST a = add_to_strlist(&list, "a");
  STRLIST c = append_to_strlist(&list, "c");
  EXPECT_EQ(items(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list, a);
  EXPECT_EQ(b->flags, 0u);
  EXPECT_EQ(strlist_last(list), c);
  EXPECT_EQ(strlist_prev(list, a), nullptr);
  EXPECT_EQ(strlist_prev(list, c), b);
  // The search walks until it meets the item, so one that is not found, null or from another list,
  // yields the last item.
  EXPECT_EQ(strlist_prev(list, nullptr), c);
  STRLIST stranger = nullptr;
  add_to_strlist(&stranger, "x");
  EXPECT_EQ(strlist_prev(list, stranger), c);
  free_strlist(stranger);

  // The popped string belongs to the caller and is freed with xfree, while the list head moves on
  // to b.
  char *s = pop_strlist(&list);
  EXPECT_STREQ(s, "a");
  xfree(s);
  EXPECT_EQ(list, b);
  free_strlist(list);
  free_strlist(nullptr);

  STRLIST only = nullptr;
  append_to_strlist(&only, "");
  EXPECT_EQ(items(only), (std::vector<std::string>{""}));
  free_strlist(only);
}

TEST(StrlistTest, NativeStringsAreStoredAsUtf8) {
  // The conversion depends on this charset: the Latin-1 byte E4 becomes C3 A4. With a last
  // argument of 0 the string is converted, with 1 it is stored as it is.
  ASSERT_EQ(set_native_charset("iso-8859-1"), 0);
  STRLIST list = nullptr;
  add_to_strlist2(&list, "\xE4", 0);
  add_to_strlist2(&list, "\xE4", 1);
  append_to_strlist2(&list, "\xFC", 0);
  append_to_strlist2(&list, "\xFC", 1);
  EXPECT_EQ(items(list), (std::vector<std::string>{"\xE4", "\xC3\xA4", "\xC3\xBC", "\xFC"}));
  free_strlist(list);
}

TEST(StringsTest, Searching) {
  const char buf[] = "Hello World";
  EXPECT_EQ(memistr(buf, 11, "WORLD"), buf + 6);
  EXPECT_EQ(ascii_memistr(buf, 11, "wOrLd"), buf + 6);
  EXPECT_EQ(ascii_memistr(buf, 10, "world"), nullptr);  // must lie inside
  EXPECT_EQ(ascii_memistr(buf, 11, "hello"), buf);
  EXPECT_EQ(ascii_memistr(buf, 11, "worlds"), nullptr);
  const char latin[] = "x\xE4y";
  EXPECT_EQ(ascii_memistr(latin, 3, "\xC4"), nullptr);  // no folding of accents
  EXPECT_EQ(ascii_memistr(latin, 3, "\xE4Y"), latin + 1);
}

TEST(StringsTest, Mem2str) {
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // The size includes the terminator, so 4 leaves room for three characters.
  EXPECT_EQ(mem2str(buf, "abcdef", 4), buf);
  EXPECT_STREQ(buf, "abc");
  // Copying ends at a NUL in the source even though the size would allow more.
  EXPECT_EQ(mem2str(buf, "ab\0cd", 8), buf);
  EXPECT_STREQ(buf, "ab");
  std::memset(buf, 'Z', sizeof buf);
  // Size 0 leaves no room even for a terminator, so the buffer must stay untouched.
  EXPECT_EQ(mem2str(buf, "abc", 0), buf);
  EXPECT_EQ(buf[0], 'Z');
  // With a null destination the result is allocated, and the caller frees it.
  char *p = mem2str(nullptr, "xyz", 3);
  EXPECT_STREQ(p, "xy");
  xfree(p);
}

TEST(StringsTest, Trimming) {
  // An array and not a literal, since the text is moved to the front and cut in place.
  char s[] = "  a b \t\n";
  EXPECT_EQ(trim_spaces(s), s);
  EXPECT_STREQ(s, "a b");
  char blank[] = "   ";
  EXPECT_STREQ(trim_spaces(blank), "");

  byte line[] = "abc \t\r\nX";
  // The check only measures the length that would remain; the trim two lines on also writes the
  // terminator.
  EXPECT_EQ(check_trailing_ws(line, 7), 3u);
  EXPECT_EQ(line[3], ' ');
  EXPECT_EQ(trim_trailing_ws(line, 7), 3u);
  EXPECT_STREQ(reinterpret_cast<char *>(line), "abc");
  EXPECT_EQ(line[4], '\t');  // only the start of the run is written
  byte kept[] = "abcX";
  // Nothing is trimmed here, so no terminator may be written: it would land on the X, past the
  // given length.
  EXPECT_EQ(trim_trailing_ws(kept, 3), 3u);
  EXPECT_EQ(kept[3], 'X');
  byte nuls[] = {'a', ' ', 0, 0, '-'};
  // The scan goes back over the dash and both NULs and stops at the space, which is not in the
  // set. With the space added, the next call gets down to length 1.
  EXPECT_EQ(trim_trailing_chars(nuls, 5, "-"), 2u);  // NULs count as trimmable
  EXPECT_EQ(nuls[1], ' ');
  EXPECT_EQ(trim_trailing_chars(nuls, 5, " -"), 1u);
  EXPECT_EQ(nuls[1], 0);
  EXPECT_EQ(check_trailing_chars(nuls, 0, "-"), 0u);
}

TEST(StringsTest, CountAndLowerCase) {
  EXPECT_EQ(string_count_chr("a:b:c::", ':'), 4);
  EXPECT_EQ(string_count_chr("", ':'), 0);
  // The character is passed as 228, so the bytes of the string have to be compared as unsigned.
  EXPECT_EQ(string_count_chr("\xE4x\xE4", 0xE4), 2);
  char s[] = "MiXeD 1";
  EXPECT_STREQ(strlwr(s), "mixed 1");
}

TEST(StringsTest, AsciiCaseFunctions) {
  // The characters @ and {, like ` and [ below, sit right next to the letter ranges in ASCII and
  // catch a bound that is off by one.
  EXPECT_TRUE(ascii_isupper('A') && ascii_isupper('Z') && !ascii_isupper('a') && !ascii_isupper('@'));
  EXPECT_TRUE(ascii_islower('a') && ascii_islower('z') && !ascii_islower('A') && !ascii_islower('{'));
  EXPECT_EQ(ascii_toupper('q'), 'Q');
  EXPECT_EQ(ascii_toupper('`'), '`');
  EXPECT_EQ(ascii_toupper(0xE4), 0xE4);
  EXPECT_EQ(ascii_tolower('Q'), 'q');
  EXPECT_EQ(ascii_tolower('['), '[');

  EXPECT_EQ(ascii_strcasecmp("ABC", "abc"), 0);
  EXPECT_NE(ascii_strcasecmp("\xC4", "\xE4"), 0);
  EXPECT_EQ(ascii_strcasecmp("abc", "abd"), 'c' - 'd');
  // The shorter string's terminator is compared with c, giving 0 - 99.
  EXPECT_EQ(ascii_strcasecmp("ab", "abc"), -'c');
  EXPECT_GT(ascii_strcasecmp("\xE4", "a"), 0);  // unsigned bytes
  const char *same = "x";
  EXPECT_EQ(ascii_strcasecmp(same, same), 0);

  EXPECT_EQ(ascii_strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(ascii_strncasecmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(ascii_strncasecmp("a", "b", 0), 0);
  EXPECT_EQ(ascii_strncasecmp("ab", "AB", 10), 0);

  // Unlike the string functions, this one goes on past a NUL: only the third byte decides the next
  // case.
  EXPECT_EQ(ascii_memcasecmp("a\0b", "A\0B", 3), 0);
  EXPECT_NE(ascii_memcasecmp("a\0b", "A\0C", 3), 0);
  // As a signed char E4 is -28, below the 97 of a, so the order is the reverse of ascii_strcasecmp
  // above.
  EXPECT_LT(ascii_memcasecmp("\xE4", "a", 1), 0);  // signed bytes
  EXPECT_EQ(ascii_memcasecmp("x", "y", 0), 0);
}

// Eight arguments at a time, to keep the counts near the limit readable: five of these and seven
// more make 47.
#define S8 "s", "s", "s", "s", "s", "s", "s", "s"

TEST(StringsTest, Concatenation) {
  char *p = xstrconcat("a", "b", nullptr);
  EXPECT_STREQ(p, "ab");
  xfree(p);
  // The first null ends the list, and even an empty list yields an allocated string to free.
  p = xstrconcat(nullptr, nullptr);
  EXPECT_STREQ(p, "");
  xfree(p);
  // Empty strings add nothing but do not end the list.
  p = xstrconcat("x", "", "yz", "", nullptr);
  EXPECT_STREQ(p, "xyz");
  xfree(p);
  p = xstrconcat(S8, S8, S8, S8, S8, "s", "s", "s", "s", "s", "s", "s", nullptr);  // 47
  EXPECT_EQ(std::string(p), std::string(47, 's'));
  xfree(p);
}

TEST(StringsDeathTest, TooManyStringsEndTheProgram) {
  // Six times eight is 48 strings, one more than the 47 accepted above.
  EXPECT_EXIT(xstrconcat(S8, S8, S8, S8, S8, S8, nullptr), ::testing::ExitedWithCode(2),
              "\nfatal: too many args for xstrconcat\n");
}

TEST(StringsTest, Asprintf) {
  char *p = xasprintf("%s-%d", "key", 2048);
  EXPECT_STREQ(p, "key-2048");
  xfree(p);
  p = xtryasprintf("%2$s%1$s", "b", "a");
  EXPECT_STREQ(p, "ab");
  xfree(p);
  // Mixing numbered and plain arguments is invalid in one format. errno is cleared first so that
  // EINVAL can only come from this call.
  const std::string bad = "%1$s %s";  // kept from the compiler's format check
  errno = 0;
  EXPECT_EQ(xtryasprintf(bad.c_str(), "a", "b"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(StringsDeathTest, AsprintfFailureIsFatal) {
  // A lone percent sign is an incomplete conversion. Where xtryasprintf returns null on failure,
  // xasprintf ends the program with status 2.
  const std::string bad = "%";
  EXPECT_EXIT(xasprintf(bad.c_str()), ::testing::ExitedWithCode(2), "velmora_asprintf failed: ");
}

}  // namespace
