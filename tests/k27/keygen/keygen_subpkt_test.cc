// The subpacket builders of key signatures, run on fresh signatures the
// way the signing code calls them: key flags, key expiry, preferences,
// features and keyserver preferences, the preferred keyserver, notations
// and revocation keys.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keygen/keygen.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// Owns a zero-filled version 4 signature of the given class, the state in which each builder test
// starts. A test passes sig to the keygen_add_ or keygen_upd_ functions, which write into its
// hashed area, then reads the result back with hashed, hashed_types or notations. The preference
// builders take their values from the state set by keygen_set_std_prefs and from opt, so those
// must be set before the call. Copying is deleted because two owners would free the same signature
// twice.
struct Sig {
  PKT_signature *sig;
  explicit Sig(byte sig_class) {
    sig = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
    sig->version = 4;
    sig->sig_class = sig_class;
  }
  ~Sig() { free_seckey_enc(sig); }
  Sig(const Sig &) = delete;
  Sig &operator=(const Sig &) = delete;
};

// The data of the first subpacket of a type in the hashed area, or "-".
std::string hashed(PKT_signature *sig, sigsubpkttype_t type) {
  size_t n = 0;
  // The length from the parser is kept, so data with zero bytes survives, and a missing subpacket
  // ("-") differs from one with empty data.
  const byte *p = parse_sig_subpkt(sig->hashed, type, &n);
  return p ? std::string(reinterpret_cast<const char *>(p), n) : "-";
}

// The types of the hashed area in order, criticality included.
std::vector<int> hashed_types(PKT_signature *sig) {
  std::vector<int> types;
  // A signature no builder has written to yet has a null area, as the constructor zeroes it.
  if (!sig->hashed) {
    return types;
  }
  const byte *p = sig->hashed->data;
  const byte *end = p + sig->hashed->len;
  while (p < end) {
    size_t n = *p++;
    if (n >= 192 && n < 255) {
      // Two-octet length: the octets 193 and 8 give (1 << 8) + 8 + 192 = 456.
      n = ((n - 192) << 8) + *p++ + 192;
    }
    // The length counts the type octet, so p stays on it here and adding n lands on the next
    // length octet.
    types.push_back(*p);
    p += n;
  }
  return types;
}

// Makes a string of raw octets that may hold zeros, for comparison with hashed and notations.
std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int x : bytes) {
    s += static_cast<char>(x);
  }
  return s;
}

TEST(KeygenSubpkt, KeyFlags) {
  struct {
    byte sig_class;
    unsigned use;
    std::string want;
  } cases[] = {
      {0x18, USAGE_ENCRYPT, b({0x0C})},
      {0x18, USAGE_SIGN, b({0x02})},
      {0x18, USAGE_AUTH, b({0x20})},
      {0x18, 0, "-"},
      {0x13, USAGE_SIGN, b({0x03})},
      {0x13, USAGE_SIGN | USAGE_ENCRYPT | USAGE_CERTIFY | USAGE_AUTH, b({0x2F})},
      {0x13, USAGE_SIGN | USAGE_CERTIFY | USAGE_AUTH, b({0x23})},
      // Certify comes from the class alone.
      {0x13, USAGE_CERTIFY, b({0x01})},
  };
  // Class 0x18 is a subkey binding and 0x13 a self-certification, which adds 0x01 whether or not
  // certify is asked for: signing gives 0x02 in the first and 0x03 in the second. Encryption sets
  // two bits, 0x04 and 0x08. A usage of 0 on a subkey leaves no flag bits, and then no subpacket
  // is written.
  for (const auto &c : cases) {
    Sig s(c.sig_class);
    PKT_public_key pk = {};
    // The usage travels beside the key, whose own pubkey_usage is 0 here, so the flags expected
    // can only come from this struct.
    struct opaque_data_usage_and_pk oduap = {c.use, &pk};
    EXPECT_EQ(keygen_add_key_flags_and_expire(s.sig, &oduap), 0);
    EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KEY_FLAGS), c.want) << int(c.sig_class) << " " << c.use;
  }
}

