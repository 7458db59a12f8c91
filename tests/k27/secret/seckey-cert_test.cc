// Secret-key protection over a real key (the unprotected RSA primary key of
// sq-rsa.tsk): protection and unprotection round trips, the protected forms
// written by other programs (RFC 4880, 5.5.3: SHA-1 hash, encrypted 16-bit
// sum, a sum left in the clear, version 3 MPIs), what a wrong passphrase or
// garbage leaves behind, and the tries with their status lines.
#include <cstring>
#include <string>
#include <vector>

#include "child-run.h"
#include "keydb-helpers.h"
#include "runtime/main.h"
#include "secret/seckey-cert.h"
#include "runtime/status.h"

namespace {

using namespace kdb_test;

constexpr char kPass[] = "the passphrase";

// The first secret key packet of the fixture, unprotected.
PKT_secret_key *alice_secret_key() {
  IOBUF a = pkt_test::mem_input(read_file(std::string(ORVIX_TEST_DATA) + "/packets/sq-rsa.tsk"));
  PACKET pkt;
  init_packet(&pkt);
  EXPECT_EQ(parse_packet(a, &pkt), 0);
  (void)iobuf_close(a);
  EXPECT_EQ(pkt.pkttype, PKT_SECRET_KEY);
  EXPECT_FALSE(pkt.pkt.secret_key->is_protected);
  return pkt.pkt.secret_key;
}

// The wire form of the secret MPIs (bit counts and values), in order.
std::string secret_mpis(PKT_secret_key *sk) {
  std::string s;
  for (int i = pubkey_get_npkey(sk->pubkey_algo); i < pubkey_get_nskey(sk->pubkey_algo); i++) {
    unsigned n;
    byte *p = mpi_get_buffer(sk->skey[i], &n, nullptr);
    s += pkt_test::be(mpi_get_nbits(sk->skey[i]), 2) + std::string(reinterpret_cast<char *>(p), n);
    xfree(p);
  }
  return s;
}

std::string opaque(MPI a) {
  unsigned n;
  const char *p = static_cast<const char *>(mpi_get_opaque(a, &n));
  return std::string(p, n);
}

u16 sum16(const std::string &s) { return checksum(reinterpret_cast<const byte *>(s.data()), s.size()); }

std::string sha1(const std::string &s) {
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA1, 0);
  md_write(md, reinterpret_cast<const byte *>(s.data()), s.size());
  md_final(md);
  std::string d(reinterpret_cast<char *>(md_read(md, DIGEST_ALGO_SHA1)), 20);
  md_close(md);
  return d;
}

// The protection header of a key with CAST5 and an iterated and salted
// SHA-1 specifier, and the key its passphrase gives.
DEK protection(PKT_secret_key *sk, const char *pass = kPass) {
  sk->protect.algo = CIPHER_ALGO_CAST5;
  sk->protect.s2k.mode = 3;
  sk->protect.s2k.hash_algo = DIGEST_ALGO_SHA1;
  std::memcpy(sk->protect.s2k.salt, "saltsalt", 8);
  sk->protect.s2k.count = 96;
  sk->protect.ivlen = 8;
  std::memcpy(sk->protect.iv, "ivivivIV", 8);
  DEK dek{};
  dek.algo = CIPHER_ALGO_CAST5;
  hash_passphrase(&dek, pass, &sk->protect.s2k, 0);
  return dek;
}

// OpenPGP CFB over the pieces in turn, resynchronised before each piece
// after the first when resync is set.
std::vector<std::string> encrypt(const DEK &dek, const byte *iv, const std::vector<std::string> &pieces,
                                 bool resync) {
  CIPHER_HANDLE hd = cipher_open(dek.algo, CIPHER_MODE_AUTO_CFB, 0);
  EXPECT_EQ(cipher_setkey(hd, dek.key, static_cast<unsigned>(dek.keylen)), 0);
  cipher_setiv(hd, iv, 8);
  std::vector<std::string> out;
  for (const std::string &p : pieces) {
    if (resync) {
      cipher_sync(hd);
    }
    std::string c(p.size(), '\0');
    cipher_encrypt(hd, reinterpret_cast<byte *>(c.data()), reinterpret_cast<const byte *>(p.data()),
                   static_cast<unsigned>(p.size()));
    out.push_back(c);
  }
  cipher_close(hd);
  return out;
}

