// The public-key registry: names, counts, the usage matrix, the disabled
// list, dispatch by identifier (identifier 20 and operations an algorithm
// lacks), the debug dumps, and one slow run at full key sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child-run.h"
#include "pk-test-util.h"

namespace {

TEST(PubkeyRegistryTest, Names) {
  EXPECT_EQ(string_to_pubkey_algo("rsa"), PUBKEY_ALGO_RSA);
  EXPECT_EQ(string_to_pubkey_algo("Rsa-E"), PUBKEY_ALGO_RSA_E);
  EXPECT_EQ(string_to_pubkey_algo("RSA-s"), PUBKEY_ALGO_RSA_S);
  EXPECT_EQ(string_to_pubkey_algo("elg-e"), PUBKEY_ALGO_ELGAMAL_E);
  EXPECT_EQ(string_to_pubkey_algo("DSA"), PUBKEY_ALGO_DSA);
  EXPECT_EQ(string_to_pubkey_algo("ELG"), 0);
  EXPECT_EQ(string_to_pubkey_algo("RSA "), 0);
  EXPECT_EQ(string_to_pubkey_algo(""), 0);
  EXPECT_STREQ(pubkey_algo_to_string(PUBKEY_ALGO_ELGAMAL), "ELG");
  EXPECT_STREQ(pubkey_algo_to_string(PUBKEY_ALGO_ELGAMAL_E), "ELG-E");
  EXPECT_STREQ(pubkey_algo_to_string(PUBKEY_ALGO_RSA_S), "RSA-S");
  EXPECT_EQ(pubkey_algo_to_string(18), nullptr);
  EXPECT_EQ(pubkey_algo_to_string(0), nullptr);
  EXPECT_EQ(load_pubkey_modules(), 0);  // the lookups above filled the table
}

TEST(PubkeyRegistryTest, Counts) {
  struct {
    int algo, npkey, nskey, nenc, nsig;
  } cases[] = {{17, 4, 5, 0, 2}, {16, 3, 4, 2, 2}, {20, 3, 4, 2, 2}, {1, 2, 6, 1, 1},
               {2, 2, 6, 1, 1},  {3, 2, 6, 1, 1},  {18, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(pubkey_get_npkey(c.algo), c.npkey) << c.algo;
    EXPECT_EQ(pubkey_get_nskey(c.algo), c.nskey) << c.algo;
    EXPECT_EQ(pubkey_get_nenc(c.algo), c.nenc) << c.algo;
    EXPECT_EQ(pubkey_get_nsig(c.algo), c.nsig) << c.algo;
  }
}

constexpr int U = K27ERR_UNKNOWN_PUBKEY_ALGORITHM, X = K27ERR_UNUSABLE_PUBKEY_ALGORITHM;

TEST(PubkeyRegistryTest, UsageMatrix) {
  // Uses: none, sign, encrypt, both, and certify (a bit the check ignores).
  const unsigned uses[] = {0, USAGE_SIGN, USAGE_ENCRYPT, USAGE_SIGN | USAGE_ENCRYPT, USAGE_CERTIFY};
  struct {
    int algo;
    int rc[5];
  } cases[] = {
      {1, {0, 0, 0, 0, 0}}, {2, {0, X, 0, X, 0}}, {3, {0, 0, X, X, 0}}, {16, {0, X, 0, X, 0}},
      {17, {0, 0, X, X, 0}}, {20, {U, U, 0, U, U}}, {18, {U, U, U, U, U}}, {0, {U, U, U, U, U}},
  };
  for (const auto &c : cases) {
    for (size_t i = 0; i < DIM(uses); i++) {
      EXPECT_EQ(check_pubkey_algo2(c.algo, uses[i]), c.rc[i]) << c.algo << " use " << uses[i];
    }
    EXPECT_EQ(check_pubkey_algo(c.algo), c.rc[0]) << c.algo;
  }
}

TEST(PubkeyRegistryTest, DisabledAlgorithms) {
  // The disabled list lives as long as the process: a child of its own.
  ChildResult r = run_in_child([] {
    disable_pubkey_algo(PUBKEY_ALGO_ELGAMAL_E);
    disable_pubkey_algo(PUBKEY_ALGO_ELGAMAL_E);
    disable_pubkey_algo(string_to_pubkey_algo("no such algorithm"));
    std::printf("%d %d %d %d %d\n", check_pubkey_algo2(16, USAGE_ENCRYPT), check_pubkey_algo2(20, USAGE_ENCRYPT),
                check_pubkey_algo2(16, USAGE_SIGN), check_pubkey_algo(16), check_pubkey_algo(17));
    // Nine more distinct identifiers fill the ten places; one more is fatal.
    for (int a = 100; a < 109; a++) {
      disable_pubkey_algo(a);
    }
    std::printf("full\n");
    std::fflush(stdout);
    disable_pubkey_algo(1);
  });
  EXPECT_EQ(r.out, "4 4 41 4 0\nfull\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("can't disable pubkey algo 1: table full"), std::string::npos) << r.err;
}

class PubkeyDispatchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    elg = new KeyArray;
    dsa = new KeyArray;
    rsa = new KeyArray;
    ASSERT_EQ(pubkey_generate(PUBKEY_ALGO_ELGAMAL_E, 768, *elg, nullptr), 0);
    FactorList f;
    ASSERT_EQ(pubkey_generate(PUBKEY_ALGO_DSA, 1024, *dsa, &f.list), 0);
    ASSERT_EQ(pubkey_generate(PUBKEY_ALGO_RSA, 1024, *rsa, nullptr), 0);
  }
  static void TearDownTestSuite() {
    delete elg;
    delete dsa;
    delete rsa;
  }
  static KeyArray *elg, *dsa, *rsa;
};
KeyArray *PubkeyDispatchTest::elg, *PubkeyDispatchTest::dsa, *PubkeyDispatchTest::rsa;

TEST_F(PubkeyDispatchTest, IdentifierTwentyEncryptsAsSixteenOnly) {
  mpi_ptr m(mpi_hex("1234567890"));
  KeyArray enc;
  ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_ELGAMAL, enc, m.get(), *elg), 0);
  ASSERT_NE(enc[0], nullptr);
  ASSERT_NE(enc[1], nullptr);
  MPI out = nullptr;
  ASSERT_EQ(pubkey_decrypt(PUBKEY_ALGO_ELGAMAL, &out, enc, *elg), 0);
  mpi_ptr plain(out);
  EXPECT_EQ(mpi_cmp(plain.get(), m.get()), 0);

  KeyArray sig;
  EXPECT_EQ(pubkey_sign(PUBKEY_ALGO_ELGAMAL, sig, m.get(), *elg), U);
  EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_ELGAMAL, m.get(), enc, *elg), U);
  EXPECT_EQ(pubkey_check_secret_key(PUBKEY_ALGO_ELGAMAL, *elg), U);
  KeyArray none;
  EXPECT_EQ(pubkey_generate(PUBKEY_ALGO_ELGAMAL, 768, none, nullptr), U);
  EXPECT_EQ(pubkey_nbits(PUBKEY_ALGO_ELGAMAL, *elg), 768u);
  EXPECT_EQ(pubkey_nbits(PUBKEY_ALGO_ELGAMAL_E, *elg), 768u);
  EXPECT_EQ(pubkey_nbits(18, *elg), 0u);
  EXPECT_EQ(pubkey_check_secret_key(PUBKEY_ALGO_ELGAMAL_E, *elg), 0);
}