TEST(KeygenSubpkt, KeyExpiry) {
  Sig s(0x13);
  PKT_public_key pk = {};
  pk.timestamp = 1000;
  pk.expiredate = 1000 + 86400;
  keygen_add_key_expire(s.sig, &pk);
  // The subpacket holds the distance from the creation time, not a date: 86400 seconds are
  // 0x00015180, high octet first.
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KEY_EXPIRE), b({0, 1, 0x51, 0x80}));
  // An expiry at (or before) the creation is one second: 0 would mean never.
  pk.expiredate = 1000;
  // The same signature is used again, so this call must replace the earlier subpacket; hashed
  // returns the first match and would show a stale one.
  keygen_add_key_expire(s.sig, &pk);
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KEY_EXPIRE), b({0, 0, 0, 1}));
  pk.expiredate = 0;
  keygen_add_key_expire(s.sig, &pk);
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KEY_EXPIRE), "-");
}

TEST(KeygenSubpkt, SelfSignatureArea) {
  opt = ovx_options{};
  ASSERT_EQ(keygen_set_std_prefs("S9 S7 H8 H2 Z2 Z1", 0), 0);
  Sig s(0x13);
  PKT_public_key pk = {};
  pk.timestamp = 5000;
  pk.expiredate = 5000 + 3600;
  pk.pubkey_usage = USAGE_SIGN;
  keygen_add_std_prefs(s.sig, &pk);
  // In order: key flags, key expiry, cipher, digest and compression preferences, features,
  // keyserver flags.
  EXPECT_EQ(hashed_types(s.sig), (std::vector<int>{27, 9, 11, 21, 22, 30, 23}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KEY_FLAGS), b({0x03}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_SYM), b({9, 7}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_HASH), b({8, 2}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_COMPR), b({2, 1}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_FEATURES), b({0x01}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KS_FLAGS), b({0x80}));

  // A default keyserver URL comes last; without one it is removed again.
  opt.def_keyserver_url = "hkp://keys.example.org";
  // The update needs no key, so null is passed; it rewrites preferences and leaves the key flags
  // and expiry alone.
  keygen_upd_std_prefs(s.sig, nullptr);
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_KS), "hkp://keys.example.org");
  EXPECT_EQ(hashed_types(s.sig).back(), 24);
  opt.def_keyserver_url = nullptr;
  keygen_add_keyserver_url(s.sig, nullptr);
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_KS), "-");
  keygen_add_keyserver_url(s.sig, const_cast<char *>("ldap://ldap.example.org"));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_KS), "ldap://ldap.example.org");

  // Empty lists remove their subpackets; features and keyserver flags follow
  // the MDC and keyserver-modify settings.
  ASSERT_EQ(keygen_set_std_prefs("none", 0), 0);
  keygen_upd_std_prefs(s.sig, nullptr);
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_SYM), "-");
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_HASH), "-");
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_PREF_COMPR), "-");
  // "none" empties the three lists only; MDC stays on by default, so its feature bit remains.
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_FEATURES), b({0x01}));
  ASSERT_EQ(keygen_set_std_prefs("S7 no-mdc ks-modify", 0), 0);
  keygen_upd_std_prefs(s.sig, nullptr);
  // With MDC off the single flag octet becomes 0, and an all-zero value is dropped instead of
  // written.
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_FEATURES), "-");
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KS_FLAGS), "-");
  // The preference state is global to the process, so the default is put back for later tests.
  keygen_set_std_prefs(nullptr, 0);
}

TEST(KeygenSubpkt, FlagBytesBeyondTheFirstAreKept) {
  opt = ovx_options{};
  Sig s(0x13);
  const byte features[] = {0x01, 0x06};
  const byte ksflags[] = {0x80, 0x01};
  build_sig_subpkt(s.sig, SIGSUBPKT_FEATURES, features, 2);
  build_sig_subpkt(s.sig, SIGSUBPKT_KS_FLAGS, ksflags, 2);
  ASSERT_EQ(keygen_set_std_prefs("no-mdc ks-modify", 0), 0);
  keygen_upd_std_prefs(s.sig, nullptr);
  // Only bit 0x01 of the first features octet and bit 0x80 of the first keyserver octet are
  // switched. The first octet stays even when 0, since the second is known by its position.
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_FEATURES), b({0x00, 0x06}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KS_FLAGS), b({0x00, 0x01}));
  ASSERT_EQ(keygen_set_std_prefs("mdc no-ks-modify", 0), 0);
  keygen_upd_std_prefs(s.sig, nullptr);
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_FEATURES), b({0x01, 0x06}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_KS_FLAGS), b({0x80, 0x01}));
  keygen_set_std_prefs(nullptr, 0);
}

