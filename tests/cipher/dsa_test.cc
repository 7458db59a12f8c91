// DSA: the RFC 6979 A.2 signatures, generated keys, signing and
// verification with the range checks, missing values and hostile keys.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pk-test-util.h"

namespace {

// Reads signature vectors from a data file, derives each public key and digest, and checks that
// the DSA routines accept the recorded signature and refuse altered ones. A second group of tests
// shares one generated 1024-bit key and looks at its structure, its signatures and the error
// codes. Key arrays hold p, q, g, y, x in that order and signatures r, s. A test that alters the
// shared key puts it back, since the others use the same object. The last test passes small
// degenerate keys straight to the routines.
struct Rfc6979Case {
  std::string p, q, g, x, msg, hash, sig;
  int line;
};

std::string strip0x(const std::string &v) { return v.rfind("0x", 0) == 0 ? v.substr(2) : v; }

// Key lines set the key, Msg the message; each Signature line ends a case.
std::vector<Rfc6979Case> load_rfc6979() {
  std::ifstream f(std::string(ORVIX_TEST_DATA) + "/pubkey/dsa_rfc6979.vec");
  std::vector<Rfc6979Case> out;
  // Kept across lines and cases: a field holds its value until a later line replaces it, so one
  // key can serve several messages.
  Rfc6979Case cur{};
  std::string line;
  for (int no = 1; std::getline(f, line); no++) {
    // The separator includes both spaces. A line ending in a bare "Msg =" is skipped, and the
    // previous message stays in force.
    const size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) {
      continue;
    }
    const std::string name = line.substr(0, eq), value = strip0x(line.substr(eq + 3));
    // The pointers lead into cur, so storing through the map fills the current case. A name not
    // listed here is ignored.
    std::map<std::string, std::string *> fields = {{"P", &cur.p},     {"Q", &cur.q},       {"G", &cur.g},
                                                   {"X", &cur.x},     {"Msg", &cur.msg},   {"Hash", &cur.hash}};
    if (name == "Signature") {
      cur.sig = value;
      cur.line = no;
      out.push_back(cur);
    } else if (fields.count(name)) {
      *fields[name] = value;
    }
  }
  return out;
}

int digest_id(const std::string &name) {
  static const std::map<std::string, int> ids = {{"SHA-1", DIGEST_ALGO_SHA1},     {"SHA-224", DIGEST_ALGO_SHA224},
                                                 {"SHA-256", DIGEST_ALGO_SHA256}, {"SHA-384", DIGEST_ALGO_SHA384},
                                                 {"SHA-512", DIGEST_ALGO_SHA512}};
  auto it = ids.find(name);
  // 0 stands for an unknown name; the vector test stops on it before any digest is opened.
  return it == ids.end() ? 0 : it->second;
}

// The digest of MSGHEX cut to the leftmost QBITS bits (RFC 6979, 2.3.2).
MPI truncated_digest(int algo, const std::string &msghex, unsigned qbits) {
  std::vector<byte> msg;
  // Two hex digits make one byte; an odd last digit would be dropped.
  for (size_t i = 0; i + 1 < msghex.size(); i += 2) {
    msg.push_back(static_cast<byte>(std::stoi(msghex.substr(i, 2), nullptr, 16)));
  }
  MD_HANDLE md = md_open(algo, 0);
  md_write(md, msg.data(), msg.size());
  md_final(md);
  const unsigned len = static_cast<unsigned>(md_digest_length(algo));
  MPI h = mpi_alloc(0);
  mpi_set_buffer(h, md_read(md, algo), len, 0);
  md_close(md);
  // The right shift drops the low bits and so keeps the leftmost ones. SHA-256 with a 160-bit q
  // shifts by 256 - 160 = 96; SHA-1 with a 256-bit q is left whole.
  if (len * 8 > qbits) {
    mpi_tdiv_q_2exp(h, h, len * 8 - qbits);
  }
  return h;
}

// The public key of a vector: y = g^x mod p.
void vector_key(const Rfc6979Case &c, KeyArray &k) {
  k[0] = mpi_hex(c.p);
  k[1] = mpi_hex(c.q);
  k[2] = mpi_hex(c.g);
  // mpi_powm writes into an existing number, so y needs its own before the call below.
  k[3] = mpi_alloc(0);
  k[4] = mpi_hex(c.x);
  mpi_powm(k[3], k[2], k[4], k[0]);
}

