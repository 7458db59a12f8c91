// Signature subpackets: lookups with the minimum lengths, malformed areas,
// the critical-bit test (non-null means nothing unhandled), enumeration,
// designated revokers and the listing texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet-helpers.h"
#include "packet/packet.h"

using namespace pkt_test;


namespace {

// An owned area holding the bytes of s.
struct area {
  subpktarea_t *a;
  // The struct ends in its data bytes, so one allocation holds the fields up to data and the bytes
  // after them. No terminator is written: readers must go by len.
  explicit area(const std::string &s) {
    a = static_cast<subpktarea_t *>(xmalloc(offsetof(subpktarea_t, data) + s.size() + 1));
    a->size = a->len = s.size();
    std::memcpy(a->data, s.data(), s.size());
  }
  ~area() { xfree(a); }
  // The destructor frees the one pointer, so a copy would free it twice. Pointers returned by the
  // lookups point into this block and are valid only while the area lives.
  area(const area &) = delete;
  area &operator=(const area &) = delete;
};

// Builds notation data: four flag bytes, of which 0x80 in the first marks readable text, two
// lengths of two bytes, then name and value. The name therefore starts at offset 8, and "a@b" with
// "v" gives 8 + 3 + 1 = 12 bytes.
std::string notation(const std::string &name, const std::string &value, bool text = true) {
  return std::string(1, text ? '\x80' : '\0') + std::string(3, '\0') + be(name.size(), 2) + be(value.size(), 2) +
         name + value;
}

TEST(SigSubpkt, LookupsCheckTheMinimumLength) {
  // Some types have an exact size and not just a minimum: trust with 3 bytes and the primary user
  // ID flag with 2 are refused like those that are too short. Regular expressions and key flags
  // may be empty.
  struct {
    int type;
    size_t len;
    bool found;
  } cases[] = {
      {SIGSUBPKT_SIG_CREATED, 3, false}, {SIGSUBPKT_SIG_CREATED, 4, true},  {SIGSUBPKT_SIG_EXPIRE, 3, false},
      {SIGSUBPKT_KEY_EXPIRE, 4, true},   {SIGSUBPKT_EXPORTABLE, 0, false}, {SIGSUBPKT_EXPORTABLE, 1, true},
      {SIGSUBPKT_REVOCABLE, 0, false},   {SIGSUBPKT_TRUST, 1, false},      {SIGSUBPKT_TRUST, 2, true},
      {SIGSUBPKT_TRUST, 3, false},       {SIGSUBPKT_REV_KEY, 21, false},   {SIGSUBPKT_REV_KEY, 22, true},
      {SIGSUBPKT_ISSUER, 7, false},      {SIGSUBPKT_ISSUER, 8, true},      {SIGSUBPKT_PRIMARY_UID, 1, true},
      {SIGSUBPKT_PRIMARY_UID, 2, false}, {SIGSUBPKT_REVOC_REASON, 0, false}, {SIGSUBPKT_SIGNATURE, 0, false},
      {SIGSUBPKT_REGEXP, 0, true},       {SIGSUBPKT_KEY_FLAGS, 0, true},   {SIGSUBPKT_NOTATION, 7, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.len);
    // The features subpacket comes first so that the lookup has to step over one of another type.
    area a(sub(SIGSUBPKT_FEATURES, "\x01") + sub(c.type, std::string(c.len, '\x01')));
    size_t n = 99;
    const byte *p = nullptr;
    std::string log = stderr_of([&] { p = parse_sig_subpkt(a.a, static_cast<sigsubpkttype_t>(c.type), &n); });
    EXPECT_EQ(p != nullptr, c.found);
    // The length is reported even when the lookup returns null, so a caller must judge by the
    // pointer and not by n.
    EXPECT_EQ(n, c.len);
    // The message appears exactly when the lookup fails, and its wording is the same for data that
    // are too long.
    EXPECT_EQ(log.find("subpacket of type " + std::to_string(c.type) + " too short") != std::string::npos, !c.found);
  }
  // A notation's lengths must add up exactly.
  for (const auto &[data, ok] : std::vector<std::pair<std::string, bool>>{
           {notation("a@b", "v"), true}, {notation("a@b", "v") + "x", false}, {notation("a@b", "v").substr(0, 11), false}}) {
    // The lengths inside the 12-byte notation still say 3 and 1, so both 13 and 11 bytes
    // contradict them.
    area a(sub(SIGSUBPKT_NOTATION, data));
    EXPECT_EQ(parse_sig_subpkt(a.a, SIGSUBPKT_NOTATION, nullptr) != nullptr, ok);
  }
  // The data start after the type byte; a two-byte length 0xC0 0x05 is 197.
  area big(B("\xC0\x05") + '\x1A' + std::string(196, 'p'));
  size_t n;
  const byte *p = parse_sig_subpkt(big.a, SIGSUBPKT_POLICY, &n);
  ASSERT_NE(p, nullptr);
  // The length on the wire, 197, includes the type byte; the reported one doesn't.
  EXPECT_EQ(n, 196u);
  // Two length bytes and the type byte come before the data, and the pointer goes into the area
  // itself.
  EXPECT_EQ(p, big.a->data + 3);
}

TEST(SigSubpkt, MalformedAreasStopTheWalk) {
  const std::string created = sub(SIGSUBPKT_SIG_CREATED, "\x01\x02\x03\x04");
  // A sound creation time leads in each area, so the damage is met in mid-walk. In the second one
  // the length 5 is followed by a single byte.
  const std::vector<std::string> bad = {
      created + std::string(1, '\0'),  // zero length: no room for the type
      created + "\x05\x10",            // a length past the end
      created + "\xC5",                // a two-byte length cut short
      created + B("\xFF\x00\x00"),     // a five-byte length cut short
  };
  // Raised so that the complaint about the damaged buffer reaches the log.
  opt.verbose = 1;
  for (const auto &s : bad) {
    area a(s);
    int start = 0;
    std::string log = stderr_of([&] {
      // No issuer is present, so the search can't stop early and must run into the damage.
      EXPECT_EQ(enum_sig_subpkt(a.a, SIGSUBPKT_ISSUER, nullptr, &start, nullptr), nullptr);
      // The counter gets the same -1 as after a normal end; a caller can't tell the two apart by
      // it.
      EXPECT_EQ(start, -1);
      // A damaged area fails the critical test, and listing it stops there.
      EXPECT_EQ(enum_sig_subpkt(a.a, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr), nullptr);
    });
    EXPECT_NE(log.find("buffer shorter than subpacket"), std::string::npos);
    // What came before the damage is still found.
    EXPECT_NE(parse_sig_subpkt(a.a, SIGSUBPKT_SIG_CREATED, nullptr), nullptr);
  }
  opt.verbose = 0;
  // Nothing to walk: lookups find nothing, the critical test passes.
  EXPECT_EQ(parse_sig_subpkt(nullptr, SIGSUBPKT_ISSUER, nullptr), nullptr);
  // For this request null means failure, so a missing area must give a non-null pointer although
  // there is nothing to point at.
  EXPECT_NE(enum_sig_subpkt(nullptr, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr), nullptr);
  // -1 is what a finished walk leaves behind, and calling again with it must simply return null.
  int start = -1;
  EXPECT_EQ(enum_sig_subpkt(nullptr, SIGSUBPKT_ISSUER, nullptr, &start, nullptr), nullptr);
}

TEST(SigSubpkt, CriticalBitRule) {
  const std::string pka = PKA_NOTATION_NAME;
  // A critical notation passes by its name alone. The name must match in full, so one byte less
  // fails. The cut row has 8 header bytes and 12 of the 32 name bytes it declares, so the declared
  // length has to be checked against the data before the comparison.
  struct {
    const char *name;
    std::string data;
    int type;
    bool passes;
  } cases[] = {
      {"key flags", "\x03", SIGSUBPKT_KEY_FLAGS, true},
      {"creation time", B("\0\0\0\1"), SIGSUBPKT_SIG_CREATED, true},
      {"embedded signature", "\x04", SIGSUBPKT_SIGNATURE, true},
      {"key server preferences", "\x80", SIGSUBPKT_KS_FLAGS, false},
      {"signer's user ID", "me", SIGSUBPKT_SIGNERS_UID, false},
      // Understood wherever a revocation is read; OpenPGP.js marks it critical.
      {"revocation reason", "\x01", SIGSUBPKT_REVOC_REASON, true},
      {"issuer fingerprint", std::string(21, 'f'), 33, false},
      {"preferred e-mail encoding notation", notation("preferred-email-encoding@pgp.com", "pgpmime"),
       SIGSUBPKT_NOTATION, true},
      {"PKA address notation", notation(pka, "me@example.org"), SIGSUBPKT_NOTATION, true},
      {"another notation", notation("salt@example.org", "x"), SIGSUBPKT_NOTATION, false},
      {"a notation name one byte short", notation("preferred-email-encoding@pgp.co", "x"), SIGSUBPKT_NOTATION,
       false},
      {"a notation name running past the data", notation("preferred-email-encoding@pgp.com", "").substr(0, 20),
       SIGSUBPKT_NOTATION, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is tested directly first and then through the walk below, which strips the critical
    // bit from the type and applies it.
    ASSERT_EQ(can_handle_critical(reinterpret_cast<const byte *>(c.data.data()), c.data.size(), c.type), c.passes);
    area a(sub(SIGSUBPKT_ISSUER, "12345678") + sub(0x80 | c.type, c.data));
    int start = 0;
    EXPECT_EQ(enum_sig_subpkt(a.a, SIGSUBPKT_TEST_CRITICAL, nullptr, &start, nullptr) != nullptr, c.passes);
    if (!c.passes) {
      // Counting starts at 1 and the issuer in front is the first, which makes the critical one
      // number 2.
      EXPECT_EQ(start, 2);  // the number of the offending subpacket
    }
    // Without the critical bit everything passes.
    area plain(sub(c.type, c.data));
    EXPECT_NE(enum_sig_subpkt(plain.a, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr), nullptr);
  }
}

TEST(SigSubpkt, EnumerationAndRevokers) {
  area a(sub(SIGSUBPKT_NOTATION, notation("one@x", "1")) + sub(SIGSUBPKT_ISSUER, "12345678") +
         sub(0x80 | SIGSUBPKT_NOTATION, notation("two@x", "2")) + sub(SIGSUBPKT_NOTATION, notation("three@x", "3")));
  std::vector<std::string> names;
  std::vector<int> crit;
  int seq = 0, critical = -1;
  size_t n;
  const byte *p;
  // seq carries the position between calls: it starts at 0, is updated on each hit and becomes -1
  // when nothing is left. The critical bit isn't part of the type compared, so the second notation
  // is found as well and only reported through critical.
  while ((p = enum_sig_subpkt(a.a, SIGSUBPKT_NOTATION, &n, &seq, &critical))) {
    // p[5] is the low byte of the two-byte name length, enough for these short names.
    names.emplace_back(reinterpret_cast<const char *>(p) + 8, p[5]);
    crit.push_back(critical);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one@x", "two@x", "three@x"}));
  EXPECT_EQ(crit, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(seq, -1);

  // Designated revokers: class 0x1F, 22 bytes, class byte with bit 0x80.
  const std::string fpr(20, '\xAA');
  // 0x1F is a signature directly on a key, where revokers count; with the certification class 0x10
  // the same subpackets must be ignored.
  for (int sigclass : {0x1F, 0x10}) {
    PKT_signature sig{};
    sig.sig_class = static_cast<byte>(sigclass);
    // Of the four, the second lacks bit 0x80 in its class and the third is 23 bytes long. Both are
    // dropped without ending the walk, so the fourth is still found and two remain.
    area h(sub(SIGSUBPKT_REV_KEY, "\x80\x11" + fpr) + sub(SIGSUBPKT_REV_KEY, B("\x00\x11") + fpr) +
           sub(SIGSUBPKT_REV_KEY, "\xC0\x01" + fpr + "x") + sub(SIGSUBPKT_REV_KEY, "\xC0\x11" + fpr));
    sig.hashed = h.a;
    parse_revkeys(&sig);
    if (sigclass == 0x1F) {
      ASSERT_EQ(sig.numrevkeys, 2);
      EXPECT_EQ(sig.revkey[0]->rclass, 0x80);
      EXPECT_EQ(sig.revkey[0]->algid, 0x11);
      // The entry points past the length and type bytes into the hashed area and is no copy, so
      // the area must outlive the signature's use of it.
      EXPECT_EQ(reinterpret_cast<const byte *>(sig.revkey[0]), h.a->data + 2);
      EXPECT_EQ(sig.revkey[1]->rclass, 0xC0);
    } else {
      EXPECT_EQ(sig.numrevkeys, 0);
    }
    // Frees the array of pointers alone; the entries belong to the area.
    xfree(sig.revkey);
  }
}

TEST(SigSubpkt, ListingTexts) {
  const std::string fpr(20, '\x0B');
  // 0x01E13380 is 31536000 seconds, or 365 days, hence 1y0d0h0m. A closing parenthesis in the data
  // is shown as \x29, since it would otherwise look like the end of the text. For embedded
  // signatures the algorithm bytes are at offsets 2 and 3 in v4 but at 15 and 16 in v3, behind the
  // class, time and key ID.
  struct {
    std::string bytes;
    bool hashed;
    const char *text;
  } cases[] = {
      {sub(3, std::string(4, '\0')), true, "\thashed subpkt 3 len 4 (sig does not expire)\n"},
      {sub(9, B("\x01\xE1\x33\x80")), true, "\thashed subpkt 9 len 4 (key expires after 1y0d0h0m)\n"},
      {sub(4, B("\x00")), true, "\thashed subpkt 4 len 1 (not exportable)\n"},
      {sub(7, "\x01"), true, "\thashed subpkt 7 len 1 (revocable)\n"},
      {sub(5, "\x01"), true, "\thashed subpkt 5 len 1 ([invalid trust subpacket])\n"},
      {sub(5, "\x01\x78"), true, "\thashed subpkt 5 len 2 (trust signature of depth 1, value 120)\n"},
      {sub(6, B("<[^>]+[@.]example\\.org>$\0")), true,
       "\thashed subpkt 6 len 25 (regular expression: \"<[^>]+[@.]example\\.org>$\")\n"},
      {sub(6, ""), true, "\thashed subpkt 6 len 0 ([invalid regexp subpacket])\n"},
      {sub(12, "\x80\x11" + fpr), true,
       "\thashed subpkt 12 len 22 (revocation key: c=80 a=17 f=0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B)\n"},
      {sub(12, "\x80"), true, "\thashed subpkt 12 len 1 (revocation key: [too short])\n"},
      {sub(0x80 | 23, "\x80"), true, "\tcritical hashed subpkt 23 len 1 (key server preferences: 80)\n"},
      {sub(30, "\x01"), true, "\thashed subpkt 30 len 1 (features: 01)\n"},
      {sub(24, "hkp://k)s"), true, "\thashed subpkt 24 len 9 (preferred key server: hkp://k\\x29s)\n"},
      {sub(25, "\x01"), true, "\thashed subpkt 25 len 1 (primary user ID)\n"},
      {sub(28, "me"), true, "\thashed subpkt 28 len 2 (signer's user ID)\n"},
      {sub(20, notation("n@x", "v)1")), true, "\thashed subpkt 20 len 14 (notation: n@x=v\\x291)\n"},
      {sub(20, notation("n@x", "\x01", false)), true, "\thashed subpkt 20 len 12 (notation: n@x=[not human readable])\n"},
      {sub(20, notation("n@x", "v") + "x"), true, "\thashed subpkt 20 len 13 (notation: [error])\n"},
      {sub(20, "abc"), true, "\thashed subpkt 20 len 3 (notation: [too short])\n"},
      {sub(32, B("\x04\x00\x01\x08") + std::string(13, 's')), false,
       "\tsubpkt 32 len 17 (signature: v4, class 0x00, algo 1, digest algo 8)\n"},
      {sub(32, B("\x03\x05\x13") + std::string(12, 's') + B("\x11\x02")), false,
       "\tsubpkt 32 len 17 (signature: v3, class 0x13, algo 17, digest algo 2)\n"},
      {sub(101, "x"), false, "\tsubpkt 101 len 1 (experimental / private subpacket)\n"},
      {sub(33, "x"), false, "\tsubpkt 33 len 1 (?)\n"},
      {sub(10, "\x80\x11" + fpr), false,
       "\tsubpkt 10 len 23 (additional recipient request)\n"
       "WARNING: PGP versions > 5.0 and < 6.5.8 will automagically encrypt to this key and thereby reveal the "
       "plaintext to the owner of this ARR key. Detailed info follows:\n"
       "\tsubpkt 10 len 22 (Big Brother's key (ignored): c=80 a=17 f=0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B)\n"},
  };
  for (const auto &c : cases) {
    area a(c.bytes);
    std::string out = listing_of([&] {
      // With a list request the result is the printed text, so the return value is ignored; the
      // request also decides whether "hashed" is printed.
      parse_sig_subpkt(a.a, c.hashed ? SIGSUBPKT_LIST_HASHED : SIGSUBPKT_LIST_UNHASHED, nullptr);
    });
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