// Every notation subpacket of the hashed area: its type byte and data.
std::vector<std::string> notations(PKT_signature *sig) {
  std::vector<std::string> out;
  int seq = 0;
  size_t n;
  int critical;
  // seq carries the position from one call to the next and must start at 0; a null result ends the
  // walk.
  while (const byte *p = enum_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION, &n, &seq, &critical)) {
    out.push_back(std::string(critical ? "!" : "") + std::string(reinterpret_cast<const char *>(p), n));
  }
  return out;
}

std::string notation_bytes(int flag, const std::string &name, const std::string &value) {
  return b({flag, 0, 0, 0, 0, static_cast<int>(name.size()), 0, static_cast<int>(value.size())}) + name + value;
}

TEST(KeygenSubpkt, Notations) {
  byte bin[] = {0, 1, 2};
  // The list is built from its tail, as each entry needs the address of the next: text, expanded,
  // binary, ignored.
  struct notation ignored = {const_cast<char *>("gone@example.org"), const_cast<char *>("x"), nullptr, nullptr, 0,
                             {0, 1}, nullptr};
  struct notation binary = {const_cast<char *>("bin@example.org"), const_cast<char *>("[not human readable]"),
                            nullptr, bin, sizeof bin, {0, 0}, &ignored};
  struct notation expanded = {const_cast<char *>("who@example.org"), const_cast<char *>("%k"),
                              const_cast<char *>("DEADBEEF"), nullptr, 0, {1, 0}, &binary};
  struct notation text = {const_cast<char *>("a@example.org"), const_cast<char *>("value"), nullptr, nullptr, 0,
                          {0, 0}, &expanded};
  Sig s(0x10);
  ASSERT_EQ(keygen_add_notations(s.sig, &text), 0);
  EXPECT_TRUE(s.sig->flags.notation);
  EXPECT_EQ(notations(s.sig), (std::vector<std::string>{notation_bytes(0x80, "a@example.org", "value"),
                                                         "!" + notation_bytes(0x80, "who@example.org", "DEADBEEF"),
                                                         notation_bytes(0, "bin@example.org", b({0, 1, 2}))}));
  // 148 is type 20 with the critical bit 0x80; the ignored entry adds nothing.
  EXPECT_EQ(hashed_types(s.sig), (std::vector<int>{20, 148, 20}));

  // A second call replaces the first set, here by nothing.
  ASSERT_EQ(keygen_add_notations(s.sig, &ignored), 0);
  EXPECT_TRUE(notations(s.sig).empty());
  EXPECT_FALSE(s.sig->flags.notation);
}

TEST(KeygenSubpkt, RevocationKey) {
  Sig s(0x1F);
  struct revocation_key rk = {0xC0, 17, {}};
  for (int i = 0; i < 20; i++) {
    rk.fpr[i] = static_cast<byte>(i);
  }
  // Set beforehand so that the check below proves the builder clears it when it writes the
  // non-revocable subpacket.
  s.sig->flags.revocable = 1;
  ASSERT_EQ(keygen_add_revkey(s.sig, &rk), 0);
  EXPECT_EQ(hashed_types(s.sig), (std::vector<int>{12, 7}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_REV_KEY).substr(0, 3), b({0xC0, 17, 0}));
  EXPECT_EQ(hashed(s.sig, SIGSUBPKT_REVOCABLE), b({0}));
  EXPECT_FALSE(s.sig->flags.revocable);
  // The builder also refreshes the parsed list of revocation keys, not just the raw area.
  ASSERT_EQ(s.sig->numrevkeys, 1);
  EXPECT_EQ(s.sig->revkey[0]->algid, 17);
  EXPECT_EQ(s.sig->revkey[0]->fpr[19], 19);
}

}  // namespace
