// Hex conversion in both directions and the growable memory buffer.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "util.h"

namespace {

TEST(HexTest, Hextobyte) {
  EXPECT_EQ(hextobyte("fF"), 255);
  EXPECT_EQ(hextobyte("00"), 0);
  EXPECT_EQ(hextobyte("a9"), 0xA9);
  EXPECT_EQ(hextobyte("0g"), -1);
  EXPECT_EQ(hextobyte("g0"), -1);
  EXPECT_EQ(hextobyte("A"), -1);
  EXPECT_EQ(hextobyte(""), -1);
}

TEST(HexTest, Hex2binAndHexcolon2bin) {
  const struct {
    const char *in;
    size_t length;
    int plain;  // hex2bin
    int colon;  // hexcolon2bin
  } cases[] = {
      {"A1B2", 2, 4, 4},       {"A1B2 x", 2, 5, 5},       {"A1B2\tx", 2, 5, 5},  {"A1B2C", 2, -1, -1},
      {"A1", 2, -1, -1},       {"A1:B2:C3", 3, -1, 8},    {"A1B2C3", 3, 6, 6},   {"A1:B2C3", 3, -1, -1},
      {"A1B2:C3", 3, -1, -1},  {"A1:B2:C3:", 3, -1, -1},  {"a1:b2 ", 2, -1, 6},  {"", 0, 0, 0},
      {"A1:", 1, -1, -1},      {"A1-", 1, -1, -1},        {"zz", 1, -1, -1},
  };
  for (const auto &c : cases) {
    byte buf[4] = {0};
    EXPECT_EQ(hex2bin(c.in, buf, c.length), c.plain) << c.in;
    if (c.plain > 0) {
      EXPECT_EQ(buf[0], 0xA1) << c.in;
    }
    byte cbuf[4] = {0};
    EXPECT_EQ(hexcolon2bin(c.in, cbuf, c.length), c.colon) << c.in;
    if (c.colon > 0) {
      EXPECT_EQ(cbuf[0], 0xA1) << c.in;
      EXPECT_EQ(cbuf[1], 0xB2) << c.in;
    }
  }
}

TEST(HexTest, Bin2hex) {
  const byte data[] = {0x0A, 0xFF, 0x00};
  char buf[16];
  EXPECT_EQ(bin2hex(data, 2, buf), buf);
  EXPECT_STREQ(buf, "0AFF");
  EXPECT_STREQ(bin2hexcolon(data, 3, buf), "0A:FF:00");
  EXPECT_STREQ(bin2hexcolon(data, 0, buf), "");
  char *p = bin2hex(data, 0, nullptr);
  EXPECT_STREQ(p, "");
  xfree(p);
  p = bin2hexcolon(data, 3, nullptr);
  EXPECT_STREQ(p, "0A:FF:00");
  xfree(p);
  errno = 0;
  EXPECT_EQ(do_bin2hex(data, SIZE_MAX / 2 + 1, nullptr, 0), nullptr);  // the size overflows
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(do_bin2hex(data, SIZE_MAX / 3 + 1, nullptr, 1), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(HexTest, Hex2str) {
  const struct {
    const char *in;
    const char *out;  // NULL when rejected
    size_t len;
    size_t end;  // offset of the returned pointer
  } cases[] = {
      {"414200", "AB", 2, 6}, {"4142", "AB", 2, 4}, {"", "", 0, 0},     {"414", nullptr, 0, 0},
      {"4142 rest", "AB", 2, 4}, {"41x", nullptr, 0, 0}, {"00", "", 0, 2}, {"6162\n", "ab", 2, 4},
  };
  for (const auto &c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    size_t len = 99;
    const char *end = hex2str(c.in, buf, sizeof buf, &len);
    if (!c.out) {
      EXPECT_EQ(end, nullptr) << c.in;
      EXPECT_EQ(len, 0u) << c.in;
      EXPECT_EQ(buf[0], 'Z') << c.in;
      continue;
    }
    ASSERT_NE(end, nullptr) << c.in;
    EXPECT_EQ(end - c.in, static_cast<ptrdiff_t>(c.end)) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(len, c.len) << c.in;
    EXPECT_EQ(buf[c.len + 1], 'Z') << c.in;  // no byte beyond the needed size
  }
  // "4142" needs 3 bytes, "414200" too.
  char small[3] = {'x', 'y', 'z'};
  EXPECT_EQ(hex2str("4142", small, 2, nullptr), nullptr);
  EXPECT_EQ(small[0], 'x');
  EXPECT_NE(hex2str("4142", small, 3, nullptr), nullptr);
  EXPECT_NE(hex2str("414200", small, 3, nullptr), nullptr);
  EXPECT_STREQ(small, "AB");
  // In place.
  char inplace[] = "48656c6c6f";
  EXPECT_NE(hex2str(inplace, inplace, sizeof inplace, nullptr), nullptr);
  EXPECT_STREQ(inplace, "Hello");
}

TEST(HexTest, Hex2strAlloc) {
  size_t count = 99;
  char *p = hex2str_alloc("414243 tail", &count);
  EXPECT_STREQ(p, "ABC");
  EXPECT_EQ(count, 6u);
  xfree(p);
  errno = 0;
  count = 99;
  EXPECT_EQ(hex2str_alloc("41z", &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(errno, EINVAL);
  p = hex2str_alloc("", nullptr);
  EXPECT_STREQ(p, "");
  xfree(p);
}

TEST(MembufTest, GrowthFollowsTheRule) {
  membuf_t mb;
  init_membuf(&mb, 10);
  put_membuf(&mb, "123456789", 9);
  EXPECT_EQ(mb.size, 10u);
  put_membuf(&mb, "0", 1);
  EXPECT_EQ(mb.size, 10u + 1 + 1024);
  EXPECT_EQ(mb.len, 10u);
  size_t len = 0;
  char *p = static_cast<char *>(get_membuf(&mb, &len));
  EXPECT_EQ(std::string(p, len), "1234567890");
  xfree(p);

  init_membuf(&mb, 10);
  put_membuf(&mb, "0123456789", 10);
  EXPECT_EQ(mb.size, 1044u);
  put_membuf(&mb, nullptr, 0);
  EXPECT_EQ(mb.len, 10u);
  p = static_cast<char *>(get_membuf(&mb, &len));
  xfree(p);
}

TEST(MembufTest, CollectsLargeInputAndHandsOverOnce) {
  membuf_t mb;
  init_membuf(&mb, 0);
  std::string want;
  for (int i = 0; i < 500; i++) {
    const std::string piece = std::to_string(i) + ",";
    put_membuf(&mb, piece.data(), piece.size());
    want += piece;
    ASSERT_LT(mb.len, mb.size);
  }
  size_t len = 0;
  char *p = static_cast<char *>(get_membuf(&mb, &len));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, len), want);
  xfree(p);
  EXPECT_EQ(mb.out_of_core, ENOMEM);
  put_membuf(&mb, "x", 1);
  EXPECT_EQ(get_membuf(&mb, &len), nullptr);
}

}  // namespace
