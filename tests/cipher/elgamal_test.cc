// ElGamal: HAC example 8.18 with its k, generated keys, round trips, the
// short-exponent size limit on outside keys, and hostile values.
#include <gtest/gtest.h>

#include "pk-test-util.h"
#include "test-hooks.h"

namespace {

// A. Menezes, P. van Oorschot, S. Vanstone, Handbook of Applied Cryptography,
// example 8.18: p = 2357, g = 2, x = 1751, y = 1185; m = 2035 with k = 1520
// encrypts to (1430, 697).
void hac_key(KeyArray &k) {
  k[0] = mpi_ui(2357);
  k[1] = mpi_ui(2);
  k[2] = mpi_ui(1185);
  k[3] = mpi_ui(1751);
}

TEST(ElgamalVectorTest, HacExample818) {
  KeyArray k;
  hac_key(k);
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELGAMAL_E, k), 0);
  mpi_ptr m(mpi_ui(2035)), kk(mpi_ui(1520));
  elg_inject_k(kk.get());
  KeyArray enc;
  ASSERT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL_E, enc, m.get(), k), 0);
  EXPECT_EQ(mpi_cmp_ui(enc[0], 1430), 0);
  EXPECT_EQ(mpi_cmp_ui(enc[1], 697), 0);
  MPI out = nullptr;
  ASSERT_EQ(elg_decrypt(PUBKEY_ALGO_ELGAMAL_E, &out, enc, k), 0);
  mpi_ptr plain(out);
  EXPECT_EQ(mpi_cmp_ui(plain.get(), 2035), 0);
  EXPECT_TRUE(mpi_is_secure(plain.get()));

  // The injected k served one encryption only; this p is far too small for
  // a drawn short exponent.
  KeyArray again;
  EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL_E, again, m.get(), k), K27ERR_BAD_PUBLIC_KEY);
  EXPECT_EQ(again[0], nullptr);
}

// A p of NBITS bits (not prime: only its size matters to the limit).
MPI p_of_bits(unsigned nbits) {
  MPI p = mpi_alloc(0);
  mpi_set_highbit(p, nbits - 1);
  mpi_set_bit(p, 0);
  return p;
}

TEST(ElgamalVectorTest, ShortExponentNeedsALargeEnoughP) {
  // Below 512 bits the exponent size is 119, so k has 178 bits and p needs 179.
  struct {
    unsigned pbits;
    int rc;
  } cases[] = {{1, K27ERR_BAD_PUBLIC_KEY}, {12, K27ERR_BAD_PUBLIC_KEY}, {178, K27ERR_BAD_PUBLIC_KEY}, {179, 0}};
  for (const auto &c : cases) {
    KeyArray k;
    k[0] = p_of_bits(c.pbits);
    k[1] = mpi_ui(2);
    k[2] = mpi_ui(3);
    mpi_ptr m(mpi_ui(5));
    KeyArray enc;
    EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL_E, enc, m.get(), k), c.rc) << c.pbits;
  }
  KeyArray zero;
  zero[0] = mpi_ui(0);
  zero[1] = mpi_ui(2);
  zero[2] = mpi_ui(3);
  mpi_ptr m(mpi_ui(5));
  KeyArray enc;
  EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL_E, enc, m.get(), zero), K27ERR_BAD_PUBLIC_KEY);
}

class ElgamalTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new KeyArray;
    factors = new FactorList;
    ASSERT_EQ(elg_generate(PUBKEY_ALGO_ELGAMAL_E, 1024, *key, &factors->list), 0);
  }
  static void TearDownTestSuite() {
    delete key;
    delete factors;
  }
  static KeyArray *key;
  static FactorList *factors;
};
KeyArray *ElgamalTest::key;
FactorList *ElgamalTest::factors;

