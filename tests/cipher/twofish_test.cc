// Twofish through its descriptor: the designers' iterated tables, the key
// lengths it takes, blocks in place and at odd addresses, and re-keying.
#include "block-desc.h"

namespace {

// Checks Twofish through the function pointers and sizes that its info function reports. Each case
// fetches a fresh descriptor, and a BlockContext made from it holds the key schedule, so setkey
// has to succeed before a block is encrypted. Shared helpers do the vector, key length and
// alignment checks.
BlockDesc twofish() { return describe(twofish_get_info, CIPHER_ALGO_TWOFISH); }

TEST(Twofish, Descriptor) {
  const BlockDesc d = twofish();
  ASSERT_STREQ(d.name, "TWOFISH");
  // The key length is given in bits but the block size in bytes, while setkey takes its length in
  // bytes: 32 there is 256 here.
  EXPECT_EQ(d.keylen, 256u);
  EXPECT_EQ(d.blocksize, 16u);
  size_t kl, bs, cs;
  cipher_setkey_fnc s;
  cipher_encrypt_fnc e;
  cipher_decrypt_fnc de;
  EXPECT_EQ(twofish_get_info(CIPHER_ALGO_AES, &kl, &bs, &cs, &s, &e, &de), nullptr);
}

// 128- and 256-bit keys match the tables; the 192-bit entries are refused.
TEST(Twofish, KnownAnswers) {
  const BlockDesc d = twofish();
  const auto vecs = load_vectors("block/twofish.vec");
  size_t checked[33] = {};
  for (const auto &v : vecs) {
    if (v.key.size() == 24) {
      BlockContext ctx(d);
      EXPECT_EQ(d.setkey(ctx.get(), v.key.data(), 24), K27ERR_WRONG_KEYLEN) << "line " << v.line;
      continue;
    }
    check_vector(d, v);
    checked[v.key.size()]++;
  }
  // The counts, indexed by key length in bytes, keep a truncated or empty vector file from passing
  // without comparisons.
  EXPECT_GE(checked[16], 49u);
  EXPECT_GE(checked[32], 49u);
}

TEST(Twofish, KeyLengths) {
  check_key_lengths(twofish(), {{0, K27ERR_WRONG_KEYLEN},
                                {8, K27ERR_WRONG_KEYLEN},
                                {24, K27ERR_WRONG_KEYLEN},
                                {64, K27ERR_WRONG_KEYLEN},
                                {16, 0},
                                {32, 0}});
}

TEST(Twofish, InPlaceAndUnaligned) {
  const byte key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  check_in_place_unaligned(twofish(), key, 16);
  check_in_place_unaligned(twofish(), key, 32);
}

// A second key setup replaces the whole schedule.
TEST(Twofish, RekeyEqualsFreshContext) {
  const BlockDesc d = twofish();
  byte k1[32], k2[16], in[16] = {}, a[16], b[16];
  for (int i = 0; i < 32; i++) {
    k1[i] = static_cast<byte>(0xA5 ^ i);
  }
  for (int i = 0; i < 16; i++) {
    k2[i] = static_cast<byte>(i * 11);
  }
  BlockContext reused(d), fresh(d);
  ASSERT_EQ(d.setkey(reused.get(), k1, 32), 0);
  // The longer key goes in first, so anything the 16-byte setup left over from the 32-byte one
  // would make the two ciphertexts differ.
  ASSERT_EQ(d.setkey(reused.get(), k2, 16), 0);
  ASSERT_EQ(d.setkey(fresh.get(), k2, 16), 0);
  d.encrypt(reused.get(), a, in);
  d.encrypt(fresh.get(), b, in);
  EXPECT_EQ(vec_hex(a, 16), vec_hex(b, 16));
}

}  // namespace