TEST_F(PubkeyDispatchTest, MissingOperationsAreRefusedNotFatal) {
  // A crafted key may claim any identifier for any packet.
  mpi_ptr m(mpi_ui(3));
  KeyArray sig, enc;
  sig[0] = mpi_ui(1);
  sig[1] = mpi_ui(1);
  enc[0] = mpi_ui(1);
  enc[1] = mpi_ui(1);
  EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_ELGAMAL_E, m.get(), sig, *elg), U);
  KeyArray res;
  EXPECT_EQ(pubkey_sign(PUBKEY_ALGO_ELGAMAL_E, res, m.get(), *elg), U);
  EXPECT_EQ(pubkey_encrypt(PUBKEY_ALGO_DSA, res, m.get(), *dsa), U);
  EXPECT_EQ(pubkey_sign(PUBKEY_ALGO_RSA_E, res, m.get(), *rsa), U);
  EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_RSA_E, m.get(), sig, *rsa), U);
  EXPECT_EQ(pubkey_encrypt(PUBKEY_ALGO_RSA_S, res, m.get(), *rsa), U);
  EXPECT_EQ(res[0], nullptr);
  for (int algo : {PUBKEY_ALGO_DSA, PUBKEY_ALGO_RSA_S, 18}) {
    mpi_ptr placeholder(mpi_ui(9));
    MPI out = placeholder.get();  // overwritten with null before anything else
    EXPECT_EQ(pubkey_decrypt(algo, &out, enc, *dsa), U) << algo;
    EXPECT_EQ(out, nullptr) << algo;
  }
}

