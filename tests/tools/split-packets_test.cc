// The splitter's pure pieces: the measure of a key packet's public part and
// the two header writers at every boundary of their length forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "split.h"

namespace {

using bytes = std::vector<byte>;

// A public value of nbits bits (its bytes are all 0x01).
bytes value(unsigned nbits) {
  // The bit count goes in high byte first, followed by the bits rounded up to whole bytes:
  // value(17) is 00 11 01 01 01, five bytes, and value(0) is the two count bytes alone.
  bytes v = {static_cast<byte>(nbits >> 8), static_cast<byte>(nbits)};
  v.insert(v.end(), (nbits + 7) / 8, 0x01);
  return v;
}

// Builds a public key body. Version 4 has a fixed part of 6 bytes; every other version also gets
// the two validity bytes, making 8, so the refused versions 1 and 5 are built in the long form
// too.
bytes key(byte version, byte algo, const std::vector<unsigned> &values) {
  bytes k = {version, 0x60, 0x00, 0x00, 0x01};  // version and creation time
  if (version != 4) {
    k.push_back(0x00);  // validity period
    k.push_back(0x0a);
  }
  k.push_back(algo);
  for (unsigned nbits : values) {
    const bytes v = value(nbits);
    k.insert(k.end(), v.begin(), v.end());
  }
  return k;
}

TEST(PublicKeyLength, MeasuresTheFixedPartAndThePublicValues) {
  // Read as another bit count, 00 fe would ask for 254 bits, more than the tail holds, so a
  // measure that runs on past the public values cannot give the expected length.
  const bytes secret_tail = {0x00, 0xfe, 0x07, 0x01, 0x02};  // what follows in a secret key
  // Each sum is the fixed part, then 2 count bytes plus the rounded-up bytes of each value: 1024
  // and 1023 bits both take 130, 160 bits 22, 17 bits 5 and 2 bits 3.
  struct Case {
    const char *what;
    bytes body;
    size_t expect;
  } cases[] = {
      {"v4 RSA", key(4, 1, {2048, 17}), 6 + 2 + 256 + 2 + 3},
      {"v4 RSA encrypt-only", key(4, 2, {1024, 17}), 6 + 130 + 5},
      {"v4 RSA sign-only", key(4, 3, {1024, 17}), 6 + 130 + 5},
      {"v4 ElGamal", key(4, 16, {1024, 2, 1023}), 6 + 130 + 3 + 130},
      {"v4 ElGamal sign+encrypt", key(4, 20, {1024, 2, 1023}), 6 + 130 + 3 + 130},
      {"v4 DSA", key(4, 17, {1024, 160, 1024, 1021}), 6 + 130 + 22 + 130 + 130},
      {"v3 RSA", key(3, 1, {1024, 17}), 8 + 130 + 5},
      {"v2 RSA", key(2, 1, {1024, 17}), 8 + 130 + 5},
      {"zero-bit values", key(4, 1, {0, 0}), 6 + 2 + 2},
      {"largest values", key(3, 17, {65535, 65535, 65535, 65535}), 8 + 4 * (2 + 8192)},
  };
  for (const auto &c : cases) {
    bytes withtail = c.body;
    withtail.insert(withtail.end(), secret_tail.begin(), secret_tail.end());
    EXPECT_EQ(public_key_length(c.body.data(), c.body.size()), c.expect) << c.what;
    EXPECT_EQ(public_key_length(withtail.data(), withtail.size()), c.expect) << c.what;
  }
}

TEST(PublicKeyLength, RefusesWhatItCannotMeasure) {
  const bytes good = key(4, 17, {1024, 160, 1024, 1021});
  const bytes v3 = key(3, 1, {1024, 17});
  // The cuts go by offset: 5 bytes of the v4 key or 7 of the v3 key stop just before the
  // algorithm, and 7 of the v4 key leave half of the first bit count.
  struct Case {
    const char *what;
    bytes body;
  } cases[] = {
      {"empty", {}},
      {"version 1", key(1, 1, {1024, 17})},
      {"version 5", key(5, 1, {1024, 17})},
      {"EdDSA", key(4, 22, {256})},
      {"algorithm 0", key(4, 0, {1024, 17})},
      {"v4 fixed part cut", bytes(good.begin(), good.begin() + 5)},
      {"v3 fixed part cut", bytes(v3.begin(), v3.begin() + 7)},
      {"no values", key(4, 1, {})},
      {"bit count cut", bytes(good.begin(), good.begin() + 7)},
      {"last value one byte short", bytes(good.begin(), good.end() - 1)},
      {"a value missing", key(4, 16, {1024, 2})},
  };
  // Zero can serve as the refusal value because the fixed part alone makes a measurable key at
  // least 6 bytes long.
  for (const auto &c : cases) {
    EXPECT_EQ(public_key_length(c.body.data(), c.body.size()), 0u) << c.what;
  }
}

// What a header writer puts on a memory stream.
bytes header(int (*write)(FILE *, int, u32), int pkttype, u32 len) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(write(f, pkttype, len), 0);
  // The stream sets buf and size when it is flushed or closed, so they are read only after fclose;
  // the buffer then belongs to the caller and is freed once copied.
  std::fclose(f);
  bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

TEST(HeaderWriters, LengthForms) {
  constexpr bool OLD = true, NEW = false;
  // Old tags are 0x80 | type << 2 | length form, so type 6 gives 0x98 to 0x9a; new ones are 0xc0 |
  // type. A two-octet new length holds len - 192: 1723 leaves 0x5fb, written as 0xc0 + 5 and 0xfb.
  // 8383 is the last that fits, leaving 0x1fff.
  struct Case {
    bool old_format;
    int pkttype;
    u32 len;
    bytes expect;
  } cases[] = {
      {NEW, 6, 0, {0xc6, 0x00}},
      {NEW, 6, 191, {0xc6, 0xbf}},
      {NEW, 6, 192, {0xc6, 0xc0, 0x00}},
      {NEW, 14, 1723, {0xce, 0xc5, 0xfb}},  // RFC 4880, 4.2.3's two-octet example
      {NEW, 14, 8383, {0xce, 0xdf, 0xff}},
      {NEW, 14, 8384, {0xce, 0xff, 0x00, 0x00, 0x20, 0xc0}},
      {NEW, 6, 100000, {0xc6, 0xff, 0x00, 0x01, 0x86, 0xa0}},  // and its five-octet one
      {NEW, 6, 0xffffffff, {0xc6, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {NEW, 70, 1, {0xc6, 0x01}},  // the type is cut to six bits
      {OLD, 6, 0, {0x98, 0x00}},
      {OLD, 6, 255, {0x98, 0xff}},
      {OLD, 6, 256, {0x99, 0x01, 0x00}},
      {OLD, 14, 65535, {0xb9, 0xff, 0xff}},
      {OLD, 14, 65536, {0xba, 0x00, 0x01, 0x00, 0x00}},
      {OLD, 6, 0xffffffff, {0x9a, 0xff, 0xff, 0xff, 0xff}},
      {OLD, 22, 1, {0x98, 0x01}},  // the type is cut to four bits
  };
  for (const auto &c : cases) {
    EXPECT_EQ(header(c.old_format ? write_old_header : write_new_header, c.pkttype, c.len),
              c.expect)
        << (c.old_format ? "old " : "new ") << c.len;
  }
}

}  // namespace
