// The OpenPGP card application over a card made of a table of data
// objects: selection, the data-object cache and its flush rules, the
// parsers of login data, historical bytes and algorithm attributes, the
// status lines of the attributes, and hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "card/app-openpgp.h"
#include "fake_reader.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

using fake_reader::bytes;
using fake_reader::from_hex;
using fake_reader::to_hex;

namespace {

// Key templates are built in secure memory.
const int secure_pool = secmem_init(65536);

// The card: GET DATA answers from `dos` (6A88 for a missing tag), every
// other command 9000 (VERIFY without data 63C3 on a card that `forgets`
// verified PINs). `gets` records the tags read, in order.
struct table_card {
  // Keyed by the 16-bit tag taken from P1 and P2. The value is the answer without its status word.
  // A tag with an empty value answers a bare 9000, which the tests tell apart from a missing tag's
  // 6A88.
  std::map<int, bytes> dos;
  std::vector<int> gets;
  // Holds the complete APDU in hex, header included, for the commands that are not GET DATA. A
  // header of CLA, INS, P1, P2 and a short Lc is therefore the first 10 digits of an entry.
  std::vector<std::string> others;
  bool forgets = false;
};

// The send hook is a plain function with no context argument, so the card it answers from has to
// be reachable globally. SetUp assigns a fresh table_card, which keeps one test's objects and
// records out of the next.
table_card &card() {
  static table_card c;
  return c;
}

// Stands in for the reader driver's send function. A result of 0 means only that the exchange took
// place; the card's verdict is the status word at the end of the answer, so a missing object still
// returns 0 here. On entry *buflen is the room in the buffer, on return the length of the answer.
int table_send(int, unsigned char *apdu, size_t apdulen, unsigned char *buffer, size_t *buflen,
               struct pininfo_s *) {
  bytes r;
  // The length test comes first because P1 and P2 are read next; a shorter command falls through
  // to the recording branch.
  if (apdulen >= 4 && apdu[1] == 0xCA) {
    const int tag = apdu[2] << 8 | apdu[3];
    card().gets.push_back(tag);
    auto it = card().dos.find(tag);
    if (it == card().dos.end()) {
      r = {0x6A, 0x88};
    } else {
      r = it->second;
      r.push_back(0x90);
      r.push_back(0x00);
    }
  } else {
    card().others.push_back(to_hex(apdu, apdulen));
    // A VERIFY of four bytes has no Lc and no PIN, so it merely asks whether the reference is
    // still verified. A VERIFY that carries a PIN is answered 9000 even on a card that forgets.
    const bool asks_verified = apdulen == 4 && apdu[1] == 0x20;
    r = card().forgets && asks_verified ? bytes{0x63, 0xC3} : bytes{0x90, 0x00};
  }
  // Checked with the two status bytes already appended, and before the copy, so an answer that
  // just misses fitting leaves the caller's buffer untouched.
  if (r.size() > *buflen) {
    return SW_HOST_INVALID_VALUE;
  }
  std::memcpy(buffer, r.data(), r.size());
  *buflen = r.size();
  return 0;
}

// Encodes one object as tag, length and value. Tags above FF take two bytes, so 5F52 becomes 5F
// 52. Lengths up to 127 take one byte, and 128 to 255 get 81 in front: the 183-byte content of
// 0073 in the default card becomes 73 81 B7. The length is cast to one byte, so values must stay
// within 255 bytes.
bytes tlv(int tag, const bytes &value) {
  bytes out;
  if (tag > 0xff) {
    out.push_back(static_cast<unsigned char>(tag >> 8));
  }
  out.push_back(static_cast<unsigned char>(tag));
  if (value.size() >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<unsigned char>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Six fixed bytes, then two of version, two of manufacturer, the four-byte serial 12345678 and two
// zero bytes: 16 in all, the serialnolen that selection is expected to report.
bytes aid(const char *version, const char *manufacturer) {
  return from_hex(std::string("D27600012401") + version + manufacturer + "12345678 0000");
}

// A conforming card of the given version ("0200"), with 006E built from
// its parts so that a test can change one of them.
struct card_parts {
  // The global qualifier is needed because the member has the same name as the function and hides
  // it inside the struct.
  bytes aid = ::aid("0200", "FFFE");
  // The first byte carries capability flags. Tests vary it: 78 instead of 7C takes away the right
  // to change the algorithm attributes.
  bytes extcap = from_hex("7C 00 00 FF 08 00 08 00 08 00");
  // One entry for each key slot: algorithm 01 for RSA, modulus bits, public exponent bits, import
  // format. 01 0800 0020 00 reads as RSA, 2048 bits, a 32-bit exponent field and the standard
  // format; the third slot has 1024 and 17.
  bytes attr[3] = {from_hex("01 0800 0020 00"), from_hex("01 0800 0020 00"),
                   from_hex("01 0400 0011 00")};
  bytes chv = from_hex("01 20 20 20 03 00 03");
  // Three fingerprints of 20 bytes, one for each slot. Zeros count as no key: WritekeyRefusals
  // sets a single byte to make slot 1 occupied.
  bytes fpr = bytes(60, 0);
  bytes cafpr = bytes(60, 0);
  bytes times = bytes(12, 0);
  // The C0 in the eighth byte announces both command chaining (80) and extended lengths (40).
  // Tests replace it to steer how long commands are sent. The 05 before 90 00 is the status
  // indicator.
  bytes historical = from_hex("00 31 C5 73 C0 01 C0 05 90 00");

  // Replaces the whole table, so changes a test makes directly in dos must come after this call.
  // 00C4 is stored both by itself and inside 006E because the card version decides which of the
  // two places is read.
  void install() const {
    auto &d = card().dos;
    d.clear();
    d[0x004F] = aid;
    d[0x5F52] = historical;
    d[0x00C4] = chv;
    d[0x005E] = {};
    // The value starts straight at the members, without a 6E tag and length of its own. The
    // capabilities, attributes, fingerprints and times sit one level deeper, inside 0073, so
    // finding them needs a nested search.
    d[0x006E] = cat({tlv(0x4F, aid), tlv(0x5F52, historical),
                     tlv(0x73, cat({tlv(0xC0, extcap), tlv(0xC1, attr[0]), tlv(0xC2, attr[1]),
                                    tlv(0xC3, attr[2]), tlv(0xC4, chv), tlv(0xC5, fpr),
                                    tlv(0xC6, cafpr), tlv(0xCD, times)}))});
    d[0x0065] = cat({tlv(0x5B, {'D', 'o', 'e', '<', '<', 'J'}), tlv(0x5F2D, {'d', 'e'}),
                     tlv(0x5F35, {'2'})});
    d[0x007A] = tlv(0x93, from_hex("00 01 02"));
    d[0x5F50] = {'h', 't', 't', 'p', ':', '/', '/', 'x'};
    d[0x1234] = {0x01};
  }
};

std::vector<std::string> lines;

// Status callback that appends to the global lines. Nothing empties that vector by itself, so a
// test that compares it in full clears it just before the call under test.
int collect(void *, const char *line) {
  lines.emplace_back(line);
  return 0;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = fake_reader::open(false);
    reader_table[slot_].send_apdu_reader = table_send;
    card() = table_card();
    // Zeroing matters beyond tidiness: several tests call do_deinit at the top of their loop, and
    // on the first pass app_local must be null rather than garbage. It also lets a failed
    // selection be recognised by a getattr entry that is still null.
    std::memset(&app_, 0, sizeof app_);
    app_.slot = slot_;
    lines.clear();
    ctrl_.status_cb = collect;
    ctrl_.status_cb_arg = nullptr;
  }
  void TearDown() override {
    do_deinit(&app_);
    // The serial number is freed by the fixture in addition to do_deinit. A test that frees it
    // earlier has to set the pointer to null, or this line would free it a second time.
    xfree(app_.serialno);
    fake_reader::close(slot_);
  }
  // An app context as selection leaves it, without the card commands.
  void bare(unsigned version) {
    // Only the version and is_v2 are filled in; xcalloc leaves the cache empty and the other
    // capabilities off. 0x0200 and above counts as version 2, so 0x0101 does not.
    app_.card_version = version;
    app_.app_local = static_cast<struct app_local_s *>(xcalloc(1, sizeof(struct app_local_s)));
    app_.app_local->extcap.is_v2 = version >= 0x0200;
  }
  // The records are cleared after selection, so what a test finds in gets and others comes from
  // its own calls. The cache is not cleared: objects read during selection may already be held.
  int select(const card_parts &parts) {
    parts.install();
    int rc = app_select_openpgp(&app_);
    card().gets.clear();
    card().others.clear();
    return rc;
  }
  // Reads the tags in order and returns the GET DATA commands that reached the card. A tag served
  // from the cache leaves no entry, so the result shows cache hits by their absence. A negative
  // tag stands for a flush after an error at that point in the sequence.
  std::vector<int> reads_of(std::initializer_list<int> tags) {
    card().gets.clear();
    for (int tag : tags) {
      if (tag < 0) {
        flush_cache_after_error(&app_);
        continue;
      }
      unsigned char *value;
      size_t n;
      // Ownership of the returned buffer passes to the caller, which frees it at once; the value
      // itself is of no interest here.
      xfree(get_one_do(&app_, tag, &value, &n, nullptr));
    }
    return card().gets;
  }

  int slot_ = -1;
  struct app_ctx_s app_;
  struct ctrl_ctx_s ctrl_;
};

TEST_F(AppTest, DataObjectCacheRules) {
  // The expected reads are worked out from an empty cache. For C0, C5, C6 the first read fetches
  // 006E without keeping it, C5 fetches it again and keeps it, and C6 is served from that copy:
  // two reads. With C5 first, C0 and C1 still fetch 006E anew although a copy is held, which makes
  // three.
  const struct {
    const char *what;
    unsigned version;
    std::initializer_list<int> tags;  // -1: flush after an error
    std::vector<int> want_gets;
  } rows[] = {
      {"a cached parent serves its members", 0x0200, {0xC5, 0xC6, 0x4F}, {0x6E}},
      {"dont_cache rows read their parent afresh", 0x0200, {0xC5, 0xC0, 0xC1}, {0x6E, 0x6E, 0x6E}},
      {"a dont_cache read leaves the parent uncached", 0x0200, {0xC0, 0xC5, 0xC6}, {0x6E, 0x6E}},
      {"00C4 directly above 1.0", 0x0101, {0xC4, 0xC4}, {0xC4, 0xC4}},
      {"00C4 from a fresh 006E on 1.0", 0x0100, {0xC4, 0xC4, 0xC5}, {0x6E, 0x6E, 0x6E}},
      {"the counter is never cached", 0x0200, {0x93, 0x93}, {0x7A, 0x7A}},
      {"a flush after an error drops 006E", 0x0200, {0xC5, -1, 0xC5}, {0x6E, 0x6E}},
      {"direct objects are cached", 0x0200, {0x5F52, 0x5F52, 0x5B, 0x5F35}, {0x5F52, 0x65}},
      {"a member missing from its parent is read itself", 0x0200, {0x47, 0x47},
       {0x6E, 0x47, 0x6E, 0x47}},
      {"an unknown tag is read and cached", 0x0200, {0x1234, 0x1234}, {0x1234}},
  };
  for (const auto &r : rows) {
    card_parts().install();
    // Dropping the context and building a new one empties the cache between rows; otherwise an
    // object kept by one row would hide a read that the next row expects.
    do_deinit(&app_);
    bare(r.version);
    EXPECT_EQ(reads_of(r.tags), r.want_gets) << r.what;
  }
}

TEST_F(AppTest, FlushItemDropsTheParent) {
  card_parts().install();
  bare(0x0200);
  EXPECT_EQ(reads_of({0x5B, 0xC5}), (std::vector<int>{0x65, 0x6E}));
  // 5F2D is a sibling of 5B inside 0065. Naming it must drop the shared parent, so the next read
  // of 5B goes to the card, while 006E stays cached and C5 causes no read. The full flush
  // afterwards drops both.
  flush_cache_item(&app_, 0x5F2D);
  EXPECT_EQ(reads_of({0x5B, 0xC5}), (std::vector<int>{0x65}));
  flush_cache(&app_);
  EXPECT_EQ(reads_of({0x5B, 0xC5}), (std::vector<int>{0x65, 0x6E}));
}

TEST_F(AppTest, MemberOverrunningItsParentIsRejected) {
  card_parts().install();
  card().dos[0x0065] = from_hex("5B 09 41 42");  // declares 9, holds 2
  bare(0x0200);
  unsigned char *value;
  size_t n;
  // A value the function would not return by itself, so the check below proves that rc was
  // written.
  int rc = -5;
  EXPECT_EQ(get_one_do(&app_, 0x5B, &value, &n, &rc), nullptr);
  EXPECT_EQ(rc, K27ERR_GENERAL_ERROR);  // then 005B itself: 6A88
  EXPECT_EQ(card().gets, (std::vector<int>{0x65, 0x5B}));
}

TEST_F(AppTest, SelectionByVersionAndManufacturer) {
  // Both 0100 and 0101 of manufacturer 0001 present the same capability byte 28, yet differ in
  // change_force_chv. The flag on 0100 therefore comes from the version and manufacturer, not from
  // the card's announcement. 01FF is the last version below the boundary of is_v2.
  const struct {
    const char *version;
    const char *manufacturer;
    bool is_v2;
    bool change_force_chv;
  } rows[] = {
      {"0200", "FFFE", true, true},   // announced in 00C0 (7C)
      {"01FF", "FFFE", false, false},
      {"0100", "0001", false, true},  // the early cards of manufacturer 1
      {"0101", "0001", false, false},
  };
  for (const auto &r : rows) {
    do_deinit(&app_);
    card_parts parts;
    parts.aid = aid(r.version, r.manufacturer);
    parts.extcap = std::string(r.version) == "0200" ? from_hex("7C 00 00 FF 08 00 08 00 08 00")
                                                    : from_hex("28");
    ASSERT_EQ(select(parts), 0) << r.version;
    EXPECT_EQ(app_.app_local->extcap.is_v2, r.is_v2) << r.version;
    EXPECT_EQ(app_.app_local->extcap.change_force_chv, r.change_force_chv) << r.version;
    EXPECT_STREQ(app_.apptype, "OPENPGP");
    EXPECT_EQ(app_.serialnolen, 16u);
    EXPECT_NE(app_.fnc.check_pin, nullptr);
  }
}

TEST_F(AppTest, SelectionRefusesIncompleteCards) {
  // The short AID has 9 bytes and is refused; GetattrOnOddValues selects a card whose AID has 14.
  const struct {
    const char *what;
    int drop;        // a data object the card does not have
    bytes aid;
    bool from_6e;    // 00C4 and 00C0 also leave 006E
  } rows[] = {
      {"no CHV status bytes", 0x00C4, aid("0200", "FFFE"), true},
      {"no extended capabilities", 0x00C0, aid("0200", "FFFE"), true},
      {"a short AID", 0, from_hex("D276000124010200FF"), false},
      {"no AID", 0x004F, {}, false},
  };
  for (const auto &r : rows) {
    card_parts parts;
    if (!r.aid.empty()) {
      parts.aid = r.aid;
    }
    parts.install();
    // Erasing covers objects with an entry of their own, such as 00C4 and 004F. 00C0 has none, so
    // for that row the erase changes nothing and the rebuilt 006E below is what removes it.
    if (r.drop) {
      card().dos.erase(r.drop);
    }
    if (r.from_6e) {
      // Rebuild 006E without the object.
      card_parts p2 = parts;
      bytes inner;
      if (r.drop == 0xC4) {
        inner = cat({tlv(0xC0, p2.extcap), tlv(0xC5, p2.fpr)});
      } else {
        inner = cat({tlv(0xC4, p2.chv), tlv(0xC5, p2.fpr)});
      }
      card().dos[0x006E] = cat({tlv(0x4F, p2.aid), tlv(0x73, inner)});
    }
    EXPECT_NE(app_select_openpgp(&app_), 0) << r.what;
    // A refused selection must leave neither private state nor entry points behind, or a caller
    // could go on using a half-initialised application.
    EXPECT_EQ(app_.app_local, nullptr) << r.what;
    EXPECT_EQ(app_.fnc.getattr, nullptr) << r.what;
  }
}

// The last digit after F= is read as hex bits: 1 sets no_sync, and 2 sets def_chv2 but counts only
// together with 1. So 3, 7, B and f give 1,1 while 2 gives 0,0. A later F field replaces an
// earlier one: F=3 followed by F=1 ends as 1,0.
TEST(LoginData, Flags) {
  const struct {
    // The literals below are split after \x14 because F is a hex digit: written in one piece, the
    // escape would take it in as \x14F.
    std::string data;
    int no_sync, def_chv2;
  } rows[] = {
      {"alice\n\x14" "F=1\x18", 1, 0},
      {"alice\n\x14" "F=13\x18", 1, 1},  // the last digit counts
      {"alice\n\x14" "F=3", 1, 1},        // the end of the data ends it too
      {"alice\n\x14" "F=7\nmore", 1, 1},
      {"alice\n\x14" "F=B\x18", 1, 1},
      {"alice\n\x14" "F=f\x18", 1, 1},
      {"alice\n\x14" "F=2\x18", 0, 0},
      {"alice\n\x14" "F=1x\x18", 0, 0},  // not followed by an end
      {"alice\n\x14" "F=\x18", 0, 0},
      {"alice\n\x14" "X=3\x18" "F=1\x18", 1, 0},
      {"alice\n\x14" "F=3\x18" "F=1\x18", 1, 0},
      {"alice\n\x14\nF=3", 0, 0},     // a line feed ends the control part
      {"alice\x14" "F=3", 0, 0},           // no line feed
      {"alice\n", 0, 0},                // line feed as the last byte
      {"alice\nF=3", 0, 0},             // no 0x14
      {"", 0, 0},
  };
  for (const auto &r : rows) {
    // Preset to -1 so that the rows expecting 0 prove both outputs are written even when no flags
    // are found.
    int no_sync = -1, def_chv2 = -1;
    parse_login_flags(reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size(),
                      &no_sync, &def_chv2);
    EXPECT_EQ(no_sync, r.no_sync) << r.data;
    EXPECT_EQ(def_chv2, r.def_chv2) << r.data;
  }
}

TEST(HistoricalBytes, Table) {
  // In 73 the high digit is the tag and the low one the length: 73 00 00 C0 holds three capability
  // bytes, the last with 80 for chaining and 40 for extended lengths. The status indicator is the
  // third byte from the end, 05 in 05 90 00. A 75 claims five bytes where too few precede the
  // status bytes, so parsing stops, yet the indicator is still taken.
  const struct {
    const char *data;
    int cmd_chaining, ext_lc_le, status;
  } rows[] = {
      {"00 73 00 00 C0 05 90 00", 1, 1, 0x05},
      {"00 31 C5 73 C0 01 80 05 90 00", 1, 0, 0x05},
      {"00 31 C5 73 C0 01 40 07 90 00", 0, 1, 0x07},
      {"00 73 00 00 C0", 0, 0, 0x00},        // the object ends in the status bytes
      {"00 75 00 00 C0 05 90 00", 0, 0, 0x05},  // Compact-TLV too long: stops
      {"00 72 C0 C0 05 90 00", 0, 0, 0x05},  // card capabilities of another length
      {"80 73 00 00 C0 05 90 00", 0, 0, 0x00},  // bad category
      {"00 05 90", 0, 0, 0x00},              // too short
  };
  for (const auto &r : rows) {
    struct app_local_s loc;
    std::memset(&loc, 0, sizeof loc);
    auto d = from_hex(r.data);
    // The copy is allocated for its own size, whereas a vector grown byte by byte may have spare
    // room behind its data. A read past the end is then more likely to be caught by a memory
    // checker.
    bytes exact(d);
    parse_historical(&loc, exact.data(), exact.size());
    EXPECT_EQ(loc.cardcap.cmd_chaining, r.cmd_chaining) << r.data;
    EXPECT_EQ(loc.cardcap.ext_lc_le, r.ext_lc_le) << r.data;
    EXPECT_EQ(loc.status_indicator, r.status) << r.data;
  }
}

TEST_F(AppTest, AlgorithmAttributes) {
  // 01 0C00 0020 01 gives 0x0C00 = 3072 modulus bits, 0x20 = 32 exponent bits and format 1, the
  // standard form with modulus. A value that ends before the format byte counts as the standard
  // format.
  const struct {
    const char *value;
    unsigned n_bits, e_bits;
    rsa_key_format_t format;
  } rows[] = {
      {"01 0800 0020", 2048, 32, RSA_STD},
      {"01 0400 0011 00", 1024, 17, RSA_STD},
      {"01 0C00 0020 01", 3072, 32, RSA_STD_N},
      {"01 0800 0020 02", 2048, 32, RSA_CRT},
      {"01 0800 0020 03", 2048, 32, RSA_CRT_N},
      {"01 0800 0020 04", 2048, 32, RSA_UNKNOWN_FMT},
      {"12 08 2A 86 48 CE 3D 03 01 07", 0, 99, RSA_CRT},  // not RSA: rest kept
      {"01 0800 00", 0, 99, RSA_CRT},
      {"", 0, 99, RSA_CRT},
  };
  for (const auto &r : rows) {
    card_parts parts;
    parts.attr[1] = from_hex(r.value);
    parts.install();
    do_deinit(&app_);
    bare(0x0200);
    // Values no row's data would produce together. For an attribute that is not RSA or is too
    // short, n_bits must fall to 0, the mark of an unknown size, while 99 and RSA_CRT show that
    // the rest was left alone.
    app_.app_local->keyattr[1] = {77, 99, RSA_CRT};
    parse_algorithm_attribute(&app_, 1);
    EXPECT_EQ(app_.app_local->keyattr[1].n_bits, r.n_bits) << r.value;
    EXPECT_EQ(app_.app_local->keyattr[1].e_bits, r.e_bits) << r.value;
    EXPECT_EQ(app_.app_local->keyattr[1].format, r.format) << r.value;
  }
}

TEST(CountBits, Table) {
  // Leading zero bytes and leading zero bits do not count, later zero bytes do: 00 01 00 is one
  // bit plus eight, 9 in all, and 7F FF is 7 + 8 = 15.
  const struct {
    const char *hex;
    unsigned bits;
  } rows[] = {{"", 0}, {"00 00", 0}, {"01", 1}, {"80", 8}, {"00 01 00", 9},
              {"7F FF", 15}, {"00 00 FF 00 00", 24}};
  for (const auto &r : rows) {
    auto d = from_hex(r.hex);
    EXPECT_EQ(count_bits(d.data(), d.size()), r.bits) << r.hex;
  }
}

// The counter is three bytes, most significant first: 00 01 02 is 1 * 256 + 2 = 258. Another
// length yields 0 instead of a number built from part of the bytes.
TEST(SignatureCounter, Value) {
  auto v = from_hex("00 01 02");
  EXPECT_EQ(convert_sig_counter_value(v.data(), 3), 258u);
  v = from_hex("00 00 01 02");
  EXPECT_EQ(convert_sig_counter_value(v.data(), 4), 0u);
}

TEST(StatusLines, Escaping) {
  struct ctrl_ctx_s ctrl = {collect, nullptr};
  lines.clear();
  // The percent sign must itself be escaped, or the reader would turn the literal %20 into a
  // space. So %20 travels as %2520, the space as +, the plus as %2B and the line feed as %0A, and
  // the line stays one line.
  const std::string url = "https://x.test/a%20b c+d\n";
  send_status_info(&ctrl, "PUBKEY-URL", url.data(), url.size(), nullptr);
  // The arguments are pairs of pointer and length, ended by a null pointer. They pass through a
  // variable argument list, where a plain int would not be converted to the size_t that is read
  // back, hence the casts. The empty first value leaves no gap before the 1.
  send_status_info(&ctrl, "KEY", "", static_cast<size_t>(0), "1", static_cast<size_t>(1),
                   nullptr);
  // Bytes from 80 upwards pass unchanged, while the control byte 1F is escaped.
  const unsigned char high[] = {0x80, 0xFF, 0x1F};
  send_status_info(&ctrl, "X", high, sizeof high, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "PUBKEY-URL https://x.test/a%2520b+c%2Bd%0A");
  EXPECT_EQ(lines[1], "KEY 1");
  EXPECT_EQ(lines[2], "X \x80\xFF%1F");
  // The reader of these lines gets back what was sent.
  const char *value = lines[0].c_str() + std::strlen("PUBKEY-URL ");
  char *decoded = unescape_percent_string(reinterpret_cast<const unsigned char *>(value));
  EXPECT_EQ(std::string(decoded), url);
  xfree(decoded);

  // A long value is cut after 948 counted bytes.
  lines.clear();
  const std::string big(2000, '+');
  send_status_info(&ctrl, "K", big.data(), big.size(), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // An escaped byte counts once towards the limit though it prints as three characters. The
  // keyword and space count 2, leaving 946 plus signs; each prints as %2B, so the line has 2 +
  // 2838 = 2840 characters.
  EXPECT_EQ(lines[0].size(), 2u + 946 * 3);

  lines.clear();
  send_status_direct(&ctrl, "KEY-ATTR", "1 1 2048 32 1");
  // A line feed in the text would let a value start a status line of its own, so this line is
  // dropped entirely and two of the three calls leave a result. A null text sends the keyword
  // alone.
  send_status_direct(&ctrl, "KEY-ATTR", "bad\nline");
  send_status_direct(&ctrl, "ALONE", nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"KEY-ATTR 1 1 2048 32 1", "ALONE"}));
  // No sink: nothing happens.
  send_status_info(nullptr, "K", "v", static_cast<size_t>(1), nullptr);
}

// A PIN callback that answers every prompt with `pin` and records the
// prompts.
struct pin_script {
  std::vector<std::string> prompts;
  const char *pin = "12345678";
};

// The PIN is handed over as a heap copy that the caller has to free. The argument is dereferenced
// without a check, so a test may pass null for it only where no prompt can occur, as the decipher
// tests do by marking the PIN as verified.
int script_pin(void *arg, const char *info, char **r_pin) {
  auto *ps = static_cast<pin_script *>(arg);
  ps->prompts.emplace_back(info);
  *r_pin = xstrdup(ps->pin);
  return 0;
}

// The count is in bytes, not digits: n = 20 gives the 40 digits of a fingerprint.
std::string hexrun(const char *byte, int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    s += byte;
  }
  return s;
}

