// The card-data record as status lines fill it (from the agent or the
// built-in card application), the key generation lines, and the key
// reference and PIN cache texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "secret/card.h"
#include "mpi.h"
#include "util.h"

namespace {

// Feeds status lines one at a time to the card callbacks and looks at the record they build up. A
// record starts zeroed, keeps what earlier lines stored until a later one changes it, and is
// released when it leaves scope. Key generation fills a separate structure, whose MPIs the test
// frees itself. The last test covers the text and number helpers, which need no record.
struct record {
  struct agent_card_info_s info {};
  ~record() { agent_release_card_info(&info); }
  void feed(std::initializer_list<const char *> lines) {
    for (const char *l : lines) {
      learn_status_cb(&info, l);
    }
  }
};

// Twenty pairs make the 40 hex digits of a 20-byte fingerprint.
std::string hexrun(const char *two, int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    s += two;
  }
  return s;
}

TEST(CardData, SerialNumberAndVersion) {
  const struct {
    const char *line;
    const char *serialno;
    // The version is the four digits after the first twelve: 0200 and 0300 set the flag, 0101 does
    // not. With fewer than 16 digits there is no full version to read, so it stays 0.
    int is_v2;
  } rows[] = {
      {"SERIALNO D276000124010200FFFE000000010000 0", "D276000124010200FFFE000000010000", 1},
      {"SERIALNO D276000124010101FFFE000000010000", "D276000124010101FFFE000000010000", 0},
      {"SERIALNO\t\tD2760001240103xyz", "D2760001240103", 0},  // shorter than 16 digits
      {"SERIALNO d276000124010300fffe0000", "d276000124010300fffe0000", 1},
      {"SERIALNO", "", 0},
  };
  for (const auto &r : rows) {
    record rec;
    rec.feed({r.line});
    ASSERT_NE(rec.info.serialno, nullptr) << r.line;
    EXPECT_STREQ(rec.info.serialno, r.serialno) << r.line;
    EXPECT_EQ(rec.info.is_v2, r.is_v2) << r.line;
  }
}

TEST(CardData, FingerprintsAndTimes) {
  record rec;
  const std::string a = hexrun("AB", 20), b = hexrun("cd", 20);
  // The temporary strings live until the end of this statement, so the pointers from c_str() stay
  // valid while feed() runs.
  rec.feed({("KEY-FPR 1 " + a).c_str(), ("KEY-FPR 2 " + b).c_str(), ("CA-FPR 3 " + a).c_str(),
            "KEY-TIME 1 1700000000", "KEY-TIME 3 42", "KEY-TIME 4 7"});
  EXPECT_EQ(rec.info.fpr1valid, 1);
  // Plain char may be signed, and 0xAB would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(rec.info.fpr1[19]), 0xAB);
  EXPECT_EQ(rec.info.fpr2valid, 1);
  EXPECT_EQ(static_cast<unsigned char>(rec.info.fpr2[0]), 0xCD);
  EXPECT_EQ(rec.info.cafpr3valid, 1);
  EXPECT_EQ(rec.info.fpr1time, 1700000000u);
  EXPECT_EQ(rec.info.fpr3time, 42u);
  // 39 digits clear the flag; key 4 changes nothing.
  rec.feed({("KEY-FPR 2 " + b.substr(1)).c_str(), ("KEY-FPR 4 " + a).c_str(),
            ("KEY-FPR 1 " + a + "00").c_str()});
  EXPECT_EQ(rec.info.fpr2valid, 0);
  EXPECT_EQ(rec.info.fpr1valid, 0);
  EXPECT_EQ(rec.info.fpr3valid, 0);
  // The destructor releases the record again, so this call must leave no stale pointers behind.
  agent_release_card_info(&rec.info);
  EXPECT_EQ(rec.info.cafpr3valid, 0);
  EXPECT_EQ(rec.info.serialno, nullptr);
}

