// Session keys given on the command line (--override-session-key):
// "ALGO:HEX", the key length the hex digits give, and the texts refused.
#include <string>

#include <gtest/gtest.h>

#include "message/session-key.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// The digits after the colon set the key length: 64 of them give 32 bytes, while 66 would give 33
// and are refused. No digits at all pass as an empty key, but an odd digit count does not.
TEST(OverrideSessionKey, Texts) {
  const std::string k64(64, 'a');
  const struct {
    std::string text;
    int rc;
    int algo;
    int keylen;
  } cases[] = {
      {"9:" + k64, 0, 9, 32},
      {"9:" + k64 + "aa", K27ERR_BAD_KEY, 0, 0},
      {"3:00112233445566778899aabbccddEEFF", 0, 3, 16},
      {"7:", 0, 7, 0},
      {"0:00", K27ERR_BAD_KEY, 0, 0},
      {"7", K27ERR_BAD_KEY, 0, 0},
      {"7:0", K27ERR_BAD_KEY, 0, 0},
      {"7:zz", K27ERR_BAD_KEY, 0, 0},
  };
  for (const auto &c : cases) {
    DEK dek{};
    EXPECT_EQ(get_override_session_key(&dek, c.text.c_str()), c.rc) << c.text;
    // A refused row has no key to compare, so its algo and keylen columns go unread.
    if (!c.rc) {
      EXPECT_EQ(dek.algo, c.algo);
      EXPECT_EQ(dek.keylen, c.keylen);
    }
  }
  DEK dek{};
  EXPECT_EQ(get_override_session_key(&dek, nullptr), K27ERR_BAD_KEY);
  EXPECT_EQ(get_override_session_key(&dek, "3:00112233445566778899aabbccddEEFF"), 0);
  EXPECT_EQ(dek.key[0], 0x00);
  EXPECT_EQ(dek.key[15], 0xff);
}

}  // namespace
