// Signature subpacket building: which types replace and which accumulate,
// the hashed and unhashed areas, the length forms, deleting (also from a
// damaged area), the signature fields each type sets, the pointers into the
// hashed area surviving its growth (a dangling one fails under
// AddressSanitizer), the standard subpackets from a signature's fields, and
// attribute subpackets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "writer_test_util.h"

using writer_test::hex;
using writer_test::new_body;
using writer_test::notation_data;
using writer_test::unhex;

namespace {

// Holds one version 4 signature body for a test and frees it at the end of the scope. The
// exportable and revocable flags start at 1, so a subpacket that carries 0 has something to clear.
struct Sig {
  PKT_signature *sig = new_body<PKT_signature>();
  Sig() {
    sig->version = 4;
    sig->flags.exportable = 1;
    sig->flags.revocable = 1;
  }
  ~Sig() { free_seckey_enc(sig); }
  PKT_signature *operator->() { return sig; }

  // The length comes from the string, so zero bytes inside the data count, provided the string was
  // built with an explicit size and not from a bare literal.
  void add(int type, const std::string &data) {
    build_sig_subpkt(sig, static_cast<sigsubpkttype_t>(type), reinterpret_cast<const byte *>(data.data()),
                     data.size());
  }
  // A null area and one of length 0 both give "", so the tables cannot tell the two apart.
  static std::string area(const subpktarea_t *a) {
    return a ? hex(std::string(reinterpret_cast<const char *>(a->data), a->len)) : "";
  }
  std::string hashed() const { return area(sig->hashed); }
  std::string unhashed() const { return area(sig->unhashed); }
};

TEST(BuildSigSubpkt, ReplaceAccumulateAndAreas) {
  struct Step {
    int type;
    std::string data;
  };
  // The expected areas are hex, length first. In "05025f000002" the 05 counts the type byte 02 and
  // four data bytes. In "029b03" the 9b is type 1b with the critical bit 80 set. A notation's 0d
  // is 1 type byte, 4 of flags, 2 + 2 of lengths, 3 of name and 1 of value.
  struct Case {
    const char *what;
    std::vector<Step> steps;
    const char *hashed;
    const char *unhashed;
  } cases[] = {
      {"a second creation time replaces the first",
       {{SIGSUBPKT_SIG_CREATED, unhex("5f000001")}, {SIGSUBPKT_SIG_CREATED, unhex("5f000002")}},
       "05025f000002", ""},
      {"the issuer goes to the unhashed area",
       {{SIGSUBPKT_ISSUER, unhex("0102030405060708")}, {SIGSUBPKT_SIG_CREATED, unhex("5f000001")}},
       "05025f000001", "09100102030405060708"},
      {"notations, policies and revocation keys accumulate",
       {{SIGSUBPKT_NOTATION, notation_data("a@b", "1")},
        {SIGSUBPKT_POLICY, "u"},
        {SIGSUBPKT_NOTATION, notation_data("a@b", "2")},
        {SIGSUBPKT_POLICY, "v"},
        {SIGSUBPKT_REV_KEY, std::string(22, '\x80')},
        {SIGSUBPKT_REV_KEY, std::string(22, '\x81')}},
       "0d14" "80000000" "00030001" "614062" "31"
       "021a75"
       "0d14" "80000000" "00030001" "614062" "32"
       "021a76"
       "170c80808080808080808080808080808080808080808080"
       "170c81818181818181818181818181818181818181818181",
       ""},
      {"embedded signatures accumulate in the unhashed area",
       {{SIGSUBPKT_SIGNATURE, "x"}, {SIGSUBPKT_SIGNATURE, "y"}}, "", "022078" "022079"},
      {"the critical bit is kept and a plain one replaces it",
       {{SIGSUBPKT_KEY_FLAGS | SIGSUBPKT_FLAG_CRITICAL, "\x03"}, {SIGSUBPKT_FEATURES, "\x01"}},
       "029b03" "021e01", ""},
      {"replacing ignores the critical bit",
       {{SIGSUBPKT_KEY_FLAGS | SIGSUBPKT_FLAG_CRITICAL, "\x03"}, {SIGSUBPKT_KEY_FLAGS, "\x01"}}, "021b01", ""},
      {"an empty preference list is one type byte", {{SIGSUBPKT_PREF_SYM, ""}}, "010b", ""},
  };
  for (const auto &c : cases) {
    Sig s;
    // The steps share one signature and run in order, so a later one meets what the earlier ones
    // left.
    for (const auto &st : c.steps) {
      s.add(st.type, st.data);
    }
    EXPECT_EQ(s.hashed(), c.hashed) << c.what;
    EXPECT_EQ(s.unhashed(), c.unhashed) << c.what;
  }
}

TEST(BuildSigSubpkt, ReplacingDeletesFromBothAreas) {
  Sig s;
  s.add(SIGSUBPKT_SIG_CREATED, unhex("5f000001"));
  s.add(SIGSUBPKT_ISSUER, unhex("0102030405060708"));
  // An issuer in the hashed area, as other programs write it.
  s->hashed = static_cast<subpktarea_t *>(xrealloc(s->hashed, sizeof(subpktarea_t) + 32));
  // Ten bytes: length 09, type 10, then the eight bytes of the key ID. With the six of the
  // creation time they fit in the 32 added above.
  std::memcpy(s->hashed->data + s->hashed->len, unhex("0910aaaaaaaaaaaaaaaa").data(), 10);
  s->hashed->len += 10;
  // Keeps size equal to len, as the areas in the LengthForms test have it.
  s->hashed->size = s->hashed->len;
  // The new issuer is written to the unhashed area, yet the one in the hashed area has to go as
  // well, or the signature would name two issuers.
  s.add(SIGSUBPKT_ISSUER, unhex("1112131415161718"));
  EXPECT_EQ(s.hashed(), "05025f000001");
  EXPECT_EQ(s.unhashed(), "09101112131415161718");
}

TEST(BuildSigSubpkt, LengthForms) {
  // datalen leaves out the type byte, but the encoded length counts it. Two-byte form: 8383 - 192
  // = 8191 = 1fff, and c0 added to the high byte gives dfff. One more, 8384 = 20c0, needs ff and
  // four plain bytes.
  struct Case {
    size_t datalen;
    const char *header;  // length bytes, then the type byte
  } cases[] = {
      {190, "bf1a"},          // 191 with the type byte
      {191, "c0001a"},        // 192: the first two-byte length
      {8382, "dfff1a"},       // 8383: the last one
      {8383, "ff000020c01a"},  // 8384: five bytes
  };
  for (const auto &c : cases) {
    Sig s;
    s.add(SIGSUBPKT_POLICY, std::string(c.datalen, 'p'));
    std::string h = s.hashed();
    EXPECT_EQ(h.substr(0, std::strlen(c.header)), c.header) << c.datalen;
    // Two hex digits make a byte. For 190 the header is bf1a, so 2 + 190 = 192 bytes in all.
    EXPECT_EQ(h.size() / 2, std::strlen(c.header) / 2 + c.datalen);
    EXPECT_EQ(s->hashed->size, s->hashed->len);
    size_t n = 0;
    // Reads the subpacket back through the parser, whose length must again leave out the type
    // byte.
    EXPECT_NE(parse_sig_subpkt(s->hashed, SIGSUBPKT_POLICY, &n), nullptr);
    EXPECT_EQ(n, c.datalen);
  }
}

TEST(BuildSigSubpkt, DeleteSubpackets) {
  struct Case {
    const char *area;
    int type;
    // Tells whether something was removed, not how many: the row with a critical and a plain key
    // flags subpacket loses both and still expects 1.
    int removed;
    // What was deleted before the damage stays deleted, and the bytes from the damage on are kept
    // as they were. So "021b01" "00" "021b02" leaves "00021b02", although a matching type follows
    // the zero.
    const char *left;
    bool complains;
  } cases[] = {
      {"05025f000001" "021b03" "02" "1e01", SIGSUBPKT_KEY_FLAGS, 1, "05025f000001021e01", false},
      {"029b03" "021b01", SIGSUBPKT_KEY_FLAGS, 1, "", false},  // critical or not, all go
      {"05025f000001", SIGSUBPKT_FEATURES, 0, "05025f000001", false},
      {"", SIGSUBPKT_FEATURES, 0, "", false},
      {"c00514" "0000", SIGSUBPKT_POLICY, 0, "c005140000", true},     // runs past the area
      {"021b01" "00" "021b02", SIGSUBPKT_KEY_FLAGS, 1, "00021b02", true},  // a zero length stops the walk
      {"021b01" "ff0000", SIGSUBPKT_KEY_FLAGS, 1, "ff0000", true},    // a cut four-byte length
  };
  for (const auto &c : cases) {
    const std::string bytes = unhex(c.area);
    // The deletion works in place and shortens len, so the same pointer is read afterwards and
    // freed here.
    auto *area = static_cast<subpktarea_t *>(xmalloc(sizeof(subpktarea_t) + bytes.size()));
    area->size = area->len = bytes.size();
    std::memcpy(area->data, bytes.data(), bytes.size());
    // The argument 1 also resets the count, so that a complaint from one row is not counted again
    // in the next.
    log_get_errorcount(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(delete_sig_subpkt(area, static_cast<sigsubpkttype_t>(c.type)), c.removed) << c.area;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(area->data), area->len)), c.left) << c.area;
    EXPECT_EQ(err.find("delete_subpkt: buffer shorter than subpacket") != std::string::npos, c.complains)
        << c.area << ": " << err;
    EXPECT_EQ(log_get_errorcount(1), c.complains ? 1 : 0);
    xfree(area);
  }
  EXPECT_EQ(delete_sig_subpkt(nullptr, SIGSUBPKT_ISSUER), 0);
}

