// ASCII armor: CRC-24 and radix-64 against published values, the writer's
// line layout and headers, the reader over a table of damaged and unusual
// inputs at several block sizes, clear-signed text turned into the exact
// packet stream, and the byte-at-a-time pump.
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter-helpers.h"
#include "filter/filter.h"
#include "radix64.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

using filter_test::bytes_of;
using filter_test::read_all;
using filter_test::source;
using filter_test::temp_contents;

namespace {

// RFC 4880, section 6.6: the armored example and its binary form.
const std::string kRfcBody =
    "yDgBO22WxBHv7O8X7O/jygAEzol56iUKiXmV+XmpCtmpqQUKiQrFqclFqUDBovzS\n"
    "vBSFjNSiVHsuAA==\n"
    "=njUN\n";
const std::string kRfcArmor = "-----BEGIN PGP MESSAGE-----\nVersion: OpenPrivacy 0.99\n\n" + kRfcBody +
                              "-----END PGP MESSAGE-----\n";

std::string rfc_binary() {
  std::ifstream f(ORVIX_TEST_DATA "/packets/rfc4880-6.6.bin", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string replace(std::string s, const std::string &from, const std::string &to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) {
    c = static_cast<char>(gen());
  }
  return s;
}

class ArmorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.no_version = 1;
    errors_ = log_get_errorcount(0);
  }
  void TearDown() override { opt = saved_; }
  int new_errors() const { return log_get_errorcount(0) - errors_; }

  // Armors data written in pieces of the given sizes (the rest at once).
  std::string enarmor(const std::string &data, int what = ARMOR_MESSAGE, std::vector<size_t> pieces = {}) {
    armor_filter_context_t afx{};
    afx.what = what;
    IOBUF t = iobuf_temp();
    EXPECT_EQ(push_armor_filter(&afx, t), 0);
    size_t pos = 0;
    for (size_t n : pieces) {
      EXPECT_EQ(iobuf_write(t, data.data() + pos, n), 0);
      EXPECT_EQ(iobuf_flush(t), 0);
      pos += n;
    }
    EXPECT_EQ(iobuf_write(t, data.data() + pos, data.size() - pos), 0);
    std::string out = temp_contents(t);
    EXPECT_EQ(iobuf_close(t), 0);
    return out;
  }

  // Reads text through the armor filter offered blocks of bufsize bytes.
  std::string dearmor(const std::string &text, size_t bufsize = 8192, size_t piece = SIZE_MAX,
                      armor_filter_context_t *ctx = nullptr, int *rc_seen = nullptr) {
    armor_filter_context_t local{};
    armor_filter_context_t *afx = ctx ? ctx : &local;
    IOBUF a = source(text, bufsize, piece);
    EXPECT_EQ(push_armor_filter(afx, a), 0);
    std::string out = read_all(a);
    if (rc_seen) {
      *rc_seen = a->error;
    }
    EXPECT_EQ(iobuf_close(a), 0);
    return out;
  }

  ovx_options saved_;
  int errors_ = 0;
};

TEST_F(ArmorTest, WriterGivesTheRfcExample) {
  const std::string bin = rfc_binary();
  ASSERT_EQ(bin.size(), 58u);
  EXPECT_EQ(enarmor(bin), "-----BEGIN PGP MESSAGE-----\n\n" + kRfcBody + "-----END PGP MESSAGE-----\n");
  // The same bytes in every split give the same text.
  for (std::vector<size_t> pieces : {std::vector<size_t>{1, 1, 1}, {2, 5, 47}, {3, 3}, {57}}) {
    EXPECT_EQ(enarmor(bin, ARMOR_MESSAGE, pieces), enarmor(bin));
  }
}

