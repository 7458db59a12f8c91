// Radix-64: the RFC 4648 test vectors with and without padding, the groups
// of one to three bytes, the value of every byte, the incremental decoder
// over the same vectors in pieces of every size, and the armor's CRC-24.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "radix64.h"
#include "util.h"

namespace {

TEST(Radix64, Rfc4648Vectors) {
  // RFC 4648, 10; the unpadded form stops after the last character that
  // carries bits.
  const struct {
    const char *in, *padded, *unpadded;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
               {"\xff\xfe", "//4=", "//4"}};
  for (const auto &c : cases) {
    for (bool pad : {true, false}) {
      char *s = make_radix64_string(reinterpret_cast<const byte *>(c.in), std::strlen(c.in), pad);
      EXPECT_STREQ(s, pad ? c.padded : c.unpadded) << c.in;
      xfree(s);
    }
  }
}

TEST(Radix64, Groups) {
  const byte in[3] = {0xfb, 0xff, 0x01};
  const char *want[] = {"+w==", "+/8=", "+/8B"};
  for (size_t n = 1; n <= 3; n++) {
    char out[4];
    radix64_encode_group(in, n, out);
    EXPECT_EQ(std::string(out, 4), want[n - 1]) << n;
  }
  char triple[5] = {};
  EXPECT_EQ(radix64_encode_triple(triple, in[0], in[1], in[2]), triple + 4);
  EXPECT_STREQ(triple, "+/8B");
}

TEST(Radix64, ValuesOfEveryByte) {
  int valid = 0;
  for (int c = 0; c < 256; c++) {
    const byte v = kRadix64Values[c];
    if (v == kRadix64Invalid) {
      continue;
    }
    valid++;
    ASSERT_LT(v, 64) << c;
    EXPECT_EQ(kRadix64Alphabet[v], c);
  }
  EXPECT_EQ(valid, 64);
  EXPECT_EQ(kRadix64Values['='], kRadix64Invalid);
}

// Feeds text to a decoder in pieces of `piece` bytes, into an output of
// `room` bytes a call; the bytes made and where and why it stopped.
struct Decoded {
  std::string out;
  size_t used;
  radix64_stop stop;
};
Decoded decode_in_pieces(const std::string &text, size_t piece, size_t room) {
  radix64_decoder d{};
  Decoded r{"", 0, RADIX64_MORE};
  const auto *in = reinterpret_cast<const byte *>(text.data());
  while (r.used < text.size()) {
    const size_t n = std::min(piece, text.size() - r.used);
    byte buf[8];
    const radix64_step step = radix64_decode(&d, in + r.used, n, buf, std::min(room, sizeof buf));
    r.out.append(reinterpret_cast<const char *>(buf), step.made);
    r.used += step.used;
    if (step.stop != RADIX64_MORE) {
      r.stop = step.stop;
      break;
    }
  }
  return r;
}

TEST(Radix64, DecoderInPiecesOfEverySize) {
  const struct {
    const char *text, *out;
    size_t used;
    radix64_stop stop;
  } cases[] = {
      {"", "", 0, RADIX64_MORE},
      {"Zm9vYmFy", "foobar", 8, RADIX64_MORE},
      {"Zm9v\r\nYm\tFy \n", "foobar", 13, RADIX64_MORE},  // white space skipped
      {"Zg==", "f", 2, RADIX64_PADDING},                      // the padding is left to the caller
      {"Zm8=", "fo", 3, RADIX64_PADDING},
      {"Zm9vYg\n==", "foob", 7, RADIX64_PADDING},
      {"//4=", "\xff\xfe", 3, RADIX64_PADDING},
      {"Zm9v-", "foo", 4, RADIX64_INVALID},  // a byte outside the alphabet stops it, unused
      {"Zm*", "f", 2, RADIX64_INVALID},
  };
  for (const auto &c : cases) {
    const std::string text = c.text;
    for (size_t piece = 1; piece <= text.size() + 1; piece++) {
      for (size_t room : {1, 2, 3, 8}) {
        const Decoded r = decode_in_pieces(text, piece, room);
        EXPECT_EQ(r.out, c.out) << c.text << " piece " << piece << " room " << room;
        EXPECT_EQ(r.used, c.used) << c.text << " piece " << piece << " room " << room;
        EXPECT_EQ(r.stop, c.stop) << c.text << " piece " << piece << " room " << room;
      }
    }
  }
}

TEST(Radix64, DecoderUndoesTheEncoderOverEveryByte) {
  std::string bin;
  for (int i = 0; i < 256; i++) {
    bin += static_cast<char>(255 - i);
  }
  char *text = make_radix64_string(reinterpret_cast<const byte *>(bin.data()), bin.size(), true);
  const Decoded r = decode_in_pieces(text, 7, 5);
  EXPECT_EQ(r.out, bin);
  EXPECT_EQ(r.stop, RADIX64_PADDING);
  xfree(text);
}

TEST(Crc24, PublishedValues) {
  EXPECT_EQ(crc24_update(CRC24_INIT, nullptr, 0), 0xB704CEu);
  EXPECT_EQ(crc24_update(CRC24_INIT, reinterpret_cast<const byte *>("123456789"), 9), 0x21CF02u);
  // Block by block gives the same as all at once.
  const u32 part = crc24_update(CRC24_INIT, reinterpret_cast<const byte *>("1234"), 4);
  EXPECT_EQ(crc24_update(part, reinterpret_cast<const byte *>("56789"), 5), 0x21CF02u);
}

}  // namespace