TEST(DsaVectorTest, Rfc6979SignaturesVerify) {
  const std::vector<Rfc6979Case> cases = load_rfc6979();
  ASSERT_EQ(cases.size(), 21u);  // 20 of RFC 6979 A.2 and a leading-zero digest
  for (const Rfc6979Case &c : cases) {
    SCOPED_TRACE("dsa_rfc6979.vec line " + std::to_string(c.line));
    KeyArray k;
    vector_key(c, k);
    EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_DSA, k), 0);
    const unsigned qbits = mpi_get_nbits(k[1]);
    const int algo = digest_id(c.hash);
    ASSERT_NE(algo, 0) << c.hash;
    mpi_ptr h(truncated_digest(algo, c.msg, qbits));
    // The file gives r and s as one string of equal halves: 80 digits split into 40 for r and 40
    // for s.
    const size_t half = c.sig.size() / 2;
    KeyArray sig;
    sig[0] = mpi_hex(c.sig.substr(0, half));
    sig[1] = mpi_hex(c.sig.substr(half));
    EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), sig, k), 0);
    // The digest is off by one here while the signature is intact.
    mpi_add_ui(h.get(), h.get(), 1);
    EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), sig, k), K27ERR_BAD_SIGNATURE);
    // The digest goes back first, so that the next refusal comes from the changed s alone. It must
    // also be right for our own signature below.
    mpi_sub_ui(h.get(), h.get(), 1);
    mpi_add_ui(sig[1], sig[1], 1);
    EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), sig, k), K27ERR_BAD_SIGNATURE);

    // Our own signatures with the same key verify too.
    KeyArray own;
    ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, own, h.get(), k), 0);
    EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), own, k), 0);
  }
}

class DsaTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once, before the first test of the suite, and shared through the static pointers until
    // the teardown.
    key = new KeyArray;
    factors = new FactorList;
    ASSERT_EQ(dsa_generate(PUBKEY_ALGO_DSA, 1024, *key, &factors->list), 0);
  }
  static void TearDownTestSuite() {
    delete key;
    delete factors;
  }
  static KeyArray *key;
  static FactorList *factors;
};
KeyArray *DsaTest::key;
FactorList *DsaTest::factors;

TEST_F(DsaTest, GeneratedKey) {
  KeyArray &k = *key;
  // These are the pointers held in the key array, not copies, so they must not be freed here.
  MPI p = k[0], q = k[1], g = k[2], y = k[3], x = k[4];
  EXPECT_EQ(mpi_get_nbits(p), 1024u);
  EXPECT_EQ(dsa_get_nbits(PUBKEY_ALGO_DSA, k), 1024u);
  EXPECT_EQ(mpi_get_nbits(q), 160u);
  ASSERT_GE(factors->size(), 1u);
  // The factor list starts with q itself.
  EXPECT_EQ(mpi_cmp(factors->list[0], q), 0);
  mpi_ptr r(mpi_alloc(0)), pm1(mpi_alloc(0)), qm1(mpi_alloc(0));
  mpi_sub_ui(pm1.get(), p, 1);
  // q must divide p - 1, or there is no subgroup of order q to sign in.
  mpi_fdiv_r(r.get(), pm1.get(), q);
  EXPECT_EQ(mpi_cmp_ui(r.get(), 0), 0);
  // A g of 1 would pass the power test on the next line for any q, so it is ruled out separately.
  EXPECT_NE(mpi_cmp_ui(g, 1), 0);
  EXPECT_TRUE(powm_is_one(g, q, p));
  mpi_sub_ui(qm1.get(), q, 1);
  EXPECT_GT(mpi_cmp_ui(x, 0), 0);
  // x lies strictly between 0 and q - 1.
  EXPECT_LT(mpi_cmp(x, qm1.get()), 0);
  EXPECT_TRUE(mpi_is_secure(x));
  mpi_powm(r.get(), g, x, p);
  EXPECT_EQ(mpi_cmp(r.get(), y), 0);
  EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_DSA, k), 0);
}

TEST_F(DsaTest, FreshKPerSignatureAndTheRangeChecks) {
  KeyArray &k = *key;
  mpi_ptr h(mpi_hex("A9993E364706816ABA3E25717850C26C9CD0D89D"));
  KeyArray s1, s2;
  ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, s1, h.get(), k), 0);
  ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, s2, h.get(), k), 0);
  // r comes from g^k alone and not from the digest, so two equal r values would mean that k was
  // used twice.
  EXPECT_NE(mpi_cmp(s1[0], s2[0]), 0);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), s1, k), 0);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), s2, k), 0);

  // r or s of 0 or q is refused before any arithmetic.
  MPI q = k[1];
  // Four cases, each spoiling one value and keeping the other good: which = 1 with zero = false
  // gives (r, q).
  for (int which : {0, 1}) {
    for (bool zero : {true, false}) {
      KeyArray bad;
      bad[0] = mpi_copy(s1[0]);
      bad[1] = mpi_copy(s1[1]);
      // The slot owns its copy, which has to be freed before the pointer is overwritten.
      mpi_free(bad[static_cast<size_t>(which)]);
      bad[static_cast<size_t>(which)] = zero ? mpi_ui(0) : mpi_copy(q);
      EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), bad, k), K27ERR_BAD_SIGNATURE) << which << zero;
    }
  }
}

