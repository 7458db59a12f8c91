// RSA: generated keys and their relations, the operations by identifier,
// the secret operation against a plain exponentiation, and hostile keys.
#include <gtest/gtest.h>

#include "pk-test-util.h"

namespace {

// Runs the RSA operations on one key made once for the suite and compares the results with values
// computed directly through the mpi functions. A key is an array in the order n, e, d, p, q, u.
// The fixture's cases share it, so a case that changes a part must put it back before it ends. The
// cases outside the fixture fill tiny keys by hand to see which result or error comes back.
class RsaTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new KeyArray;
    ASSERT_EQ(rsa_generate(PUBKEY_ALGO_RSA, 1025, *key, nullptr), 0);
  }
  static void TearDownTestSuite() {
    delete key;
    key = nullptr;
  }
  static KeyArray *key;
  MPI n() { return (*key)[0]; }
};
KeyArray *RsaTest::key;

TEST_F(RsaTest, GeneratedKeyRelations) {
  KeyArray &k = *key;
  MPI n = k[0], e = k[1], d = k[2], p = k[3], q = k[4], u = k[5];
  EXPECT_EQ(mpi_get_nbits(n), 1026u);  // odd sizes are rounded up
  EXPECT_EQ(rsa_get_nbits(PUBKEY_ALGO_RSA_S, k), 1026u);
  EXPECT_LT(mpi_cmp(p, q), 0);
  mpi_ptr t(mpi_alloc(0)), pm1(mpi_alloc(0)), qm1(mpi_alloc(0)), g(mpi_alloc(0));
  mpi_mul(t.get(), p, q);
  EXPECT_EQ(mpi_cmp(t.get(), n), 0);

  mpi_sub_ui(pm1.get(), p, 1);
  mpi_sub_ui(qm1.get(), q, 1);
  mpi_ptr phi(mpi_alloc(0)), lcm(mpi_alloc(0));
  mpi_mul(phi.get(), pm1.get(), qm1.get());
  mpi_gcd(g.get(), pm1.get(), qm1.get());
  // lcm(p-1, q-1) is phi divided by the gcd. With p=7, q=11 it is 60/2 = 30, and e=7, d=13 give 91
  // = 1 mod 30. A d computed modulo phi passes too: 7*43 = 301 is 1 modulo both 60 and 30.
  mpi_fdiv_q(lcm.get(), phi.get(), g.get());
  mpi_mulm(t.get(), d, e, lcm.get());
  EXPECT_EQ(mpi_cmp_ui(t.get(), 1), 0);
  mpi_mulm(t.get(), u, p, q);
  EXPECT_EQ(mpi_cmp_ui(t.get(), 1), 0);
  // e is the first odd value from 65537 that is coprime to phi.
  if (mpi_gcd(g.get(), phi.get(), mpi_ptr(mpi_ui(65537)).get())) {
    EXPECT_EQ(mpi_cmp_ui(e, 65537), 0);
  }

  // Every secret part lives in secure memory, the public ones do not.
  for (int i : {2, 3, 4, 5}) {
    EXPECT_TRUE(mpi_is_secure(k[static_cast<size_t>(i)])) << i;
    EXPECT_TRUE(m_is_secure(k[static_cast<size_t>(i)]->d)) << i;
  }
  EXPECT_FALSE(mpi_is_secure(n));
  EXPECT_FALSE(mpi_is_secure(e));
}

TEST_F(RsaTest, SecretKeyCheck) {
  KeyArray &k = *key;
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA, k), 0);
  // Adding 2 to q breaks n = p*q. This changes the shared key, so it is undone below; the check in
  // between is an EXPECT, which lets the test reach the undo even when it fails.
  mpi_add_ui(k[4], k[4], 2);
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA_E, k), K27ERR_BAD_SECRET_KEY);
  mpi_sub_ui(k[4], k[4], 2);
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA_S, k), 0);
}