TEST_F(ElgamalTest, GeneratedKey) {
  KeyArray &k = *key;
  MPI p = k[0], g = k[1], y = k[2], x = k[3];
  EXPECT_EQ(mpi_get_nbits(p), 1024u);
  EXPECT_EQ(elg_get_nbits(PUBKEY_ALGO_ELGAMAL_E, k), 1024u);
  EXPECT_EQ(elg_get_nbits(PUBKEY_ALGO_ELGAMAL, k), 0u);
  mpi_ptr pm1(mpi_alloc(0)), t(mpi_alloc(0));
  mpi_sub_ui(pm1.get(), p, 1);
  EXPECT_GT(mpi_cmp_ui(x, 0), 0);
  EXPECT_LT(mpi_cmp(x, pm1.get()), 0);
  // 165 made even is 166; x is drawn with 166 * 3 / 2 = 249 bits.
  EXPECT_LE(mpi_get_nbits(x), 250u);
  EXPECT_GE(mpi_get_nbits(x), 200u);
  EXPECT_TRUE(mpi_is_secure(x));
  mpi_powm(t.get(), g, x, p);
  EXPECT_EQ(mpi_cmp(t.get(), y), 0);
  // The factors of p - 1 are at least 166 bits and divide it.
  ASSERT_GE(factors->size(), 1u);
  for (size_t i = 0; i < factors->size(); i++) {
    EXPECT_GE(mpi_get_nbits(factors->list[i]), 166u);
    mpi_fdiv_r(t.get(), pm1.get(), factors->list[i]);
    EXPECT_EQ(mpi_cmp_ui(t.get(), 0), 0);
  }
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELGAMAL_E, k), 0);
  mpi_add_ui(x, x, 1);
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELGAMAL_E, k), K27ERR_BAD_SECRET_KEY);
  mpi_sub_ui(x, x, 1);
}

TEST_F(ElgamalTest, RoundTripsWithAFreshKEachTime) {
  KeyArray &k = *key;
  mpi_ptr pm1(mpi_alloc(0));
  mpi_sub_ui(pm1.get(), k[0], 1);
  mpi_ptr zero(mpi_ui(0)), one(mpi_ui(1)), mid(mpi_hex("0123456789ABCDEF0123456789ABCDEF"));
  MPI values[] = {zero.get(), one.get(), mid.get(), pm1.get()};
  for (MPI m : values) {
    KeyArray e1, e2;
    ASSERT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL_E, e1, m, k), 0);
    ASSERT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL_E, e2, m, k), 0);
    EXPECT_NE(mpi_cmp(e1[0], e2[0]), 0);
    EXPECT_FALSE(mpi_is_secure(e1[0]));
    for (KeyArray *e : {&e1, &e2}) {
      MPI out = nullptr;
      ASSERT_EQ(elg_decrypt(PUBKEY_ALGO_ELGAMAL_E, &out, *e, k), 0);
      mpi_ptr plain(out);
      EXPECT_EQ(mpi_cmp(plain.get(), m), 0);
      EXPECT_TRUE(mpi_is_secure(plain.get()));
    }
  }
}

TEST_F(ElgamalTest, MissingValuesAndWrongIdentifiers) {
  KeyArray &k = *key;
  mpi_ptr m(mpi_ui(5));
  KeyArray enc;
  EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL_E, enc, nullptr, k), K27ERR_BAD_MPI);
  EXPECT_EQ(elg_encrypt(PUBKEY_ALGO_ELGAMAL, enc, m.get(), k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  MPI out = nullptr;
  EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELGAMAL_E, &out, enc, k), K27ERR_BAD_MPI);
  EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_DSA, &out, enc, k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(out, nullptr);
  MPI x = k[3];
  k[3] = nullptr;
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELGAMAL_E, k), K27ERR_BAD_MPI);
  k[3] = x;
  EXPECT_EQ(elg_check_secret_key(PUBKEY_ALGO_ELGAMAL, k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  KeyArray other;
  EXPECT_EQ(elg_generate(PUBKEY_ALGO_ELGAMAL, 1024, other, nullptr), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(other[0], nullptr);
}

TEST_F(ElgamalTest, DecryptingAZeroFirstValueEnds) {
  // a = 0 or a = p has no inverse modulo p; the message decides a.
  KeyArray &k = *key;
  for (bool use_p : {false, true}) {
    KeyArray enc;
    enc[0] = use_p ? mpi_copy(k[0]) : mpi_ui(0);
    enc[1] = mpi_ui(77);
    MPI out = nullptr;
    ASSERT_EQ(elg_decrypt(PUBKEY_ALGO_ELGAMAL_E, &out, enc, k), 0);
    mpi_ptr plain(out);
    EXPECT_EQ(mpi_cmp_ui(plain.get(), 0), 0);
  }
  // Nor does a modulus of zero or one trap.
  KeyArray bad;
  bad[0] = mpi_ui(1);
  bad[1] = mpi_ui(2);
  bad[2] = mpi_ui(3);
  bad[3] = mpi_ui(4);
  KeyArray enc;
  enc[0] = mpi_ui(5);
  enc[1] = mpi_ui(6);
  MPI out = nullptr;
  EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELGAMAL_E, &out, enc, bad), 0);
  mpi_free(out);
  mpi_set_ui(bad[0], 0);
  EXPECT_EQ(elg_decrypt(PUBKEY_ALGO_ELGAMAL_E, &out, enc, bad), 0);
  mpi_free(out);
}

}  // namespace