TEST_F(AppTest, GetattrLines) {
  card_parts parts;
  parts.fpr = from_hex(hexrun("AA", 20) + hexrun("00", 20) + hexrun("0C", 20));
  parts.cafpr = from_hex(hexrun("00", 40) + hexrun("11", 20));
  parts.times = from_hex("00000001 00000000 5F000000");
  ASSERT_EQ(select(parts), 0);
  // Slot 2 has a zero fingerprint and a zero time and so gets no line; 5F000000 prints as
  // 1593835520. In the raw AID line printable bytes appear as characters, 76 as v and 24 as $,
  // while 00, 01, 02 and 12 are escaped. Names match case-sensitively, as key-fpr shows.
  const struct {
    const char *name;
    int rc;
    std::vector<std::string> want;
  } rows[] = {
      {"KEY-FPR", 0, {"KEY-FPR 1 " + hexrun("AA", 20), "KEY-FPR 3 " + hexrun("0C", 20)}},
      {"CA-FPR", 0, {"CA-FPR 3 " + hexrun("11", 20)}},
      {"KEY-TIME", 0, {"KEY-TIME 1 1", "KEY-TIME 3 1593835520"}},
      {"CHV-STATUS", 0, {"CHV-STATUS +1+32+32+32+3+0+3"}},
      {"SIG-COUNTER", 0, {"SIG-COUNTER 258"}},
      {"SERIALNO", 0, {"SERIALNO D276000124010200FFFE123456780000 0"}},
      {"AID", 0, {"AID \xD2v%00%01$%01%02%00\xFF\xFE%12" "4Vx%00%00"}},
      {"$DISPSERIALNO", 0, {"$DISPSERIALNO FFFE12345678"}},
      {"$AUTHKEYID", 0, {"$AUTHKEYID OPENPGP.3"}},
      {"EXTCAP", 0, {"EXTCAP gc=1+ki=1+fc=1+pd=1+mcl3=2048+aac=1+sm=0"}},
      {"KEY-ATTR", 0, {"KEY-ATTR 1 1 2048 32 1", "KEY-ATTR 2 1 2048 32 1",
                       "KEY-ATTR 3 1 1024 17 1"}},
      {"DISP-NAME", 0, {"DISP-NAME Doe<<J"}},
      {"DISP-SEX", 0, {"DISP-SEX 2"}},
      {"PUBKEY-URL", 0, {"PUBKEY-URL http://x"}},
      {"LOGIN-DATA", 0, {}},                       // empty on the card
      {"PRIVATE-DO-1", K27ERR_GENERAL_ERROR, {}},  // not on the card
      {"NO-SUCH-NAME", K27ERR_GENERAL_ERROR, {}},
      {"key-fpr", K27ERR_GENERAL_ERROR, {}},
  };
  for (const auto &r : rows) {
    lines.clear();
    EXPECT_EQ(do_getattr(&app_, &ctrl_, r.name), r.rc) << r.name;
    EXPECT_EQ(lines, r.want) << r.name;
  }
}

