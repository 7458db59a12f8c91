// The cipher handle: NIST SP 800-38A vectors through ECB, CBC and CFB, CFB
// over any split (bulk and per-block paths against a reference model), the
// OpenPGP resynchronisation, IV setup and invalid modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher.h"
#include "rijndael.h"
#include "vecfile.h"
#include "test-hooks.h"

namespace {

// Drives cipher handles through open, key setup, IV setup and encryption or decryption, in that
// order, and compares both the output and the handle's chaining state with what is expected.
// Published vectors give the expected output for ECB, CBC and CFB; for CFB over split input a
// byte-wise model built on an ECB handle also predicts the register, the previous register and the
// count of unused keystream bytes. Secure memory is set up by a global test environment, because
// open_keyed asks for handles that live there.
class SecmemEnv : public testing::Environment {
 public:
  void SetUp() override { secmem_init(32768); }
};
// Registering during static initialisation puts the environment in place before the tests run;
// googletest takes ownership of the object.
testing::Environment *const secmem_env = testing::AddGlobalTestEnvironment(new SecmemEnv);

const int all_ciphers[] = {7, 8, 9, 10, 4, 3, 2, 11, 12, 13};

// The registry gives key lengths in bits. Adding the identifier makes the keys differ between
// ciphers: byte 1 for identifier 7 is 73 + 7 = 0x50.
std::vector<byte> test_key(int algo) {
  std::vector<byte> key(cipher_get_keylen(algo) / 8);
  for (size_t i = 0; i < key.size(); i++) {
    key[i] = static_cast<byte>(i * 73 + algo);
  }
  return key;
}

cipher_ptr open_keyed(int algo, int mode, const std::vector<byte> &key, const std::vector<byte> &iv) {
  cipher_ptr h(cipher_open(algo, mode, 1));
  // Key setup must answer 0, so a key reported as weak fails the test here.
  EXPECT_EQ(cipher_setkey(h.get(), key.data(), static_cast<unsigned>(key.size())), 0);
  cipher_setiv(h.get(), iv.data(), static_cast<unsigned>(iv.size()));
  return h;
}

std::string hex(const std::vector<byte> &v) { return vec_hex(v.data(), v.size()); }
std::string hex(const byte *p, size_t n) { return vec_hex(p, n); }

// ---- Published vectors -------------------------------------------------------

int algo_for_section(const std::string &section) {
  static const std::map<std::string, int> prefixes = {
      {"AES-128/", 7}, {"AES-192/", 8}, {"AES-256/", 9}, {"TripleDES/", 2}, {"Blowfish/", 4}};
  for (const auto &[prefix, algo] : prefixes) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (section.rfind(prefix, 0) == 0) {
      return algo;
    }
  }
  // No cipher has identifier 0; check_file reports it as a failure.
  return 0;
}

// Runs each vector in one call, separate and in place, both directions.
size_t check_file(const char *file, int mode) {
  size_t checked = 0;
  for (const auto &v : load_vectors(file)) {
    const int algo = algo_for_section(v.section);
    SCOPED_TRACE(testing::Message() << file << " line " << v.line);
    EXPECT_NE(algo, 0);
    const unsigned n = static_cast<unsigned>(v.in.size());
    std::vector<byte> out(n), buf = v.in;
    auto h = open_keyed(algo, mode, v.key, v.nonce);
    cipher_encrypt(h.get(), out.data(), v.in.data(), n);
    EXPECT_EQ(hex(out), hex(v.out));
    // Each pass needs a fresh handle, because the previous call has moved the chaining state on
    // from the IV.
    h = open_keyed(algo, mode, v.key, v.nonce);
    cipher_encrypt(h.get(), buf.data(), buf.data(), n);
    EXPECT_EQ(hex(buf), hex(v.out));
    h = open_keyed(algo, mode, v.key, v.nonce);
    cipher_decrypt(h.get(), out.data(), v.out.data(), n);
    EXPECT_EQ(hex(out), hex(v.in));
    h = open_keyed(algo, mode, v.key, v.nonce);
    // buf holds the ciphertext of the in-place encryption, so this must bring back the original
    // input.
    cipher_decrypt(h.get(), buf.data(), buf.data(), n);
    EXPECT_EQ(hex(buf), hex(v.in));
    checked++;
  }
  return checked;
}

