// String-to-key against published vectors and its own rules, the coding of
// iteration counts, the order of passphrase sources, descriptor reading,
// the agent's escaping and session keys given on the command line.
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cipher.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet-helpers.h"
#include "secret/passphrase.h"
#include "util.h"

namespace {

// Derives keys with hash_passphrase and compares them with vectors from a file or with keys
// derived a second way, then follows a passphrase from its source to the key. A plain search over
// the codes serves as the check on the count coding. The Sources tests share process-wide options
// and passphrases; the fixture clears the pending and the last passphrase but not the static one.
// They compare ask(), which draws on those sources, with from_dek(), which is given the passphrase
// directly.
std::string unhex(const std::string &h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return s;
}

std::string key_of(const DEK &dek) { return std::string(reinterpret_cast<const char *>(dek.key), dek.keylen); }

// The specifier is taken by value, so the caller's copy stays as it was. The key length follows
// from the cipher: dek starts zeroed and hash_passphrase sets keylen.
std::string derive(int cipher, const std::string &pw, STRING2KEY s2k) {
  DEK dek{};
  dek.algo = cipher;
  hash_passphrase(&dek, pw.c_str(), &s2k, 0);
  return key_of(dek);
}

STRING2KEY spec(int mode, int hash, const std::string &salt = std::string(8, '\0'), u32 count = 0) {
  STRING2KEY s2k{};
  s2k.mode = mode;
  s2k.hash_algo = static_cast<byte>(hash);
  std::memcpy(s2k.salt, salt.data(), 8);
  s2k.count = count;
  return s2k;
}

// The smallest coded count that stands for at least n bytes.
byte smallest_count_for(long long n) {
  // This works because the decoded counts rise with c. Code 255 is the answer for whatever code
  // 254 cannot cover, including numbers above its own 65011712.
  for (int c = 0; c < 255; c++) {
    if (static_cast<long long>(s2k_decode_count(static_cast<u32>(c))) >= n) {
      return static_cast<byte>(c);
    }
  }
  return 255;
}

TEST(StringToKey, PublishedVectors) {
  std::ifstream in(ORVIX_TEST_DATA "/s2k/pgp_s2k.vec");
  ASSERT_TRUE(in);
  const std::map<std::string, int> hashes = {{"[OpenPGP-S2K(SHA-1)]", DIGEST_ALGO_SHA1},
                                             {"[OpenPGP-S2K(SHA-384)]", DIGEST_ALGO_SHA384}};
  int hash = 0;
  std::map<std::string, std::string> group;
  std::set<int> modes;
  // Runs the vector collected so far and empties group on each way out, so that no field carries
  // over into the next vector. The hash stays, since a section heading holds for the vectors below
  // it.
  auto run = [&]() {
    if (!hash || !group.count("Output")) {
      group.clear();
      return;
    }
    const std::string salt = unhex(group["Salt"]);
    const std::string pw = group["Passphrase"];
    const long long iterations = std::stoll(group["Iterations"]);
    STRING2KEY s2k;
    if (salt.empty() && iterations == 1) {
      s2k = spec(0, hash);
    } else if (salt.size() != 8) {
      group.clear();
      return;  // OpenPGP salts have 8 bytes
    } else if (iterations <= static_cast<long long>(8 + pw.size())) {
      // Salt and passphrase are hashed once in full even if the count is smaller, so such a vector
      // equals mode 1.
      s2k = spec(1, hash, salt);
    } else {
      const byte c = smallest_count_for(iterations);
      // Code 96 stands for 65536, but 65537 has no code of its own: the next one, 97, gives 69632.
      if (static_cast<long long>(s2k_decode_count(c)) != iterations) {
        group.clear();
        return;  // not a count the coded byte can express
      }
      s2k = spec(3, hash, salt, c);
    }
    const std::string want = unhex(group["Output"]);
    const std::string key = derive(CIPHER_ALGO_AES256, pw, s2k);
    SCOPED_TRACE("passphrase " + pw + " iterations " + group["Iterations"]);
    // The vector and the 32-byte key may differ in length, so the shorter of the two decides how
    // much is compared.
    EXPECT_EQ(key.substr(0, want.size()), want.substr(0, key.size()));
    modes.insert(s2k.mode);
    group.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      run();
    } else if (line[0] == '[') {
      // The pending vector has to run before hash changes, as it belongs to the section above.
      run();
      hash = hashes.count(line) ? hashes.at(line) : 0;
    } else if (line[0] != '#') {
      const size_t eq = line.find(" =");
      const std::string name = line.substr(0, eq);
      std::string value = eq + 2 < line.size() ? line.substr(eq + 3) : "";
      group[name] = value;
    }
  }
  run();
  // Simple, salted and iterated vectors were all found.
  EXPECT_EQ(modes, (std::set<int>{0, 1, 3}));
}

