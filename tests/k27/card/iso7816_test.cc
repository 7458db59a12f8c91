// The ISO 7816 commands over a scripted back end: the bytes each function
// sends, and the error codes the status words become.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "card/apdu.h"
#include "fake_reader.h"
#include "card/iso7816.h"
#include "util.h"

using fake_reader::from_hex;
using fake_reader::to_hex;

namespace {

// Drives the iso7816 functions against a fake reader slot and compares the exact bytes they send,
// the data they hand back and the error codes they return. A test opens a slot, queues the card's
// answers, makes the call and then reads the log of sent commands. That log and the queue live in
// one shared state which opening a slot resets, so replies have to be queued after the open. The
// status word table needs no slot, since it checks the mapping function directly.
TEST(MapSw, Table) {
  // Neighbouring rows pin where the mapping changes: 0x6100 and 0x61FF both count as success,
  // while 0x6C00 and 0x6C10 give different errors. Values from 0x10001 up do not fit in two status
  // bytes, so no card answer can produce them.
  const struct {
    int sw;
    int err;
  } rows[] = {
      {0, 0},
      {0x9000, 0},
      {0x6100, 0},
      {0x61FF, 0},
      {0x6285, K27ERR_GENERAL_ERROR},
      {0x6581, K27ERR_GENERAL_ERROR},
      {0x6700, K27ERR_INVALID_ARGUMENT},
      {0x6882, K27ERR_NOT_SUPPORTED},
      {0x6884, K27ERR_NOT_SUPPORTED},
      {0x6982, K27ERR_BAD_PASSPHRASE},
      {0x6983, K27ERR_INVALID_PASSPHRASE},
      {0x6985, K27ERR_GENERAL_ERROR},
      {0x6A80, K27ERR_INVALID_ARGUMENT},
      {0x6A81, K27ERR_NOT_SUPPORTED},
      {0x6A82, K27ERR_FILE_OPEN_ERROR},
      {0x6A83, K27ERR_GENERAL_ERROR},
      {0x6A88, K27ERR_GENERAL_ERROR},
      {0x6B00, K27ERR_INVALID_ARGUMENT},
      {0x6C00, K27ERR_INVALID_ARGUMENT},
      {0x6C10, K27ERR_GENERAL_ERROR},
      {0x6D00, K27ERR_GENERAL_ERROR},
      {0x6E00, K27ERR_GENERAL_ERROR},
      {0x6282, K27ERR_GENERAL_ERROR},
      {0x6A87, K27ERR_GENERAL_ERROR},
      {0x10001, K27ERR_RESOURCE_LIMIT},
      {0x10002, K27ERR_INVALID_ARGUMENT},
      {0x10003, K27ERR_GENERAL_ERROR},
      {0x10004, K27ERR_GENERAL_ERROR},
      {0x10005, K27ERR_NOT_SUPPORTED},
      {0x10006, K27ERR_GENERAL_ERROR},
      {0x10007, K27ERR_GENERAL_ERROR},
      {0x10008, K27ERR_NO_CARD},
      {0x10009, K27ERR_GENERAL_ERROR},
      {0x1000A, K27ERR_GENERAL_ERROR},
      {0x1000B, K27ERR_GENERAL_ERROR},
      {0x1000C, K27ERR_GENERAL_ERROR},
      {0x1000D, K27ERR_CANCELED},
      {0x1000E, K27ERR_NOT_SUPPORTED},
      {0x1000F, K27ERR_GENERAL_ERROR},
  };
  // EXPECT lets the loop go on after a mismatch, and the status word is printed in hex to identify
  // the row.
  for (const auto &r : rows) {
    EXPECT_EQ(iso7816_map_sw(r.sw), r.err) << std::hex << r.sw;
  }
}

// One command: what it sends on success, and what it returns when the card
// refuses it with `bad_sw`.
struct command_case {
  const char *name;
  bool t0;
  // Cases that return no data ignore the two output pointers.
  std::function<int(int slot, unsigned char **r, size_t *n)> call;
  // One hex string per command sent, so a chained call lists several. Spaces are allowed and only
  // group the fields.
  std::vector<std::string> want_sent;
  // Queued once. Further commands of the same call get the fake's default 90 00, which is how the
  // second block of a chain succeeds.
  const char *reply;  // the card's answer, data and SW
  // Null means the command returns no data, which skips the checks on the result and its release.
  const char *want_data;
  // Printed as four hex digits, so it must fit in 16 bits.
  int bad_sw;
  int bad_err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// command_case. Failure messages then show the case name instead of a dump of the struct.
void PrintTo(const command_case &c, std::ostream *os) { *os << c.name; }

class Command : public ::testing::TestWithParam<command_case> {};

// Runs the same call twice on one slot, first accepted and then refused, so each row covers both
// the command bytes and the error path.
TEST_P(Command, SendsAndMaps) {
  const command_case &c = GetParam();
  int slot = fake_reader::open(c.t0);
  fake_reader::reply(c.reply);
  unsigned char *result = reinterpret_cast<unsigned char *>(1);
  size_t resultlen = 99;
  EXPECT_EQ(c.call(slot, &result, &resultlen), 0);
  std::vector<std::string> want;
  for (const std::string &s : c.want_sent) {
    // The round trip through bytes drops the spaces and settles the letter case: "00CA7F21 00FFFE"
    // becomes "00CA7F2100FFFE", the form the log uses.
    want.push_back(to_hex(from_hex(s)));
  }
  EXPECT_EQ(fake_reader::sent_hex(), want);
  if (c.want_data) {
    // ASSERT ends the test here on null, because the next line reads through the pointer.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(to_hex(result, resultlen), to_hex(from_hex(c.want_data)));
    // The result buffer belongs to the caller, and the second pass overwrites the pointer.
    xfree(result);
  }

  // Negative: the card's status becomes an error code and no data is left.
  fake_reader::the().sent.clear();
  // Four hex digits and the terminator.
  char sw[5];
  std::snprintf(sw, sizeof sw, "%04X", c.bad_sw);
  // Only one refusal is queued, so in a chained call it meets the first block. A later block would
  // be answered 90 00, so the error must come from that first answer.
  fake_reader::reply(sw);
  // Deliberately stale values: a function that fails without clearing its outputs leaves 1 and 99
  // behind and trips the two checks below.
  result = reinterpret_cast<unsigned char *>(1);
  resultlen = 99;
  EXPECT_EQ(c.call(slot, &result, &resultlen), c.bad_err);
  if (c.want_data) {
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(resultlen, 0u);
  }
}

// Repeats a two-digit hex byte n times, to spell out long command bodies.
std::string hex_run(const char *hex_byte, int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    s += hex_byte;
  }
  return s;
}

// Only its bytes and its length matter here; sizeof gives 4, which shows up as the length byte 04
// in the expected commands.
const unsigned char digest[] = {0x30, 0x21, 0x30, 0x09};
const unsigned char crt[] = {0xB6, 0x00};

// The lambda at the end turns each name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Command,
    ::testing::Values(
        command_case{"select_application", false,
                     [](int s, unsigned char **, size_t *) {
                       // The identifier contains a zero byte, so its length is passed explicitly.
                       // The last argument, 1, gives P2 00.
                       return iso7816_select_application(s, "\xD2\x76\x00\x01\x24\x01", 6, 1);
                     },
                     {"00A4040006D27600012401"}, "9000", nullptr, 0x6A82, K27ERR_FILE_OPEN_ERROR},
        command_case{"select_application_no_fci", false,
                     [](int s, unsigned char **, size_t *) {
                       // With 0 as the last argument P2 becomes 0C; the rest of the command is the
                       // same as above.
                       return iso7816_select_application(s, "\xD2\x76\x00\x01\x24\x01", 6, 0);
                     },
                     {"00A4040C06D27600012401"}, "9000", nullptr, 0x6A82, K27ERR_FILE_OPEN_ERROR},
        command_case{"verify", false,
                     [](int s, unsigned char **, size_t *) {
                       return iso7816_verify(s, 0x81, "123456", 6);
                     },
                     {"0020008106313233343536"}, "9000", nullptr, 0x6982, K27ERR_BAD_PASSPHRASE},
        command_case{"verify_blocked", false,
                     [](int s, unsigned char **, size_t *) {
                       return iso7816_verify(s, 0x83, "12345678", 8);
                     },
                     {"00200083083132333435363738"}, "9000", nullptr, 0x6983,
                     K27ERR_INVALID_PASSPHRASE},
        command_case{"change_reference_data", false,
                     [](int s, unsigned char **, size_t *) {
                       // Old and new values are sent back to back with no separator, so the length
                       // byte is 4 + 4 = 08.
                       return iso7816_change_reference_data(s, 0x81, "1234", 4, "5678", 4);
                     },
                     {"002400810831323334" "35363738"}, "9000", nullptr, 0x6982,
                     K27ERR_BAD_PASSPHRASE},
        command_case{"change_reference_data_no_old", false,
                     [](int s, unsigned char **, size_t *) {
                       // Without an old value P1 changes from 00 to 01 and the body holds just the
                       // new one.
                       return iso7816_change_reference_data(s, 0x83, nullptr, 0, "5678", 4);
                     },
                     {"002401830435363738"}, "9000", nullptr, 0x6983, K27ERR_INVALID_PASSPHRASE},
        command_case{"reset_retry_counter", false,
                     [](int s, unsigned char **, size_t *) {
                       return iso7816_reset_retry_counter(s, 0x81, "654321", 6);
                     },
                     {"002C028106363534333231"}, "9000", nullptr, 0x6985, K27ERR_GENERAL_ERROR},
        command_case{"reset_retry_counter_with_rc", false,
                     [](int s, unsigned char **, size_t *) {
                       // The caller has already joined the two values, four R (52) and six N (4E),
                       // giving length 0A. P1 is 00 here, against 02 in the case above.
                       return iso7816_reset_retry_counter_with_rc(s, 0x81, "RRRRNNNNNN", 10);
                     },
                     {"002C00810A52525252" "4E4E4E4E4E4E"}, "9000", nullptr, 0x6982,
                     K27ERR_BAD_PASSPHRASE},
        command_case{"get_data_short", false,
                     [](int s, unsigned char **r, size_t *n) {
                       return iso7816_get_data(s, 0, 0x004F, r, n);
                     },
                     {"00CA004F00"}, "D276 9000", "D276", 0x6A88, K27ERR_GENERAL_ERROR},
        command_case{"get_data_extended", false,
                     [](int s, unsigned char **r, size_t *n) {
                       // Extended mode without a size of its own asks for 0xFFFE bytes, sent as 00
                       // FF FE.
                       return iso7816_get_data(s, 1, 0x7F21, r, n);
                     },
                     {"00CA7F21 00FFFE"}, "AA 9000", "AA", 0x6A88, K27ERR_GENERAL_ERROR},
        command_case{"get_data_le_given", false,
                     [](int s, unsigned char **r, size_t *n) {
                       // An explicit 1024 is 0x0400, sent as 00 04 00.
                       return iso7816_get_data(s, 1024, 0x7F21, r, n);
                     },
                     {"00CA7F21 000400"}, "AA 9000", "AA", 0x6A88, K27ERR_GENERAL_ERROR},
        command_case{"put_data", false,
                     [](int s, unsigned char **, size_t *) {
                       return iso7816_put_data(s, 0, 0x5F50, "http://x", 8);
                     },
                     {"00DA5F5008687474703A2F2F78"}, "9000", nullptr, 0x6982,
                     K27ERR_BAD_PASSPHRASE},
        command_case{"put_data_empty", false,
                     [](int s, unsigned char **, size_t *) {
                       // An empty object still sends a zero length byte after the four header
                       // bytes.
                       return iso7816_put_data(s, 0, 0x0101, nullptr, 0);
                     },
                     {"00DA010100"}, "9000", nullptr, 0x6A80, K27ERR_INVALID_ARGUMENT},
        command_case{"put_data_odd_chained", false,
                     [](int s, unsigned char **, size_t *) {
                       std::string big(300, 'K');
                       // The 300 bytes split at 254: the first block has class byte 10 and length
                       // FE, the last has class 00 and the remaining 46 bytes, length 2E.
                       return iso7816_put_data_odd(s, -254, 0x3FFF, big.data(), big.size());
                     },
                     {"10DB3FFFFE" + hex_run("4B", 254), "00DB3FFF2E" + hex_run("4B", 46)},
                     "9000", nullptr, 0x6700, K27ERR_INVALID_ARGUMENT},
        command_case{"compute_ds_short", false,
                     [](int s, unsigned char **r, size_t *n) {
                       // In short form the 512 is not sent; the expected length is a single 00.
                       return iso7816_compute_ds(s, 0, digest, sizeof digest, 512, r, n);
                     },
                     {"002A9E9A0430213009 00"}, "5151 9000", "5151", 0x6982,
                     K27ERR_BAD_PASSPHRASE},
        command_case{"compute_ds_extended", false,
                     [](int s, unsigned char **r, size_t *n) {
                       // In extended form the body length is 00 00 04, and 512 follows as 02 00
                       // without another leading zero.
                       return iso7816_compute_ds(s, 1, digest, sizeof digest, 512, r, n);
                     },
                     {"002A9E9A 000004 30213009 0200"}, "5151 9000", "5151", 0x6985,
                     K27ERR_GENERAL_ERROR},
        command_case{"decipher_padind", false,
                     [](int s, unsigned char **r, size_t *n) {
                       // A padding indicator of 0 is sent as an extra byte before the data, so the
                       // length is 05 for four bytes of input.
                       return iso7816_decipher(s, 0, digest, sizeof digest, 0, 0, r, n);
                     },
                     {"002A8086050030213009 00"}, "0707 9000", "0707", 0x6982,
                     K27ERR_BAD_PASSPHRASE},
        command_case{"decipher_t0", true,
                     [](int s, unsigned char **r, size_t *n) {
                       // An indicator of -1 adds no byte, so the length stays 04. On a T=0 slot
                       // the trailing expected-length byte is left out.
                       return iso7816_decipher(s, 0, digest, sizeof digest, 0, -1, r, n);
                     },
                     {"002A80860430213009"}, "0707 9000", "0707", 0x6982, K27ERR_BAD_PASSPHRASE},
        command_case{"internal_authenticate", false,
                     [](int s, unsigned char **r, size_t *n) {
                       return iso7816_internal_authenticate(s, 0, digest, 2, 0, r, n);
                     },
                     {"00880000023021 00"}, "AA 9000", "AA", 0x6982, K27ERR_BAD_PASSPHRASE},
        command_case{"generate_keypair", false,
                     [](int s, unsigned char **r, size_t *n) {
                       return iso7816_generate_keypair(s, 0, crt, sizeof crt, 0, r, n);
                     },
                     {"0047800002B600 00"}, "7F49 9000", "7F49", 0x6982, K27ERR_BAD_PASSPHRASE},
        command_case{"read_public_key_extended", false,
                     [](int s, unsigned char **r, size_t *n) {
                       // An expected length of 0 becomes 256 in extended form, sent as 01 00.
                       return iso7816_read_public_key(s, 1, crt, sizeof crt, 0, r, n);
                     },
                     {"0047810000 0002 B600 0100"}, "7F49 9000", "7F49", 0x6A88,
                     K27ERR_GENERAL_ERROR},
        command_case{"manage_security_env", false,
                     [](int s, unsigned char **, size_t *) {
                       // With no data the command is the bare four-byte header, without a length
                       // byte.
                       return iso7816_manage_security_env(s, 0x41, 0xB6, nullptr, 0);
                     },
                     {"002241B6"}, "9000", nullptr, 0x6A80, K27ERR_INVALID_ARGUMENT},
        command_case{"select_file", false,
                     [](int s, unsigned char **, size_t *) {
                       return iso7816_select_file(s, 0x3F00, 0, nullptr, nullptr);
                     },
                     {"00A4000C023F00"}, "9000", nullptr, 0x6A82, K27ERR_FILE_OPEN_ERROR},
        command_case{"list_directory", false,
                     [](int s, unsigned char **r, size_t *n) {
                       return iso7816_list_directory(s, 1, r, n);
                     },
                     {"80AA010000"}, "0102 9000", "0102", 0x6D00, K27ERR_GENERAL_ERROR},
        command_case{"read_record", false,
                     [](int s, unsigned char **r, size_t *n) {
                       // Status 6282 counts as success here and its data is kept, although the
                       // plain mapping turns 6282 into a general error.
                       return iso7816_read_record(s, 1, 1, 0, r, n);
                     },
                     {"00B2010400"}, "0102 6282", "0102", 0x6A83, K27ERR_GENERAL_ERROR},
        command_case{"apdu_direct", false,
                     [](int s, unsigned char **r, size_t *n) {
                       const unsigned char cmd[] = {0x00, 0xCA, 0x00, 0x5E, 0x00};
                       // The caller's bytes go out unchanged, and the result holds the data
                       // without the status word.
                       return iso7816_apdu_direct(s, cmd, sizeof cmd, 1, r, n);
                     },
                     {"00CA005E00"}, "4142 9000", "4142", 0x6A88, K27ERR_GENERAL_ERROR}),
    [](const ::testing::TestParamInfo<command_case> &i) { return std::string(i.param.name); });

