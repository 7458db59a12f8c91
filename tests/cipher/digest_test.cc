// The digest modules through their get_info descriptors: published vectors
// (in every write split, on both compression paths), the descriptor values,
// the null-buffer write and the RIPEMD-160 extras.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algorithms.h"
#include "rmd.h"
#include "vecfile.h"
#include "test-hooks.h"

namespace {

// Fills a descriptor from a module's get_info function and hashes through its init, write, final
// and read pointers, in that order. The digest() helper does this for a message cut into chosen
// pieces, and most tests compare its result with a published vector or with the digest of a single
// write. The DigestPaths tests run twice, once with the default compression code and once with the
// portable code forced. The RIPEMD-160 tests at the end call that module directly, down to its
// single-block function.
md_digest_list_s describe(md_get_info_fn *get_info, int algo) {
  md_digest_list_s d{};
  d.algo = algo;
  d.name = get_info(algo, &d.contextsize, &d.asnoid, &d.asnlen, &d.mdlen, &d.init, &d.write,
                    &d.final, &d.read);
  return d;
}

// Section names of the vector files and the modules they test.
struct Module {
  // Spelled as in the vector files, which differs from the descriptor's name: "SHA-1" here, "SHA1"
  // there.
  const char *section;
  int algo;
  md_get_info_fn *get_info;
};
const Module kModules[] = {
    {"MD5", DIGEST_ALGO_MD5, md5_get_info},         {"SHA-1", DIGEST_ALGO_SHA1, sha1_get_info},
    {"RIPEMD-160", DIGEST_ALGO_RMD160, rmd160_get_info},
    {"SHA-224", DIGEST_ALGO_SHA224, sha224_get_info}, {"SHA-256", DIGEST_ALGO_SHA256, sha256_get_info},
    {"SHA-384", DIGEST_ALGO_SHA384, sha384_get_info}, {"SHA-512", DIGEST_ALGO_SHA512, sha512_get_info},
};

const Module *module_for(const std::string &section) {
  for (const Module &m : kModules) {
    if (section == m.section) {
      return &m;
    }
  }
  // The published-vector test skips such a section, while the million-byte test counts it as a
  // failure.
  return nullptr;
}

std::string hex(const std::vector<byte> &v) { return vec_hex(v.data(), v.size()); }

// Hashes msg written in pieces of the given sizes (cycled; none: all at once).
std::string digest(const md_digest_list_s &d, const std::vector<byte> &msg,
                   std::vector<size_t> split) {
  alignas(16) byte ctx[512];
  EXPECT_LE(d.contextsize, sizeof ctx);
  d.init(ctx);
  size_t off = 0;
  // With pieces {63, 1}, a 100-byte message is written as 63, 1 and 36 bytes, the last one cut to
  // what remains. An empty message gets no write at all. At least one size must be above 0, or the
  // loop would not end.
  for (size_t i = 0; off < msg.size(); i++) {
    size_t n = split.empty() ? msg.size() : split[i % split.size()];
    n = std::min(n, msg.size() - off);
    d.write(ctx, msg.data() + off, n);
    off += n;
  }
  d.final(ctx);
  return vec_hex(d.read(ctx), static_cast<size_t>(d.mdlen));
}

class DigestPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { md_force_portable(GetParam()); }
  // The switch outlives the test, so it is set back for those that follow.
  void TearDown() override { md_force_portable(0); }
};

TEST_P(DigestPaths, PublishedVectorsInEverySplit) {
  // The sizes aim at the block buffer, 64 bytes or, for SHA-384 and SHA-512, 128: {63, 1} and {1,
  // 127} fill a block exactly in two writes, {64} passes whole blocks or halves, and {7, 200}
  // crosses block ends at changing offsets.
  const std::vector<std::vector<size_t>> splits = {{}, {1}, {63, 1}, {1, 127}, {64}, {7, 200}};
  int count = 0;
  for (const char *file : {"hash/md5.vec", "hash/sha1.vec", "hash/ripemd160.vec",
                           "hash/sha2_32.vec", "hash/sha2_64.vec"}) {
    for (const TestVector &v : load_vectors(file)) {
      const Module *m = module_for(v.section);
      if (!m) {
        continue;  // a digest this suite does not have
      }
      const md_digest_list_s d = describe(m->get_info, m->algo);
      for (const auto &split : splits) {
        ASSERT_EQ(digest(d, v.in, split), hex(v.out)) << file << ":" << v.line;
      }
      count++;
    }
  }
  // Counts vectors, not splits; the minimum catches sections that are skipped because their names
  // no longer match.
  EXPECT_GT(count, 600);
}