TEST_F(AppTest, GetattrOnOddValues) {
  card_parts parts;
  parts.aid = from_hex("D2760001240102 00FFFE12345678");  // 14 bytes
  parts.fpr = from_hex(hexrun("AA", 59));
  parts.times = from_hex(hexrun("01", 11));
  ASSERT_EQ(select(parts), 0);
  // Replaced after selection, which works because the counter is fetched from the card for each
  // read.
  card().dos[0x007A] = tlv(0x93, from_hex("00 00 01 02"));
  lines.clear();
  EXPECT_EQ(do_getattr(&app_, &ctrl_, "$DISPSERIALNO"), K27ERR_GENERAL_ERROR);
  // Fingerprints of 59 bytes and times of 11 do not cover three slots. The request still succeeds
  // but sends no line, so the four-byte counter below gives the one line that is collected.
  EXPECT_EQ(do_getattr(&app_, &ctrl_, "KEY-FPR"), 0);
  EXPECT_EQ(do_getattr(&app_, &ctrl_, "KEY-TIME"), 0);
  EXPECT_EQ(do_getattr(&app_, &ctrl_, "SIG-COUNTER"), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"SIG-COUNTER 0"}));
}

TEST_F(AppTest, LearnOrder) {
  // The third private object appears only once CHV2 is verified and the fourth only after CHV3.
  // The 0100 row also shows that KEY-TIME is not asked of such a card, although 006E contains
  // times.
  const struct {
    const char *version;
    int chv2, chv3;
    std::vector<std::string> want;
  } rows[] = {
      {"0200", 0, 0, {"EXTCAP", "DISP-NAME", "DISP-LANG", "DISP-SEX", "PUBKEY-URL",
                      "LOGIN-DATA", "KEY-FPR", "KEY-TIME", "CA-FPR", "CHV-STATUS",
                      "SIG-COUNTER", "PRIVATE-DO-1", "PRIVATE-DO-2"}},
      {"0200", 1, 1, {"EXTCAP", "DISP-NAME", "DISP-LANG", "DISP-SEX", "PUBKEY-URL",
                      "LOGIN-DATA", "KEY-FPR", "KEY-TIME", "CA-FPR", "CHV-STATUS",
                      "SIG-COUNTER", "PRIVATE-DO-1", "PRIVATE-DO-2", "PRIVATE-DO-3",
                      "PRIVATE-DO-4"}},
      {"0100", 1, 0, {"EXTCAP", "DISP-NAME", "DISP-LANG", "DISP-SEX", "PUBKEY-URL",
                      "LOGIN-DATA", "KEY-FPR", "CA-FPR", "CHV-STATUS", "SIG-COUNTER",
                      "PRIVATE-DO-1", "PRIVATE-DO-2", "PRIVATE-DO-3"}},
  };
  for (const auto &r : rows) {
    do_deinit(&app_);
    card_parts parts;
    parts.aid = aid(r.version, "FFFE");
    parts.fpr = from_hex(hexrun("01", 60));
    parts.cafpr = from_hex(hexrun("02", 60));
    parts.times = from_hex(hexrun("03", 12));
    parts.install();
    // All four private objects exist on the card, so one that is missing from the result was
    // withheld by the learn logic and not by an absent object.
    for (int tag : {0x0101, 0x0102, 0x0103, 0x0104}) {
      card().dos[tag] = {'v'};
    }
    card().dos[0x005E] = {'l', 'o', 'g'};
    ASSERT_EQ(app_select_openpgp(&app_), 0) << r.version;
    // The verification state is set directly, which avoids a prompt and a VERIFY command.
    app_.did_chv2 = r.chv2;
    app_.did_chv3 = r.chv3;
    lines.clear();
    EXPECT_EQ(do_learn_status(&app_, &ctrl_, 0), 0);
    std::vector<std::string> keywords;
    for (const std::string &l : lines) {
      std::string k = l.substr(0, l.find(' '));
      // Neighbouring lines with the same keyword collapse into one, so the three KEY-FPR lines
      // count once while the order between keywords is kept.
      if (keywords.empty() || keywords.back() != k) {
        keywords.push_back(k);
      }
    }
    EXPECT_EQ(keywords, r.want) << r.version;
  }
}

