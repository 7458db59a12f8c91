// Helpers of the block-cipher tests beside block_desc.h: the vector files of
// tests/data/block by section, a run of a section with key forms, weak keys
// and in-place blocks, and the refusal of wrong key lengths.
#ifndef ORVIX_TESTS_CIPHER_BLOCK_VECTORS_H
#define ORVIX_TESTS_CIPHER_BLOCK_VECTORS_H

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "block-desc.h"
#include "vecfile.h"

namespace block_test {

inline std::string hex(const byte *p, size_t n) { return vec_hex(p, n); }

inline std::string hex(const std::vector<byte> &v) { return vec_hex(v.data(), v.size()); }

// The vectors of one [section] of a file under tests/data/block.
inline std::vector<TestVector> read_section(const std::string &file, const std::string &section) {
  std::vector<TestVector> all = load_vectors("block/" + file);
  EXPECT_FALSE(all.empty()) << file;
  std::vector<TestVector> picked;
  for (TestVector &v : all) {
    if (v.section == section) {
      picked.push_back(std::move(v));
    }
  }
  return picked;
}

// Runs every vector of a section: key setup must answer 0 (or 43 where the
// vector's key is weak and `weak_ok` allows it), each block must encrypt to
// Out, and decrypt back, both into a separate buffer and in place. key_form
// turns the vector's key into the form the cipher takes; an empty result
// skips a vector whose key form the cipher does not offer.
inline void run_section(const BlockDesc &c, const std::string &file, const std::string &section,
                        std::vector<byte> (*key_form)(const std::vector<byte> &) = nullptr,
                        bool weak_ok = false) {
  const std::vector<TestVector> vectors = read_section(file, section);
  ASSERT_FALSE(vectors.empty()) << section;
  BlockContext ctx(c);
  const size_t bs = c.blocksize;
  for (const TestVector &v : vectors) {
    std::vector<byte> key = v.key;
    if (key_form) {
      key = key_form(key);
      if (key.empty()) {
        continue;
      }
    }
    const std::vector<byte> &in = v.in;
    const std::vector<byte> &want = v.out;
    ASSERT_EQ(in.size(), want.size());
    ASSERT_EQ(in.size() % bs, 0u);
    const int rc = c.setkey(ctx.get(), key.data(), static_cast<unsigned>(key.size()));
    if (!(weak_ok && rc == K27ERR_WEAK_KEY)) {
      ASSERT_EQ(rc, 0) << "line " << v.line;
    }
    std::vector<byte> out(in.size());
    for (size_t off = 0; off < in.size(); off += bs) {
      c.encrypt(ctx.get(), out.data() + off, in.data() + off);
    }
    EXPECT_EQ(hex(out), hex(want)) << "line " << v.line;
    std::vector<byte> back(in.size());
    for (size_t off = 0; off < in.size(); off += bs) {
      c.decrypt(ctx.get(), back.data() + off, out.data() + off);
    }
    EXPECT_EQ(hex(back), hex(in)) << "line " << v.line;
    // In place, both directions.
    for (size_t off = 0; off < in.size(); off += bs) {
      c.encrypt(ctx.get(), back.data() + off, back.data() + off);
    }
    EXPECT_EQ(hex(back), hex(want));
    for (size_t off = 0; off < in.size(); off += bs) {
      c.decrypt(ctx.get(), back.data() + off, back.data() + off);
    }
    EXPECT_EQ(hex(back), hex(in));
  }
}

// After a good key setup with `good` bytes, every length in `bad` must answer
// 44 and leave the installed schedule exactly as it was.
inline void expect_wrong_lengths_refused(const BlockDesc &c, unsigned good, std::initializer_list<unsigned> bad) {
  BlockContext ctx(c);
  std::vector<byte> key(80);
  for (size_t i = 0; i < key.size(); i++) {
    key[i] = static_cast<byte>(i * 29 + 3);
  }
  ASSERT_EQ(c.setkey(ctx.get(), key.data(), good), 0);
  const std::vector<u64> before = ctx.mem;
  for (unsigned len : bad) {
    EXPECT_EQ(c.setkey(ctx.get(), key.data(), len), K27ERR_WRONG_KEYLEN) << len;
  }
  EXPECT_EQ(ctx.mem, before);
}

}  // namespace block_test

#endif
