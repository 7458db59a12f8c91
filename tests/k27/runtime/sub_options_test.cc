// Sub-option lists: splitting items, values with quotes and blanks.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/main.h"
#include "runtime/options.h"

namespace {

// Checks how an option list is cut in two stages: optsep takes the list apart into items, and
// argsplit parts an item into name and value. Both write into the text they are given, so the
// tests hand them a private copy. Blanks around "=" and separators inside quotes do not end an
// item.
std::vector<std::string> split(const char *text) {
  std::string copy(text);
  std::vector<std::string> items;
  char *cursor = copy.data();
  // An empty text still yields one empty item, so the first call returns non-null even for "".
  while (char *tok = optsep(&cursor)) {
    items.emplace_back(tok);
  }
  return items;
}

TEST(SubOptions, Optsep) {
  const struct {
    const char *text;
    std::vector<std::string> items;
  } cases[] = {
      {"show-photos,show-keyring", {"show-photos", "show-keyring"}},
      {"a = b c", {"a = b", "c"}},
      {"x=\"1, 2\",y", {"x=\"1, 2\"", "y"}},
      {"x=\"open, unclosed", {"x=\"open, unclosed"}},
      {"a,,b", {"a", "", "b"}},
      {"one", {"one"}},
      {"v=1 w=2,z", {"v=1", "w=2", "z"}},
      {"", {""}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(split(c.text), c.items) << c.text;
  }
}

TEST(SubOptions, ArgsplitAndOptlen) {
  const struct {
    const char *item;
    const char *name;
    const char *value;  // null: no "="
  } cases[] = {
      {"a = b", "a", "b"},
      {"key=value", "key", "value"},
      {"k=\"quoted, value\"", "k", "quoted, value"},
      {"plain", "plain", nullptr},
      {"e=", "e", ""},
  };
  for (const auto &c : cases) {
    std::string copy(c.item);
    // optlen has to be measured first: argsplit ends the name in place, turning "a = b" into "a"
    // and returning "b".
    EXPECT_EQ(optlen(copy.c_str()), static_cast<int>(std::strlen(c.name))) << c.item;
    const char *value = argsplit(copy.data());
    EXPECT_STREQ(copy.c_str(), c.name) << c.item;
    if (c.value) {
      ASSERT_NE(value, nullptr) << c.item;
      EXPECT_STREQ(value, c.value) << c.item;
    } else {
      EXPECT_EQ(value, nullptr) << c.item;
    }
  }
}

}  // namespace