TEST_F(DsaTest, MissingValuesWrongIdentifiersAndABadSecretKey) {
  KeyArray &k = *key;
  mpi_ptr h(mpi_ui(12345));
  KeyArray sig;
  EXPECT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig, nullptr, k), K27ERR_BAD_MPI);
  EXPECT_EQ(dsa_sign(PUBKEY_ALGO_ELGAMAL_E, sig, h.get(), k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, nullptr, sig, k), K27ERR_BAD_MPI);
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_DSA, h.get(), sig, k), K27ERR_BAD_MPI);  // r, s missing
  EXPECT_EQ(dsa_verify(PUBKEY_ALGO_RSA, h.get(), sig, k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  // None of the refused calls left a value behind in the output.
  EXPECT_EQ(sig[0], nullptr);

  // Holds x while its slot is empty. The checks in between are EXPECTs, so a failure still reaches
  // the line that puts it back.
  MPI x = k[4];
  k[4] = nullptr;
  EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_DSA, k), K27ERR_BAD_MPI);
  EXPECT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig, h.get(), k), K27ERR_BAD_MPI);
  k[4] = x;
  // Now y no longer equals g^x mod p, which the secret key check must notice. The subtraction
  // below restores the shared key.
  mpi_add_ui(k[3], k[3], 1);
  EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_DSA, k), K27ERR_BAD_SECRET_KEY);
  mpi_sub_ui(k[3], k[3], 1);
  EXPECT_EQ(dsa_check_secret_key(PUBKEY_ALGO_RSA, k), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(dsa_get_nbits(PUBKEY_ALGO_RSA, k), 0u);

  KeyArray other;
  EXPECT_EQ(dsa2_generate(PUBKEY_ALGO_ELGAMAL_E, 1024, 160, other, nullptr), K27ERR_UNKNOWN_PUBKEY_ALGORITHM);
}

TEST_F(DsaTest, ProgressOnlyWhileDebugging) {
  std::string seen;
  // The callback keeps the address of seen, a local, and so is removed again at the end of the
  // test.
  register_pk_dsa_progress(collect_progress, &seen);
  mpi_ptr h(mpi_ui(99));
  KeyArray sig;
  ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig, h.get(), *key), 0);
  EXPECT_EQ(seen, "");
  register_pk_dsa_progress(nullptr, nullptr);
}

// The values are hex: 17 is 23 and 0B is 11, which divides 22. 0C makes q an even 12, and 18 makes
// p an even 24.
TEST(DsaHostileTest, DegenerateKeysNeitherTrapNorHang) {
  // p, q, g, y, x as a crafted key could carry them.
  const char *cases[][5] = {
      {"17", "", "02", "03", "05"},   {"17", "01", "02", "03", "05"}, {"", "0B", "02", "03", "05"},
      {"17", "0C", "02", "03", "05"}, {"17", "0B", "", "", ""},       {"18", "0B", "02", "03", "05"},
  };
  for (const auto &c : cases) {
    KeyArray k;
    for (size_t i = 0; i < 5; i++) {
      k[i] = mpi_hex(c[i]);
    }
    mpi_ptr h(mpi_ui(7));
    KeyArray sig;
    const int rc = dsa_sign(PUBKEY_ALGO_DSA, sig, h.get(), k);
    // With q at 0 or 1 there is no k between 0 and q, so signing must refuse. The ones stored
    // below give verification values to work on, as missing ones would end in K27ERR_BAD_MPI
    // instead.
    if (mpi_cmp_ui(k[1], 1) <= 0) {
      EXPECT_EQ(rc, K27ERR_BAD_SECRET_KEY);
      sig[0] = mpi_ui(1);
      sig[1] = mpi_ui(1);
    } else {
      EXPECT_EQ(rc, 0);
    }
    const int vrc = dsa_verify(PUBKEY_ALGO_DSA, h.get(), sig, k);
    // Either answer will do, since such keys have no meaningful result; what counts is that the
    // call returns.
    EXPECT_TRUE(vrc == 0 || vrc == K27ERR_BAD_SIGNATURE) << vrc;
    // The result is ignored on purpose: the call only has to come back.
    dsa_check_secret_key(PUBKEY_ALGO_DSA, k);
  }
}

}  // namespace