TEST_F(AppTest, SetattrWriteForms) {
  const std::string url(300, 'u');
  // The 300 bytes exceed the 255 of a short Lc. Extended form carries 00 01 2C. Chaining sends 254
  // (FE) under class 10 and the remaining 46 (2E) under class 00, which marks the last piece.
  const struct {
    const char *historical_caps;  // the card-capabilities byte
    std::vector<std::string> want_starts;  // the commands after the VERIFY
    int rc;
  } rows[] = {
      {"C0", {"00DA5F5000012C"}, 0},     // extended length
      {"80", {"10DA5F50FE", "00DA5F502E"}, 0},  // chained in pieces of 254
      {"00", {}, K27ERR_INVALID_ARGUMENT},      // too long for a plain command
  };
  for (const auto &r : rows) {
    do_deinit(&app_);
    card_parts parts;
    parts.historical = from_hex(std::string("00 31 C5 73 C0 01") + r.historical_caps +
                                "05 90 00");
    ASSERT_EQ(select(parts), 0);
    pin_script ps;
    EXPECT_EQ(do_setattr(&app_, "PUBKEY-URL", script_pin, &ps,
                         reinterpret_cast<const unsigned char *>(url.data()), url.size()),
              r.rc);
    ASSERT_GE(card().others.size(), 1u);
    EXPECT_EQ(card().others[0], "00200083083132333435363738");
    // In the row that is refused, the VERIFY is still sent: the length is found too long only when
    // the write is attempted, after the Admin PIN.
    ASSERT_EQ(card().others.size(), 1 + r.want_starts.size()) << r.historical_caps;
    for (size_t i = 0; i < r.want_starts.size(); i++) {
      EXPECT_EQ(card().others[1 + i].substr(0, r.want_starts[i].size()), r.want_starts[i]);
    }
  }
}