TEST_F(ArmorTest, WriterLinesAndPadding) {
  // Body lines for n bytes: 16 groups of 4 characters per line, the last
  // group padded with "=" or "==", then the checksum line.
  const struct {
    size_t n;
    std::vector<size_t> lines;
    const char *last_group_end;
  } cases[] = {{1, {4}, "=="}, {2, {4}, "="}, {3, {4}, ""}, {48, {64}, ""},
               {49, {64, 4}, "=="}, {50, {64, 4}, "="}, {96, {64, 64}, ""}, {99, {64, 64, 4}, ""}};
  for (const auto &c : cases) {
    const std::string text = enarmor(random_bytes(c.n, 7));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p; (p = text.find('\n', start)) != std::string::npos; start = p + 1) {
      lines.push_back(text.substr(start, p - start));
    }
    ASSERT_EQ(lines.size(), c.lines.size() + 4) << c.n;
    EXPECT_EQ(lines[0], "-----BEGIN PGP MESSAGE-----");
    EXPECT_EQ(lines[1], "");
    for (size_t i = 0; i < c.lines.size(); i++) {
      EXPECT_EQ(lines[2 + i].size(), c.lines[i]) << c.n;
    }
    const std::string &last = lines[1 + c.lines.size()];
    EXPECT_EQ(last.substr(last.size() - std::strlen(c.last_group_end)), c.last_group_end) << c.n;
    EXPECT_NE(last.back() == '=', !*c.last_group_end) << c.n;
    EXPECT_EQ(lines[2 + c.lines.size()].size(), 5u);
    EXPECT_EQ(lines[2 + c.lines.size()][0], '=');
    EXPECT_EQ(lines.back(), "-----END PGP MESSAGE-----");
    EXPECT_EQ(dearmor(text), random_bytes(c.n, 7)) << c.n;
  }
}

TEST_F(ArmorTest, WriterHeadersAndLineEnds) {
  opt.no_version = 0;
  append_to_strlist(&opt.comments, "one\ntwo\rthree\vfour");
  armor_filter_context_t afx{};
  afx.what = ARMOR_SIGNATURE;
  afx.hdrlines = "Comment: extra\n";
  std::memcpy(afx.eol, "\r\n", 3);
  IOBUF t = iobuf_temp();
  ASSERT_EQ(push_armor_filter(&afx, t), 0);
  ASSERT_EQ(iobuf_write(t, "abc", 3), 0);
  const std::string text = temp_contents(t);
  EXPECT_EQ(iobuf_close(t), 0);
  const u32 crc = crc24_update(CRC24_INIT, reinterpret_cast<const byte *>("abc"), 3);
  const byte sum[3] = {static_cast<byte>(crc >> 16), static_cast<byte>(crc >> 8), static_cast<byte>(crc)};
  char *sumtext = make_radix64_string(sum, 3, false);
  EXPECT_EQ(text, std::string("-----BEGIN PGP SIGNATURE-----\r\n"
                              "Version: Orvix v1.4.10 (unknown)\r\n"
                              "Comment: one\\ntwo\\rthree\\vfour\r\n"
                              "Comment: extra\n"
                              "\r\n"
                              "YWJj\r\n"
                              "=") +
                      sumtext + "\r\n-----END PGP SIGNATURE-----\r\n");
  xfree(sumtext);
  free_strlist(opt.comments);
  opt.comments = nullptr;
}


TEST_F(ArmorTest, WriterCancelAndEmptyOutput) {
  // Cancelled output gets no trailer.
  armor_filter_context_t afx{};
  IOBUF t = iobuf_temp();
  ASSERT_EQ(push_armor_filter(&afx, t), 0);
  ASSERT_EQ(iobuf_write(t, "abcd", 4), 0);
  ASSERT_EQ(iobuf_flush(t), 0);
  size_t len = 0;
  armor_filter(&afx, IOBUFCTRL_CANCEL, nullptr, nullptr, &len);
  const std::string text = temp_contents(t);
  EXPECT_EQ(iobuf_close(t), 0);
  EXPECT_EQ(text.find("END PGP"), std::string::npos);
  EXPECT_EQ(text.find("\n="), std::string::npos);
  // No data: no armor at all, and the missing data is reported.
  EXPECT_EQ(enarmor(""), "");
  EXPECT_EQ(new_errors(), 1);
}

TEST_F(ArmorTest, RoundTripsAtEveryBlockSize) {
  for (size_t n : {0u, 1u, 2u, 3u, 511u, 512u, 513u, 4097u, 30000u}) {
    const std::string data = random_bytes(n, static_cast<unsigned>(n));
    const std::string text = enarmor(data);
    for (size_t bufsize : {513u, 1000u, 8192u}) {
      for (size_t piece : {size_t{1}, size_t{77}, SIZE_MAX}) {
        if (n > 4097 && piece == 1) {
          continue;
        }
        EXPECT_EQ(dearmor(text, bufsize, piece), data) << n << " " << bufsize << " " << piece;
      }
    }
  }
}