TEST_F(PubkeyDispatchTest, EveryRowReachesItsModule) {
  mpi_ptr h(mpi_hex("A9993E364706816ABA3E25717850C26C9CD0D89D"));
  for (int algo : {PUBKEY_ALGO_RSA, PUBKEY_ALGO_RSA_S, PUBKEY_ALGO_DSA}) {
    KeyArray &key = algo == PUBKEY_ALGO_DSA ? *dsa : *rsa;
    KeyArray sig;
    ASSERT_EQ(pubkey_sign(algo, sig, h.get(), key), 0) << algo;
    EXPECT_EQ(pubkey_verify(algo, h.get(), sig, key), 0) << algo;
    mpi_add_ui(h.get(), h.get(), 1);
    EXPECT_EQ(pubkey_verify(algo, h.get(), sig, key), K27ERR_BAD_SIGNATURE) << algo;
    EXPECT_EQ(pubkey_check_secret_key(algo, key), 0) << algo;
  }
  for (int algo : {PUBKEY_ALGO_RSA, PUBKEY_ALGO_RSA_E}) {
    KeyArray enc;
    ASSERT_EQ(pubkey_encrypt(algo, enc, h.get(), *rsa), 0) << algo;
    MPI out = nullptr;
    ASSERT_EQ(pubkey_decrypt(algo, &out, enc, *rsa), 0) << algo;
    mpi_ptr plain(out);
    EXPECT_EQ(mpi_cmp(plain.get(), h.get()), 0) << algo;
  }
  EXPECT_EQ(pubkey_nbits(PUBKEY_ALGO_RSA_E, *rsa), 1024u);
  EXPECT_EQ(pubkey_nbits(PUBKEY_ALGO_DSA, *dsa), 1024u);
  KeyArray none;
  EXPECT_EQ(pubkey_generate(18, 1024, none, nullptr), U);
  EXPECT_EQ(pubkey_check_secret_key(18, *rsa), U);
  EXPECT_EQ(pubkey_sign(18, none, h.get(), *rsa), U);
  EXPECT_EQ(pubkey_verify(18, h.get(), none, *rsa), U);
  EXPECT_EQ(pubkey_encrypt(18, none, h.get(), *rsa), U);
}

std::string hex_of(MPI a) {
  unsigned n = 0;
  byte *buf = mpi_get_buffer(a, &n, nullptr);
  std::string s;
  char two[3];
  for (unsigned i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, "%02X", buf[i]);
    s += two;
  }
  xfree(buf);
  return s;
}

TEST_F(PubkeyDispatchTest, DebugDumpsShowPublicValuesOnly) {
  KeyArray &d = *dsa;
  KeyArray &r = *rsa;
  const std::string x = hex_of(d[4]), rsa_d = hex_of(r[2]);
  ChildResult res = run_in_child([&] {
    k27c_debug_mode = 1;
    mpi_ptr h(mpi_hex("0102030405"));
    KeyArray sig, enc;
    MPI out = nullptr;
    if (pubkey_sign(PUBKEY_ALGO_DSA, sig, h.get(), d) || pubkey_encrypt(PUBKEY_ALGO_RSA, enc, h.get(), r) ||
        pubkey_decrypt(PUBKEY_ALGO_RSA, &out, enc, r)) {
      std::_Exit(1);
    }
    mpi_free(out);
  });
  EXPECT_EQ(res.status, 99);
  const std::string &e = res.err;
  EXPECT_NE(e.find("pubkey_sign: algo=17"), std::string::npos) << e;
  EXPECT_NE(e.find("pubkey_encrypt: algo=1"), std::string::npos) << e;
  EXPECT_NE(e.find("pubkey_decrypt: algo=1"), std::string::npos) << e;
  EXPECT_NE(e.find("   sig:"), std::string::npos) << e;
  EXPECT_NE(e.find("  encr:"), std::string::npos) << e;
  EXPECT_NE(e.find(hex_of(d[0])), std::string::npos) << "p of the DSA key";
  EXPECT_EQ(e.find(x), std::string::npos) << "the DSA secret x was dumped";
  EXPECT_EQ(e.find(rsa_d), std::string::npos) << "the RSA secret d was dumped";
}

// Full sizes through the registry, each with its secret-key check and one
// operation each way.
TEST(PubkeySlowTest, FullSizeKeys) {
  struct {
    int algo;
    unsigned nbits, qbits;
  } cases[] = {{PUBKEY_ALGO_RSA, 2048, 0}, {PUBKEY_ALGO_RSA, 4096, 0}, {PUBKEY_ALGO_DSA, 2048, 224},
               {PUBKEY_ALGO_ELGAMAL_E, 2048, 0}};
  for (const auto &c : cases) {
    KeyArray k;
    FactorList f;
    const int rc = c.qbits ? dsa2_generate(c.algo, c.nbits, c.qbits, k, &f.list)
                           : pubkey_generate(c.algo, c.nbits, k, &f.list);
    ASSERT_EQ(rc, 0) << c.algo << "/" << c.nbits;
    EXPECT_EQ(pubkey_nbits(c.algo, k), c.nbits);
    EXPECT_EQ(pubkey_check_secret_key(c.algo, k), 0);
    if (c.qbits) {
      EXPECT_EQ(mpi_get_nbits(k[1]), c.qbits);
    }
    mpi_ptr m(mpi_hex("00112233445566778899AABBCCDDEEFF00112233445566778899AABB"));
    KeyArray out;
    if (c.algo == PUBKEY_ALGO_ELGAMAL_E) {
      ASSERT_EQ(pubkey_encrypt(c.algo, out, m.get(), k), 0);
      MPI plain = nullptr;
      ASSERT_EQ(pubkey_decrypt(c.algo, &plain, out, k), 0);
      EXPECT_EQ(mpi_cmp(plain, m.get()), 0);
      mpi_free(plain);
    } else {
      ASSERT_EQ(pubkey_sign(c.algo, out, m.get(), k), 0);
      EXPECT_EQ(pubkey_verify(c.algo, m.get(), out, k), 0);
    }
  }
}

}  // namespace
