// Session keys of public-key recipients against the RSA key of sq-rsa.tsk:
// type 2 frames made here (well-formed or damaged in one way each) are
// encrypted to its encryption subkey and recovered through the key
// database, as a session-key packet names them or for a hidden recipient.
#include <cstring>
#include <string>

#include "child-run.h"
#include "keydb-helpers.h"
#include "runtime/options.h"
#include "message/pubkey-enc.h"
#include "packet/seskey.h"
#include "runtime/status.h"

namespace {

using namespace kdb_test;

// Alice's encryption subkey.
constexpr char kRecipient[] = "5A9E5C9801BF3A11";

std::string frame_of(MPI a) {
  unsigned n;
  byte *p = mpi_get_buffer(a, &n, nullptr);
  std::string s(reinterpret_cast<char *>(p), n);
  xfree(p);
  return s;
}

MPI mpi_of(const std::string &s) {
  MPI a = mpi_alloc(mpi_nlimb_hint_from_nbytes(static_cast<unsigned>(s.size())));
  mpi_set_buffer(a, reinterpret_cast<const byte *>(s.data()), static_cast<unsigned>(s.size()), 0);
  return a;
}

std::string sum_of(const std::string &key) {
  u16 sum = 0;
  for (char c : key) {
    sum = static_cast<u16>(sum + static_cast<byte>(c));
  }
  return pkt_test::be(sum, 2);
}

struct Recovered {
  int rc;
  std::string err;
};

// The session key of a packet holding frame (its bytes without the leading
// zero), encrypted to the recipient; the packet names it unless hidden.
// The child exits with the result, or 100 when a good result's key is not
// want_key.
Recovered recover(const std::string &frame, bool hidden, const std::string &want_key, int want_algo) {
  const ChildResult r = run_in_child([&] {
    TrustedHome home;
    home.add("pub.kr", read_file(std::string(ORVIX_TEST_DATA) + "/packets/sq-rsa.cert"));
    home.add("sec.kr", read_file(std::string(ORVIX_TEST_DATA) + "/packets/sq-rsa.tsk"));
    if (keydb_add_resource("pub.kr", 0, 0) || keydb_add_resource("sec.kr", 0, 1)) {
      ::_exit(98);
    }
    opt.batch = 1;
    set_status_fd(2);
    u32 kid[2];
    keyid_of(kRecipient, kid);
    PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    if (get_pubkey(pk, kid)) {
      ::_exit(97);
    }
    PKT_pubkey_enc enc{};
    enc.version = 3;
    enc.pubkey_algo = PUBKEY_ALGO_RSA;
    enc.keyid[0] = hidden ? 0 : kid[0];
    enc.keyid[1] = hidden ? 0 : kid[1];
    MPI plain = mpi_of(frame);
    if (pubkey_encrypt(PUBKEY_ALGO_RSA, enc.data, plain, pk->pkey)) {
      ::_exit(96);
    }
    DEK *dek = static_cast<DEK *>(xmalloc_secure_clear(sizeof(DEK)));
    const int rc = get_session_key(&enc, dek);
    if (!rc && (std::string(reinterpret_cast<char *>(dek->key), static_cast<size_t>(dek->keylen)) != want_key ||
                dek->algo != want_algo)) {
      ::_exit(100);
    }
    ::_exit(rc);
  });
  return {r.status, r.err};
}

TEST(SessionKeyRecovery, FramesGoodAndDamaged) {
  const std::string key(reinterpret_cast<const char *>("0123456789abcdef0123456789ABCDEF"), 32);
  const std::string key16 = key.substr(0, 16);
  DEK dek{};
  dek.algo = CIPHER_ALGO_AES256;
  dek.keylen = 32;
  std::memcpy(dek.key, key.data(), 32);
  MPI good = encode_session_key(&dek, 3072);
  ASSERT_TRUE(good);
  const std::string frame = frame_of(good);
  mpi_free(good);
  ASSERT_EQ(frame.size(), 383u);
  const std::string pad = frame.substr(0, frame.size() - 36);  // 02 and the padding
  const std::string algo = std::string(1, CIPHER_ALGO_AES256);

  struct Row {
    const char *what;
    std::string frame;
    int rc;
    const char *message;
  };
  std::string bad_sum = frame;
  bad_sum.back() ^= 1;
  std::string old_form = frame;
  old_form[0] = 1;
  old_form.back() = 2;
  std::string wrong_type = frame;
  wrong_type[0] = 3;
  const Row rows[] = {
      {"good", frame, 0, nullptr},
      {"wrong sum", bad_sum, K27ERR_WRONG_SECRET_KEY_USED, nullptr},
      // A padding without its end: nothing is left for the key.
      {"no zero after the padding", std::string(1, 2) + std::string(382, '\x5a'), K27ERR_WRONG_SECRET_KEY_USED,
       nullptr},
      {"old encoding", old_form, K27ERR_UNKNOWN_CIPHER_ALGORITHM, "old encoding of the DEK is not supported"},
      {"wrong type", wrong_type, K27ERR_WRONG_SECRET_KEY_USED, nullptr},
      // AES-256 named with a 16-byte key.
      {"wrong key length", pad.substr(0, pad.size() - 16) + std::string(1, '\0') + algo + key16 + sum_of(key16),
       K27ERR_WRONG_SECRET_KEY_USED, nullptr},
      {"unknown cipher", pad + std::string(1, '\0') + std::string(1, 99) + key + sum_of(key),
       K27ERR_UNKNOWN_CIPHER_ALGORITHM, "cipher algorithm 99 is unknown or disabled"},
      {"too short", std::string("\x02\x01\x00\x07\x01\x00", 6), K27ERR_WRONG_SECRET_KEY_USED, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const Recovered got = recover(r.frame, false, key, CIPHER_ALGO_AES256);
    EXPECT_EQ(got.rc, r.rc) << got.err;
    if (r.message) {
      EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
    }
  }
}

TEST(SessionKeyRecovery, HiddenRecipient) {
  // Every secret key and subkey of Alice is RSA and unprotected: each is
  // tried in turn until the encryption subkey gives a good frame.
  const std::string key = "sixteen byte key";
  DEK dek{};
  dek.algo = CIPHER_ALGO_AES;
  dek.keylen = 16;
  std::memcpy(dek.key, key.data(), 16);
  MPI good = encode_session_key(&dek, 3072);
  const Recovered got = recover(frame_of(good), true, key, CIPHER_ALGO_AES);
  mpi_free(good);
  EXPECT_EQ(got.rc, 0) << got.err;
  EXPECT_NE(got.err.find("anonymous recipient; trying secret key 99D4E4E0 ...\n"), std::string::npos) << got.err;
  EXPECT_NE(got.err.find("anonymous recipient; trying secret key 01BF3A11 ...\n"), std::string::npos) << got.err;
  EXPECT_NE(got.err.find("okay, we are the anonymous recipient."), std::string::npos) << got.err;
  // The search stops at the key that fits.
  EXPECT_EQ(got.err.find("trying secret key 0687A549"), std::string::npos) << got.err;
  // A frame no key opens: nothing found.
  const Recovered none = recover(std::string(1, 2) + std::string(382, '\x5a'), true, key, CIPHER_ALGO_AES);
  EXPECT_EQ(none.rc, K27ERR_SECRET_KEY_NOT_AVAILABLE) << none.err;
}

}  // namespace