TEST_P(DigestPaths, MillionA) {
  const std::vector<TestVector> vecs = load_vectors("hash/million_a.vec");
  ASSERT_EQ(vecs.size(), 6u);
  for (const TestVector &v : vecs) {
    const Module *m = module_for(v.section);
    ASSERT_NE(m, nullptr) << v.section;
    const md_digest_list_s d = describe(m->get_info, m->algo);
    // The vector holds just the byte to repeat; at() throws if it is empty.
    const std::vector<byte> msg(1000000, v.in.at(0));
    EXPECT_EQ(digest(d, msg, {}), hex(v.out)) << v.section;
    // One round of pieces is 8970 bytes, 10 more than a multiple of 128, so the position within
    // the block shifts with each round.
    EXPECT_EQ(digest(d, msg, {8192, 1, 777}), hex(v.out)) << v.section;
  }
}

// Random messages in random splits give the digest of one write (the single
// write itself is checked against hashlib by the mdsum script test).
TEST_P(DigestPaths, RandomSplitsMatchOneWrite) {
  std::mt19937 rng(4711);
  for (const Module &m : kModules) {
    const md_digest_list_s d = describe(m.get_info, m.algo);
    for (int round = 0; round < 40; round++) {
      std::vector<byte> msg(rng() % 3000);
      for (byte &b : msg) {
        b = static_cast<byte>(rng());
      }
      std::vector<size_t> split(1 + rng() % 8);
      for (size_t &n : split) {
        // Adding 1 keeps every piece non-empty, as the loop in digest() needs.
        n = 1 + rng() % 300;
      }
      ASSERT_EQ(digest(d, msg, split), digest(d, msg, {})) << m.section << " " << msg.size();
    }
  }
}

TEST(DigestCpu, SwitchForcesThePortablePath) {
  EXPECT_EQ(md_force_portable(1), 0);
  EXPECT_EQ(md_sha_extensions(), 0);
  // The result tells whether the accelerated path is now in use, not what was set before.
  const int accel = md_force_portable(0);
  EXPECT_EQ(accel, md_sha_extensions());
#if defined(__x86_64__)
  unsigned a, b, c, d;
  // CPUID leaf 7, subleaf 0 reports the SHA extensions in bit 29 of EBX.
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  EXPECT_EQ(accel, (b >> 29) & 1) << "the extensions are used exactly when the processor has them";
#endif
}

