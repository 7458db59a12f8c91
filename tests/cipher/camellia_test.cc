// Camellia through its descriptor: RFC 3713 and further published vectors,
// key lengths, the 192-bit key rule, blocks in place and at odd addresses,
// and re-keying with another length.
#include "camellia.h"

#include "block-desc.h"

namespace {

// Checks the Camellia module through the descriptor that describe() fills from camellia_get_info;
// only the 192-bit key test calls key setup and block encryption directly. Without an argument the
// helper asks for the 128-bit identifier, and the tests hand that one descriptor 16, 24 and
// 32-byte keys, since the length given to setkey picks the variant. Shared helpers do the vector,
// key length and in-place checks.
BlockDesc camellia(int algo = CIPHER_ALGO_CAMELLIA128) { return describe(camellia_get_info, algo); }

TEST(Camellia, Descriptors) {
  const struct {
    int algo;
    const char *name;
    size_t keylen;
  } rows[] = {{CIPHER_ALGO_CAMELLIA128, "CAMELLIA128", 128},
              {CIPHER_ALGO_CAMELLIA192, "CAMELLIA192", 192},
              {CIPHER_ALGO_CAMELLIA256, "CAMELLIA256", 256}};
  for (const auto &r : rows) {
    const BlockDesc d = camellia(r.algo);
    ASSERT_STREQ(d.name, r.name);
    EXPECT_EQ(d.keylen, r.keylen);
    EXPECT_EQ(d.blocksize, 16u);
  }
  EXPECT_EQ(camellia(CIPHER_ALGO_AES).name, nullptr);
}

TEST(Camellia, KnownAnswers) {
  const BlockDesc d = camellia();
  // Counts vectors by key length in bytes; 33 entries make 32 a valid index.
  size_t checked[33] = {};
  for (const auto &v : load_vectors("block/camellia.vec")) {
    check_vector(d, v);
    checked[v.key.size()]++;
  }
  // The minimums make the test fail when a key length has too few vectors; an empty file would
  // otherwise pass.
  EXPECT_GE(checked[16], 7u);
  EXPECT_GE(checked[24], 4u);
  EXPECT_GE(checked[32], 4u);
}

TEST(Camellia, KeyLengths) {
  check_key_lengths(camellia(), {{0, K27ERR_WRONG_KEYLEN},
                                 {8, K27ERR_WRONG_KEYLEN},
                                 {20, K27ERR_WRONG_KEYLEN},
                                 {64, K27ERR_WRONG_KEYLEN},
                                 {16, 0},
                                 {24, 0},
                                 {32, 0}});
}

// A 24-byte key is the 32-byte key completed by its last 8 bytes inverted.
TEST(Camellia, Key192IsCompletedKey256) {
  byte key24[24], key32[32];
  for (int i = 0; i < 24; i++) {
    key24[i] = key32[i] = static_cast<byte>(i * 29 + 3);
  }
  for (int i = 0; i < 8; i++) {
    // For i = 0, key24[16] is 16 * 29 + 3 = 467, cut to 0xD3, so key32[24] becomes 0x2C.
    key32[24 + i] = static_cast<byte>(~key24[16 + i]);
  }
  KEY_TABLE_TYPE t24, t32;
  Camellia_Ekeygen(192, key24, t24);
  Camellia_Ekeygen(256, key32, t32);
  const byte in[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  byte a[16], b[16];
  Camellia_EncryptBlock(192, in, t24, a);
  Camellia_EncryptBlock(256, in, t32, b);
  EXPECT_EQ(vec_hex(a, 16), vec_hex(b, 16));
}

TEST(Camellia, InPlaceAndUnaligned) {
  byte key[32];
  for (int i = 0; i < 32; i++) {
    key[i] = static_cast<byte>(200 - i);
  }
  for (unsigned len : {16u, 24u, 32u}) {
    check_in_place_unaligned(camellia(), key, len);
  }
}

TEST(Camellia, RekeyWithOtherLengthEqualsFreshContext) {
  const BlockDesc d = camellia();
  byte k32[32], k16[16], in[16] = {1}, a[16], b[16];
  for (int i = 0; i < 32; i++) {
    k32[i] = static_cast<byte>(i);
  }
  for (int i = 0; i < 16; i++) {
    k16[i] = static_cast<byte>(0xF0 - i);
  }
  BlockContext reused(d), fresh(d);
  // The longer key goes in first, so that anything its schedule leaves behind would make the two
  // ciphertexts differ.
  ASSERT_EQ(d.setkey(reused.get(), k32, 32), 0);
  ASSERT_EQ(d.setkey(reused.get(), k16, 16), 0);
  ASSERT_EQ(d.setkey(fresh.get(), k16, 16), 0);
  d.encrypt(reused.get(), a, in);
  d.encrypt(fresh.get(), b, in);
  EXPECT_EQ(vec_hex(a, 16), vec_hex(b, 16));
  d.decrypt(reused.get(), a, a);
  EXPECT_EQ(vec_hex(a, 16), vec_hex(in, 16));
}

}  // namespace
