// Radix-64: the RFC 4648 test vectors with and without padding, the groups
// of one to three bytes, and the value of every byte.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "radix64.h"
#include "util.h"

namespace {

TEST(Radix64, Rfc4648Vectors) {
  // RFC 4648, 10; the unpadded form stops after the last character that
  // carries bits.
  const struct {
    const char *in, *padded, *unpadded;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
               {"\xff\xfe", "//4=", "//4"}};
  for (const auto &c : cases) {
    for (bool pad : {true, false}) {
      char *s = make_radix64_string(reinterpret_cast<const byte *>(c.in), std::strlen(c.in), pad);
      EXPECT_STREQ(s, pad ? c.padded : c.unpadded) << c.in;
      xfree(s);
    }
  }
}

TEST(Radix64, Groups) {
  const byte in[3] = {0xfb, 0xff, 0x01};
  const char *want[] = {"+w==", "+/8=", "+/8B"};
  for (size_t n = 1; n <= 3; n++) {
    char out[4];
    radix64_encode_group(in, n, out);
    EXPECT_EQ(std::string(out, 4), want[n - 1]) << n;
  }
  char triple[5] = {};
  EXPECT_EQ(radix64_encode_triple(triple, in[0], in[1], in[2]), triple + 4);
  EXPECT_STREQ(triple, "+/8B");
}

TEST(Radix64, ValuesOfEveryByte) {
  int valid = 0;
  for (int c = 0; c < 256; c++) {
    const byte v = kRadix64Values[c];
    if (v == kRadix64Invalid) {
      continue;
    }
    valid++;
    ASSERT_LT(v, 64) << c;
    EXPECT_EQ(kRadix64Alphabet[v], c);
  }
  EXPECT_EQ(valid, 64);
  EXPECT_EQ(kRadix64Values['='], kRadix64Invalid);
}

}  // namespace