TEST_F(AppTest, SetattrRefusalsBeforeAnyPin) {
  // Covers names the card version lacks, an unknown name and malformed KEY-ATTR values: slots 0
  // and 4 outside 1 to 3, a missing size, a missing --force. They must fail before the user is
  // asked for a PIN, since a prompt for a request that cannot succeed would be wasted.
  const struct {
    const char *version;
    const char *name;
    const char *value;
    int rc;
  } rows[] = {
      {"0101", "CERT-3", "x", K27ERR_NOT_SUPPORTED},
      {"0101", "KEY-ATTR", "--force 2 1 2048", K27ERR_NOT_SUPPORTED},
      {"0101", "SM-KEY-ENC", "x", K27ERR_NOT_SUPPORTED},
      {"0200", "NO-SUCH", "x", K27ERR_GENERAL_ERROR},
      {"0200", "KEY-ATTR", "--force 2 1 900", K27ERR_INVALID_ARGUMENT},
      {"0200", "KEY-ATTR", "--force 2 17 2048", K27ERR_UNKNOWN_PUBKEY_ALGORITHM},
      {"0200", "KEY-ATTR", "--force 4 1 2048", K27ERR_GENERAL_ERROR},
      {"0200", "KEY-ATTR", "--force 0 1 2048", K27ERR_GENERAL_ERROR},
      {"0200", "KEY-ATTR", "--force 2 1 4096", K27ERR_GENERAL_ERROR},
      {"0200", "KEY-ATTR", "--force 2 1", K27ERR_GENERAL_ERROR},
      {"0200", "KEY-ATTR", "2 1 2048", K27ERR_GENERAL_ERROR},
  };
  for (const auto &r : rows) {
    do_deinit(&app_);
    card_parts parts;
    parts.aid = aid(r.version, "FFFE");
    ASSERT_EQ(select(parts), 0);
    pin_script ps;
    EXPECT_EQ(do_setattr(&app_, r.name, script_pin, &ps,
                         reinterpret_cast<const unsigned char *>(r.value), std::strlen(r.value)),
              r.rc)
        << r.name << " " << r.value;
    EXPECT_TRUE(ps.prompts.empty()) << r.name;
    EXPECT_TRUE(card().others.empty()) << r.name;
  }
}

// Answers made of mutated and truncated data objects: selection either
// fails or yields a context whose every attribute can be read, under the
// sanitizers without a single stray access.
TEST_F(AppTest, HostileAnswers) {
  // A fixed seed makes the 400 rounds repeat exactly, so a failure can be reproduced. The
  // generator relies on unsigned wrap-around and hands out the upper bits of its state.
  unsigned seed = 4711;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return static_cast<unsigned>(seed >> 16);
  };
  static const char *const names[] = {
      "DISP-NAME", "LOGIN-DATA", "DISP-LANG", "DISP-SEX", "PUBKEY-URL", "KEY-FPR", "KEY-TIME",
      "KEY-ATTR", "CA-FPR", "CHV-STATUS", "SIG-COUNTER", "SERIALNO", "AID", "EXTCAP",
      "$AUTHKEYID", "$DISPSERIALNO"};
  card_parts good;
  good.install();
  const std::map<int, bytes> original = card().dos;
  int selected = 0;
  for (int round = 0; round < 400; round++) {
    card().dos = original;
    for (auto &[tag, value] : card().dos) {
      if (next() % 3) {
        continue;
      }
      // The new length runs from 0 to one more than the old, so an object is cut short, kept, or
      // extended by a zero byte. Adding 2 also keeps the divisor above zero for an empty object.
      // Up to three bytes are then overwritten.
      value.resize(next() % (value.size() + 2));
      for (int k = next() % 4; k > 0 && !value.empty(); k--) {
        value[next() % value.size()] = static_cast<unsigned char>(next());
      }
    }
    do_deinit(&app_);
    if (app_select_openpgp(&app_)) {
      continue;
    }
    selected++;
    lines.clear();
    do_learn_status(&app_, &ctrl_, 0);
    for (const char *n : names) {
      do_getattr(&app_, &ctrl_, n);
    }
    get_sig_counter(&app_);
  }
  // Guards the test itself: if nearly all mutated cards failed selection, the attribute readers
  // would hardly run and the test would pass without showing anything.
  EXPECT_GT(selected, 50);
}