TEST(CipherHandle, Sp800_38aAndFurtherVectors) {
  EXPECT_EQ(check_file("modes/ecb.vec", CIPHER_MODE_ECB), 3u);
  EXPECT_GE(check_file("modes/cbc.vec", CIPHER_MODE_CBC), 14u);
  EXPECT_GE(check_file("modes/cfb.vec", CIPHER_MODE_CFB), 12u);
  // Without a call to cipher_sync the OpenPGP mode gives the same output as plain CFB, so the same
  // vectors apply.
  EXPECT_GE(check_file("modes/cfb.vec", CIPHER_MODE_OPENPGP_CFB), 12u);
}

// The key length given, not the row, chooses the variant.
TEST(CipherHandle, KeyLengthChoosesVariant) {
  const std::vector<byte> zero16(16), zero32(32), in(16);
  std::vector<byte> out(16);
  // The Twofish row states 256 bits, yet a 16-byte key must give the 128-bit variant.
  auto h = open_keyed(CIPHER_ALGO_TWOFISH, CIPHER_MODE_ECB, zero16, {});
  cipher_encrypt(h.get(), out.data(), in.data(), 16);
  EXPECT_EQ(hex(out), "9F589F5CF6122C32B6BFEC2F2AE8C35A");
  // A handle opened as CAMELLIA128 but given 32 bytes must agree with one opened as CAMELLIA256.
  h = open_keyed(CIPHER_ALGO_CAMELLIA128, CIPHER_MODE_ECB, zero32, {});
  auto ref = open_keyed(CIPHER_ALGO_CAMELLIA256, CIPHER_MODE_ECB, zero32, {});
  std::vector<byte> out256(16);
  cipher_encrypt(h.get(), out.data(), in.data(), 16);
  cipher_encrypt(ref.get(), out256.data(), in.data(), 16);
  EXPECT_EQ(hex(out), hex(out256));
}

// ---- CFB against a reference model -----------------------------------------

// Plain CFB with a keystream position, built on single-block ECB.
struct CfbModel {
  CfbModel(int algo, const std::vector<byte> &key, const std::vector<byte> &iv)
      : ecb(open_keyed(algo, CIPHER_MODE_ECB, key, {})), bs(cipher_get_blocksize(algo)), reg(iv), last(bs) {}

  // The register does double duty: it holds keystream bytes not yet used and, in front of them,
  // the ciphertext already produced. Once unused reaches 0 it is all ciphertext and is encrypted
  // to give the next keystream block.
  void run(byte *out, const byte *in, size_t n, bool dec) {
    for (size_t i = 0; i < n; i++) {
      if (!unused) {
        // Keeps the register as it was before encryption, which is what the handle holds in
        // lastiv.
        last = reg;
        cipher_encrypt(ecb.get(), reg.data(), reg.data(), static_cast<unsigned>(bs));
        unused = bs;
      }
      // The position is taken before the count drops: with 16-byte blocks, unused 16 gives p = 0
      // and leaves 15, and unused 6 gives p = 10.
      const size_t p = bs - unused--;
      const byte x = in[i];
      out[i] = reg[p] ^ x;
      // The ciphertext byte goes back into the register: the input when decrypting, the output
      // when encrypting. x was read before out[i] was written, so in and out may be the same
      // buffer.
      reg[p] = dec ? x : out[i];
    }
  }

  cipher_ptr ecb;
  size_t bs;
  std::vector<byte> reg, last;
  size_t unused = 0;
};