TEST(CardData, PinStatusCapabilitiesAndAttributes) {
  record rec;
  // The seven CHV-STATUS numbers are the cached flag, three maximum lengths and three retry
  // counters, in that order. Slot numbers in the lines start at 1 and the arrays at 0: KEY-ATTR 2
  // fills key_attr[1], and PRIVATE-DO-3 fills private_do[2].
  rec.feed({"CHV-STATUS 1+32+32+32+3+0+3", "EXTCAP gc=1+ki=1+fc=1+pd=1+mcl3=0+aac=0+sm=0",
            "KEY-ATTR 2 1 2048", "KEY-ATTR 3 1", "KEY-ATTR 9 1 1024", "SIG-COUNTER 0x1f",
            "DISP-SEX 2", "PRIVATE-DO-3 a%25b+c%0A", "PRIVATE-DO-5 x", "DISP-NAME Doe<<Jo"});
  EXPECT_EQ(rec.info.chv1_cached, 1);
  EXPECT_EQ(rec.info.chvmaxlen[2], 32);
  EXPECT_EQ(rec.info.chvretry[0], 3);
  EXPECT_EQ(rec.info.chvretry[1], 0);
  EXPECT_EQ(rec.info.chvretry[2], 3);
  EXPECT_EQ(rec.info.extcap.ki, 1u);
  EXPECT_EQ(rec.info.extcap.aac, 0u);
  EXPECT_EQ(rec.info.key_attr[1].algo, 1);
  EXPECT_EQ(rec.info.key_attr[1].nbits, 2048u);
  EXPECT_EQ(rec.info.key_attr[2].algo, 0);  // two numbers only: ignored
  EXPECT_EQ(rec.info.sig_counter, 31u);
  EXPECT_EQ(rec.info.disp_sex, 2);
  ASSERT_NE(rec.info.private_do[2], nullptr);
  EXPECT_STREQ(rec.info.private_do[2], "a%b c\n");
  EXPECT_STREQ(rec.info.disp_name, "Doe<<Jo");
  // Only the first integer: the lengths and tries stay.
  rec.feed({"CHV-STATUS 0", "DISP-SEX 3", "EXTCAP ki"});
  EXPECT_EQ(rec.info.chv1_cached, 0);
  EXPECT_EQ(rec.info.chvretry[2], 3);
  // A value of 3 resets the field to 0 instead of leaving the earlier 2.
  EXPECT_EQ(rec.info.disp_sex, 0);
  EXPECT_EQ(rec.info.extcap.ki, 1u);
  // Numbers beyond an int are held to its range.
  rec.feed({"CHV-STATUS 99999999999999999999+-99999999999999999999"});
  EXPECT_EQ(rec.info.chv1_cached, INT_MAX);
  EXPECT_EQ(rec.info.chvmaxlen[0], INT_MIN);
}

TEST(CardData, KeyGenerationLines) {
  struct agent_card_genkey_s g {};
  genkey_status_cb(&g, "KEY-DATA n 00C5F1");
  genkey_status_cb(&g, "KEY-DATA e 010001");
  genkey_status_cb(&g, "KEY-DATA nn 05");  // not one of the two names
  genkey_status_cb(&g, ("KEY-FPR " + hexrun("0F", 20)).c_str());
  genkey_status_cb(&g, "KEY-CREATED-AT 1700000001");
  ASSERT_NE(g.n, nullptr);
  ASSERT_NE(g.e, nullptr);
  // Leading zero bits do not count: 00C5F1 has 16 significant bits, and 010001 has 17.
  EXPECT_EQ(mpi_get_nbits(g.n), 16u);
  EXPECT_EQ(mpi_get_nbits(g.e), 17u);
  EXPECT_EQ(g.fprvalid, 1);
  EXPECT_EQ(g.created_at, 1700000001u);
  genkey_status_cb(&g, "KEY-DATA e zz");  // unreadable: e stays
  EXPECT_EQ(mpi_get_nbits(g.e), 17u);
  mpi_free(g.n);
  mpi_free(g.e);
}

TEST(CardData, Texts) {
  const std::string sn = "D276000124010200FFFE000000010000";
  // The id keeps the 32 serial digits and drops the slash and the fingerprint. One digit more or
  // one less gives null.
  char *id = format_cacheid((sn + "/" + hexrun("AB", 20)).c_str());
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, ("CARDSN:" + sn).c_str());
  xfree(id);
  EXPECT_EQ(format_cacheid((sn + "0").c_str()), nullptr);
  EXPECT_EQ(format_cacheid(sn.substr(1).c_str()), nullptr);
  EXPECT_EQ(format_cacheid(nullptr), nullptr);

  char fpr[20] = {};
  EXPECT_EQ(unhexify_fpr(hexrun("a1", 20).c_str(), fpr), 1);
  EXPECT_EQ(static_cast<unsigned char>(fpr[5]), 0xA1);
  EXPECT_EQ(unhexify_fpr((hexrun("a1", 20) + " ").c_str(), fpr), 0);

  // The copy ends at the first character that is not a hex digit, here the z, and belongs to the
  // caller.
  char *s = store_serialno("0A1bz99");
  EXPECT_STREQ(s, "0A1b");
  xfree(s);

  // A serial text that is not 32 digits before the slash fails at once.
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_card_serialno(nullptr, (sn.substr(1) + "/" + hexrun("AB", 20)).c_str()), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid serial number in keyring detected"),
            std::string::npos);

  EXPECT_EQ(card_atoi("  -12x"), -12);
  EXPECT_EQ(card_atoi("x"), 0);
  // 2 to the 32nd would wrap to 0 in a 32-bit int; it is held at INT_MAX instead.
  EXPECT_EQ(card_atoi("4294967296"), INT_MAX);
}

}  // namespace