// What the reader makes of an input: the bytes, the counted errors, and
// whether the armor context saw no OpenPGP data at all.
struct ReaderCase {
  const char *name;
  std::string input;
  std::string output;
  int errors;
  bool no_data;
  int compliance = CO_ORVIX;
  bool ignore_crc = false;
};

TEST_F(ArmorTest, ReaderTable) {
  const std::string bin = rfc_binary();
  const ReaderCase cases[] = {
      {"plain", kRfcArmor, bin, 0, false},
      {"mail headers and text around", "From: a@b\nSubject: x\n\nHello.\n" + kRfcArmor + "-- \nsignature\n", bin, 0,
       false},
      {"two blocks", kRfcArmor + "between\n" + kRfcArmor, bin + bin, 0, false},
      {"blanks after BEGIN", replace(kRfcArmor, "MESSAGE-----\n", "MESSAGE-----  \t\n"), bin, 0, false},
      {"blanks after BEGIN, RFC 2440", replace(kRfcArmor, "MESSAGE-----\n", "MESSAGE-----  \n"), "", 1, true,
       CO_RFC2440},
      {"CR LF after BEGIN, RFC 2440", replace(kRfcArmor, "MESSAGE-----\n", "MESSAGE-----\r\n"), bin, 0, false,
       CO_RFC2440},
      // An invalid header line (here data right after BEGIN) ends the
      // headers and is decoded.
      {"no blank line after BEGIN", replace(kRfcArmor, "Version: OpenPrivacy 0.99\n\n", ""), bin, 1, false},
      {"header without a blank after the colon", replace(kRfcArmor, "Version: OpenPrivacy", "Comment:x"),
       "", 1, false},
      {"empty header value", replace(kRfcArmor, "Version: OpenPrivacy 0.99", "Comment:"), bin, 0, false},
      {"quoted-printable padding", replace(kRfcArmor, "AA==\n", "AA=3D=\n"), bin, 1, false},
      {"wrong CRC", replace(kRfcArmor, "=njUN", "=njUM"), bin, 1, false},
      {"wrong CRC ignored", replace(kRfcArmor, "=njUN", "=njUM"), bin, 0, false, CO_ORVIX, true},
      {"malformed CRC", replace(kRfcArmor, "=njUN", "=nj"), bin, 1, false},
      {"no CRC", replace(kRfcArmor, "=njUN\n", ""), bin, 0, false},
      {"input ends in the CRC", kRfcArmor.substr(0, kRfcArmor.find("=njUN") + 3), bin, 1, false},
      {"input ends before the CRC", kRfcArmor.substr(0, kRfcArmor.find("=njUN")), bin, 1, false},
      {"invalid character", replace(kRfcArmor, "vBSF", "vB*SF"), bin, 1, false},
      {"empty input", "", "", 1, true},
      {"text without armor", "just text\nand more\n", "", 1, true},
      {"unterminated armor", kRfcArmor.substr(0, kRfcArmor.find("vBSF")), bin.substr(0, 48), 1, true},
  };
  for (const auto &c : cases) {
    for (size_t bufsize : {513u, 8192u}) {
      opt.compliance = c.compliance;
      opt.ignore_crc_error = c.ignore_crc;
      const int before = log_get_errorcount(0);
      armor_filter_context_t afx{};
      const std::string out = dearmor(c.input, bufsize, SIZE_MAX, &afx);
      if (std::string(c.name) == "header without a blank after the colon") {
        // "Comment:x" is decoded as radix-64: whatever it gives, the
        // checksum cannot match.
        EXPECT_GE(log_get_errorcount(0) - before, 2) << c.name;
        EXPECT_NE(out, bin) << c.name;
        continue;
      }
      EXPECT_EQ(out, c.output) << c.name << " " << bufsize;
      EXPECT_EQ(log_get_errorcount(0) - before, c.errors) << c.name << " " << bufsize;
      EXPECT_EQ(afx.no_openpgp_data, c.no_data ? 1 : 0) << c.name;
    }
  }
}

