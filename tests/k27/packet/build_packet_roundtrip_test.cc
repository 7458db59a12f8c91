// Round trips over keyrings and messages made by other implementations:
// every packet parsed and built again keeps its type and its body bytes;
// where the header differs it is the form the writer's rules choose (the
// old format up to type 15, the length bytes the read header asks for), and
// writing our own output (old-format headers and all) again changes nothing.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet_rewrite.h"
#include "writer_test_util.h"

using writer_test::hex;
using writer_test::RawPacket;
using writer_test::split_packets;
using writer_test::temp_contents;

namespace {

// Secret keys read by the parser live in secure memory.
const int secure_pool = secmem_init(65536);

std::string read_fixture(const std::string &name) {
  std::ifstream f(std::string(ORVIX_TEST_DATA) + "/packets/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string rewrite(const std::string &in_bytes, int *count) {
  IOBUF in = writer_test::memory_in(in_bytes);
  IOBUF out = writer_test::memory_out();
  EXPECT_EQ(packet_rewrite::rewrite_all(in, out, count), 0);
  std::string s = temp_contents(out);
  EXPECT_EQ(iobuf_close(out), 0);
  EXPECT_EQ(iobuf_close(in), 0);
  return s;
}

bool is_key(int type) {
  return type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_KEY || type == PKT_SECRET_SUBKEY;
}

bool is_v3_rsa_sig(const RawPacket &p) {
  return p.h.type == PKT_SIGNATURE && p.body.size() > 15 && static_cast<unsigned char>(p.body[0]) < 4 &&
         static_cast<unsigned char>(p.body[15]) >= PUBKEY_ALGO_RSA &&
         static_cast<unsigned char>(p.body[15]) <= PUBKEY_ALGO_RSA_S;
}

// The length bytes the writer picks for a packet read with the header of
// orig: a key asks for the length form it was read with (its header size),
// a user ID for one byte (else four), everything else the shortest form.
size_t want_length_bytes(const RawPacket &orig, const RawPacket &ours) {
  const size_t n = ours.body.size();
  if (ours.h.new_format) {
    return n < 192 ? 1 : n < 8384 ? 2 : 5;
  }
  if (is_key(orig.h.type)) {
    const size_t hint = orig.h.hdrlen;
    return hint == 2 && n < 256 ? 1 : hint == 3 && n < 65536 ? 2 : 4;
  }
  if (orig.h.type == PKT_USER_ID) {
    return n < 256 ? 1 : 4;
  }
  if (is_v3_rsa_sig(orig)) {
    return 2;
  }
  return n < 256 ? 1 : n < 65536 ? 2 : 4;
}

TEST(BuildPacketRoundTrip, PeerKeyringsAndMessages) {
  struct Case {
    const char *file;
    int packets;
  } cases[] = {
      {"sq-rsa.tsk", 10},         // RSA secret keys with subkeys and a direct-key signature
      {"sq-rsa.cert", 10},
      {"sq-cv25519.cert", 10},    // algorithms we do not know: opaque material
      {"rnp-dsa.pub", 5},         // DSA + ElGamal
      {"rnp-dsa.sec", 5},         // protected: iterated and salted S2K, SHA-1 check
      {"rnp-rsa.sec", 5},
      {"sq-detached.sig", 1},
      {"sq-signed.msg", 3},       // one-pass signature, literal data, signature
      {"sq-encrypted.msg", 2},    // session key, encrypted data with MDC
      {"rnp-symmetric.msg", 2},   // iterated and salted session key
      {"rnp-partial.msg", 3},     // a literal in partial-length chunks
      {"rfc4880-6.6.bin", 1},     // a new-format compressed packet
      {"old-format.bin", 8},      // old headers: v3 key and RSA signature, trust, marker, comment, literals
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string orig = read_fixture(c.file);
    ASSERT_FALSE(orig.empty());
    int count = 0;
    const std::string ours = rewrite(orig, &count);
    EXPECT_EQ(count, c.packets);

    std::vector<RawPacket> theirs, mine;
    ASSERT_TRUE(split_packets(orig, &theirs));
    // Trust, marker and comment packets are not written.
    std::erase_if(theirs, [](const RawPacket &p) {
      return p.h.type == PKT_RING_TRUST || p.h.type == PKT_MARKER || p.h.type == PKT_COMMENT ||
             p.h.type == PKT_OLD_COMMENT;
    });
    ASSERT_TRUE(split_packets(ours, &mine));
    ASSERT_EQ(theirs.size(), mine.size());
    for (size_t i = 0; i < mine.size(); i++) {
      const RawPacket &t = theirs[i], &m = mine[i];
      SCOPED_TRACE("packet " + std::to_string(i) + " type " + std::to_string(t.h.type));
      EXPECT_EQ(m.h.type, t.h.type);
      EXPECT_EQ(hex(m.body), hex(t.body));
      const bool data_packet = t.h.type == PKT_PLAINTEXT || t.h.type == PKT_COMPRESSED || t.h.type == PKT_ENCRYPTED;
      EXPECT_EQ(m.h.new_format, t.h.type > 15 || (data_packet && t.h.new_format));
      if (m.h.len >= 0) {
        EXPECT_EQ(m.h.hdrlen - 1, want_length_bytes(t, m));
      } else if (!m.h.new_format) {
        // Indeterminate again: only what was read that way.
        EXPECT_TRUE(t.h.len < 0 && !t.h.new_format);
      } else {
        // Partial again: as framed by the block filter, never under 512.
        ASSERT_FALSE(m.chunks.empty());
        EXPECT_GE(m.chunks.front(), 512u);
      }
    }

    int again = 0;
    EXPECT_EQ(hex(rewrite(ours, &again)), hex(ours));
    EXPECT_EQ(again, static_cast<int>(mine.size()));
  }
}

}  // namespace
