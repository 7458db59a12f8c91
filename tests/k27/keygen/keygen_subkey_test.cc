// A subkey added to an existing key (the key editor's addkey), with the
// questions answered on a command descriptor: an unprotected and a
// protected primary key, and the refusals before anything is asked.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "child-run.h"
#include "keygen/keygen.h"
#include "runtime/options.h"
#include "secret/passphrase.h"
#include "pk-test-util.h"
#include "secret/seckey-cert.h"
#include "util.h"

namespace {

// A key block pair of an RSA primary key with its user ID, as the
// generation sequence makes it; protected when a passphrase is given.
struct KeyPair {
  KBNODE pub = nullptr, sec = nullptr;
  KeyPair(u32 created, const char *passphrase) {
    start_tree(&pub);
    start_tree(&sec);
    STRING2KEY s2k = {};
    s2k.mode = 3;
    s2k.hash_algo = DIGEST_ALGO_SHA1;
    DEK *dek = nullptr;
    if (passphrase) {
      set_next_passphrase(passphrase);
      dek = passphrase_to_dek(nullptr, 0, CIPHER_ALGO_AES, &s2k, 2, nullptr, nullptr);
      set_next_passphrase(nullptr);
    }
    PKT_secret_key *sk = nullptr;
    EXPECT_EQ(do_create(PUBKEY_ALGO_RSA, 1024, pub, sec, dek, &s2k, &sk, created, 0, 0), 0);
    write_uid(pub, "Sue Subkey <sue@example.org>");
    write_uid(sec, "Sue Subkey <sue@example.org>");
    EXPECT_EQ(write_selfsigs(sec, pub, sk, USAGE_SIGN, created), 0);
    free_secret_key(sk);
    xfree(dek);
  }
  ~KeyPair() {
    release_kbnode(pub);
    release_kbnode(sec);
  }
  KeyPair(const KeyPair &) = delete;
  KeyPair &operator=(const KeyPair &) = delete;

  KBNODE last(int pkttype) const {
    KBNODE found = nullptr;
    for (KBNODE n = pkttype == PKT_SECRET_SUBKEY ? sec : pub; n; n = n->next) {
      if (n->pkt->pkttype == pkttype) {
        found = n;
      }
    }
    return found;
  }
};

// Runs generate_subkeypair in a child with answers on the command
// descriptor; its output: the result, the subkey packets found after it
// and whether the new secret subkey opens with the passphrase given.
std::string add_subkey(u32 created, const char *passphrase, const std::string &answers, int ignore_time = 0) {
  ChildResult r = run_in_child([&] {
    opt = ovx_options{};
    opt.ignore_time_conflict = ignore_time;
    tty_no_terminal(1);
    opt.s2k_cipher_algo = CIPHER_ALGO_AES;
    KeyPair keys(created, passphrase);
    int fds[2];
    if (::pipe(fds) || ::write(fds[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) {
      return;
    }
    ::close(fds[1]);
    opt.command_fd = fds[0];
    const int okay = generate_subkeypair(keys.pub, keys.sec);
    KBNODE sub = keys.last(PKT_SECRET_SUBKEY);
    KBNODE binding = sub ? sub->next : nullptr;
    std::printf("%d %d %d", okay, sub != nullptr, binding && binding->pkt->pkttype == PKT_SIGNATURE);
    if (sub) {
      PKT_secret_key *sk = sub->pkt->pkt.secret_key;
      std::printf(" %d", sk->is_protected);
      if (sk->is_protected) {
        set_next_passphrase(passphrase);
        std::printf(" %d", check_secret_key(sk, 1));
      }
    }
    // Nothing may be left unanswered or unasked.
    char c;
    std::printf(" %s", ::read(fds[0], &c, 1) == 0 ? "all-read" : "left-over");
  });
  return r.out + "|" + r.err;
}

TEST(KeygenSubkey, UnprotectedPrimary) {
  // RSA encrypt only, 1024 bits, no expiry.
  const std::string out = add_subkey(make_timestamp() - 10, nullptr, "6\n1024\n0\n");
  EXPECT_EQ(out.substr(0, out.find('|')), "1 1 1 0 all-read") << out;
}

TEST(KeygenSubkey, ProtectedPrimaryLendsItsPassphrase) {
  // One passphrase answer unlocks the primary; the subkey is protected with
  // it without a second question.
  const std::string out = add_subkey(make_timestamp() - 10, "sue pw", "sue pw\n6\n1024\n0\n");
  EXPECT_EQ(out.substr(0, out.find('|')), "1 1 1 1 0 all-read") << out;
}

TEST(KeygenSubkey, KeyFromTheFuture) {
  const u32 future = make_timestamp() + 100000;
  std::string out = add_subkey(future, nullptr, "");
  EXPECT_EQ(out.substr(0, out.find('|')), "0 0 0 all-read") << out;
  EXPECT_NE(out.find("seconds in future (time warp or clock problem)"), std::string::npos) << out;
  EXPECT_NE(out.find("Key generation failed: timestamp conflict"), std::string::npos) << out;
  out = add_subkey(future, nullptr, "6\n1024\n0\n", 1);
  EXPECT_EQ(out.substr(0, out.find('|')), "1 1 1 0 all-read") << out;
}

// generate_raw_key in a child, protected with the passphrase asked before
// (answered on the command descriptor): the size used and the protection
// of both keys handed out.
std::string raw_key(unsigned nbits, const std::string &passphrase) {
  ChildResult r = run_in_child([&] {
    opt = ovx_options{};
    opt.s2k_cipher_algo = CIPHER_ALGO_AES;
    tty_no_terminal(1);
    int fds[2];
    const std::string answers = passphrase + "\n";
    if (::pipe(fds) || ::write(fds[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) {
      return;
    }
    ::close(fds[1]);
    opt.command_fd = fds[0];
    STRING2KEY *s2k = nullptr;
    DEK *dek = do_ask_passphrase(&s2k);
    PKT_secret_key *plain = nullptr, *key = nullptr;
    const int rc = generate_raw_key(PUBKEY_ALGO_RSA, nbits, 1600000000, dek, s2k, &plain, &key);
    xfree(dek);
    xfree(s2k);
    std::printf("%d %u %d %d", rc, key ? nbits_from_sk(key) : 0, plain ? plain->is_protected : -1,
                key ? key->is_protected : -1);
    if (key && plain) {
      set_next_passphrase(passphrase.c_str());
      std::printf(" %d %d", key->is_protected ? check_secret_key(key, 1) : 0, cmp_secret_keys(key, plain));
      free_secret_key(key);
      free_secret_key(plain);
    }
  });
  return r.out + "|" + r.err;
}

TEST(KeygenSubkey, RawKeys) {
  std::string out = raw_key(1000, "raw pw");
  EXPECT_EQ(out.substr(0, out.find('|')), "0 1024 0 1 0 0") << out;
  EXPECT_NE(out.find("keysize rounded up to 1024 bits"), std::string::npos) << out;
  // Without a passphrase the key for the backup file is left unprotected.
  out = raw_key(100, "");
  EXPECT_EQ(out.substr(0, out.find('|')), "0 512 0 0 0 0") << out;
  EXPECT_NE(out.find("keysize invalid; using 512 bits"), std::string::npos) << out;
}

}  // namespace