// The parameter goes straight to md_force_portable, so true is the portable run, and the test
// names say which one failed.
INSTANTIATE_TEST_SUITE_P(Digests, DigestPaths, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Portable" : "Default"; });

TEST(DigestInfo, DescriptorValues) {
  struct Expect {
    int algo;
    md_get_info_fn *get_info;
    const char *name;
    int mdlen;
    const char *asn;
  };
  // RFC 4880, 5.2.2.
  const Expect table[] = {
      {1, md5_get_info, "MD5", 16, "3020300C06082A864886F70D020505000410"},
      {2, sha1_get_info, "SHA1", 20, "3021300906052B0E03021A05000414"},
      {3, rmd160_get_info, "RIPEMD160", 20, "3021300906052B2403020105000414"},
      {8, sha256_get_info, "SHA256", 32, "3031300D060960864801650304020105000420"},
      {9, sha384_get_info, "SHA384", 48, "3041300D060960864801650304020205000430"},
      {10, sha512_get_info, "SHA512", 64, "3051300D060960864801650304020305000440"},
      {11, sha224_get_info, "SHA224", 28, "302D300D06096086480165030402040500041C"},
  };
  for (const Expect &e : table) {
    const md_digest_list_s d = describe(e.get_info, e.algo);
    ASSERT_STREQ(d.name, e.name);
    EXPECT_EQ(d.mdlen, e.mdlen) << e.name;
    EXPECT_EQ(vec_hex(d.asnoid, static_cast<size_t>(d.asnlen)), e.asn) << e.name;
    // A context holds more than the digest, since the block buffer and the counts live there too.
    EXPECT_GT(d.contextsize, static_cast<size_t>(d.mdlen)) << e.name;
    // Any other identifier: null, outputs untouched.
    for (int other : {0, 1, 2, 3, 8, 9, 10, 11, 12, 110}) {
      if (other == e.algo) {
        continue;
      }
      md_digest_list_s sentinel{};
      // Values other than 0 reveal an output that was cleared as well as one that was filled in.
      sentinel.contextsize = 77;
      sentinel.mdlen = 55;
      EXPECT_EQ(e.get_info(other, &sentinel.contextsize, &sentinel.asnoid, &sentinel.asnlen,
                           &sentinel.mdlen,
                           &sentinel.init, &sentinel.write, &sentinel.final, &sentinel.read),
                nullptr);
      EXPECT_EQ(sentinel.contextsize, 77u);
      EXPECT_EQ(sentinel.mdlen, 55);
      EXPECT_EQ(sentinel.asnoid, nullptr);
      EXPECT_EQ(sentinel.init, nullptr);
    }
  }
}

// A null buffer only compresses a full block buffer; its length is ignored.
TEST(DigestWrite, NullBufferIgnoresLength) {
  std::vector<byte> msg(300);
  for (size_t i = 0; i < msg.size(); i++) {
    msg[i] = static_cast<byte>(i * 7 + 1);
  }
  for (const Module &m : kModules) {
    const md_digest_list_s d = describe(m.get_info, m.algo);
    // The lengths leave the buffer empty, partly filled, or at a block end: 64 and 128 are whole
    // blocks for the 64-byte digests, and 128 is one for the 128-byte ones.
    for (size_t len : {0, 5, 64, 128, 200}) {
      alignas(16) byte ctx[512];
      d.init(ctx);
      d.write(ctx, msg.data(), len);
      // The length of 1000 must neither be hashed nor counted, or the result would differ from the
      // digest of the 300 bytes alone.
      d.write(ctx, nullptr, 1000);
      d.write(ctx, msg.data() + len, msg.size() - len);
      d.final(ctx);
      EXPECT_EQ(vec_hex(d.read(ctx), static_cast<size_t>(d.mdlen)), digest(d, msg, {}))
          << m.section << " " << len;
    }
  }
}

TEST(Rmd160, HashBufferAndEmpty) {
  byte out[20];
  rmd160_hash_buffer(out, "", 0);
  EXPECT_EQ(vec_hex(out, 20), "9C1185A5C5E9FC54612808977EE8F548B2258D31");
  rmd160_hash_buffer(out, "abc", 3);
  EXPECT_EQ(vec_hex(out, 20), "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC");
}

// Builds the final padded block of a message whose last len bytes are tail,
// total being the whole message length in bytes (RIPEMD-160 padding).
void padded_block(byte blk[64], const byte *tail, size_t len, u64 total) {
  // The zeros serve as the padding between the 0x80 byte and the length. len may be at most 55, so
  // that 0x80 stays clear of the length field at byte 56.
  std::memset(blk, 0, 64);
  std::memcpy(blk, tail, len);
  blk[len] = 0x80;
  const u64 bits = total * 8;
  for (int i = 0; i < 8; i++) {
    // The bit count goes in lowest byte first: 104 bytes are 832 bits, 0x0340, so blk[56] is 0x40
    // and blk[57] is 0x03.
    blk[56 + i] = static_cast<byte>(bits >> (8 * i));
  }
}

// Host-order words of a little-endian digest, as rmd160_mixblock stores them.
std::vector<byte> host_words(const byte *digest) {
  std::vector<byte> out(20);
  for (int i = 0; i < 5; i++) {
    // The top byte is widened to u32 before the shift, because as an int a value from 0x80 up
    // would run into the sign bit.
    const u32 w = digest[4 * i] | digest[4 * i + 1] << 8 | digest[4 * i + 2] << 16 |
                  static_cast<u32>(digest[4 * i + 3]) << 24;
    std::memcpy(out.data() + 4 * i, &w, 4);
  }
  return out;
}

TEST(Rmd160, MixblockChainsAndTouchesOnlyTheChainingValues) {
  byte msg[64 + 40];
  for (size_t i = 0; i < sizeof msg; i++) {
    msg[i] = static_cast<byte>(i ^ 0x5a);
  }
  RMD160_CONTEXT hd;
  rmd160_init(&hd);
  // Marks the fields of the buffered interface, so that the checks at the end can show that
  // rmd160_mixblock leaves them alone.
  std::memset(hd.buf, 0xee, sizeof hd.buf);
  hd.count = 17;
  hd.nblocks = 4242;

  // First block: the message's first 64 bytes, as a plain copy.
  byte blk1[64];
  // Works on a copy, because the call overwrites the first 20 bytes of its block with the chaining
  // values; the other 44 must stay.
  std::memcpy(blk1, msg, 64);
  rmd160_mixblock(&hd, blk1);
  EXPECT_EQ(0, std::memcmp(blk1 + 20, msg + 20, 44));

  // Second block carries on from the first block's chaining values: together
  // they give the digest of the 104-byte message.
  byte blk2[64];
  // The length field covers the whole 104-byte message, although only its last 40 bytes are in
  // this block.
  padded_block(blk2, msg + 64, 40, sizeof msg);
  byte saved[64];
  std::memcpy(saved, blk2, 64);
  rmd160_mixblock(&hd, blk2);
  byte want[20];
  rmd160_hash_buffer(want, msg, sizeof msg);
  // The block receives the words in host order, whereas the digest is little-endian bytes, so the
  // digest is converted before comparing.
  EXPECT_EQ(std::vector<byte>(blk2, blk2 + 20), host_words(want));
  EXPECT_EQ(0, std::memcmp(blk2 + 20, saved + 20, 44));

  EXPECT_EQ(hd.count, 17);
  EXPECT_EQ(hd.nblocks, 4242u);
  for (byte b : hd.buf) {
    ASSERT_EQ(b, 0xee);
  }
}

}  // namespace
