// The APDU exchange over a scripted back end: the bytes of each command,
// chaining, the exact-length retry, GET RESPONSE and the raw exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "card/apdu.h"
#include "fake_reader.h"
#include "card/reader.h"
#include "tempdir.h"
#include "util.h"

using fake_reader::bytes;
using fake_reader::from_hex;
using fake_reader::to_hex;

namespace {

// Joins n copies of the text, so n counts bytes and not characters: repeat("AB", 255) gives 510
// hex digits, which stand for 255 bytes.
std::string repeat(const std::string &hex_byte, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += hex_byte;
  }
  return s;
}

// One row of the SendLe table. Replies are handed out one per command, each ending in its status
// word. A row with neither replies nor want_sent expects the call to be refused before a byte
// reaches the card.
struct send_case {
  const char *name;
  bool t0;
  // In the rows, 0 allows short commands only, 1 asks for extended length, and -1 lets long data
  // be split into a chain.
  int extended_mode;
  int cls;
  int lc;  // data bytes, all 0xAB
  // -1 sends no Le byte. 256 is encoded as 00 in a short command and as 000100 in an extended one
  // without data.
  int le;
  std::vector<std::string> replies;
  int want_sw;
  std::vector<std::string> want_sent;  // the commands, in hex
  // An empty string differs from null: it demands a buffer of length zero, where null demands that
  // no buffer was returned at all.
  const char *want_data;               // null: no data returned
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// send_case. Failures then show the row's name instead of its raw bytes.
void PrintTo(const send_case &c, std::ostream *os) { *os << c.name; }

class SendLe : public ::testing::TestWithParam<send_case> {};

// Plays one row: queues the replies, sends one command, then compares the status, the exact
// commands sent and the returned data. Instruction and parameters are fixed, so an unchained
// command starts with the class and then CA 00 4F.
TEST_P(SendLe, SendsTheseCommands) {
  const send_case &c = GetParam();
  int slot = fake_reader::open(c.t0);
  ASSERT_EQ(slot, 0);
  for (const std::string &r : c.replies) {
    fake_reader::reply(r);
  }
  // The test for a positive lc keeps -1 and -5 from turning into a huge unsigned string length.
  // For those rows the call below also gets a null data pointer, since data without a length is an
  // error of its own.
  std::string data(c.lc > 0 ? c.lc : 0, '\xAB');
  unsigned char *buf = nullptr;
  size_t buflen = 0;
  int sw = apdu_send_le(slot, c.extended_mode, c.cls, 0xCA, 0x00, 0x4F, c.lc,
                        c.lc >= 0 ? data.data() : nullptr, c.le, &buf, &buflen);
  EXPECT_EQ(sw, c.want_sw) << std::hex << sw;
  std::vector<std::string> want;
  for (const std::string &s : c.want_sent) {
    // Going through bytes and back gives the expected text the same spacing and letter case as
    // sent_hex().
    want.push_back(to_hex(from_hex(s)));
  }
  EXPECT_EQ(fake_reader::sent_hex(), want);
  if (c.want_data) {
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(to_hex(buf, buflen), to_hex(from_hex(c.want_data)));
  } else {
    EXPECT_EQ(buf, nullptr);
  }
  xfree(buf);
}

// The two parts of a 300-byte body sent as a chain: 255 bytes fill the first command (Lc FF) and
// 45 remain for the last (Lc 2D).
const std::string ab255 = repeat("AB", 255);
const std::string ab45 = repeat("AB", 45);

// In a chain, each command but the last has 10 added to its class; T=1 puts Le on the last one and
// T=0 leaves it out. Extended Lc takes three bytes, so 300 is 00012C. After 6C02 the command is
// repeated with Le 02, but a second 6Cxx is returned as it is. After 6102 the rest is fetched with
// 00C0000002 and appended. An error after some data was collected still returns that data. The
// last argument makes test names from the row names, which must therefore be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendLe,
    ::testing::Values(
        send_case{"le256_short", false, 0, 0, -1, 256, {"0102 9000"}, 0x9000,
                  {"00CA004F00"}, "0102"},
        send_case{"le256_extended", false, 1, 0, -1, 256, {"9000"}, 0x9000,
                  {"00CA004F000100"}, ""},
        send_case{"no_le", false, 0, 0, -1, -1, {"9000"}, 0x9000, {"00CA004F"}, ""},
        send_case{"negative_le_extended", false, 1, 0, -1, -2, {"01 9000"}, 0x9000,
                  {"00CA004F000000"}, "01"},
        send_case{"negative_le_short_only", false, 0, 0, -1, -2, {}, SW_WRONG_LENGTH, {}, nullptr},
        send_case{"le512_chaining_mode", false, -1, 0, -1, 512, {}, SW_HOST_INVALID_VALUE, {},
                  nullptr},
        send_case{"lc300_short_only", false, 0, 0, 300, -1, {}, SW_WRONG_LENGTH, {}, nullptr},
        send_case{"lc300_chained_t1", false, -1, 0, 300, 256, {"9000", "9000"}, 0x9000,
                  {"10CA004FFF" + ab255, "00CA004F2D" + ab45 + "00"}, ""},
        send_case{"lc300_chained_t0", true, -1, 0, 300, 256, {"9000", "9000"}, 0x9000,
                  {"10CA004FFF" + ab255, "00CA004F2D" + ab45}, ""},
        send_case{"chain_stops_on_error", false, -1, 0, 300, -1, {"6A80"}, 0x6A80,
                  {"10CA004FFF" + ab255}, nullptr},
        send_case{"lc300_extended_t0", true, 1, 0, 300, -1, {}, SW_HOST_NOT_SUPPORTED, {},
                  nullptr},
        send_case{"lc300_extended_t1", false, 1, 0, 300, -1, {"9000"}, 0x9000,
                  {"00CA004F00012C" + repeat("AB", 300)}, ""},
        send_case{"chain_too_long", false, -1, 0, 16385, -1, {}, SW_WRONG_LENGTH, {}, nullptr},
        send_case{"chain_bad_class", false, -1, 0x80, 300, -1, {}, SW_HOST_INVALID_VALUE, {},
                  nullptr},
        send_case{"exact_length_once", false, 0, 0, -1, 256, {"6C10", "6C08"}, 0x6C08,
                  {"00CA004F00", "00CA004F10"}, nullptr},
        // Without an Le byte there is nothing to correct: the last data
        // byte must not be overwritten.
        send_case{"exact_length_needs_le", true, 0, 0, 2, 256, {"6C10"}, 0x6C10,
                  {"00CA004F02ABAB"}, nullptr},
        send_case{"le_beyond_two_bytes", false, 1, 0, -1, 65537, {}, SW_WRONG_LENGTH, {},
                  nullptr},
        send_case{"exact_length_retry", false, 0, 0, -1, 256, {"6C02", "0A0B 9000"}, 0x9000,
                  {"00CA004F00", "00CA004F02"}, "0A0B"},
        send_case{"more_data", false, 0, 0, -1, 256, {"0102 6102", "0304 9000"}, 0x9000,
                  {"00CA004F00", "00C0000002"}, "01020304"},
        send_case{"more_data_bad_end", false, 0, 0, -1, 256, {"01 6101", "02 6101", "6F00"},
                  0x6F00, {"00CA004F00", "00C0000001", "00C0000001"}, "0102"},
        send_case{"t0_data_then_get_response", true, 0, 0, 2, 256, {"6103", "0A0B0C 9000"},
                  0x9000, {"00CA004F02ABAB", "00C0000003"}, "0A0B0C"},
        send_case{"eof_returns_data", false, 0, 0, -1, 256, {"0102 6282"}, 0x6282,
                  {"00CA004F00"}, "0102"},
        send_case{"card_error_no_data", false, 0, 0, -1, 256, {"6A88"}, 0x6A88, {"00CA004F00"},
                  nullptr},
        send_case{"incomplete_response", false, 0, 0, -1, 256, {"90"},
                  SW_HOST_INCOMPLETE_RESPONSE, {"00CA004F00"}, nullptr},
        send_case{"lc_below_minus_one", false, 1, 0, -5, -1, {}, SW_HOST_INVALID_VALUE, {},
                  nullptr}),
    [](const ::testing::TestParamInfo<send_case> &i) { return std::string(i.param.name); });