TEST_F(AppTest, StoreFprTagsByVersion) {
  const unsigned char n[] = {0x00, 0xC5, 0x01};
  const unsigned char e[] = {0x03};
  // The tag is a base plus the slot index: C6 for 0007, C7 from 0100 on. Slot index 2 on 2.0 gives
  // C7 + 2 = C9 for the fingerprint and CE + 2 = D0 for the time. 0100 writes no time, 0101 does.
  // The last two digits are Lc, 14 for 20 bytes and 04 for the time.
  const struct {
    unsigned version;
    int keyno;
    std::vector<std::string> want;  // PUT DATA headers
  } rows[] = {
      {0x0007, 0, {"00DA00C614"}},  // the earliest cards: C6 to C8, no time
      {0x0007, 2, {"00DA00C814"}},
      {0x0100, 1, {"00DA00C814"}},
      {0x0101, 0, {"00DA00C714", "00DA00CE04"}},
      {0x0200, 2, {"00DA00C914", "00DA00D004"}},
  };
  for (const auto &r : rows) {
    card_parts().install();
    do_deinit(&app_);
    bare(r.version);
    card().others.clear();
    unsigned char fpr[20];
    ASSERT_EQ(store_fpr(&app_, r.keyno, 0x01020304, n, sizeof n, e, sizeof e, fpr, r.version),
              0);
    std::vector<std::string> heads;
    for (const std::string &c : card().others) {
      heads.push_back(c.substr(0, 10));
    }
    EXPECT_EQ(heads, r.want) << std::hex << r.version;
    if (r.want.size() == 2) {
      EXPECT_EQ(card().others[1].substr(10), "01020304");
    }
  }
  EXPECT_EQ(store_fpr(&app_, 3, 0, n, sizeof n, e, sizeof e, nullptr, 0x0200),
            K27ERR_INVALID_ARGUMENT);
  // A modulus whose bit count does not fit the two bytes of an MPI header
  // (from a card's answer) is refused before anything is written.
  card().others.clear();
  // 8192 bytes of FF are 65536 bits, one more than the 65535 that two bytes can express.
  const bytes huge(8192, 0xFF);
  unsigned char fpr[20];
  EXPECT_EQ(store_fpr(&app_, 0, 0, huge.data(), huge.size(), e, sizeof e, fpr, 0x0200),
            K27ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(card().others.empty());
}

TEST_F(AppTest, CertificateSlotsAreNotProvided) {
  ASSERT_EQ(select(card_parts()), 0);
  pin_script ps;
  unsigned char *out = reinterpret_cast<unsigned char *>(1);
  size_t outlen = 9;
  const unsigned char data[20] = {};
  // Called through the function table that selection filled, so the check covers the entries a
  // caller would reach. The out pointer starts as a dummy address and is neither read nor freed
  // here.
  EXPECT_EQ(app_.fnc.readcert(&app_, "OPENPGP.3", &out, &outlen), K27ERR_GENERAL_ERROR);
  EXPECT_EQ(app_.fnc.readkey(&app_, "OPENPGP.3", &out, &outlen), K27ERR_GENERAL_ERROR);
  EXPECT_EQ(app_.fnc.writecert(&app_, &ctrl_, "OPENPGP.3", script_pin, &ps, data, 20),
            K27ERR_GENERAL_ERROR);
  EXPECT_TRUE(ps.prompts.empty());
  EXPECT_TRUE(card().others.empty());
}

// An RSA key of nbits as the S-expression of the key writer: n, e and the
// primes with their top bits set (their values do not matter to the card
// code), an element it skips, and the creation time.
std::string rsa_sexp(unsigned nbits, const std::string &extra_n = "",
                     const char *created = "(10:created-at10:1700000000)", unsigned qbits = 0) {
  // Writes one canonical S-expression atom: the length in decimal, a colon, the raw bytes. Setting
  // the top bit of the first byte makes the number exactly 8 * len bits long, which the size
  // checks depend on; fill 33 thus begins with B3.
  auto num = [](size_t len, unsigned char fill) {
    std::string v(len, static_cast<char>(fill));
    v[0] = static_cast<char>(0x80 | fill);
    return std::to_string(len) + ":" + v;
  };
  // The exponent 01 00 01 needs the explicit length of 3, as a plain literal would end at its zero
  // byte. For 1024 bits the modulus takes 128 bytes and each prime 64; a non-zero qbits makes q
  // alone a different size.
  return "(11:private-key(3:rsa(1:n" + num(nbits / 8, 0x11) + ")" + extra_n +
         "(1:e3:" + std::string("\x01\x00\x01", 3) + ")(1:d" + num(nbits / 8, 0x22) + ")(1:p" + num(nbits / 16, 0x33) +
         ")(1:q" + num((qbits ? qbits : nbits / 2) / 8, 0x44) + "))" + created + ")";
}

// The key reference is fixed to OPENPGP.1, so tests prepare attr[0] and the first 20 bytes of fpr.
// A flags value of 1 permits replacing a stored key.
int writekey(app_t app, const std::string &sexp, unsigned flags, pin_script *ps) {
  return do_writekey(app, nullptr, "OPENPGP.1", flags, script_pin, ps,
                     reinterpret_cast<const unsigned char *>(sexp.data()), sexp.size());
}

TEST_F(AppTest, WritekeySendsTheTemplateAndTheFingerprint) {
  card_parts parts;
  parts.attr[0] = from_hex("01 0400 0020 00");
  ASSERT_EQ(select(parts), 0);
  pin_script ps;
  ASSERT_EQ(writekey(&app_, rsa_sexp(1024), 0, &ps), 0);
  ASSERT_EQ(card().others.size(), 6u);
  EXPECT_EQ(card().others[0], "00200083083132333435363738");
  // The slot's fingerprint and time are cleared before the key goes.
  EXPECT_EQ(card().others[1], "00DA00C714" + std::string(40, '0'));
  EXPECT_EQ(card().others[2], "00DA00CE0400000000");
  // 4D 81 93 { B6 00, 7F48 06 {91 04 92 40 93 40}, 5F48 81 84 {e p q} }
  const std::string tmpl = card().others[3];
  const std::string head = "00DB3FFF96" "4D8193B6007F4806910492409340" "5F48818400010001B3333333";
  EXPECT_EQ(tmpl.substr(0, head.size()), head);
  // Five header bytes plus Lc 0x96 = 150. The content after 4D 81 93 is 2 for B6 00, 9 for the
  // 7F48 list, 4 for the 5F48 header and 132 for the data: the exponent padded to 4 bytes and two
  // primes of 64. That makes 147, and 3 more for the outer header.
  EXPECT_EQ(tmpl.size(), (5 + 150) * 2u);
  EXPECT_EQ(card().others[4].substr(0, 10), "00DA00C714");
  // 1700000000 is 0x6553F100, sent most significant byte first.
  EXPECT_EQ(card().others[5], "00DA00CE046553F100");
  EXPECT_EQ(ps.prompts.size(), 1u);
}

TEST_F(AppTest, WritekeyOnVersionOneCards) {
  // Version 1 cards take the key as one flat object instead of the 4D template, under tag E0 on
  // 0101 and E9 on 0007. Its Lc of 8A is 138: 6 for C0 04 and the padded exponent, then 66 for
  // each prime with its tag and length. 0007 gets no creation time, so its key command comes one
  // place earlier.
  const struct {
    const char *version;
    std::vector<std::string> want;  // the commands after VERIFY 83, up to their data
    size_t key;                     // the key's among them
  } rows[] = {
      {"0101", {"00DA00C714" + std::string(40, '0'), "00DA00CE0400000000",
                "00DA00E08AC00400010001C140B3", "00DA00C714", "00DA00CE046553F100"}, 2},
      {"0007", {"00DA00C614" + std::string(40, '0'), "00DA00E98AC00400010001C140B3", "00DA00C614"}, 1},
  };
  for (const auto &r : rows) {
    card_parts parts;
    parts.aid = aid(r.version, "FFFE");
    parts.attr[0] = from_hex("01 0400 0020");
    do_deinit(&app_);
    xfree(app_.serialno);
    // The freed pointer is nulled before the next selection stores a serial number for the other
    // version, and so that TearDown cannot free it again.
    app_.serialno = nullptr;
    ASSERT_EQ(select(parts), 0) << r.version;
    pin_script ps;
    testing::internal::CaptureStderr();
    EXPECT_EQ(writekey(&app_, rsa_sexp(1024), 0, &ps), 0) << r.version;
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(card().others.size(), 1 + r.want.size()) << r.version;
    for (size_t i = 0; i < r.want.size(); i++) {
      EXPECT_EQ(card().others[1 + i].substr(0, r.want[i].size()), r.want[i]) << r.version;
    }
    EXPECT_EQ(card().others[1 + r.key].size(), (5 + 138) * 2u) << r.version;
  }
}

TEST_F(AppTest, PrivateKeyTemplates) {
  card_parts parts;
  parts.attr[1] = from_hex("01 0800 0020 01");  // with n
  ASSERT_EQ(select(parts), 0);
  const bytes n(256, 0xC1), p(128, 0xC2), q(128, 0xC3);
  const unsigned char e[3] = {1, 0, 1};
  unsigned char *t;
  size_t tlen;
  ASSERT_EQ(build_privkey_template(&app_, 0, n.data(), n.size(), e, 3, p.data(), p.size(), q.data(),
                                   q.size(), &t, &tlen), 0);
  // Four bytes of outer header plus 0x116 = 278: 2 for B6 00, 11 for the 7F48 list, 5 for the 5F48
  // header and 260 of data (4 + 128 + 128).
  EXPECT_EQ(tlen, 282u);
  EXPECT_EQ(to_hex(t, 26), "4D820116B6007F48089104928180938180" "5F4882010400010001");
  // The template holds both primes, so it must lie in secure memory, which secure_pool has set up
  // before the tests run.
  EXPECT_TRUE(m_is_secure(t));
  xfree(t);
  ASSERT_EQ(build_privkey_template(&app_, 1, n.data(), n.size(), e, 3, p.data(), p.size(), q.data(),
                                   q.size(), &t, &tlen), 0);
  EXPECT_EQ(to_hex(t, 23), "4D82021AB8007F480C910492818093818097820100" "5F48");
  // The format with modulus adds 256 data bytes and the four-byte list entry 97 82 01 00: 278 +
  // 256 + 4 = 538 = 0x21A.
  EXPECT_EQ(tlen, 4u + 0x21A);
  xfree(t);
  app_.app_local->keyattr[2].format = RSA_CRT;
  EXPECT_EQ(build_privkey_template(&app_, 2, n.data(), n.size(), e, 3, p.data(), p.size(), q.data(),
                                   q.size(), &t, &tlen), K27ERR_NOT_SUPPORTED);

  // Only the tag and length are written, not the value. The length form changes at 128 (81 and one
  // byte) and is 82 with two bytes for 260. The longest header here is five bytes, within the
  // buffer of eight. A length beyond 65535 still yields a two-byte field, FFFF for 1FFFF.
  const struct {
    unsigned tag;
    size_t length;
    const char *want;
  } tlvs[] = {{0x91, 4, "9104"},           {0x92, 128, "928180"},     {0x5F48, 260, "5F48820104"},
              {0x4D, 0x1FFFF, "4D82FFFF"}, {0x7F48, 127, "7F487F"}, {0x97, 255, "9781FF"}};
  for (const auto &r : tlvs) {
    unsigned char buf[8];
    const size_t len = add_tlv(buf, r.tag, r.length);
    EXPECT_EQ(to_hex(buf, len), r.want) << r.tag;
  }
}

TEST_F(AppTest, WritekeyRefusals) {
  const std::string two_n = "(1:n1:\x05)";
  const char *created = "(10:created-at10:1700000000)";
  const struct {
    const char *what;
    std::string sexp;
    bool key_present;
    bool aac;
    unsigned flags;
    int rc;
    const char *log;
    // Defaults let most rows leave out the last two fields: the slot is 1024 bits with a 32-bit
    // exponent, and the historical bytes are those of card_parts. The 17-bit row fails because 17
    // bits hold two whole bytes, while 01 00 01 needs three.
    const char *attr = "01 0400 0020 00";
    const char *historical = nullptr;
  } rows[] = {
      {"a stored key without force", rsa_sexp(1024), true, true, 0, K27ERR_FILE_EXISTS,
       "key already exists"},
      {"no creation time", rsa_sexp(1024, "", ""), false, true, 0, K27ERR_INVALID_ARGUMENT,
       "creation timestamp missing"},
      {"n twice", rsa_sexp(1024, two_n), false, true, 0, K27ERR_INVALID_ARGUMENT, nullptr},
      {"dsa", "(11:private-key(3:dsa(1:p1:\x05)))", false, true, 0,
       K27ERR_UNKNOWN_PUBKEY_ALGORITHM, nullptr},
      {"protected", "(21:protected-private-key(3:rsa))", false, true, 0, K27ERR_BAD_SECRET_KEY,
       "protected-private-key passed to writekey"},
      {"2048 bits into a fixed 1024-bit slot", rsa_sexp(2048), false, false, 0,
       K27ERR_BAD_SECRET_KEY, "RSA modulus missing or not of size 1024 bits"},
      // Where the slot could take the key's size, the key is checked
      // against that size before the slot changes.
      {"a prime of the wrong size", rsa_sexp(2048, "", created, 1016), false, true, 0,
       K27ERR_BAD_SECRET_KEY, "RSA prime Q missing or not of size 1024 bits"},
      {"a size no change sets", rsa_sexp(3104), false, true, 0, K27ERR_BAD_SECRET_KEY,
       "RSA modulus missing or not of size 1024 bits"},
      {"an exponent the slot's 17 bits hold in no 2 bytes", rsa_sexp(2048), false, true, 0,
       K27ERR_BAD_SECRET_KEY, "RSA public exponent missing or larger than 16 bits",
       "01 0400 0011 00"},
      {"a template no command carries", rsa_sexp(2048), false, true, 0, K27ERR_INVALID_ARGUMENT,
       "failed to store the key: invalid argument", "01 0400 0020 00",
       "00 31 C5 73 C0 01 00 05 90 00"},
  };
  for (const auto &r : rows) {
    card_parts parts;
    parts.attr[0] = from_hex(r.attr);
    if (r.historical) {
      parts.historical = from_hex(r.historical);
    }
    if (r.key_present) {
      // One non-zero byte within the first 20 is enough for slot 1 to count as occupied.
      parts.fpr[3] = 1;
    }
    if (!r.aac) {
      // 78 is 7C without the bit 04 that announces changeable attributes, so the slot's size is
      // fixed.
      parts.extcap[0] = 0x78;
    }
    do_deinit(&app_);
    ASSERT_EQ(select(parts), 0);
    pin_script ps;
    testing::internal::CaptureStderr();
    EXPECT_EQ(writekey(&app_, r.sexp, r.flags, &ps), r.rc) << r.what;
    const std::string log = testing::internal::GetCapturedStderr();
    if (r.log) {
      EXPECT_NE(log.find(r.log), std::string::npos) << r.what << ": " << log;
    }
    // Nothing reaches the card before the checks have passed.
    EXPECT_TRUE(card().others.empty()) << r.what;
    EXPECT_TRUE(ps.prompts.empty()) << r.what;
  }
}

TEST_F(AppTest, WritekeyChangesTheSlotSizeWhereTheCardAllows) {
  card_parts parts;
  parts.attr[0] = from_hex("01 0400 0020 00");
  parts.fpr[0] = 1;
  ASSERT_EQ(select(parts), 0);
  pin_script ps;
  testing::internal::CaptureStderr();
  // The change goes out once the key and the Admin PIN have passed; the
  // card is asked whether the PIN is still verified. The table card keeps
  // its 1024-bit attribute, so the key is not written.
  EXPECT_EQ(writekey(&app_, rsa_sexp(2048), 1, &ps), K27ERR_BAD_SECRET_KEY);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("existing key will be replaced"), std::string::npos) << log;
  EXPECT_NE(log.find("RSA modulus missing or not of size 1024 bits"), std::string::npos) << log;
  // The attribute write carries 01 0800 0020 00: the size goes from 1024 to 2048 while the
  // exponent bits and format stay. The trailing 00200083 has no PIN and asks for the state of the
  // Admin PIN.
  EXPECT_EQ(card().others, (std::vector<std::string>{"00200083083132333435363738",
                                                     "00DA00C1060108000020" "00", "00200083"}));
  EXPECT_EQ(ps.prompts.size(), 1u);
}