TEST(Command, ArgumentErrorsSendNothing) {
  int slot = fake_reader::open(false);
  unsigned char *r = nullptr;
  size_t n = 0;
  EXPECT_EQ(iso7816_get_data(slot, 0, 0x4F, nullptr, &n), K27ERR_INVALID_ARGUMENT);
  // The old value and its length must agree: a pointer with length 0 and a null with length 2 are
  // both refused. Null with 0 is the valid way to omit it.
  EXPECT_EQ(iso7816_change_reference_data(slot, 0x81, "12", 0, "34", 2), K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_change_reference_data(slot, 0x81, nullptr, 2, "34", 2),
            K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_change_reference_data(slot, 0x81, "12", 2, nullptr, 0),
            K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_reset_retry_counter(slot, 0x81, nullptr, 0), K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_reset_retry_counter_with_rc(slot, 0x81, nullptr, 0), K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_compute_ds(slot, 0, nullptr, 0, 0, &r, &n), K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_decipher(slot, 0, nullptr, 0, 0, 0, &r, &n), K27ERR_INVALID_ARGUMENT);
  // 256 is one more than the single P1 byte can hold.
  EXPECT_EQ(iso7816_manage_security_env(slot, 256, 0, nullptr, 0), K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_get_challenge(slot, 0, reinterpret_cast<unsigned char *>(&n)),
            K27ERR_INVALID_ARGUMENT);
  // The offset has to fit in 15 bits, so 0x8000 is the first value refused.
  EXPECT_EQ(iso7816_read_binary(slot, 0x8000, 0, &r, &n), K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_read_record(slot, 1, 2, 0, &r, &n), K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(iso7816_select_file(slot, 0x3F00, 0, &r, nullptr), K27ERR_GENERAL_ERROR);
  unsigned short path[51] = {};
  EXPECT_EQ(iso7816_select_path(slot, path, 51, nullptr, nullptr), K27ERR_GENERAL_ERROR);
  EXPECT_EQ(iso7816_check_keypad(slot, 0x20, nullptr), K27ERR_INVALID_ARGUMENT);
  // Proves that the calls above were refused before anything reached the reader.
  EXPECT_TRUE(fake_reader::the().sent.empty());
  iso7816_pininfo_t pininfo = {1, 6, 8, 0, 0};
  EXPECT_EQ(iso7816_check_keypad(slot, 0x20, &pininfo), K27ERR_NOT_SUPPORTED);
  EXPECT_EQ(iso7816_get_data(5, 0, 0x4F, &r, &n), K27ERR_GENERAL_ERROR);
}

// A request for 258 bytes is split into 254 (FE) and 4 (04), as the sent commands show.
TEST(Command, GetChallengeInPieces) {
  int slot = fake_reader::open(false);
  std::vector<unsigned char> piece(254, 0x11);
  piece.push_back(0x90);
  piece.push_back(0x00);
  fake_reader::reply(piece);
  fake_reader::reply("2222222222 9000");  // more than asked for: cut
  // Zeroed so that a write past the requested 258 bytes would be visible.
  unsigned char buf[300] = {};
  EXPECT_EQ(iso7816_get_challenge(slot, 258, buf), 0);
  EXPECT_EQ(fake_reader::sent_hex(), (std::vector<std::string>{"00840000FE", "0084000004"}));
  // Checks the edges: 253 ends the first piece, 257 is the last byte asked for, and 258 must be
  // untouched even though the second answer carried five bytes.
  EXPECT_EQ(buf[253], 0x11);
  EXPECT_EQ(buf[257], 0x22);
  EXPECT_EQ(buf[258], 0x00);
  // A card that answers with nothing ends the loop with an error.
  fake_reader::reply("9000");
  EXPECT_EQ(iso7816_get_challenge(slot, 8, buf), K27ERR_GENERAL_ERROR);
}

// A size of 0 reads until the card reports the end. The 6C03 answer makes the command repeat at
// the same offset with length 03; the three bytes received move the offset from 0x10 to 0x13, and
// 6282 ends the read with its two bytes kept.
TEST(Command, ReadBinaryToTheEnd) {
  int slot = fake_reader::open(false);
  fake_reader::reply("6C03");
  fake_reader::reply("010203 9000");
  fake_reader::reply("0405 6282");
  unsigned char *r = nullptr;
  size_t n = 0;
  EXPECT_EQ(iso7816_read_binary(slot, 0x10, 0, &r, &n), 0);
  EXPECT_EQ(to_hex(r, n), "0102030405");
  EXPECT_EQ(fake_reader::sent_hex(),
            (std::vector<std::string>{"00B0001000", "00B0001003", "00B0001300"}));
  // Released before the second read stores a new buffer in the same pointer.
  xfree(r);
  // A 6B00 after some data ends the read with what came.
  fake_reader::reply("0A 9000");
  fake_reader::reply("6B00");
  EXPECT_EQ(iso7816_read_binary(slot, 0, 0, &r, &n), 0);
  EXPECT_EQ(to_hex(r, n), "0A");
  xfree(r);
}

}  // namespace