void expect_same_state(CIPHER_HANDLE h, const CfbModel &m) {
  EXPECT_EQ(hex(h->u_iv.iv, m.bs), hex(m.reg));
  EXPECT_EQ(static_cast<size_t>(h->unused), m.unused);
  // lastiv is compared only in mid-block, where part of the previous ciphertext block is no longer
  // in the register.
  if (h->unused) {
    EXPECT_EQ(hex(h->lastiv, m.bs), hex(m.last));
  }
}

// Every split of a 33-byte message into three calls, both directions, for
// every cipher: AES runs its bulk routine on runs of two or more blocks,
// on the fastest and on the portable implementation.
void cfb_every_split(int algo) {
  // 33 bytes are two 16-byte blocks or four 8-byte blocks plus one byte, so every run ends in
  // mid-block with 15 or 7 keystream bytes left.
  std::vector<byte> msg(33);
  for (size_t i = 0; i < msg.size(); i++) {
    msg[i] = static_cast<byte>(i * 7 + 1);
  }
  const auto key = test_key(algo);
  const std::vector<byte> iv(cipher_get_blocksize(algo), 0x5A);
  for (bool dec : {false, true}) {
    CfbModel ref(algo, key, iv);
    std::vector<byte> want(33);
    ref.run(want.data(), msg.data(), 33, dec);
    for (size_t i = 0; i <= 33; i++) {
      // Starting j at i and letting both reach 33 includes empty pieces in each position, 34 * 35
      // / 2 = 595 splits per direction.
      for (size_t j = i; j <= 33; j++) {
        auto h = open_keyed(algo, CIPHER_MODE_CFB, key, iv);
        std::vector<byte> got = msg;  // in place
        auto step = dec ? cipher_decrypt : cipher_encrypt;
        step(h.get(), got.data(), got.data(), static_cast<unsigned>(i));
        step(h.get(), got.data() + i, got.data() + i, static_cast<unsigned>(j - i));
        step(h.get(), got.data() + j, got.data() + j, static_cast<unsigned>(33 - j));
        ASSERT_EQ(hex(got), hex(want)) << "split " << i << "," << j << (dec ? " dec" : " enc");
        expect_same_state(h.get(), ref);
      }
    }
  }
}

TEST(CipherHandle, CfbEverySplitOf33BytesMatchesModel) {
  for (int algo : all_ciphers) {
    SCOPED_TRACE(cipher_algo_to_string(algo));
    cfb_every_split(algo);
  }
  // The value returned is handed back after the loop, so that later tests do not stay on the
  // portable code. A failed ASSERT in cfb_every_split leaves only that function, and the restoring
  // call still runs.
  const int was = rijndael_force_portable(1);
  for (int algo : {CIPHER_ALGO_AES, CIPHER_ALGO_AES192, CIPHER_ALGO_AES256}) {
    SCOPED_TRACE(testing::Message() << cipher_algo_to_string(algo) << " portable");
    cfb_every_split(algo);
  }
  rijndael_force_portable(was);
}

// Long runs in random pieces, checking the state after every piece.
TEST(CipherHandle, CfbRandomPiecesMatchModel) {
  // A fixed seed makes the pieces the same in each run.
  std::mt19937 rng(4711);
  std::vector<byte> msg(1000);
  for (auto &b : msg) {
    b = static_cast<byte>(rng());
  }
  for (int algo : all_ciphers) {
    SCOPED_TRACE(cipher_algo_to_string(algo));
    const auto key = test_key(algo);
    const std::vector<byte> iv(cipher_get_blocksize(algo), 0x33);
    for (bool dec : {false, true}) {
      CfbModel ref(algo, key, iv);
      auto h = open_keyed(algo, CIPHER_MODE_OPENPGP_CFB, key, iv);
      std::vector<byte> got(msg.size()), want(msg.size());
      for (size_t off = 0; off < msg.size();) {
        // A piece may be empty, in which case the loop just draws again; the last one is cut to
        // what remains, so a draw of 45 at offset 990 gives 10.
        const size_t n = std::min<size_t>(rng() % 70, msg.size() - off);
        (dec ? cipher_decrypt : cipher_encrypt)(h.get(), got.data() + off, msg.data() + off, static_cast<unsigned>(n));
        ref.run(want.data() + off, msg.data() + off, n, dec);
        off += n;
        expect_same_state(h.get(), ref);
      }
      EXPECT_EQ(hex(got), hex(want));
    }
  }
}