TEST_F(AppTest, KeptPinsVerifyAgainAfterASizeChange) {
  // A card that forgets verified PINs with a new key size. The Admin PIN
  // entered for the change verifies again in any case; the user PIN
  // entered before only while a key operation keeps the PINs, and the
  // kept values are gone once it ends.
  const std::string user = "0020008208" + to_hex(from_hex("3132333435363738"));
  const std::string signing = "0020008108" + to_hex(from_hex("3132333435363738"));
  const std::string admin = "0020008308" + to_hex(from_hex("3132333435363738"));
  const std::string resize = "00DA00C2060108000020" "00";
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    ASSERT_EQ(select(card_parts{}), 0);
    // Set after selection, so forgetting affects just the commands that follow.
    card().forgets = true;
    do_keep_pins(&app_, keep);
    pin_script ps;
    // One prompt for the user PIN leads to two VERIFY commands, reference 82 and then 81, with the
    // same value. The second prompt is for the Admin PIN, which is why the count stays at 2
    // whether or not the PINs are kept.
    ASSERT_EQ(verify_chv2(&app_, script_pin, &ps), 0);
    ASSERT_EQ(change_keyattr(&app_, 1, 2048, script_pin, &ps), 0);
    // Each reference the card was asked about and found forgotten is
    // verified again at once, where a value is at hand.
    std::vector<std::string> want = {user, signing, admin, resize, "00200081"};
    if (keep) {
      want.push_back(signing);
    }
    want.push_back("00200082");
    if (keep) {
      want.push_back(user);
    }
    want.insert(want.end(), {"00200083", admin});
    EXPECT_EQ(card().others, want);
    EXPECT_EQ(ps.prompts.size(), 2u);
    // The flags must mirror the card: without kept PINs the user references end as not verified,
    // so that a later operation asks again instead of relying on a state the card has lost.
    EXPECT_EQ((std::vector<int>{app_.did_chv1, app_.did_chv2, app_.did_chv3}),
              (std::vector<int>{keep, keep, 1}));
    do_keep_pins(&app_, 0);
    // The kept values are PINs in clear, so ending the key operation must leave no pointer to
    // them.
    for (const char *kept : app_.app_local->kept_pin) {
      EXPECT_EQ(kept, nullptr);
    }
    do_deinit(&app_);
  }
}