TEST(StringToKey, SecondPassStartsWithAZeroByte) {
  const std::string key = derive(CIPHER_ALGO_AES256, "pass", spec(0, DIGEST_ALGO_SHA1));
  ASSERT_EQ(key.size(), 32u);
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA1, 0);
  // The length is given because the text starts with a zero byte. SHA-1 yields 20 bytes, so the
  // remaining 12 of the 32 come from this second hash.
  md_write(md, reinterpret_cast<const byte *>("\0pass"), 5);
  md_final(md);
  EXPECT_EQ(key.substr(20), std::string(reinterpret_cast<const char *>(md_read(md, 0)), 12));
  md_close(md);
}

TEST(StringToKey, IteratedCountNeverBelowSaltAndPassphrase) {
  const std::string salt = "saltsalt";
  // Code 0 means 1024 bytes. With n 1000, salt and passphrase make 1008 bytes and 16 more are
  // hashed from the start again, so the keys differ; with 1017 they make 1025, and the count is
  // raised to that.
  for (const size_t n : {1000u, 1016u, 1017u, 5000u}) {
    const std::string pw(n, 'p');
    const std::string salted = derive(CIPHER_ALGO_CAST5, pw, spec(1, DIGEST_ALGO_SHA1, salt));
    const std::string iterated = derive(CIPHER_ALGO_CAST5, pw, spec(3, DIGEST_ALGO_SHA1, salt, 0));
    // 1024 bytes cover the salt and passphrase only for n up to 1016.
    EXPECT_EQ(salted == iterated, n + 8 >= 1024) << n;
  }
}

TEST(StringToKey, CountCoding) {
  EXPECT_EQ(s2k_decode_count(0), 1024u);
  EXPECT_EQ(s2k_decode_count(96), 65536u);
  EXPECT_EQ(s2k_decode_count(255), 65011712u);
  for (const long long n : {0LL, 1LL, 1024LL, 1025LL, 1087LL, 1088LL, 1089LL, 65535LL, 65536LL, 65537LL, 100000LL,
                            10000000LL, 65011711LL, 65011712LL, static_cast<long long>(INT_MAX)}) {
    EXPECT_EQ(encode_s2k_iterations(static_cast<int>(n)), smallest_count_for(n)) << n;
  }
}

TEST(StringToKey, CreateMakesSaltAndCount) {
  opt.s2k_count = 77;
  STRING2KEY s2k = spec(3, DIGEST_ALGO_SHA1);
  DEK dek{};
  dek.algo = CIPHER_ALGO_AES;
  // The last argument makes hash_passphrase write a new salt and the count from the options into
  // s2k; deriving again from that s2k must give the same key.
  hash_passphrase(&dek, "x", &s2k, 1);
  EXPECT_EQ(s2k.count, 77u);
  EXPECT_NE(std::string(reinterpret_cast<char *>(s2k.salt), 8), std::string(8, '\0'));
  EXPECT_EQ(key_of(dek), derive(CIPHER_ALGO_AES, "x", s2k));
  opt.s2k_count = 96;
}