// Both mismatches are tried: a length of 2 without data, and data with the length -1 that means
// none. The empty list of sent commands proves that the check comes before any exchange.
TEST(SendLe, DataAndLengthMustAgree) {
  int slot = fake_reader::open(false);
  EXPECT_EQ(apdu_send_le(slot, 0, 0, 0x20, 0, 0x81, 2, nullptr, -1, nullptr, nullptr),
            SW_HOST_INVALID_VALUE);
  EXPECT_EQ(apdu_send_le(slot, 0, 0, 0x20, 0, 0x81, -1, "12", -1, nullptr, nullptr),
            SW_HOST_INVALID_VALUE);
  EXPECT_TRUE(fake_reader::the().sent.empty());
}

// A card may answer 61xx after a first piece of 4096 bytes or more; the
// collected data must not overrun its buffer (ASan watches this test).
TEST(SendLe, LargeFirstPieceBeforeMoreData) {
  // The first answer is 5000 data bytes and 6103, the second three bytes and 9000, so 5003 bytes
  // must come back.
  int slot = fake_reader::open(false);
  bytes first(5000, 0x11);
  first.push_back(0x61);
  first.push_back(0x03);
  fake_reader::reply(first);
  fake_reader::reply("222222 9000");
  unsigned char *buf = nullptr;
  size_t buflen = 0;
  int sw = apdu_send_le(slot, 1, 0, 0xCA, 0x7F, 0x21, -1, nullptr, 65534, &buf, &buflen);
  EXPECT_EQ(sw, 0x9000);
  // This has to stop the test on failure, because the lines below index up to byte 5002.
  ASSERT_EQ(buflen, 5003u);
  EXPECT_EQ(buf[4999], 0x11);
  // Index 5000 is the seam: the first byte of the second piece must follow the last byte of the
  // first without a gap or a stray status byte.
  EXPECT_EQ(buf[5000], 0x22);
  EXPECT_EQ(buf[5002], 0x22);
  // The room offered for the first answer must follow the requested Le of 65534.
  EXPECT_EQ(fake_reader::the().capacities[0], 65534u);
  xfree(buf);
}

