// Test helpers for block-cipher modules: a descriptor filled through a
// module's get_info, and known-answer checks block by block.
#ifndef ORVIX_TEST_BLOCK_DESC_H
#define ORVIX_TEST_BLOCK_DESC_H

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "algorithms.h"
#include "vecfile.h"

using get_info_fnc = const char *(*)(int, size_t *, size_t *, size_t *, cipher_setkey_fnc *, cipher_encrypt_fnc *,
                                     cipher_decrypt_fnc *);

struct BlockDesc {
  const char *name = nullptr;
  size_t keylen = 0, blocksize = 0, contextsize = 0;
  cipher_setkey_fnc setkey = nullptr;
  cipher_encrypt_fnc encrypt = nullptr;
  cipher_decrypt_fnc decrypt = nullptr;
};

inline BlockDesc describe(get_info_fnc get_info, int algo) {
  BlockDesc d;
  d.name = get_info(algo, &d.keylen, &d.blocksize, &d.contextsize, &d.setkey, &d.encrypt, &d.decrypt);
  return d;
}

// A zeroed, suitably aligned context for the descriptor.
struct BlockContext {
  explicit BlockContext(const BlockDesc &d) : mem(d.contextsize / 8 + 1) {}
  void *get() { return mem.data(); }
  std::vector<u64> mem;
};

// Encrypts every block of v.in, compares with v.out and decrypts back.
inline void check_vector(const BlockDesc &d, const TestVector &v) {
  SCOPED_TRACE(testing::Message() << v.section << " at line " << v.line);
  BlockContext ctx(d);
  ASSERT_EQ(d.setkey(ctx.get(), v.key.data(), static_cast<unsigned>(v.key.size())), 0);
  ASSERT_EQ(v.in.size(), v.out.size());
  ASSERT_EQ(v.in.size() % d.blocksize, 0u);
  std::vector<byte> buf(d.blocksize);
  for (size_t off = 0; off < v.in.size(); off += d.blocksize) {
    d.encrypt(ctx.get(), buf.data(), v.in.data() + off);
    ASSERT_EQ(vec_hex(buf.data(), buf.size()), vec_hex(v.out.data() + off, d.blocksize)) << "block " << off;
    d.decrypt(ctx.get(), buf.data(), buf.data());
    ASSERT_EQ(vec_hex(buf.data(), buf.size()), vec_hex(v.in.data() + off, d.blocksize)) << "block " << off;
  }
}

struct KeyLengthCase {
  unsigned len;
  int rc;
};

// Key setup on a fresh context answers each length as the table says.
inline void check_key_lengths(const BlockDesc &d, std::initializer_list<KeyLengthCase> cases) {
  byte key[64] = {};
  for (const auto &c : cases) {
    BlockContext ctx(d);
    EXPECT_EQ(d.setkey(ctx.get(), key, c.len), c.rc) << "key length " << c.len;
  }
}

// Blocks at odd addresses, processed in place, equal aligned separate ones.
inline void check_in_place_unaligned(const BlockDesc &d, const byte *key, unsigned keylen) {
  BlockContext ctx(d);
  ASSERT_EQ(d.setkey(ctx.get(), key, keylen), 0);
  byte aligned_in[16], aligned_out[16], back[16];
  for (size_t i = 0; i < d.blocksize; i++) {
    aligned_in[i] = static_cast<byte>(i * 37 + 5);
  }
  d.encrypt(ctx.get(), aligned_out, aligned_in);
  d.decrypt(ctx.get(), back, aligned_out);
  EXPECT_EQ(0, std::memcmp(back, aligned_in, d.blocksize));
  byte raw[40];
  byte *odd = raw + 3;
  std::memcpy(odd, aligned_in, d.blocksize);
  d.encrypt(ctx.get(), odd, odd);
  EXPECT_EQ(0, std::memcmp(odd, aligned_out, d.blocksize));
  d.decrypt(ctx.get(), odd, odd);
  EXPECT_EQ(0, std::memcmp(odd, aligned_in, d.blocksize));
}

#endif