MPI opaque_mpi(const std::string &s) {
  byte *p = static_cast<byte *>(xmalloc(s.size() ? s.size() : 1));
  std::memcpy(p, s.data(), s.size());
  return mpi_set_opaque(nullptr, p, static_cast<unsigned>(s.size()));
}

// Puts the one encrypted block of a version 4 key in place of the secret
// MPIs.
void set_v4_block(PKT_secret_key *sk, const std::string &block, int sha1chk) {
  const int npkey = pubkey_get_npkey(sk->pubkey_algo);
  for (int i = npkey; i < pubkey_get_nskey(sk->pubkey_algo); i++) {
    mpi_free(sk->skey[i]);
    sk->skey[i] = nullptr;
  }
  sk->skey[npkey] = opaque_mpi(block);
  sk->protect.sha1chk = static_cast<byte>(sha1chk);
  sk->is_protected = 1;
}

struct Unprotected {
  int rc;
  std::string err;
};

// The secret slots as they are held, opaque or not.
std::string slots(PKT_secret_key *sk) {
  std::string s;
  for (int i = pubkey_get_npkey(sk->pubkey_algo); i < pubkey_get_nskey(sk->pubkey_algo); i++) {
    s += !sk->skey[i] ? "-" : mpi_is_opaque(sk->skey[i]) ? "o" + opaque(sk->skey[i]) : "m";
  }
  return s;
}

// check_secret_key in batch mode with the passphrase given by --passphrase,
// in a child.
// A success must give the MPIs mpis (when given); a failure must leave the
// key as it was (status 100 and 101 tell otherwise).
Unprotected unprotect(PKT_secret_key *sk, const std::string &pass, int n, const std::string *mpis) {
  const ChildResult r = run_in_child([&] {
    opt.batch = 1;
    set_passphrase_from_string(pass.c_str());
    set_status_fd(2);
    const std::string before = slots(sk);
    const int was_protected = sk->is_protected;
    const int rc = check_secret_key(sk, n);
    if (!rc && mpis && *mpis != secret_mpis(sk)) {
      ::_exit(100);
    }
    if (rc && (slots(sk) != before || sk->is_protected != was_protected)) {
      ::_exit(101);
    }
    ::_exit(rc);
  });
  return {r.status, r.err};
}

TEST(SecretKeyProtection, RoundTripWithBothChecks) {
  for (int simple : {0, 1}) {
    SCOPED_TRACE(simple);
    PKT_secret_key *sk = alice_secret_key();
    const std::string plain = secret_mpis(sk);
    EXPECT_EQ(is_secret_key_protected(sk), 0);
    DEK dek = protection(sk);
    opt.simple_sk_checksum = simple;
    ASSERT_EQ(protect_secret_key(sk, &dek), 0);
    opt.simple_sk_checksum = 0;
    EXPECT_EQ(is_secret_key_protected(sk), CIPHER_ALGO_CAST5);
    EXPECT_EQ(sk->protect.sha1chk, !simple);
    const int npkey = pubkey_get_npkey(sk->pubkey_algo);
    ASSERT_TRUE(mpi_is_opaque(sk->skey[npkey]));
    EXPECT_FALSE(sk->skey[npkey + 1]);
    const std::string block = opaque(sk->skey[npkey]);
    EXPECT_EQ(block.size(), plain.size() + (simple ? 2 : 20));
    // Encrypted, the block is no secret: it takes no room in the secure pool.
    unsigned len = 0;
    EXPECT_FALSE(m_is_secure(mpi_get_opaque(sk->skey[npkey], &len)));
    // The block is the CFB stream of the MPIs and their check, under a new IV.
    const std::string tail = simple ? pkt_test::be(sum16(plain), 2) : sha1(plain);
    EXPECT_EQ(block, encrypt(dek, sk->protect.iv, {plain + tail}, false)[0]);
    // Protecting again changes nothing.
    ASSERT_EQ(protect_secret_key(sk, &dek), 0);
    EXPECT_EQ(opaque(sk->skey[npkey]), block);
    const Unprotected u = unprotect(sk, kPass, 0, &plain);
    EXPECT_EQ(u.rc, 0) << u.err;
    EXPECT_NE(u.err.find("[ORVIX:] GOOD_PASSPHRASE"), std::string::npos) << u.err;
    free_secret_key(sk);
  }
}