// Twenty full short answers make 5120 bytes. Each piece is filled with its own index, so a lost,
// repeated or misplaced piece shows up in the loop at the end.
TEST(SendLe, ManyPiecesGrowTheBuffer) {
  int slot = fake_reader::open(false);
  const int pieces = 20;
  for (int i = 0; i < pieces; i++) {
    bytes piece(256, static_cast<unsigned char>(i));
    // Pieces 0 to 18 end in 6100 and the last in 9000. The 00 after 61 is passed on as Le, which
    // asks for 256 bytes, hence the final command 00C0000000.
    piece.push_back(i + 1 < pieces ? 0x61 : 0x90);
    piece.push_back(0x00);
    fake_reader::reply(piece);
  }
  unsigned char *buf = nullptr;
  size_t buflen = 0;
  EXPECT_EQ(apdu_send(slot, 0, 0, 0xCA, 0, 0x65, -1, nullptr, &buf, &buflen), 0x9000);
  ASSERT_EQ(buflen, 256u * pieces);
  for (int i = 0; i < pieces; i++) {
    EXPECT_EQ(buf[256 * i], i);
  }
  xfree(buf);
  EXPECT_EQ(fake_reader::the().sent.back(), from_hex("00C0000000"));
}

// A card that never stops answering 61xx is cut off after 1024 rounds of
// GET RESPONSE, or once a megabyte has come, whichever is first.
TEST(SendLe, EndlessMoreDataIsCutOff) {
  // The first two rows meet the limit on rounds: 1025 answers of 256 bytes are only 262400 bytes.
  // The third meets the limit on size: the first answer and 16 more bring 17 * 65532 = 1114044
  // bytes.
  const struct {
    const char *what;
    size_t piece;  // data bytes in each answer
    size_t rounds;  // GET RESPONSE commands sent
  } rows[] = {{"no data", 0, 1024}, {"short pieces", 256, 1024}, {"long pieces", 65532, 16}};
  for (const auto &r : rows) {
    // The same command as the apdu_send_le call below builds, with the extended Le 00FFFE (65534),
    // so both ways of sending must stop after the same number of rounds.
    const unsigned char cmd[] = {0x00, 0xCA, 0x7F, 0x21, 0x00, 0xFF, 0xFE};
    for (int direct = 0; direct < 2; direct++) {
      int slot = fake_reader::open(false);
      bytes answer(r.piece, 0x5A);
      answer.push_back(0x61);
      answer.push_back(0x00);
      // At most 1025 answers are used, so 2000 make sure that the limit ends the exchange and not
      // a lack of replies.
      for (int i = 0; i < 2000; i++) {
        fake_reader::reply(answer);
      }
      unsigned char *buf = nullptr;
      size_t buflen = 0;
      testing::internal::CaptureStderr();
      const int rc = direct ? apdu_send_direct(slot, 65536, cmd, sizeof cmd, 1, &buf, &buflen)
                            : apdu_send_le(slot, 1, 0, 0xCA, 0x7F, 0x21, -1, nullptr, 65534,
                                           &buf, &buflen);
      const std::string log = testing::internal::GetCapturedStderr();
      xfree(buf);
      EXPECT_EQ(rc, SW_HOST_CARD_IO_ERROR) << r.what;
      // The added 1 is the original command, which comes before the GET RESPONSE rounds.
      EXPECT_EQ(fake_reader::the().sent.size(), 1 + r.rounds) << r.what << " direct " << direct;
      EXPECT_NE(log.find("the card does not stop announcing more data"), std::string::npos)
          << log;
      fake_reader::close(slot);
    }
  }
}