// ---- OpenPGP resynchronisation ----------------------------------------------

TEST(CipherHandle, SyncAfterTenBytesOfEightByteBlocks) {
  const auto key = test_key(CIPHER_ALGO_CAST5);
  const std::vector<byte> iv(8, 0);
  std::vector<byte> p(18), c(18);
  for (size_t i = 0; i < p.size(); i++) {
    p[i] = static_cast<byte>(0xC0 + i);
  }
  auto h = open_keyed(CIPHER_ALGO_CAST5, CIPHER_MODE_OPENPGP_CFB, key, iv);
  // Ten bytes are one full block and two bytes of the second, which leaves 8 - 2 = 6 keystream
  // bytes unused.
  cipher_encrypt(h.get(), c.data(), p.data(), 10);
  ASSERT_EQ(h->unused, 6);
  // The register now starts with ciphertext bytes 8 and 9, while bytes 2 to 7 are found only in
  // lastiv. Resynchronising joins them into the last eight ciphertext bytes and drops the unused
  // keystream.
  cipher_sync(h.get());
  EXPECT_EQ(h->unused, 0);
  EXPECT_EQ(hex(h->u_iv.iv, 8), hex(c.data() + 2, 8));  // ciphertext bytes 2 to 9
  cipher_encrypt(h.get(), c.data() + 10, p.data() + 10, 8);

  // The next block is keyed by the encryption of that register.
  auto ecb = open_keyed(CIPHER_ALGO_CAST5, CIPHER_MODE_ECB, key, {});
  std::vector<byte> ks(c.begin() + 2, c.begin() + 10);
  cipher_encrypt(ecb.get(), ks.data(), ks.data(), 8);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(c[10 + i], ks[i] ^ p[10 + i]) << i;
  }

  // Decryption with the same resynchronisation gives the plaintext back.
  auto d = open_keyed(CIPHER_ALGO_CAST5, CIPHER_MODE_OPENPGP_CFB, key, iv);
  std::vector<byte> back(18);
  // Decryption has to stop at the same ten bytes to resynchronise, or its register would differ
  // from the encrypting side's.
  cipher_decrypt(d.get(), back.data(), c.data(), 10);
  cipher_sync(d.get());
  cipher_decrypt(d.get(), back.data() + 10, c.data() + 10, 8);
  EXPECT_EQ(hex(back), hex(p));
}

TEST(CipherHandle, SyncDoesNothingInPlainCfbOrOnABlockBoundary) {
  const auto key = test_key(CIPHER_ALGO_AES);
  const std::vector<byte> iv(16, 1);
  std::vector<byte> buf(32, 9);
  auto plain = open_keyed(CIPHER_ALGO_AES, CIPHER_MODE_CFB, key, iv);
  // Stops in mid-block with 6 bytes unused, where the OpenPGP mode would resynchronise.
  cipher_encrypt(plain.get(), buf.data(), buf.data(), 10);
  const std::string reg = hex(plain->u_iv.iv, 16);
  cipher_sync(plain.get());
  EXPECT_EQ(hex(plain->u_iv.iv, 16), reg);
  EXPECT_EQ(plain->unused, 6);

  auto pgp = open_keyed(CIPHER_ALGO_AES, CIPHER_MODE_OPENPGP_CFB, key, iv);
  // Two whole blocks leave nothing unused, so the register already is the last ciphertext block.
  cipher_encrypt(pgp.get(), buf.data(), buf.data(), 32);
  const std::string reg2 = hex(pgp->u_iv.iv, 16);
  cipher_sync(pgp.get());
  EXPECT_EQ(hex(pgp->u_iv.iv, 16), reg2);
  EXPECT_EQ(pgp->unused, 0);
}

