// The TLV search, BER headers and S-expression tokens on tables of edge
// cases: padding, inner matches, unsupported tags and lengths, values that
// run past the end, and malformed expressions that consume nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_reader.h"
#include "card/tlv.h"
#include "util.h"

using fake_reader::from_hex;
using fake_reader::to_hex;

namespace {

TEST(FindTlv, Table) {
  const struct {
    const char *data;
    int tag;
    const char *want;  // value in hex, or null for no result
  } rows[] = {
      {"5F", 0x5F, nullptr},                    // one byte
      {"00 FF 00 FF", 0x00, nullptr},           // padding only
      {"00 FF 5F 52 03 AA BB CC", 0x5F52, "AABBCC"},
      {"6E 05 73 03 C5 01 99", 0xC5, "99"},     // two levels down
      {"6E 05 73 03 C5 01 99", 0x73, "C50199"},
      {"6E 05 73 03 C5 01 99", 0x6E, "7303C50199"},
      {"1F 5F 01 02 03", 0x1F5F, nullptr},      // three-byte tag
      {"1F 5F 01 02 03", 0x0001, nullptr},
      {"C5 83 00 00 01 AA", 0xC5, nullptr},     // length forms not supported
      {"C5 80 AA", 0xC5, nullptr},
      {"C5 81", 0xC5, nullptr},                 // length bytes missing
      {"C5 82 01", 0xC5, nullptr},
      {"C5 81 02 AA BB", 0xC5, "AABB"},
      {"C5 82 00 02 AA BB", 0xC5, "AABB"},
      {"C1 01 AA C2 02 BB CC", 0xC2, "BBCC"},   // the second object
      {"C1 05 AA C2 02 BB CC", 0xC2, nullptr},  // the first runs past the end
      {"C5 00 C6 00", 0xC6, ""},                // empty values
      // An object of the wanted tag inside one of the same tag: the inner.
      {"E3 04 E3 02 AB CD", 0xE3, "ABCD"},
      // A constructed object whose length overstates what is there: the
      // search inside stops at the end of the buffer.
      {"73 10 C5 01 99", 0xC5, "99"},
      {"73 10 C5 05 99", 0xC5, nullptr},
  };
  for (const auto &r : rows) {
    auto data = from_hex(r.data);
    size_t n = 12345;
    const unsigned char *p = find_tlv(data.data(), data.size(), r.tag, &n);
    if (!r.want) {
      EXPECT_EQ(p, nullptr) << r.data << " tag " << std::hex << r.tag;
    } else {
      ASSERT_NE(p, nullptr) << r.data << " tag " << std::hex << r.tag;
      EXPECT_EQ(to_hex(p, n), r.want) << r.data;
    }
  }
}

TEST(FindTlv, UncheckedKeepsOverlongValue) {
  auto data = from_hex("C5 05 01 02");
  size_t n = 0;
  EXPECT_EQ(find_tlv(data.data(), data.size(), 0xC5, &n), nullptr);
  const unsigned char *p = find_tlv_unchecked(data.data(), data.size(), 0xC5, &n);
  ASSERT_EQ(p, data.data() + 2);
  EXPECT_EQ(n, 5u);
}

TEST(FindTlv, NestingIsLimited) {
  // 150 levels of constructed E1 objects around C5 01 99: the search goes
  // 100 levels below the top and finds nothing deeper.
  std::vector<unsigned char> data = {0xC5, 0x01, 0x99};
  for (int i = 0; i < 150; i++) {
    std::vector<unsigned char> outer = {0xE1, 0x82, static_cast<unsigned char>(data.size() >> 8),
                                        static_cast<unsigned char>(data.size())};
    outer.insert(outer.end(), data.begin(), data.end());
    data = outer;
  }
  size_t n;
  EXPECT_EQ(find_tlv(data.data(), data.size(), 0xC5, &n), nullptr);
  EXPECT_NE(do_find_tlv(data.data() + 4 * 60, data.size() - 4 * 60, 0xC5, &n, 0), nullptr);
}

TEST(ParseBerHeader, Table) {
  const struct {
    const char *data;
    int rc;
    int cls, constructed, ndef;
    unsigned long tag;
    size_t length, nhdr;
  } rows[] = {
      {"30 82 01 00", 0, 0, 1, 0, 16, 256, 4},
      {"30 80", 0, 0, 1, 1, 16, 0, 2},
      {"30 85 00 00 00 00 01", K27ERR_GENERAL_ERROR, 0, 0, 0, 0, 0, 0},
      {"30 FF", K27ERR_GENERAL_ERROR, 0, 0, 0, 0, 0, 0},
      {"00 05", 0, 0, 0, 0, 0, 0, 2},  // end-of-contents
      {"1F 81", K27ERR_EOF, 0, 0, 0, 0, 0, 0},
      {"", K27ERR_EOF, 0, 0, 0, 0, 0, 0},
      {"30", K27ERR_EOF, 0, 0, 0, 0, 0, 0},
      {"30 82 01", K27ERR_EOF, 0, 0, 0, 0, 0, 0},
      {"5F 50 03", 0, 1, 0, 0, 0x50, 3, 3},
      {"BF 81 02 84 01 02 03 04", 0, 2, 1, 0, 0x82, 0x01020304, 8},
      {"C1 00", 0, 3, 0, 0, 1, 0, 2},
  };
  for (const auto &r : rows) {
    auto data = from_hex(r.data);
    const unsigned char *p = data.data();
    size_t size = data.size();
    int cls = -1, constructed = -1, ndef = -1;
    unsigned long tag = 0;
    size_t length = 99, nhdr = 99;
    int rc = parse_ber_header(&p, &size, &cls, &tag, &constructed, &ndef, &length, &nhdr);
    EXPECT_EQ(rc, r.rc) << r.data;
    if (rc) {
      EXPECT_EQ(p, data.data()) << r.data;
      EXPECT_EQ(size, data.size()) << r.data;
      continue;
    }
    EXPECT_EQ(cls, r.cls) << r.data;
    EXPECT_EQ(constructed, r.constructed) << r.data;
    EXPECT_EQ(ndef, r.ndef) << r.data;
    EXPECT_EQ(tag, r.tag) << r.data;
    EXPECT_EQ(length, r.length) << r.data;
    EXPECT_EQ(nhdr, r.nhdr) << r.data;
    EXPECT_EQ(p, data.data() + r.nhdr) << r.data;
    EXPECT_EQ(size, data.size() - r.nhdr) << r.data;
  }
}

// Tokens as text: "(" and ")", strings as themselves, "END" at the end.
std::vector<std::string> tokens(const std::string &text, std::vector<int> *depths) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t n = text.size();
  int depth = 0;
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; guard++) {
    const unsigned char *tok;
    size_t toklen;
    if (parse_sexp(&p, &n, &depth, &tok, &toklen)) {
      out.push_back("ERR");
      break;
    }
    depths->push_back(depth);
    if (tok) {
      out.emplace_back(reinterpret_cast<const char *>(tok), toklen);
    } else if (toklen == 1) {
      out.push_back(")");
    } else if (!n && !depth) {
      out.push_back("END");
      break;
    } else {
      out.push_back("(");
    }
  }
  return out;
}