class Sources : public testing::Test {
 protected:
  void SetUp() override {
    opt.batch = 1;
    opt.use_agent = 0;
    set_next_passphrase(nullptr);
    // get_last_passphrase() hands the string over to the caller, so freeing it here also clears
    // it.
    xfree(get_last_passphrase());
  }
  void TearDown() override {
    set_next_passphrase(nullptr);
    xfree(get_last_passphrase());
    opt.batch = 0;
  }
  static std::string from_dek(const char *pw) {
    DEK dek{};
    dek.algo = CIPHER_ALGO_CAST5;
    STRING2KEY s2k = spec(0, DIGEST_ALGO_SHA1);
    hash_passphrase(&dek, pw, &s2k, 0);
    return key_of(dek);
  }
  static std::string ask(int mode = 0) {
    DEK *dek = passphrase_to_dek(nullptr, 0, CIPHER_ALGO_CAST5, nullptr, mode, nullptr, nullptr);
    EXPECT_TRUE(dek);
    const std::string k = dek ? key_of(*dek) : "";
    xfree(dek);
    return k;
  }
};

// Must run while no static passphrase is set: the fixture does not clear one, and the one set here
// stays until a later test sets its own.
TEST_F(Sources, OneShotThenStaticThenNothingInBatchMode) {
  // Without any source batch mode yields the empty passphrase, and no
  // free-form passphrase at all.
  EXPECT_EQ(ask(), from_dek(""));
  // Starts at 1 so that a 0 afterwards shows the call has written it.
  int canceled = 1;
  EXPECT_EQ(ask_passphrase("the PIN", nullptr, nullptr, nullptr, nullptr, &canceled), nullptr);
  EXPECT_EQ(canceled, 0);
  set_passphrase_from_string("static");
  EXPECT_TRUE(have_static_passphrase());
  set_next_passphrase("once");
  EXPECT_EQ(ask(), from_dek("once"));
  char *last = get_last_passphrase();
  ASSERT_TRUE(last);
  EXPECT_STREQ(last, "once");
  xfree(last);
  EXPECT_EQ(ask(), from_dek("static"));  // the one-shot passphrase was used up
  EXPECT_EQ(ask(), from_dek("static"));  // the static one is never used up
  // A passphrase offered again after a failed key becomes the last one.
  set_next_passphrase("again");
  next_to_last_passphrase();
  last = get_last_passphrase();
  EXPECT_STREQ(last, "again");
  xfree(last);
  // With the agent in use the static passphrase does not count.
  opt.use_agent = 1;
  EXPECT_FALSE(have_static_passphrase());
  opt.use_agent = 0;
}

TEST_F(Sources, NewEmptyPassphraseGivesNoKey) {
  set_passphrase_from_string("");
  // In mode 2 an empty passphrase gives a DEK of length 0, not the key hashed from the empty text
  // that mode 0 gives.
  DEK *dek = passphrase_to_dek(nullptr, 0, CIPHER_ALGO_AES, nullptr, 2, nullptr, nullptr);
  ASSERT_TRUE(dek);
  EXPECT_EQ(dek->keylen, 0);
  xfree(dek);
}

TEST_F(Sources, DescriptorLineKeepsCarriageReturnAndStopsAtLineFeed) {
  const std::string longpw(1000, 'L');
  for (const std::string &pw : {std::string("secret\r"), longpw, std::string()}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = pw + "\nnext line";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    read_passphrase_from_fd(fds[0]);
    char rest[20] = {0};
    // The reader must stop right after the line feed, or some of the 9 bytes that follow would be
    // missing here.
    EXPECT_EQ(::read(fds[0], rest, sizeof rest - 1), 9);
    EXPECT_STREQ(rest, "next line");
    ::close(fds[0]);
    EXPECT_EQ(ask(), from_dek(pw.c_str()));
  }
}

TEST_F(Sources, FreeFormPassphraseOrPin) {
  set_passphrase_from_string("1234");
  char *pin = ask_passphrase("the PIN", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(pin);
  EXPECT_STREQ(pin, "1234");
  EXPECT_TRUE(m_is_secure(pin));
  xfree(pin);
}

TEST(AgentEscaping, PlusBlankAndControlBytes) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {{"a+b c", "a%2Bb+c"},
               {"line\nend\r", "line%0Aend%0D"},
               {"100% \xc3\xa9", "100%+\xc3\xa9"},
               {"", ""}};
  // A real plus becomes %2B because a bare plus stands for a blank. The buffer needs room for up
  // to three bytes per input byte and the final zero.
  for (const auto &c : cases) {
    char buf[64];
    char *end = percent_plus_escape(buf, c.in);
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(end, buf + std::strlen(c.out));
  }
}

}  // namespace