// ---- Opening and IV setup ----------------------------------------------------

TEST(CipherHandle, OpenModesAndMemory) {
  cipher_ptr h(cipher_open(CIPHER_ALGO_AES, CIPHER_MODE_AUTO_CFB, 1));
  // The automatic mode is resolved when the handle is opened; the handle never shows
  // CIPHER_MODE_AUTO_CFB here.
  EXPECT_EQ(h->mode, CIPHER_MODE_OPENPGP_CFB);
  EXPECT_EQ(h->blocksize, 16u);
  EXPECT_TRUE(m_is_secure(h.get()));
  EXPECT_EQ(h->unused, 0);
  EXPECT_EQ(hex(h->u_iv.iv, 16), std::string(32, '0'));
  // Opening accepts mode 5 as it stands; it is refused only when data is processed.
  cipher_ptr n(cipher_open(CIPHER_ALGO_TRIPLEDES, 5, 0));
  EXPECT_EQ(n->mode, 5);
  EXPECT_FALSE(m_is_secure(n.get()));
}

TEST(CipherHandle, SetivPadsCutsAndWarns) {
  cipher_ptr h(cipher_open(CIPHER_ALGO_TWOFISH, CIPHER_MODE_CFB, 0));
  // A leftover count set by hand shows that cipher_setiv clears it.
  h->unused = 3;
  std::vector<byte> iv20(20);
  for (size_t i = 0; i < iv20.size(); i++) {
    iv20[i] = static_cast<byte>(i + 1);
  }
  testing::internal::CaptureStderr();
  cipher_setiv(h.get(), iv20.data(), 20);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: cipher_setiv: ivlen=20 blklen=16"),
            std::string::npos);
  EXPECT_EQ(hex(h->u_iv.iv, 16), hex(iv20.data(), 16));
  EXPECT_EQ(h->unused, 0);

  testing::internal::CaptureStderr();
  // The shorter IV must be filled up with zeros: 4 bytes given and 12 zero bytes, with nothing
  // left from the 16 bytes set before.
  cipher_setiv(h.get(), iv20.data(), 4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ivlen=4 blklen=16"), std::string::npos);
  EXPECT_EQ(hex(h->u_iv.iv, 16), "01020304" + std::string(24, '0'));

  testing::internal::CaptureStderr();
  // No IV at all means an all-zero register and, unlike a wrong length, no warning.
  cipher_setiv(h.get(), nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(hex(h->u_iv.iv, 16), std::string(32, '0'));
}

TEST(CipherHandle, InvalidModesAndPartialBlocksEndTheProgram) {
  // The threadsafe style starts the test program anew for each death test instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  byte buf[16] = {};
  // The handle has no key: the mode check must end the program with code 2 before one is needed.
  EXPECT_EXIT(cipher_encrypt(cipher_open(CIPHER_ALGO_AES, 5, 0), buf, buf, 16), testing::ExitedWithCode(2),
              "cipher_encrypt: invalid mode 5");
  EXPECT_EXIT(cipher_decrypt(cipher_open(CIPHER_ALGO_AES, 0, 0), buf, buf, 16), testing::ExitedWithCode(2),
              "cipher_decrypt: invalid mode 0");
  // A length that is not a multiple of the block size, 15 of 16 here and 12 of 8 below, stops at
  // an assertion rather than with exit code 2.
  EXPECT_DEATH(cipher_encrypt(cipher_open(CIPHER_ALGO_AES, CIPHER_MODE_ECB, 0), buf, buf, 15), "Assertion");
  EXPECT_DEATH(cipher_decrypt(cipher_open(CIPHER_ALGO_CAST5, CIPHER_MODE_CBC, 0), buf, buf, 12), "Assertion");
}

}  // namespace