// Protected forms made by hand: (what, expected result, message).
TEST(SecretKeyProtection, ProtectedForms) {
  PKT_secret_key *base = alice_secret_key();
  const std::string plain = secret_mpis(base);
  const u16 sum = sum16(plain);
  struct Row {
    const char *what;
    int rc;
    const char *message;
  };
  const Row rows[] = {
      {"sha1", 0, nullptr},
      {"sum", 0, nullptr},
      {"plain sum", 0, nullptr},
      {"short sha1", K27ERR_BAD_PASSPHRASE, "not enough bytes for SHA-1 checksum"},
      {"short sum", K27ERR_BAD_PASSPHRASE, "not enough bytes for checksum"},
      {"wrong passphrase", K27ERR_BAD_PASSPHRASE, "BAD_PASSPHRASE"},
      {"garbage values", K27ERR_BAD_PASSPHRASE, "BAD_PASSPHRASE"},
      {"mpi past the end", K27ERR_BAD_PASSPHRASE, "BAD_PASSPHRASE"},
      {"v3", 0, nullptr},
      {"v3 wrong sum", K27ERR_BAD_PASSPHRASE, "BAD_PASSPHRASE"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    PKT_secret_key *sk = copy_secret_key(nullptr, base);
    const DEK dek = protection(sk);
    const std::string what = r.what;
    std::string pass = kPass;
    if (what == "sha1" || what == "wrong passphrase") {
      set_v4_block(sk, encrypt(dek, sk->protect.iv, {plain + sha1(plain)}, false)[0], 1);
      if (what == "wrong passphrase") {
        pass = "not it";
      }
    } else if (what == "sum") {
      set_v4_block(sk, encrypt(dek, sk->protect.iv, {plain + pkt_test::be(sum, 2)}, false)[0], 0);
    } else if (what == "plain sum") {
      set_v4_block(sk, encrypt(dek, sk->protect.iv, {plain}, false)[0] + pkt_test::be(sum, 2), 0);
    } else if (what == "short sha1") {
      set_v4_block(sk, encrypt(dek, sk->protect.iv, {std::string(19, 'x')}, false)[0], 1);
    } else if (what == "short sum") {
      set_v4_block(sk, encrypt(dek, sk->protect.iv, {"x"}, false)[0], 0);
    } else if (what == "garbage values") {
      // Well-formed MPIs with the right sum that are not the key's: a byte
      // of p changed.
      std::string other = plain;
      const size_t p_at = 2 + (mpi_get_nbits(base->skey[2]) + 7) / 8 + 2;
      other[p_at + 5] ^= 1;
      set_v4_block(sk, encrypt(dek, sk->protect.iv, {other + pkt_test::be(sum16(other), 2)}, false)[0], 0);
    } else if (what == "mpi past the end") {
      // The last MPI claims more bits than the block holds.
      std::string cut = plain.substr(0, plain.size() - 5);
      set_v4_block(sk, encrypt(dek, sk->protect.iv, {cut + pkt_test::be(sum16(cut), 2)}, false)[0], 0);
    } else {
      // Version 3: each value encrypted on its own, its bit count in the clear.
      sk->version = 3;
      const int npkey = pubkey_get_npkey(sk->pubkey_algo);
      std::vector<std::string> counts, values;
      for (int i = npkey; i < pubkey_get_nskey(sk->pubkey_algo); i++) {
        unsigned n;
        byte *p = mpi_get_buffer(sk->skey[i], &n, nullptr);
        counts.push_back(pkt_test::be(mpi_get_nbits(sk->skey[i]), 2));
        values.emplace_back(reinterpret_cast<char *>(p), n);
        xfree(p);
      }
      const std::vector<std::string> enc = encrypt(dek, sk->protect.iv, values, true);
      for (size_t i = 0; i < enc.size(); i++) {
        mpi_free(sk->skey[npkey + i]);
        sk->skey[npkey + i] = opaque_mpi(counts[i] + enc[i]);
      }
      sk->csum = what == "v3" ? sum : static_cast<u16>(sum + 1);
      sk->is_protected = 1;
    }
    const Unprotected u = unprotect(sk, pass, 0, &plain);
    EXPECT_EQ(u.rc, r.rc) << u.err;
    if (r.message) {
      EXPECT_NE(u.err.find(r.message), std::string::npos) << u.err;
    }
    free_secret_key(sk);
  }
  free_secret_key(base);
}

TEST(SecretKeyProtection, TriesAndKeysWithoutSecretParts) {
  PKT_secret_key *base = alice_secret_key();
  const auto count = [](const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += what.size()) {
      n++;
    }
    return n;
  };
  {
    // Unprotected: the sums decide.
    EXPECT_EQ(unprotect(base, "", 0, nullptr).rc, 0);
    PKT_secret_key *sk = copy_secret_key(nullptr, base);
    sk->csum++;
    EXPECT_EQ(unprotect(sk, "", 0, nullptr).rc, K27ERR_CHECKSUM_ERROR);
    free_secret_key(sk);
  }
  PKT_secret_key *sk = copy_secret_key(nullptr, base);
  DEK dek = protection(sk);
  ASSERT_EQ(protect_secret_key(sk, &dek), 0);
  // A static passphrase is tried once, whatever the count.
  Unprotected u = unprotect(sk, "wrong", 3, nullptr);
  EXPECT_EQ(u.rc, K27ERR_BAD_PASSPHRASE);
  EXPECT_EQ(count(u.err, "[ORVIX:] BAD_PASSPHRASE"), 1u) << u.err;
  // In batch mode without any source every try gets the empty passphrase:
  // three tries, the later two with the try-again text; the default is one.
  for (int n : {3, 0}) {
    const ChildResult r = run_in_child([&] {
      opt.batch = 1;
      set_status_fd(2);
      ::_exit(check_secret_key(sk, n));
    });
    EXPECT_EQ(r.status, K27ERR_BAD_PASSPHRASE);
    EXPECT_EQ(count(r.err, "[ORVIX:] BAD_PASSPHRASE"), n ? 3u : 1u) << r.err;
    EXPECT_EQ(count(r.err, "Invalid passphrase; please try again ..."), n ? 2u : 0u) << r.err;
  }
  free_secret_key(sk);

  // Mode 1001 has no secret parts; a card key (1002) passes without a
  // passphrase.
  for (int mode : {1001, 1002}) {
    sk = copy_secret_key(nullptr, base);
    sk->is_protected = 1;
    sk->protect.algo = CIPHER_ALGO_CAST5;
    sk->protect.s2k.mode = mode;
    EXPECT_EQ(is_secret_key_protected(sk), mode == 1001 ? -3 : -2);
    u = unprotect(sk, kPass, 0, nullptr);
    EXPECT_EQ(u.rc, mode == 1001 ? K27ERR_GENERAL_ERROR : 0) << u.err;
    EXPECT_EQ(u.err.find("NEED_PASSPHRASE"), std::string::npos) << u.err;
    EXPECT_EQ(u.err.find("secret key parts are not available") != std::string::npos, mode == 1001) << u.err;
    free_secret_key(sk);
  }
  free_secret_key(base);
}

}  // namespace