TEST_F(AppTest, SignInputAndKeyReferences) {
  const std::string sha256_info =
      "3031300D060960864801650304020105000420" + hexrun("AB", 32);
  const std::string serial = "D27600012401" "0200" "FFFE" "12345678" "0000";
  // Algorithm 8 is SHA-256 and 2 is SHA-1. Input already in DigestInfo form is sent as given,
  // while a bare 20-byte SHA-1 digest gets its 15-byte prefix and becomes 35 bytes. A reference
  // may be the slot name or the serial number, optionally with a fingerprint of exactly 40 digits;
  // zeros match because the default card's fingerprints are zero.
  const struct {
    const char *what;
    const char *version;
    std::string keyref;
    int algo;
    std::string input;
    int rc;
    std::string sent;  // the PSO data, or empty when nothing is sent
  } rows[] = {
      {"SHA-256 DigestInfo on 2.0 goes as it is", "0200", "OPENPGP.1", 8, sha256_info, 0,
       sha256_info},
      {"a bare SHA-1 digest gets its prefix", "0200", "OPENPGP.1", 2, hexrun("01", 20), 0,
       "3021300906052B0E03021A05000414" + hexrun("01", 20)},
      {"a bare SHA-256 digest on 1.1", "0101", "OPENPGP.1", 8, hexrun("01", 32),
       K27ERR_INVALID_ARGUMENT, ""},
      {"20 bytes under SHA-256 on 1.1", "0101", "OPENPGP.1", 8, hexrun("01", 20),
       K27ERR_UNKNOWN_PUBKEY_ALGORITHM, ""},
      {"20 bytes under SHA-256 on 2.0", "0200", "OPENPGP.1", 8, hexrun("01", 20),
       K27ERR_INVALID_ARGUMENT, ""},
      {"the serial number", "0200", serial, 2, hexrun("01", 20), 0,
       "3021300906052B0E03021A05000414" + hexrun("01", 20)},
      {"another card's serial number", "0200", "D276000124010200FFFE123456790000", 2,
       hexrun("01", 20), K27ERR_GENERAL_ERROR, ""},
      {"a fingerprint of 39 digits", "0200", serial + "/" + hexrun("00", 19) + "0", 2,
       hexrun("01", 20), K27ERR_GENERAL_ERROR, ""},
      {"another key's fingerprint", "0200", serial + "/" + hexrun("AA", 20), 2, hexrun("01", 20),
       K27ERR_WRONG_SECRET_KEY_USED, ""},
      {"the signature key's fingerprint", "0200", serial + "/" + hexrun("00", 20), 2,
       hexrun("01", 20), 0, "3021300906052B0E03021A05000414" + hexrun("01", 20)},
      {"junk after the serial number", "0200", serial + "x", 2, hexrun("01", 20),
       K27ERR_GENERAL_ERROR, ""},
  };
  for (const auto &r : rows) {
    card_parts parts;
    parts.aid = aid(r.version, "FFFE");
    do_deinit(&app_);
    xfree(app_.serialno);
    app_.serialno = nullptr;
    ASSERT_EQ(select(parts), 0) << r.what;
    pin_script ps;
    ps.pin = "123456";
    const bytes in = from_hex(r.input);
    unsigned char *out;
    size_t outlen;
    testing::internal::CaptureStderr();
    EXPECT_EQ(do_card_sign(&app_, r.keyref.c_str(), r.algo, script_pin, &ps, in.data(), in.size(), &out,
                           &outlen),
              r.rc)
        << r.what;
    testing::internal::GetCapturedStderr();
    // The pointer is not initialised by the test, so do_card_sign has to set it on its failing
    // paths too; the buffer on success belongs to the caller.
    xfree(out);
    if (r.sent.empty()) {
      EXPECT_TRUE(card().others.empty()) << r.what;
      EXPECT_TRUE(ps.prompts.empty()) << r.what;
    } else {
      // Extended Lc and Le (this card announces extended length).
      char lc[8];
      // Two bytes of Lc, counted from hex digits: 35 bytes of DigestInfo give 0023 and 51 give
      // 0033. The 00 before it marks the extended form, and the closing 0800 is an Le of 2048.
      std::snprintf(lc, sizeof lc, "%04X", static_cast<unsigned>(r.sent.size() / 2));
      ASSERT_FALSE(card().others.empty()) << r.what;
      EXPECT_EQ(card().others.back(), "002A9E9A00" + std::string(lc) + r.sent + "0800") << r.what;
    }
  }
}

TEST_F(AppTest, DecipherAndAuthLengths) {
  // A cryptogram shorter than the decryption slot's modulus gets zero bytes
  // after the padding indicator up to the modulus' length; without a known
  // size, only a few bytes short of a common size count.
  const struct {
    const char *attr;  // of the decryption slot
    size_t inlen;
    std::string want_start;  // Lc (extended: 00 and two bytes) and the first data bytes
  } rows[] = {
      {"01 0400 0020 00", 127, "81" "0000" "55"},
      {"01 0400 0020 00", 128, "81" "00" "55"},
      {"01 0400 0020 00", 100, "81" "00" + hexrun("00", 28) + "55"},
      {"01 07E0 0020 00", 251, "FD" "0000" "55"},
      {"01 0800 0020 00", 200, "000101" "00" + hexrun("00", 56) + "55"},
      {"01 0800 0020 00", 300, "00012D" "00" "55"},
      {"16 2B06", 127, "81" "0000" "55"},
      {"16 2B06", 100, "65" "00" "55"},
      {"16 2B06", 200, "C9" "00" "55"},
  };
  for (const auto &r : rows) {
    card_parts parts;
    parts.attr[1] = from_hex(r.attr);
    testing::internal::CaptureStderr();
    ASSERT_EQ(select(parts), 0);
    testing::internal::GetCapturedStderr();
    // Marked as verified, so no prompt occurs and the null callback argument is not touched. It
    // also makes the decipher command the single entry in others.
    app_.did_chv2 = 1;
    const bytes in(r.inlen, 0x55);
    unsigned char *out;
    size_t outlen;
    EXPECT_EQ(do_decipher(&app_, "OPENPGP.2", script_pin, nullptr, in.data(), in.size(), &out,
                          &outlen), 0);
    xfree(out);
    ASSERT_EQ(card().others.size(), 1u) << r.attr << " " << r.inlen;
    // Digits 0 to 7 are CLA, INS, P1 and P2; the comparison starts at Lc.
    EXPECT_EQ(card().others[0].substr(8, r.want_start.size()), r.want_start)
        << r.attr << " " << r.inlen;
    do_deinit(&app_);
    xfree(app_.serialno);
    app_.serialno = nullptr;
  }
  ASSERT_EQ(select(card_parts()), 0);
  app_.did_chv2 = 1;
  const bytes in(102, 1);
  unsigned char *out;
  size_t outlen;
  // The same buffer is offered with 102 and then 101 bytes, which pins down the longest input that
  // is accepted for authentication.
  EXPECT_EQ(do_auth(&app_, "OPENPGP.3", script_pin, nullptr, in.data(), 102, &out, &outlen),
            K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(do_auth(&app_, "OPENPGP.3", script_pin, nullptr, in.data(), 101, &out, &outlen), 0);
  xfree(out);
  EXPECT_EQ(do_decipher(&app_, "OPENPGP.1", script_pin, nullptr, in.data(), 16, &out, &outlen),
            K27ERR_GENERAL_ERROR);
  EXPECT_EQ(do_decipher(&app_, "OPENPGP.2", script_pin, nullptr, in.data(), 0, &out, &outlen),
            K27ERR_INVALID_ARGUMENT);
}

// Writes drop what they change from the cache, also where the written tag
// (C7-C9, CA-CC, CE-D0) is read back inside 006E.
TEST_F(AppTest, WritesDropWhatTheyChange) {
  const unsigned char n[] = {0xC5, 0x01};
  const unsigned char e[] = {0x03};
  const unsigned char fpr[20] = {1};
  // The tag read back often differs from the one written. CHV-STATUS-1 changes 00C4, which is
  // fetched anew anyway, so the row reads C6 instead: it shows that 006E, which contains a copy of
  // 00C4, was dropped as well.
  const struct {
    const char *what;
    std::function<int(app_t, pin_script *)> write;
    int read_tag;
  } rows[] = {
      {"CA-FPR-2", [&](app_t a, pin_script *ps) {
         return do_setattr(a, "CA-FPR-2", script_pin, ps, fpr, sizeof fpr);
       }, 0xC6},
      {"store_fpr: fingerprint", [&](app_t a, pin_script *) {
         unsigned char out[20];
         return store_fpr(a, 1, 77, n, sizeof n, e, sizeof e, out, 0x0200);
       }, 0xC5},
      {"store_fpr: time", [&](app_t a, pin_script *) {
         unsigned char out[20];
         return store_fpr(a, 2, 77, n, sizeof n, e, sizeof e, out, 0x0200);
       }, 0xCD},
      {"DISP-NAME", [&](app_t a, pin_script *ps) {
         return do_setattr(a, "DISP-NAME", script_pin, ps, fpr, 3);
       }, 0x5F2D},
      {"CHV-STATUS-1", [&](app_t a, pin_script *ps) {
         return do_setattr(a, "CHV-STATUS-1", script_pin, ps, fpr, 1);
       }, 0xC6},
  };
  for (const auto &r : rows) {
    do_deinit(&app_);
    ASSERT_EQ(select(card_parts()), 0);
    const int parent = r.read_tag == 0x5F2D ? 0x65 : 0x6E;
    // Reading twice with one card access proves that the parent is cached at this point. Without
    // that, the read after the write would reach the card in any case and the last check would
    // prove nothing.
    EXPECT_EQ(reads_of({r.read_tag, r.read_tag}), (std::vector<int>{parent})) << r.what;
    pin_script ps;
    ASSERT_EQ(r.write(&app_, &ps), 0) << r.what;
    EXPECT_EQ(reads_of({r.read_tag}), (std::vector<int>{parent})) << r.what;
  }
}

}  // namespace