TEST(BuildSigSubpkt, FieldsFollowTheSubpackets) {
  const u32 now = make_timestamp();
  // High byte first: 1000 becomes 00 00 03 e8. The string has a fixed size of four, so the zero
  // bytes are kept.
  auto be32 = [](u32 v) {
    std::string s(4, 0);
    for (int i = 0; i < 4; i++) {
      s[i] = static_cast<char>(v >> (24 - 8 * i));
    }
    return s;
  };
  // The rows near now leave a margin for a slow run: 5 seconds past the expiry, or almost an hour
  // before it. In the last row a 32-bit sum of 0xfffffff0 and 0x20 would be 0x10, a time long
  // past.
  struct Case {
    u32 created;
    u32 expire;
    bool expired;
  } expiry[] = {
      {1000, 0, false},           // 0: the signature does not expire
      {1000, 1, true},
      {now - 10, 5, true},
      {now - 10, 3600, false},
      {0xfffffff0u, 0x20, false},  // beyond 2106: no wrap into the past
  };
  for (const auto &c : expiry) {
    Sig s;
    s->timestamp = c.created;
    // Starts from the opposite of the expected value, so the build has to clear the flag as well
    // as set it.
    s->flags.expired = !c.expired;
    s.add(SIGSUBPKT_SIG_EXPIRE, be32(c.expire));
    EXPECT_EQ(s->flags.expired, c.expired) << c.created << "+" << c.expire;
  }

  Sig s;
  // One zero byte, made by count, because a "\0" literal would turn into an empty string.
  s.add(SIGSUBPKT_EXPORTABLE, std::string(1, 0));
  s.add(SIGSUBPKT_REVOCABLE, std::string(1, 0));
  s.add(SIGSUBPKT_TRUST, "\x02\x78");
  static const char re[] = "<[^>]+[@.]example\\.org>$";
  // sizeof counts the terminating zero, which goes into the subpacket and lets trust_regexp be
  // read in place as a C string.
  s.add(SIGSUBPKT_REGEXP, std::string(re, sizeof re));
  s.add(SIGSUBPKT_NOTATION, notation_data("a@b", "1"));
  s.add(SIGSUBPKT_PREF_KS, "hkp://k");
  s.add(SIGSUBPKT_POLICY, "https://p");
  EXPECT_FALSE(s->flags.exportable);
  EXPECT_FALSE(s->flags.revocable);
  EXPECT_EQ(s->trust_depth, 2);
  EXPECT_EQ(s->trust_value, 0x78);
  ASSERT_NE(s->trust_regexp, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(s->trust_regexp), "<[^>]+[@.]example\\.org>$");
  // The expression is not a separate copy: the pointer lies inside the hashed area and has to be
  // moved whenever that area is.
  EXPECT_GE(s->trust_regexp, s->hashed->data);
  EXPECT_LT(s->trust_regexp, s->hashed->data + s->hashed->len);
  EXPECT_TRUE(s->flags.notation);
  EXPECT_TRUE(s->flags.pref_ks);
  EXPECT_TRUE(s->flags.policy_url);
  s.add(SIGSUBPKT_EXPORTABLE, "\x01");
  s.add(SIGSUBPKT_REVOCABLE, "\x01");
  EXPECT_TRUE(s->flags.exportable);
  EXPECT_TRUE(s->flags.revocable);
}