TEST_F(RsaTest, IdentifiersOutsideAnOperationsSet) {
  KeyArray &k = *key;
  MPI res[1] = {};
  mpi_ptr m(mpi_ui(42));
  EXPECT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA_S, res, m.get(), k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_sign(PUBKEY_ALGO_RSA_E, res, m.get(), k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  MPI out = nullptr;
  // res[0] is still null here, yet the identifier error is expected, not K27ERR_BAD_MPI: the
  // algorithm is judged before the data.
  EXPECT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA_S, &out, res, k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA_E, m.get(), res, k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_DSA, k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(rsa_get_nbits(PUBKEY_ALGO_DSA, k), 0u);
  KeyArray unused;
  EXPECT_EQ(rsa_generate(4, 1024, unused, nullptr), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(res[0], nullptr);
  EXPECT_EQ(out, nullptr);
}

TEST_F(RsaTest, RoundTripsAndTheSecretOperationMatchesPlainExponentiation) {
  KeyArray &k = *key;
  mpi_ptr nm1(mpi_alloc(0));
  mpi_sub_ui(nm1.get(), n(), 1);
  byte *rnd = get_random_bits(1000, 0, 0);
  mpi_ptr big(mpi_alloc(0));
  mpi_set_buffer(big.get(), rnd, 125, 0);
  xfree(rnd);
  // n-1 is the largest residue, and the random value has at most 125*8 = 1000 bits, below the
  // 1026-bit n, so decryption must return each value itself. The first three entries are freed
  // after the loop; the other two belong to nm1 and big.
  MPI values[] = {mpi_ui(0), mpi_ui(1), mpi_ui(2), nm1.get(), big.get()};

  for (size_t i = 0; i < DIM(values); i++) {
    MPI m = values[i];
    MPI enc[1] = {};
    ASSERT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA_E, enc, m, k), 0);
    mpi_ptr c(enc[0]);
    EXPECT_FALSE(mpi_is_secure(c.get()));
    MPI out = nullptr;
    ASSERT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &out, enc, k), 0);
    mpi_ptr plain(out);
    EXPECT_TRUE(mpi_is_secure(plain.get()));
    EXPECT_EQ(mpi_cmp(plain.get(), m), 0) << i;

    MPI sig[1] = {};
    ASSERT_EQ(rsa_sign(PUBKEY_ALGO_RSA_S, sig, m, k), 0);
    mpi_ptr s(sig[0]);
    mpi_ptr direct(mpi_alloc(0));
    mpi_powm(direct.get(), m, k[2], n());
    EXPECT_EQ(mpi_cmp(s.get(), direct.get()), 0) << i;
    EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA, m, sig, k), 0) << i;
    mpi_ptr other(mpi_alloc(0));
    mpi_add_ui(other.get(), m, 1);
    EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA_S, other.get(), sig, k), K27ERR_BAD_SIGNATURE) << i;
  }
  for (size_t i = 0; i < 3; i++) {
    mpi_free(values[i]);
  }
}

TEST_F(RsaTest, SecretOperationWithPrimesInEitherOrder) {
  // Stored keys may have p > q; u is then still p^-1 mod q.
  KeyArray &k = *key;
  KeyArray swapped;
  for (size_t i = 0; i < 3; i++) {
    swapped[i] = mpi_copy(k[i]);
  }
  swapped[3] = mpi_copy(k[4]);
  swapped[4] = mpi_copy(k[3]);
  swapped[5] = mpi_alloc(0);
  // u must be computed anew for the swapped order: with p=3, q=11 it is 4 (12 = 1 mod 11), but
  // with p=11, q=3 it is 2 (22 = 1 mod 3).
  mpi_invm(swapped[5], swapped[3], swapped[4]);
  mpi_ptr m(mpi_hex("0123456789ABCDEF0123456789ABCDEF"));
  MPI sig[1] = {};
  ASSERT_EQ(rsa_sign(PUBKEY_ALGO_RSA, sig, m.get(), swapped), 0);
  mpi_ptr s(sig[0]);
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA, m.get(), sig, k), 0);
}