TEST_F(ArmorTest, ChecksumLineMayBeLeftOut) {
  // Without its "=" line the data end at the END line; data of a multiple
  // of three bytes have no padding to end them either.
  for (size_t n : {3u, 48u, 49u, 50u, 96u, 5000u}) {
    const std::string data = random_bytes(n, 11);
    std::string text = enarmor(data);
    const size_t crc = text.rfind("\n=");
    text.erase(crc + 1, text.find('\n', crc + 1) - crc);
    ASSERT_EQ(text.find("\n="), std::string::npos) << text;
    for (size_t bufsize : {513u, 8192u}) {
      armor_filter_context_t afx{};
      EXPECT_EQ(dearmor(text, bufsize, SIZE_MAX, &afx), data) << n << " " << bufsize;
      EXPECT_EQ(afx.no_openpgp_data, 0);
      // A second block after it is still found.
      EXPECT_EQ(dearmor(text + text, bufsize), data + data) << n;
    }
  }
  EXPECT_EQ(new_errors(), 0);
}

TEST_F(ArmorTest, ChecksumErrorFailsTheRead) {
  int rc = 0;
  const std::string out = dearmor(replace(kRfcArmor, "=njUN", "=njUM"), 8192, SIZE_MAX, nullptr, &rc);
  EXPECT_EQ(rc, K27ERR_INVALID_ARMOR);
  opt.ignore_crc_error = 1;
  dearmor(replace(kRfcArmor, "=njUN", "=njUM"), 8192, SIZE_MAX, nullptr, &rc);
  EXPECT_EQ(rc, 0);
}

TEST_F(ArmorTest, OnlyKeyBlocks) {
  const std::string key = replace(replace(kRfcArmor, "PGP MESSAGE", "PGP PUBLIC KEY BLOCK"), "PGP MESSAGE",
                                  "PGP PUBLIC KEY BLOCK");
  armor_filter_context_t afx{};
  afx.only_keyblocks = 1;
  EXPECT_EQ(dearmor(kRfcArmor + key, 8192, SIZE_MAX, &afx), rfc_binary());
}