TEST(BuildSigSubpkt, PointersIntoTheHashedAreaSurviveChanges) {
  Sig s;
  s->sig_class = 0x1f;
  // 22 bytes: the class, the algorithm and a 20-byte fingerprint.
  std::string revoker = std::string(1, '\x80') + std::string(1, PUBKEY_ALGO_RSA) + std::string(20, '\x5a');
  s.add(SIGSUBPKT_SIG_CREATED, unhex("5f000001"));
  s.add(SIGSUBPKT_REV_KEY, revoker);
  s.add(SIGSUBPKT_TRUST, "\x01\x3c");
  s.add(SIGSUBPKT_REGEXP, std::string("re\0", 3));
  // Has to come after the revocation key is added and before the growth below, so that there are
  // revkey entries to carry along.
  parse_revkeys(s.sig);
  ASSERT_EQ(s->numrevkeys, 1);

  // Growth moves the area; a replaced creation time shifts what follows it.
  for (int i = 0; i < 20; i++) {
    // Each notation takes 514 bytes: 511 of data, the type byte and a two-byte length. Twenty of
    // them make 10280.
    s.add(SIGSUBPKT_NOTATION, notation_data("n@x", std::string(500, 'v')));
  }
  s.add(SIGSUBPKT_SIG_CREATED, unhex("5f000002"));
  s.add(SIGSUBPKT_ISSUER, unhex("0102030405060708"));

  ASSERT_NE(s->trust_regexp, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(s->trust_regexp), "re");
  ASSERT_EQ(s->numrevkeys, 1);
  EXPECT_EQ(s->revkey[0]->rclass, 0x80);
  EXPECT_EQ(s->revkey[0]->algid, PUBKEY_ALGO_RSA);
  // The last byte of the fingerprint, which shows that the entry still lines up with its whole
  // subpacket.
  EXPECT_EQ(s->revkey[0]->fpr[19], 0x5a);
  // Taken after the last add, since an end computed earlier could belong to a block already
  // released.
  const byte *area_end = s->hashed->data + s->hashed->len;
  EXPECT_TRUE(s->trust_regexp > s->hashed->data && s->trust_regexp < area_end);
}