// The secret operation is blinded (a random r with r^e, kept per key and
// renewed every few uses): its results must be exactly the unblinded
// values, m^d mod n, across renewals and with two keys taking turns.
TEST_F(RsaTest, BlindedResultsEqualThePlainExponentiation) {
  KeyArray other;
  ASSERT_EQ(rsa_generate(PUBKEY_ALGO_RSA, 768, other, nullptr), 0);
  MPI *keys[2] = {*key, other};
  // Each key gets 40 rounds of one signature and one decryption, so 80 secret operations, with the
  // other key used in between.
  for (int i = 0; i < 80; i++) {
    MPI *k = keys[i % 2];
    byte *rnd = get_random_bits(mpi_get_nbits(k[0]) - 8, 0, 0);
    mpi_ptr m(mpi_alloc(0));
    // Dropping 8 bits keeps m below n: for 1026 bits, 1018/8 gives 127 bytes or 1016 bits; for 768
    // bits it gives 95 bytes.
    mpi_set_buffer(m.get(), rnd, (mpi_get_nbits(k[0]) - 8) / 8, 0);
    xfree(rnd);
    mpi_ptr direct(mpi_alloc(0));
    mpi_powm(direct.get(), m.get(), k[2], k[0]);
    MPI sig[1] = {};
    ASSERT_EQ(rsa_sign(PUBKEY_ALGO_RSA, sig, m.get(), k), 0);
    mpi_ptr s(sig[0]);
    EXPECT_EQ(mpi_cmp(s.get(), direct.get()), 0) << i;
    // enc borrows the number from direct, which stays its owner. Decrypting raises it to d a
    // second time, hence the separate reference value below.
    MPI enc[1] = {direct.get()};
    MPI out = nullptr;
    ASSERT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &out, enc, k), 0);
    mpi_ptr plain(out);
    mpi_ptr again(mpi_alloc(0));
    mpi_powm(again.get(), direct.get(), k[2], k[0]);
    EXPECT_EQ(mpi_cmp(plain.get(), again.get()), 0) << i;
  }
}

TEST_F(RsaTest, FactorListIsEmpty) {
  KeyArray k;
  FactorList f;
  ASSERT_EQ(rsa_generate(PUBKEY_ALGO_RSA_E, 1024, k, &f.list), 0);
  ASSERT_NE(f.list, nullptr);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(mpi_get_nbits(k[0]), 1024u);
}

TEST(RsaHostileTest, DegenerateKeysNeitherTrapNorHang) {
  // Values a crafted key could carry: zero or one as primes or modulus.
  const char *cases[][6] = {
      {"", "03", "05", "", "", ""},     {"0F", "03", "05", "01", "01", "01"},
      {"0F", "", "", "03", "05", "02"}, {"0F", "03", "05", "05", "03", ""},
      {"0E", "03", "05", "02", "07", "04"},
  };
  // The last row has an even modulus, n=14, with p=2, q=7 and u=4 (2*4 = 8 = 1 mod 7).
  for (const auto &c : cases) {
    KeyArray k;
    for (size_t i = 0; i < 6; i++) {
      k[i] = mpi_hex(c[i]);
    }
    mpi_ptr m(mpi_ui(7));
    MPI res[1] = {};
    EXPECT_EQ(rsa_sign(PUBKEY_ALGO_RSA, res, m.get(), k), 0);
    const int rc = rsa_verify(PUBKEY_ALGO_RSA, m.get(), res, k);
    // Such keys need not satisfy the relation between e and d, so a rejected signature is as good
    // as a match; what counts is that the call returns one of the two.
    EXPECT_TRUE(rc == 0 || rc == K27ERR_BAD_SIGNATURE);
    mpi_free(res[0]);
    MPI enc[1] = {mpi_ui(3)};
    MPI out = nullptr;
    EXPECT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &out, enc, k), 0);
    mpi_free(out);
    mpi_free(enc[0]);
    EXPECT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA, res, m.get(), k), 0);
    mpi_free(res[0]);
  }
}

}  // namespace

namespace {

TEST(RsaHostileTest, MissingPartsAreBadMpiNotACrash) {
  // A secret key whose secret parts were never unprotected lacks d, p, q, u.
  KeyArray k;
  k[0] = mpi_hex("0F");
  k[1] = mpi_hex("03");
  mpi_ptr m(mpi_ui(7));
  MPI res[1] = {};
  MPI out = nullptr;
  MPI enc[1] = {nullptr};
  EXPECT_EQ(rsa_sign(PUBKEY_ALGO_RSA, res, m.get(), k), K27ERR_BAD_MPI);
  EXPECT_EQ(rsa_decrypt(PUBKEY_ALGO_RSA, &out, enc, k), K27ERR_BAD_MPI);
  EXPECT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA, k), K27ERR_BAD_MPI);
  // Verifying needs just n and e, which are present, so the error here comes from the null
  // signature in enc, and on the next call from the null message.
  EXPECT_EQ(rsa_verify(PUBKEY_ALGO_RSA, m.get(), enc, k), K27ERR_BAD_MPI);
  EXPECT_EQ(rsa_encrypt(PUBKEY_ALGO_RSA, res, nullptr, k), K27ERR_BAD_MPI);
  EXPECT_EQ(res[0], nullptr);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
