// Key generation below the commands: the size rules, the key material of
// new keys, the preference state and the parameter list's own parsers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-run.h"
#include "keygen/keygen.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "secret/passphrase.h"
#include "pk-test-util.h"
#include "secret/seckey-cert.h"
#include "util.h"

namespace {

// The size actually generated for a request, with the log lines it gave.
std::string adjusted(int algo, unsigned nbits, int expert) {
  // The child's standard output and log are captured separately: the numbers are read from the
  // first, the messages from the second.
  ChildResult r = run_in_child([&] {
    opt.expert = expert;
    unsigned qbits = 0;
    const unsigned n = keygen_adjust_nbits(algo, nbits, &qbits);
    std::printf("%u/%u", n, qbits);
  });
  std::string lines;
  // The text after the first ": " of a line is kept, which drops the program prefix. The search
  // resumes at the line end, so a later ": ", as in "WARNING: some", stays part of the message.
  for (size_t pos = 0; (pos = r.err.find(": ", pos)) != std::string::npos;) {
    const size_t end = r.err.find('\n', pos);
    lines += " [" + r.err.substr(pos + 2, end - pos - 2) + "]";
    pos = end;
  }
  return r.out + lines;
}

TEST(Keygen, SizeRules) {
  // Each expected text is the size, a slash, the size of q (0 when the algorithm has none), then
  // the log messages in order. A size out of range is replaced and called invalid, while one in
  // range is only rounded up: RSA 2049 goes to 2080, the next multiple of 32. DSA 1500 goes to
  // 1536, a multiple of 64, and without expert mode on to 2048, so two messages appear.
  const std::string invalid = "keysize invalid; using ";
  const std::string rounded = "keysize rounded up to ";
  const std::string dsa_warning = "WARNING: some OpenPGP programs can't handle a DSA key with this digest size";
  struct {
    int algo;
    unsigned nbits;
    int expert;
    std::string want;
  } cases[] = {
      {PUBKEY_ALGO_RSA, 1000, 0, "1024/0 [" + invalid + "1024 bits]"},
      {PUBKEY_ALGO_RSA, 0, 0, "2048/0 [" + invalid + "2048 bits]"},
      {PUBKEY_ALGO_RSA, 1024, 0, "1024/0"},
      {PUBKEY_ALGO_RSA, 2048, 0, "2048/0"},
      {PUBKEY_ALGO_RSA, 2049, 0, "2080/0 [" + rounded + "2080 bits]"},
      {PUBKEY_ALGO_RSA, 8192, 0, "8192/0"},
      {PUBKEY_ALGO_DSA, 1024, 0, "1024/160"},
      {PUBKEY_ALGO_DSA, 0, 0, "2048/256 [" + invalid + "2048 bits] [" + dsa_warning + "]"},
      {PUBKEY_ALGO_DSA, 512, 0, "512/160"},
      {PUBKEY_ALGO_DSA, 4096, 0, "3072/256 [" + invalid + "3072 bits] [" + dsa_warning + "]"},
      {PUBKEY_ALGO_DSA, 1500, 0,
       "2048/256 [" + rounded + "1536 bits] [" + rounded + "2048 bits] [" + dsa_warning + "]"},
      {PUBKEY_ALGO_DSA, 1500, 1, "1536/224 [" + rounded + "1536 bits] [" + dsa_warning + "]"},
      {PUBKEY_ALGO_ELGAMAL_E, 500, 0, "1024/0 [" + invalid + "1024 bits]"},
      {PUBKEY_ALGO_ELGAMAL_E, 0, 0, "2048/0 [" + invalid + "2048 bits]"},
      {PUBKEY_ALGO_ELGAMAL_E, 4100, 0, "4128/0 [" + rounded + "4128 bits]"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(adjusted(c.algo, c.nbits, c.expert), c.want) << c.algo << " " << c.nbits << " " << c.expert;
  }
}

// Owns the two trees of a generation.
struct Trees {
  KBNODE pub = nullptr, sec = nullptr;
  Trees() {
    // The tree starts with a head node, so the key packet that do_create appends is found at next.
    start_tree(&pub);
    start_tree(&sec);
  }
  ~Trees() {
    release_kbnode(pub);
    release_kbnode(sec);
  }
  Trees(const Trees &) = delete;
  Trees &operator=(const Trees &) = delete;
};

u16 secret_sum(PKT_secret_key *sk) {
  u16 sum = 0;
  // The public numbers come first in skey, so the sum starts after them; for DSA only the last
  // number, x, is counted. The cast keeps the sum to 16 bits, the width of the checksum stored
  // with a key.
  for (int i = pubkey_get_npkey(sk->pubkey_algo); i < pubkey_get_nskey(sk->pubkey_algo); i++) {
    sum = static_cast<u16>(sum + checksum_mpi(sk->skey[i]));
  }
  return sum;
}

TEST(Keygen, KeyMaterial) {
  opt = ovx_options{};
  opt.batch = 1;
  struct {
    int algo;
    unsigned nbits, want_bits;
    u32 expire;
    int subkey;
  } cases[] = {
      {PUBKEY_ALGO_RSA, 1000, 1024, 0, 0},
      {PUBKEY_ALGO_RSA, 1024, 1024, 86400, 1},
      {PUBKEY_ALGO_DSA, 1024, 1024, 0, 0},
      {PUBKEY_ALGO_ELGAMAL_E, 1024, 1024, 3600, 1},
  };
  // Each row makes a key without protection and compares the public packet, the secret packet and
  // the copy handed back.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.algo);
    Trees t;
    PKT_secret_key *copy = nullptr;
    const u32 created = 1600000000;
    // The expiry passed in is an interval, while the packets hold a date: 86400 becomes 1600086400
    // for the second row, and 0 stays 0, meaning never.
    ASSERT_EQ(do_create(c.algo, c.nbits, t.pub, t.sec, nullptr, nullptr, &copy, created, c.expire, c.subkey), 0);
    ASSERT_TRUE(t.pub->next && t.sec->next);
    EXPECT_EQ(t.pub->next->pkt->pkttype, c.subkey ? PKT_PUBLIC_SUBKEY : PKT_PUBLIC_KEY);
    EXPECT_EQ(t.sec->next->pkt->pkttype, c.subkey ? PKT_SECRET_SUBKEY : PKT_SECRET_KEY);
    PKT_public_key *pk = t.pub->next->pkt->pkt.public_key;
    PKT_secret_key *sk = t.sec->next->pkt->pkt.secret_key;
    EXPECT_EQ(pk->version, 4);
    EXPECT_EQ(pk->timestamp, created);
    EXPECT_EQ(pk->expiredate, c.expire ? created + c.expire : 0);
    EXPECT_EQ(sk->expiredate, pk->expiredate);
    EXPECT_EQ(nbits_from_pk(pk), c.want_bits);
    EXPECT_EQ(cmp_public_secret_key(pk, sk), 0);
    EXPECT_FALSE(sk->is_protected);
    EXPECT_EQ(sk->protect.algo, 0);
    EXPECT_EQ(sk->csum, secret_sum(sk));
    // Beyond the checksum, this tests that the secret numbers fit together as a key of the
    // algorithm.
    EXPECT_EQ(pubkey_check_secret_key(c.algo, sk->skey), 0);
    if (c.algo == PUBKEY_ALGO_DSA) {
      // pkey[1] is q, which has 160 bits for a 1024-bit DSA key.
      EXPECT_EQ(mpi_get_nbits(pk->pkey[1]), 160u);
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(cmp_secret_keys(copy, sk), 0);
    // The copy belongs to the caller and is freed here; the key in the tree is released by Trees.
    free_secret_key(copy);
  }
  opt = ovx_options{};
}

TEST(Keygen, ProtectedKeyMaterial) {
  opt = ovx_options{};
  opt.batch = 1;
  STRING2KEY s2k = {};
  s2k.mode = 3;
  s2k.hash_algo = DIGEST_ALGO_SHA1;
  set_next_passphrase("gen pass");
  // The DEK and s2k go to do_create together: the packet must record how the passphrase was turned
  // into the key, or it could not be unlocked later.
  DEK *dek = passphrase_to_dek(nullptr, 0, CIPHER_ALGO_AES, &s2k, 2, nullptr, nullptr);
  ASSERT_NE(dek, nullptr);
  Trees t;
  PKT_secret_key *copy = nullptr;
  ASSERT_EQ(do_create(PUBKEY_ALGO_RSA, 1024, t.pub, t.sec, dek, &s2k, &copy, 1600000000, 0, 0), 0);
  PKT_secret_key *sk = t.sec->next->pkt->pkt.secret_key;
  // The tree holds the protected key, the caller an unprotected copy.
  EXPECT_TRUE(sk->is_protected);
  EXPECT_EQ(sk->protect.algo, CIPHER_ALGO_AES);
  EXPECT_EQ(sk->protect.s2k.mode, 3);
  // The salt must match that of the derivation, as the same passphrase with another salt gives
  // another key.
  EXPECT_EQ(std::memcmp(sk->protect.s2k.salt, s2k.salt, 8), 0);
  EXPECT_FALSE(copy->is_protected);
  // The passphrase is supplied afresh because check_secret_key has to derive the key from it,
  // using the parameters stored in the packet.
  set_next_passphrase("gen pass");
  ASSERT_EQ(check_secret_key(sk, 1), 0);
  // The check unlocks sk in place, so its secret numbers can now be compared with the plain copy.
  EXPECT_EQ(cmp_secret_keys(copy, sk), 0);
  // Signing checks an unlocked key once more: its checksum must hold.
  EXPECT_EQ(sk->csum, copy->csum);
  EXPECT_EQ(check_secret_key(sk, 1), 0);
  free_secret_key(copy);
  xfree(dek);
  // Clears the pending passphrase so that none is left for a later test.
  set_next_passphrase(nullptr);
  opt = ovx_options{};
}

std::string pref_string(const PKT_user_id *uid) {
  std::string s;
  // An entry of type 0 ends the list. Types 1, 2 and 3 pick the letters S, H and Z, so type 2 with
  // value 8 gives "H8 ".
  for (const prefitem_t *p = uid->prefs; p->type; p++) {
    s += "SHZ"[p->type - 1] + std::to_string(p->value) + " ";
  }
  return s + (uid->flags.mdc ? "mdc" : "no-mdc") + (uid->flags.ks_modify ? " ks-modify" : " no-ks-modify");
}

std::string std_prefs() {
  // The user ID is made for the caller, who has to free it; only its preferences and flags are of
  // use here.
  PKT_user_id *uid = keygen_get_std_prefs();
  std::string s = pref_string(uid);
  free_user_id(uid);
  return s;
}

TEST(Keygen, DefaultPreferences) {
  opt = ovx_options{};
  ASSERT_EQ(keygen_set_std_prefs(nullptr, 0), 0);
  // Every cipher and digest of this build but IDEA, which needs its module.
  EXPECT_EQ(std_prefs(), "S9 S8 S7 S3 S2 H8 H2 H9 H10 H11 Z2 Z3 Z1 mdc no-ks-modify");
  ASSERT_EQ(keygen_set_std_prefs("S7 H8 no-mdc ks-modify", 0), 0);
  EXPECT_EQ(std_prefs(), "S7 H8 no-mdc ks-modify");
  // "none" as the whole string empties the lists; inside a list it is the
  // compression algorithm 0.
  ASSERT_EQ(keygen_set_std_prefs("none", 0), 0);
  // Emptying the lists does not touch the two flags: unless named in the string, MDC is on and
  // ks-modify off.
  EXPECT_EQ(std_prefs(), "mdc no-ks-modify");
  ASSERT_EQ(keygen_set_std_prefs("S2 none", 0), 0);
  EXPECT_EQ(std_prefs(), "S2 Z0 mdc no-ks-modify");
  // A failing string keeps the state in force.
  EXPECT_EQ(keygen_set_std_prefs("S9 S9", 0), -1);
  EXPECT_EQ(std_prefs(), "S2 Z0 mdc no-ks-modify");
  opt.def_preference_list = "H10 Z1";
  ASSERT_EQ(keygen_set_std_prefs("default", 0), 0);
  EXPECT_EQ(std_prefs(), "H10 Z1 mdc no-ks-modify");
  // The options are reset first, so that the preference list set above is gone when the state
  // returns to the default.
  opt = ovx_options{};
  keygen_set_std_prefs(nullptr, 0);
}

TEST(Keygen, TooManyPreferences) {
  ChildResult r = run_in_child([] {
    byte buf[30];
    int n = 0;
    int rc = 0;
    // Thirty distinct values fill the buffer; the 31st must fail with -1 and leave the count at
    // 30.
    for (int v = 1; v <= 31; v++) {
      rc = set_one_pref(v, PREFTYPE_SYM, "x", buf, &n);
    }
    // The duplicate check compares values alone and comes before the check for a full buffer, so
    // H1 is reported as a duplicate of cipher 1.
    std::printf("%d %d %d", rc, n, set_one_pref(1, PREFTYPE_HASH, "H1", buf, &n));
  });
  EXPECT_EQ(r.out, "-1 30 -1");
  EXPECT_NE(r.err.find("too many cipher preferences"), std::string::npos);
  EXPECT_NE(r.err.find("preference `H1' duplicated"), std::string::npos);
}

// A parameter list made of (key, text) entries, released at the end.
struct Params {
  struct para_data_s *list = nullptr;
  Params(std::initializer_list<std::pair<enum para_name, const char *>> entries) {
    // Entries are numbered from 1, as lines of a parameter file would be, which is why messages
    // about a single entry start with "f:1:".
    int lnr = 1;
    for (const auto &[key, value] : entries) {
      add_parameter(&list, new_parameter(key, value, lnr++));
    }
  }
  ~Params() { release_parameter_list(list); }
  Params(const Params &) = delete;
  Params &operator=(const Params &) = delete;
};

TEST(Keygen, ParameterAlgorithmsAndUsage) {
  struct {
    const char *text;
    int algo;
  } algos[] = {{"1", 1}, {"RSA", 1}, {"17", 17}, {"DSA", 17}, {"ELG-E", 16}, {"2", 0}, {"3", 0}, {"RSA-E", 0}};
  // Numbers and names are both accepted. An algorithm that is not accepted gives 0, as do 2, 3 and
  // RSA-E, while an absent entry gives -1.
  for (const auto &c : algos) {
    Params p{{pKEYTYPE, c.text}};
    EXPECT_EQ(get_parameter_algo(p.list, pKEYTYPE), c.algo) << c.text;
  }
  Params none{{pKEYLENGTH, "2048 bits"}};
  EXPECT_EQ(get_parameter_algo(none.list, pKEYTYPE), -1);
  // Only the leading digits count, so "2048 bits" is 2048; an absent number reads as 0.
  EXPECT_EQ(get_parameter_uint(none.list, pKEYLENGTH), 2048u);
  EXPECT_EQ(get_parameter_uint(none.list, pSUBKEYLENGTH), 0u);

  struct {
    const char *text;
    int rc;
    unsigned use;
  } usages[] = {
      {"sign", 1, USAGE_SIGN},
      {"Sign, ENCRYPT\tauth", 1, USAGE_SIGN | USAGE_ENCRYPT | USAGE_AUTH},
      {",,encrypt,,", 1, USAGE_ENCRYPT},
      {"sign certify", -1, 0},
  };
  for (const auto &c : usages) {
    ChildResult r = run_in_child([&] {
      Params p{{pKEYUSAGE, c.text}};
      // Parsing replaces the text of the entry by the usage bits, so the entry may be read as a
      // number only after a result of 1. Commas, blanks and tabs separate the words, empty items
      // are skipped and case does not matter. One word not accepted, here certify, fails the whole
      // list.
      const int rc = parse_parameter_usage("f", p.list, pKEYUSAGE);
      std::printf("%d %u", rc, rc == 1 ? get_parameter_uint(p.list, pKEYUSAGE) : 0);
    });
    EXPECT_EQ(r.out, std::to_string(c.rc) + " " + std::to_string(c.use)) << c.text;
    EXPECT_EQ(r.err.find("f:1: invalid usage list") != std::string::npos, c.rc < 0) << r.err;
  }
}

TEST(Keygen, RevocationKeys) {
  const std::string fpr = "0123456789ABCDEF0123456789abcdef01234567";
  struct {
    std::string text;
    bool ok;
    byte rclass, algid;
  } cases[] = {
      {"17:" + fpr, true, 0x80, 17},
      {"1:" + fpr + " sensitive", true, 0xC0, 1},
      {"1:" + fpr + " SENSITIVE", true, 0xC0, 1},
      {"1:" + fpr + " sensitive!", true, 0x80, 1},
      {"273:" + fpr, true, 0x80, 17},  // the low 8 bits of the number
      {"0:" + fpr, false, 0, 0},
      {"17" + fpr, false, 0, 0},
      {"17:" + fpr.substr(0, 39), false, 0, 0},  // a lone digit at the end
      {"17:" + fpr.substr(0, 38), false, 0, 0},  // 19 bytes are never padded
      {"17:", false, 0, 0},
      {"17:0123zz", false, 0, 0},
  };
  // The text is an algorithm number, a colon, 40 hex digits and an optional word. Class 0x80 is
  // the base, and "sensitive" adds 0x40 to make 0xC0; "sensitive!" is not that word and leaves
  // 0x80. The number is cut to 8 bits: 273 is 0x111, which leaves 0x11, or 17.
  for (const auto &c : cases) {
    ChildResult r = run_in_child([&] {
      Params p{{pREVOKER, c.text.c_str()}};
      const int rc = parse_revocation_key("f", p.list, pREVOKER);
      // On success the text of the entry has been replaced by the binary revocation key, which is
      // read back here.
      struct revocation_key *rk = get_parameter_revkey(p.list, pREVOKER);
      // Twenty bytes make 40 hex digits, plus the closing zero.
      char hex[41];
      bin2hex(rk->fpr, 20, hex);
      std::printf("%d %02x %d %s", rc, rk->rclass, rk->algid, hex);
    });
    if (c.ok) {
      char want[80];
      // The fingerprint comes back in capitals whatever the case of the input, since it is printed
      // again from its bytes.
      std::snprintf(want, sizeof want, "0 %02x %d 0123456789ABCDEF0123456789ABCDEF01234567", c.rclass, c.algid);
      EXPECT_EQ(r.out, want) << c.text;
    } else {
      // For a refused text only the result is compared, not the fields printed after it.
      EXPECT_EQ(r.out.substr(0, 2), "-1") << c.text;
      EXPECT_NE(r.err.find("f:1: invalid revocation key"), std::string::npos) << c.text;
    }
  }
}

TEST(Keygen, CreationTimeIsFixedOnFirstUse) {
  Params p{{pKEYTYPE, "1"}};
  const u32 t = get_parameter_u32(p.list, pKEYCREATIONDATE);
  EXPECT_NE(t, 0u);
  // The list has no date, so the first read takes a time and stores it; a second read must give
  // the same value even if the clock has moved on.
  EXPECT_EQ(get_parameter_u32(p.list, pKEYCREATIONDATE), t);
  Params dated{{pKEYTYPE, "1"}, {pCREATIONDATE, "seconds=1234567"}};
  EXPECT_EQ(get_parameter_u32(dated.list, pKEYCREATIONDATE), 1234567u);
  // Reading the date turns the textual entry into the numeric one, so it is no longer found under
  // its former key.
  EXPECT_EQ(get_parameter(dated.list, pCREATIONDATE), nullptr);
}

// The personal preference lists (--personal-*-preferences): one list per
// kind, a failing list stores nothing.
std::string items(const prefitem_t *p) {
  std::string s;
  // Both a null list and one whose first entry has type 0 give an empty string. The end is told by
  // the type, not the value, so "3:0" (no compression) is a real entry.
  for (; p && p->type; p++) {
    s += std::to_string(p->type) + ":" + std::to_string(p->value) + " ";
  }
  return s;
}

TEST(Keygen, PersonalPreferences) {
  opt = ovx_options{};
  // The second argument picks the list: 1 for ciphers, 2 for digests, 3 for compression, and 0 for
  // the standard preferences.
  EXPECT_EQ(keygen_set_std_prefs("h2", 2), 0);
  EXPECT_EQ(items(opt.personal_digest_prefs), "2:2 ");
  EXPECT_EQ(keygen_set_std_prefs("S7 H8 no-mdc ks-modify zlib", 1), 0);
  // Items of other kinds are accepted in the string but not stored, so only S7 remains.
  EXPECT_EQ(items(opt.personal_cipher_prefs), "1:7 ");
  EXPECT_EQ(keygen_set_std_prefs("AES256 TWOFISH", 1), 0);
  EXPECT_EQ(items(opt.personal_cipher_prefs), "1:9 1:10 ");
  // The first personal cipher becomes the default one.
  EXPECT_EQ(default_cipher_algo(), 9);
  ChildResult r = run_in_child([] {
    // Four ways to fail: a duplicate, an empty item between two commas, a tab, which does not
    // separate items here as it does in a usage list, and a cipher that is not available.
    std::printf("%d %d %d %d", keygen_set_std_prefs("S9 S9", 1), keygen_set_std_prefs("S7,,S8", 1),
                keygen_set_std_prefs("S7\tS8", 1), keygen_set_std_prefs("s1", 1));
  });
  EXPECT_EQ(r.out, "-1 -1 -1 -1");
  EXPECT_NE(r.err.find("preference `S9' duplicated"), std::string::npos);
  EXPECT_NE(r.err.find("invalid item `' in preference string"), std::string::npos);
  EXPECT_NE(r.err.find("invalid item `S7\tS8' in preference string"), std::string::npos);
  EXPECT_NE(r.err.find("the IDEA cipher plugin is not present"), std::string::npos);
  // A failing list stores nothing; "none" empties it; an empty list is null.
  EXPECT_EQ(items(opt.personal_cipher_prefs), "1:9 1:10 ");
  EXPECT_EQ(keygen_set_std_prefs("none", 1), 0);
  EXPECT_EQ(opt.personal_cipher_prefs, nullptr);
  // Without a personal list the default falls back to the s2k cipher.
  EXPECT_EQ(default_cipher_algo(), opt.s2k_cipher_algo);
  EXPECT_EQ(keygen_set_std_prefs("default", 0), 0);
  EXPECT_EQ(keygen_set_std_prefs("z1 none", 3), 0);
  // Inside a list "none" is compression algorithm 0 and keeps its place after Z1.
  EXPECT_EQ(items(opt.personal_compress_prefs), "3:1 3:0 ");
  // S2 alone would be accepted, but the refused S1 fails the whole string.
  EXPECT_EQ(keygen_set_std_prefs("S1 S2", 1), -1);
  opt = ovx_options{};
}

}  // namespace