TEST(BuildSigSubpkt, StandardSubpacketsFromTheFields) {
  // expiredate is a point in time, while the subpacket holds seconds after creation: 0x5f000e10 -
  // 0x5f000000 = 0xe10 = 3600. An expiredate of 0 writes no subpacket, and a difference of 0 is
  // raised to 1 because 0 would mean no expiry.
  struct Case {
    u32 timestamp;
    u32 expiredate;
    const char *hashed;
  } cases[] = {
      {0x5f000000, 0, "05025f000000"},
      {0x5f000000, 0x5f000e10, "05025f000000" "058300000e10"},  // critical, one hour
      {0x5f000000, 0x5f000000, "05025f000000" "058300000001"},  // not after creation: one second
      {0x5f000000, 0x10, "05025f000000" "058300000001"},
  };
  for (const auto &c : cases) {
    Sig s;
    s->keyid[0] = 0xa1a2a3a4;
    s->keyid[1] = 0xb1b2b3b4;
    s->timestamp = c.timestamp;
    s->expiredate = c.expiredate;
    build_sig_subpkt_from_sig(s.sig);
    // Rebuilding after a change replaces, it does not add.
    build_sig_subpkt_from_sig(s.sig);
    EXPECT_EQ(s.hashed(), c.hashed);
    // The issuer is the two halves of the key ID, keyid[0] first, and is there once despite the
    // two builds.
    EXPECT_EQ(s.unhashed(), "0910a1a2a3a4b1b2b3b4");
  }
}