TEST(SendLe, BackEndErrorIsReturned) {
  int slot = fake_reader::open(false);
  fake_reader::the().fail_with = SW_HOST_NO_CARD;
  EXPECT_EQ(apdu_send_simple(slot, 0, 0, 0xA4, 4, 0, 2, "\xD2\x76"), SW_HOST_NO_CARD);
  // The forced failure is cleared first, so that the next two errors can come only from the slot
  // number: 3 was not opened here and -1 is no slot.
  fake_reader::the().fail_with = 0;
  EXPECT_EQ(apdu_send_simple(3, 0, 0, 0xA4, 4, 0, -1, nullptr), SW_HOST_NO_DRIVER);
  EXPECT_EQ(apdu_send_simple(-1, 0, 0, 0xA4, 4, 0, -1, nullptr), SW_HOST_NO_DRIVER);
}

// Unlike apdu_send_le, the raw exchange returns 0 for success and leaves the status word at the
// end of the buffer. When it collects further pieces, only the last status is kept: 0102 6102 and
// 0304 9000 become 010203049000.
TEST(SendDirect, AppendsTheStatusWord) {
  int slot = fake_reader::open(false);
  fake_reader::reply("0102 6102");
  fake_reader::reply("0304 9000");
  fake_reader::reply("0506 6101");
  unsigned char *buf = nullptr;
  size_t buflen = 0;
  const unsigned char cmd[] = {0x00, 0xCA, 0x00, 0x6E, 0x00};
  ASSERT_EQ(apdu_send_direct(slot, 0, cmd, sizeof cmd, 1, &buf, &buflen), 0);
  EXPECT_EQ(to_hex(buf, buflen), "010203049000");
  xfree(buf);
  // Without handle_more the 61xx is the caller's to act on.
  ASSERT_EQ(apdu_send_direct(slot, 0, cmd, sizeof cmd, 0, &buf, &buflen), 0);
  EXPECT_EQ(to_hex(buf, buflen), "05066101");
  xfree(buf);
  EXPECT_EQ(fake_reader::sent_hex(),
            (std::vector<std::string>{"00CA006E00", "00C0000002", "00CA006E00"}));
  // A single byte is too short to hold a status word.
  fake_reader::reply("90");
  EXPECT_EQ(apdu_send_direct(slot, 0, cmd, sizeof cmd, 0, &buf, &buflen),
            SW_HOST_INCOMPLETE_RESPONSE);
  bytes huge(65536, 0);
  EXPECT_EQ(apdu_send_direct(slot, 0, huge.data(), huge.size(), 0, &buf, &buflen),
            SW_HOST_INVALID_VALUE);
}