TEST_F(ArmorTest, DetectionOfBinaryInput) {
  // Binary packet headers are not armor; other bytes are.
  const struct {
    int c;
    int armored;
  } cases[] = {{'-', 1}, {'\n', 1}, {0x85, 0}, {0x89, 0}, {0xa3, 0}, {0xa8, 0}, {0x99, 0}, {0xc2, 0},
               {0xcb, 0}, {0xfd, 0}, {0xb4, 1}, {0xcd, 1}, {0xce, 1}, {0xff, 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(is_armored(static_cast<byte>(c.c)), c.armored) << c.c;
    IOBUF a = source(std::string(1, static_cast<char>(c.c)) + "rest");
    EXPECT_EQ(use_armor_filter(a), c.armored) << c.c;
    // The peek consumed nothing.
    EXPECT_EQ(read_all(a).size(), 5u);
    EXPECT_EQ(iobuf_close(a), 0);
  }
  IOBUF empty = source("");
  EXPECT_EQ(use_armor_filter(empty), 0);
  EXPECT_EQ(iobuf_close(empty), 0);
}

TEST_F(ArmorTest, NonArmoredInputPassesThroughWhole) {
  // A binary first byte, and a first line too long for armor: every byte
  // comes out as it went in, the long first line included.
  const std::string packet = "\x85\x01\x02" + random_bytes(20000, 3);
  std::string longline = random_bytes(30000, 4);
  for (auto &c : longline) {
    c = static_cast<char>('A' + (static_cast<byte>(c) % 26));
  }
  longline += "\n-----BEGIN PGP MESSAGE-----\n";
  for (const std::string &in : {packet, longline}) {
    for (size_t bufsize : {513u, 8192u}) {
      armor_filter_context_t afx{};
      EXPECT_EQ(dearmor(in, bufsize, 1000, &afx), in);
      EXPECT_EQ(afx.no_openpgp_data, 0);
    }
  }
  EXPECT_EQ(new_errors(), 0);
}

TEST_F(ArmorTest, LongLinesAreCutAndReported) {
  // A data line over the limit loses its rest; the data is damaged, so the
  // checksum fails, and the cut is reported once.
  armor_filter_context_t afx{};
  const std::string in = replace(kRfcArmor, "vBSF", std::string(25000, 'A') + "vBSF");
  EXPECT_NE(dearmor(in, 8192, SIZE_MAX, &afx), rfc_binary());
  EXPECT_GE(new_errors(), 1);
}

// ---- Clear-signed text ------------------------------------------------------

std::string marker() {
  size_t n;
  const byte *m = get_session_marker(&n);
  return std::string(reinterpret_cast<const char *>(m), n);
}

// The packets the reader makes of clear-signed text: control packet,
// literal head, the text in chunks, then the signature's bytes.
std::string clearsig_stream(const std::string &control_data, const std::string &text, const std::string &sig) {
  std::string s = bytes_of({0xff, static_cast<int>(marker().size() + control_data.size() + 1)}) + marker() +
                  bytes_of({CTRLPKT_CLEARSIGN_START}) + control_data;
  s += bytes_of({0xcb, 0xe1, 't', 0, 0xe2, 0, 0, 0, 0});
  size_t pos = 0;
  for (; text.size() - pos >= 512; pos += 512) {
    s += '\xe9' + text.substr(pos, 512);
  }
  const size_t rest = text.size() - pos;
  if (rest < 192) {
    s += static_cast<char>(rest);
  } else {
    s += bytes_of({static_cast<int>(((rest - 192) >> 8) + 192), static_cast<int>((rest - 192) & 0xff)});
  }
  return s + text.substr(pos) + sig;
}

// The armored signature part: the bytes "\xc2\x01\x02" ("wgEC").
std::string signature_block() {
  const u32 crc = crc24_update(CRC24_INIT, reinterpret_cast<const byte *>("\xc2\x01\x02"), 3);
  const byte sum[3] = {static_cast<byte>(crc >> 16), static_cast<byte>(crc >> 8), static_cast<byte>(crc)};
  char *t = make_radix64_string(sum, 3, false);
  std::string s = "-----BEGIN PGP SIGNATURE-----\nVersion: x\n\nwgEC\n=" + std::string(t) +
                  "\n-----END PGP SIGNATURE-----\n";
  xfree(t);
  return s;
}

struct ClearsigCase {
  const char *name;
  std::string headers;  // between the BEGIN line and the text
  std::string text;     // as signed
  std::string control;  // dash-escape flag and digest ids
  std::string literal;  // the literal data expected
  int errors;
};

TEST_F(ArmorTest, ClearsignedTextBecomesPackets) {
  const std::string sig = "\xc2\x01\x02";
  const std::string long512(511, 'x');
  const std::string long1000(999, 'y');
  const ClearsigCase cases[] = {
      {"dash-escaped", "Hash: SHA256, SHA1\n\n",
       "- -dash line\n- From x\nplain  \t \n   \nCR LF line \r\n- \n-not escaped\n",
       bytes_of({1, 2, 8}), "-dash line\nFrom x\nplain\n\nCR LF line\r\n\n-not escaped\n", 0},
      {"not dash-escaped", "NotDashEscaped: You need a reader\n\n",
       "- kept\n-----END PGP PUBLIC KEY BLOCK-----\nline   \n", bytes_of({0, 1}),
       "- kept\n-----END PGP PUBLIC KEY BLOCK-----\nline   \n", 0},
      {"several Hash lines and prefixes", "Hash: SHA\nHash: SHA2,\tSHA512 ,\n\n", "t\n", bytes_of({1, 2, 11, 10}),
       "t\n", 0},
      {"exactly 512 bytes", "Hash: SHA1\n\n", long512 + "\n", bytes_of({1, 2}), long512 + "\n", 0},
      {"two-byte final chunk", "Hash: SHA1\n\n", long1000 + "\n", bytes_of({1, 2}), long1000 + "\n", 0},
      {"empty text", "Hash: RIPEMD160\n\n", "", bytes_of({1, 3}), "", 0},
      // An invalid header ends the headers; the blank line after it is text.
      {"invalid clearsig header", "Hash: SHA1\nComment: no\n\n", "text\n", bytes_of({1, 2}), "\ntext\n", 1},
      {"unknown digest name", "Hash: SHA7\n\n", "text\n", bytes_of({1, 1}), "\ntext\n", 1},
      {"NotDashEscaped without a value", "NotDashEscaped:\n\n", "- text\n", bytes_of({1, 1}), "\ntext\n", 1},
      // Lines are read in pieces of ARMOR_MAX_LINELEN bytes; a line of any
      // length goes out whole.
      {"line longer than a piece", "Hash: SHA1\n\n", std::string(30000, 'x') + "\n", bytes_of({1, 2}),
       std::string(30000, 'x') + "\n", 0},
      {"blanks across a piece boundary", "Hash: SHA1\n\n", std::string(19990, 'a') + std::string(20, ' ') + "b\n",
       bytes_of({1, 2}), std::string(19990, 'a') + std::string(20, ' ') + "b\n", 0},
      {"trailing blanks across a piece boundary", "Hash: SHA1\n\n",
       std::string(19995, 'c') + std::string(30, ' ') + "\n", bytes_of({1, 2}), std::string(19995, 'c') + "\n", 0},
      {"CR LF across a piece boundary", "Hash: SHA1\n\n", std::string(19999, 'd') + "\r\n", bytes_of({1, 2}),
       std::string(19999, 'd') + "\r\n", 0},
      {"blank line longer than a piece", "Hash: SHA1\n\n", std::string(25000, ' ') + "\nz\n", bytes_of({1, 2}),
       "\nz\n", 0},
      {"armor line inside a long line", "Hash: SHA1\n\n", std::string(20000, 'e') + "-----BEGIN PGP SIGNATURE-----\n",
       bytes_of({1, 2}), std::string(20000, 'e') + "-----BEGIN PGP SIGNATURE-----\n", 0},
      {"long line not dash-escaped", "NotDashEscaped: yes\n\n", std::string(25000, 'f') + "  \n", bytes_of({0, 1}),
       std::string(25000, 'f') + "  \n", 0},
      // Past the limit of held blanks a run goes out as text.
      {"blanks past the limit", "Hash: SHA1\n\n", "g" + std::string((1u << 20) + 5, ' ') + "h\n", bytes_of({1, 2}),
       "g" + std::string((1u << 20) + 5, ' ') + "h\n", 0},
  };
  for (const auto &c : cases) {
    const std::string in = "Some text before.\n-----BEGIN PGP SIGNED MESSAGE-----\n" + c.headers + c.text +
                           signature_block();
    for (size_t bufsize : {513u, 8192u}) {
      const int before = log_get_errorcount(0);
      EXPECT_EQ(dearmor(in, bufsize), clearsig_stream(c.control, c.literal, sig)) << c.name << " " << bufsize;
      EXPECT_EQ(log_get_errorcount(0) - before, c.errors) << c.name;
    }
  }
}

TEST_F(ArmorTest, ClearsignedTextThenArmor) {
  // After the signature a further armor block is decoded into the same
  // stream; a dash line in escaped text ends the text early, reported.
  const std::string in = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\na\n" + signature_block() + kRfcArmor;
  EXPECT_EQ(dearmor(in), clearsig_stream(bytes_of({1, 2}), "a\n", "\xc2\x01\x02") + rfc_binary());
  const std::string early = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\na\n-----BEGIN PGP MESSAGE-----\n\n"
                            "wgEC\n=" + signature_block().substr(signature_block().find("wgEC\n=") + 6);
  EXPECT_EQ(dearmor(early), clearsig_stream(bytes_of({1, 2}), "a\n", "\xc2\x01\x02"));
}

// ---- The pump ----------------------------------------------------------------

std::string pump_all(const std::string &in, int *last) {
  UnarmorPump p = unarmor_pump_new();
  std::string out;
  *last = 256;
  for (unsigned char c : in) {
    const int r = unarmor_pump(p, c);
    if (r >= 0 && r < 256) {
      out += static_cast<char>(r);
    } else if (r < 0) {
      *last = r;
      break;
    }
  }
  unarmor_pump_release(p);
  return out;
}

TEST_F(ArmorTest, PumpDecodesSignatureArmorOnly) {
  int last;
  EXPECT_EQ(pump_all("\x89\x01rest", &last), "\x89\x01rest");
  EXPECT_EQ(last, 256);
  EXPECT_EQ(pump_all("text first\n" + signature_block(), &last), "\xc2\x01\x02");
  EXPECT_EQ(last, -1);
  const std::string bad = replace(signature_block(), "wgEC", "wgED");
  EXPECT_EQ(pump_all(bad, &last).size(), 3u);
  EXPECT_EQ(last, -3);
  EXPECT_EQ(new_errors(), 1);
  // Other blocks are not recognised.
  EXPECT_EQ(pump_all(kRfcArmor, &last), "");
  EXPECT_EQ(last, 256);
  // Without its checksum line the signature ends at the END line.
  const std::string block = signature_block();
  const size_t crc = block.find("\n=");
  const std::string no_crc = block.substr(0, crc + 1) + block.substr(block.find('\n', crc + 1) + 1);
  EXPECT_EQ(pump_all(no_crc + "@t", &last), "\xc2\x01\x02");
  EXPECT_EQ(last, -1);
  EXPECT_EQ(new_errors(), 1);
}
}  // namespace