TEST(BuildSigSubpktDeath, DataShorterThanTheTypeNeedsIsABug) {
  // The block runs in a child process, and the empty pattern accepts whatever it prints, so what
  // counts is that it dies. A creation time needs four bytes and gets three.
  EXPECT_DEATH(
      {
        Sig s;
        s.add(SIGSUBPKT_SIG_CREATED, "\x01\x02\x03");
      },
      "");
  // A trust subpacket needs a depth and a value, and the value is absent here.
  EXPECT_DEATH(
      {
        Sig s;
        s.add(SIGSUBPKT_TRUST, "\x01");
      },
      "");
}

TEST(BuildAttributeSubpkt, LengthFormsAndSplitting) {
  PKT_user_id *uid = new_body<PKT_user_id>(71);
  // The test is the one holder, so free_user_id at the end releases the body.
  uid->ref = 1;
  const std::string header = unhex("1000010100000000000000000000000000");
  // The encoded length counts the data, the 17 header bytes and the type byte: 8366 + 18 = 8384 is
  // the first to need five length bytes.
  struct Case {
    u32 datalen;
    const char *lenbytes;
  } cases[] = {
      {10, "1c"},       // 10 + 17 + 1 = 28
      {173, "bf"},      // 191: the last one-byte length
      {174, "c000"},    // 192
      {8365, "dfff"},   // 8383
      {8366, "ff000020c0"},
  };
  std::string want;
  for (const auto &c : cases) {
    const std::string data(c.datalen, 'i');
    build_attribute_subpkt(uid, 1, data.data(), c.datalen, header.data(), static_cast<u32>(header.size()));
    // Builds append, so want grows along with them and each round checks the earlier attributes
    // again.
    want += unhex(c.lenbytes) + "\x01" + header + data;
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(uid->attrib_data), uid->attrib_len)), hex(want))
        << c.datalen;
  }
  // Splits the data into the attribs list, which has to exist before the next build for that build
  // to have one to update.
  ASSERT_EQ(parse_attribute_subpkts(uid), 5);
  // len counts the header with the data, but not the type byte.
  EXPECT_EQ(uid->attribs[4].len, 17u + 8366);

  // A split list follows the data when they grow (it would point into the
  // freed block otherwise).
  build_attribute_subpkt(uid, 7, "xy", 2, nullptr, 0);
  // The sixth entry appears without another call of the parser here: the build itself refreshes a
  // list that was already split.
  ASSERT_EQ(uid->numattribs, 6);
  EXPECT_EQ(uid->attribs[5].type, 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(uid->attribs[5].data), uid->attribs[5].len), "xy");
  EXPECT_EQ(uid->attribs[0].data[0], 0x10);
  free_user_id(uid);
}

}  // namespace