TEST(Slots, OutOfSlotsAndSlotChecks) {
  // Takes every slot, in order from 0, so that the next request has to fail.
  for (int i = 0; i < MAX_READER; i++) {
    EXPECT_EQ(new_reader_slot(), i);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(new_reader_slot(), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("new_reader_slot: out of slots\n"),
            std::string::npos);
  // A slot without a shutdown operation stays open.
  EXPECT_EQ(apdu_shutdown_reader(1), SW_HOST_NOT_SUPPORTED);
  int used = 0;
  EXPECT_EQ(apdu_enum_reader(1, &used), 0);
  EXPECT_EQ(used, 1);
  // These slots were only reserved and no back end was opened on them, so close and keypad check
  // report no support and there is no ATR.
  EXPECT_EQ(apdu_close_reader(1), SW_HOST_NOT_SUPPORTED);
  EXPECT_EQ(apdu_enum_reader(4, &used), SW_HOST_NO_DRIVER);
  EXPECT_EQ(apdu_reset(7), SW_HOST_NO_DRIVER);
  EXPECT_EQ(apdu_check_keypad(0, 0x20, 1, 6, 8, 0), SW_HOST_NOT_SUPPORTED);
  size_t n = 0;
  EXPECT_EQ(apdu_get_atr(0, &n), nullptr);
}

// 0x6123 shows that 61xx is matched by its high byte, whatever the length in the low one. Values
// from 0x10000 up are host errors with a fallback text of their own, used for the gap at 0x10003
// and past the end at 0x10010.
TEST(Strerror, Texts) {
  const struct {
    int sw;
    const char *text;
  } rows[] = {
      {0x9000, "success"},          {0x6123, "more data available"},
      {0x6A87, "bad Lc"},           {0x6C10, "unknown status error"},
      {0, "unknown status error"},  {0x10003, "unknown host status error"},
      {0x10008, "no card"},         {0x1000F, "already connected"},
      {0x10010, "unknown host status error"}, {0x6983, "CHV blocked"},
  };
  for (const auto &r : rows) {
    EXPECT_STREQ(apdu_strerror(r.sw), r.text) << std::hex << r.sw;
  }
}

// Traces never show PINs, private keys or deciphered session keys.
TEST(Trace, SecretsAreMasked) {
  std::string dir = make_temp_dir("orvix-apdu");
  ASSERT_FALSE(dir.empty());
  std::string logname = dir + "/log";
  FILE *fp = std::fopen(logname.c_str(), "w+");
  ASSERT_NE(fp, nullptr);
  // The log gets a duplicate descriptor, so closing fp later does not close the one given here.
  log_set_logfile(nullptr, ::dup(fileno(fp)));
  opt.debug = DBG_CARD_IO_VALUE;

  // A short command: five header bytes stay readable, Lc included, and the six PIN bytes are
  // replaced by their count.
  apdu_trace_command("  T:", from_hex("0020008106313233343536").data(), 11);
  // An extended command: the zero fifth byte means that Lc is 000003, so data start at the eighth
  // byte. The three key bytes are hidden and the trailing Le 0000 is shown.
  apdu_trace_command("  T:", from_hex("00DB3FFF000003AABBCC0000").data(), 12);
  apdu_trace_command("  T:", from_hex("00CA006E00").data(), 5);
  int slot = fake_reader::open(false);
  fake_reader::reply("C0FFEE 9000");
  // No buffer is asked for here, yet the answer must still be hidden in the trace.
  EXPECT_EQ(apdu_send_le(slot, 0, 0, 0x2A, 0x80, 0x86, 2, "\x00\x01", 256, nullptr, nullptr),
            0x9000);
  fake_reader::reply("C0FFEE 6101");
  fake_reader::reply("EE 9000");
  unsigned char *buf = nullptr;
  size_t buflen = 0;
  EXPECT_EQ(apdu_send_le(slot, 0, 0, 0x2A, 0x80, 0x86, 2, "\x00\x01", 256, &buf, &buflen),
            0x9000);
  xfree(buf);
  // Private DO 4 read with 61xx, then private DO 2 (not secret) and DO 3
  // through the raw exchange.
  fake_reader::reply("D0D0 6102");
  fake_reader::reply("D0D0 9000");
  EXPECT_EQ(apdu_send_le(slot, 0, 0, 0xCA, 0x01, 0x04, -1, nullptr, 256, &buf, &buflen), 0x9000);
  xfree(buf);
  fake_reader::reply("0DDD 9000");
  EXPECT_EQ(apdu_send_le(slot, 0, 0, 0xCA, 0x01, 0x02, -1, nullptr, 256, &buf, &buflen), 0x9000);
  xfree(buf);
  const unsigned char get_do3[] = {0x00, 0xCA, 0x01, 0x03, 0x00};
  fake_reader::reply("D0D0D0 9000");
  EXPECT_EQ(apdu_send_direct(slot, 0, get_do3, sizeof get_do3, 1, &buf, &buflen), 0);
  xfree(buf);
  // The debug flags and the log target are global, so both are put back before other tests run.
  opt.debug = 0;
  log_set_logfile(nullptr, 2);
  std::fclose(fp);

  std::ifstream in(logname);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is already in memory, so the directory can go before the checks.
  remove_temp_dir(dir);
  EXPECT_NE(log.find("T: 00 20 00 81 06 [6 bytes hidden]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("T: 00 DB 3F FF 00 00 03 [3 bytes hidden] 00 00\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("T: 00 CA 00 6E 00\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("31 32"), std::string::npos) << log;
  EXPECT_EQ(log.find("AA BB"), std::string::npos) << log;
  EXPECT_EQ(log.find("C0 FF"), std::string::npos) << log;
  EXPECT_NE(log.find("[3 bytes hidden]"), std::string::npos) << log;
  EXPECT_EQ(log.find("D0 D0"), std::string::npos) << log;
  // Four bytes are the total of a split answer, C0FFEE and EE or D0D0 twice, so later pieces are
  // masked as well.
  EXPECT_NE(log.find("[4 bytes hidden]"), std::string::npos) << log;
  // The raw exchange keeps the status word in its buffer: three bytes of DO 3 and two of status
  // are hidden together.
  EXPECT_NE(log.find("[5 bytes hidden]"), std::string::npos) << log;
  // DO 2 is not secret and must stay readable, which shows that masking depends on the object and
  // does not cover every answer.
  EXPECT_NE(log.find("dump:  0D DD\n"), std::string::npos) << log;
}

}  // namespace