TEST(ParseSexp, WalksAnExpression) {
  std::vector<int> depths;
  auto t = tokens("(3:rsa(1:n1:A))", &depths);
  EXPECT_EQ(t, (std::vector<std::string>{"(", "rsa", "(", "n", "A", ")", ")", "END"}));
  EXPECT_EQ(depths, (std::vector<int>{1, 1, 2, 2, 2, 1, 0, 0}));
  depths.clear();
  // Binary bytes in a string, and an empty string from a bare colon.
  std::string bin("(3:a\0)1:b:)", 11);
  t = tokens(bin, &depths);
  EXPECT_EQ(t, (std::vector<std::string>{"(", std::string("a\0)", 3), "b", "", ")", "END"}))
      << bin;
}

TEST(ParseSexp, MalformedConsumesNothing) {
  const struct {
    const char *text;
    int depth;
  } rows[] = {
      {")", 0},
      {"3:ab", 0},        // longer than the data
      {"12x", 0},         // no colon
      {"12", 0},          // ends inside the length
      {"", 1},            // end inside a list
      {"99999999999:a", 0},  // a length beyond 32 bits
      {"4294967296:", 0},
  };
  for (const auto &r : rows) {
    std::string s = r.text;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size();
    int depth = r.depth;
    const unsigned char *tok = p;
    size_t toklen = 7;
    EXPECT_EQ(parse_sexp(&p, &n, &depth, &tok, &toklen), K27ERR_INVALID_ARGUMENT) << r.text;
    EXPECT_EQ(p, reinterpret_cast<const unsigned char *>(s.data())) << r.text;
    EXPECT_EQ(n, s.size()) << r.text;
    EXPECT_EQ(depth, r.depth) << r.text;
  }
}

// Random and truncated inputs never read outside the buffer (the
// sanitizer build checks every access): each is copied into a buffer of
// exactly its own size.
TEST(TlvParsers, HostileInputStaysInBounds) {
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return static_cast<unsigned char>(seed >> 16);
  };
  const auto base = from_hex("6E 81 20 4F 10 D2 76 00 01 24 01 02 00 FF FE 00 00 00 01 00 00"
                             "73 0A C0 01 7C C4 07 00 20 20 20 03 00 03 5F 52 02 00 31");
  for (int round = 0; round < 3000; round++) {
    std::vector<unsigned char> data = base;
    data.resize(next() % (base.size() + 1));
    for (int k = next() % 4; k > 0 && !data.empty(); k--) {
      data[next() % data.size()] = next();
    }
    std::vector<unsigned char> exact(data.begin(), data.end());
    exact.shrink_to_fit();
    size_t n;
    for (int tag : {0x6E, 0x4F, 0x73, 0xC4, 0x5F52, 0xC0, 0x99}) {
      const unsigned char *p = find_tlv(exact.data(), exact.size(), tag, &n);
      if (p) {
        ASSERT_LE(p + n, exact.data() + exact.size());
      }
    }
    const unsigned char *p = exact.data();
    size_t size = exact.size();
    while (size) {
      int cls, constructed, ndef;
      unsigned long tag;
      size_t length, nhdr;
      if (parse_ber_header(&p, &size, &cls, &tag, &constructed, &ndef, &length, &nhdr)) {
        break;
      }
      if (length > size) {
        break;
      }
      p += length;
      size -= length;
    }
    p = exact.data();
    size = exact.size();
    int depth = 0;
    for (int guard = 0; guard < 200; guard++) {
      const unsigned char *tok;
      size_t toklen;
      if (parse_sexp(&p, &size, &depth, &tok, &toklen) || (!tok && !toklen && !size)) {
        break;
      }
      if (tok) {
        ASSERT_LE(tok + toklen, exact.data() + exact.size());
      }
    }
  }
}

}  // namespace
