// Key IDs, fingerprints, the key hash form, name hashes and the key and
// date strings. The expected digests were computed with Python's hashlib
// from the byte layouts of RFC 4880 (sections 12.2 and 5.5.2).
#include <string>

#include <gtest/gtest.h>

#include "hex-text.h"
#include "packet-helpers.h"
#include "packet/packet.h"

using namespace pkt_test;


namespace {

// n = 0xC0FFEE0123456789ABCDEF (88 bits), e = 0x010001 (17 bits).
const std::string kRsa = B("\x00\x58\xC0\xFF\xEE\x01\x23\x45\x67\x89\xAB\xCD\xEF") + B("\x00\x11\x01\x00\x01");

std::string hex(const byte *p, size_t n) { return vec_hex(p, n, true); }

// Owns the key parsed from one packet.
struct key {
  parsed p;
  explicit key(const std::string &packet) : p(packet) { EXPECT_EQ(p.rc, 0) << p.log; }
  PKT_public_key *pk() { return p.pkt.pkt.public_key; }
};

std::string v3_key(int algo, unsigned days, const std::string &mpis) {
  return old_pkt(PKT_PUBLIC_KEY, B("\x03\x12\x34\x56\x78") + be(days, 2) + static_cast<char>(algo) + mpis, 2);
}

std::string v4_key(int algo, const std::string &mpis) {
  return old_pkt(PKT_PUBLIC_KEY, B("\x04\x12\x34\x56\x78") + static_cast<char>(algo) + mpis, 2);
}

std::string fingerprint(PKT_public_key *pk) {
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_pk(pk, fpr, &n);
  return hex(fpr, n);
}

std::string sha1_of_hash_form(PKT_public_key *pk) {
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA1, 0);
  hash_public_key(md, pk);
  md_final(md);
  std::string s = hex(md_read(md, DIGEST_ALGO_SHA1), 20);
  md_close(md);
  return s;
}

TEST(KeyId, Version3Keys) {
  {
    key k(v3_key(PUBKEY_ALGO_RSA, 10, kRsa));
    // MD5 of n and e without their length prefixes; the low 64 bits of n.
    EXPECT_EQ(fingerprint(k.pk()), "a4bce9514e3253660013111baa5da9fb");
    u32 kid[2];
    EXPECT_EQ(keyid_from_pk(k.pk(), kid), 0x89ABCDEFu);
    EXPECT_EQ(kid[0], 0x01234567u);
    // The hash form of a version-3 key carries its validity in days.
    EXPECT_EQ(sha1_of_hash_form(k.pk()), "6075cf6520e5ae2d43bc7f4e4be20d6b536208cd");
  }
  for (int algo : {PUBKEY_ALGO_DSA, PUBKEY_ALGO_ELGAMAL_E}) {
    const std::string four = B("\x00\x08\x05");
    key k(v3_key(algo, 0, four + four + four + (algo == PUBKEY_ALGO_DSA ? four : "")));
    EXPECT_EQ(fingerprint(k.pk()), std::string(32, '0'));
    u32 kid[2];
    EXPECT_EQ(keyid_from_pk(k.pk(), kid), 0xFFFFFFFFu);
    EXPECT_EQ(kid[0], 0xFFFFFFFFu);
  }
  // A modulus below 64 bits leaves the high word zero.
  key small(v3_key(PUBKEY_ALGO_RSA, 0, B("\x00\x10\xC3\x5B\x00\x02\x03")));
  u32 kid[2];
  EXPECT_EQ(keyid_from_pk(small.pk(), kid), 0xC35Bu);
  EXPECT_EQ(kid[0], 0u);
}

TEST(KeyId, Version4KeysAndTheCache) {
  key k(v4_key(PUBKEY_ALGO_RSA, kRsa));
  EXPECT_EQ(k.pk()->keyid[0] | k.pk()->keyid[1], 0u);
  EXPECT_EQ(fingerprint(k.pk()), "21767c2c558f033ef847abb4e07c291854cbfb22");
  // The fingerprint fills the cache with its last eight bytes.
  EXPECT_EQ(k.pk()->keyid[0], 0xE07C2918u);
  EXPECT_EQ(k.pk()->keyid[1], 0x54CBFB22u);
  // A cached key ID is used as it is; zero is no cached value.
  k.pk()->keyid[0] = 1;
  k.pk()->keyid[1] = 2;
  EXPECT_EQ(keyid_from_pk(k.pk(), nullptr), 2u);
  k.pk()->keyid[0] = k.pk()->keyid[1] = 0;
  EXPECT_EQ(keyid_from_pk(k.pk(), nullptr), 0x54CBFB22u);

  // Material of an unknown algorithm is hashed as it was read.
  key opaque(v4_key(99, "opaque"));
  EXPECT_EQ(fingerprint(opaque.pk()), "6acddcb004ce19851ad25b57413a45d10e519b98");
}

TEST(KeyId, SecretKeysUseTheirPublicParts) {
  parsed p(old_pkt(PKT_SECRET_KEY, B("\x04\x12\x34\x56\x78\x01") + kRsa + B("\x00") +
                                       B("\x00\x08\x9F\x00\x08\xC5\x00\x08\xE3\x00\x07\x41\x01\x02"),
                   2));
  ASSERT_EQ(p.rc, 0) << p.log;
  PKT_secret_key *sk = p.pkt.pkt.secret_key;
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_sk(sk, fpr, &n);
  EXPECT_EQ(hex(fpr, n), "21767c2c558f033ef847abb4e07c291854cbfb22");
  EXPECT_EQ(sk->keyid[1], 0u);  // the fingerprint leaves the cache alone
  EXPECT_EQ(keyid_from_sk(sk, nullptr), 0x54CBFB22u);
  EXPECT_EQ(sk->keyid[0], 0xE07C2918u);

  // Without public parameters: zeros and the all-ones key ID.
  parsed u(old_pkt(PKT_SECRET_KEY, B("\x04\x12\x34\x56\x78\x63") + "opaque!!", 2));
  ASSERT_EQ(u.rc, 0);
  fingerprint_from_sk(u.pkt.pkt.secret_key, fpr, &n);
  EXPECT_EQ(hex(fpr, n), std::string(40, '0'));
  u32 kid[2];
  EXPECT_EQ(keyid_from_sk(u.pkt.pkt.secret_key, kid), 0xFFFFFFFFu);
  EXPECT_EQ(kid[0], 0xFFFFFFFFu);
}

TEST(KeyId, NameHash) {
  parsed p(old_pkt(PKT_USER_ID, "abc"));
  ASSERT_EQ(p.rc, 0);
  byte *h = namehash_from_uid(p.pkt.pkt.user_id);
  EXPECT_EQ(hex(h, 20), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");  // RIPEMD-160("abc")
  EXPECT_EQ(namehash_from_uid(p.pkt.pkt.user_id), h);
  // An attribute packet is hashed over its data, not its description.
  parsed a(new_pkt(PKT_ATTRIBUTE, B("\x02\x07x")));
  ASSERT_EQ(a.rc, 0);
  parsed same(old_pkt(PKT_USER_ID, B("\x02\x07x")));
  EXPECT_EQ(hex(namehash_from_uid(a.pkt.pkt.user_id), 20), hex(namehash_from_uid(same.pkt.pkt.user_id), 20));
}

TEST(KeyId, KeyStrings) {
  u32 kid[2] = {0x0123ABCD, 0x89ABCDEF};
  u32 low[2] = {0, 0x89ABCDEF};
  struct {
    int format;
    const char *full, *low;
    int width;
  } cases[] = {
      {KF_SHORT, "89ABCDEF", "89ABCDEF", 8},
      {KF_LONG, "0123ABCD89ABCDEF", "89ABCDEF", 16},
      {KF_0xSHORT, "0x89ABCDEF", "0x89ABCDEF", 10},
      {KF_0xLONG, "0x0123ABCD89ABCDEF", "0x89ABCDEF", 18},
  };
  for (const auto &c : cases) {
    opt.keyid_format = c.format;
    EXPECT_STREQ(keystr(kid), c.full);
    EXPECT_STREQ(keystr(low), c.low);
    EXPECT_EQ(keystrlen(), c.width);
  }
  opt.keyid_format = KF_SHORT;

  PKT_public_key pk{};
  pk.timestamp = 86400 * 365;
  pk.pubkey_usage = USAGE_SIGN | USAGE_ENCRYPT;
  EXPECT_STREQ(datestr_from_pk(&pk), "1971-01-01");
  EXPECT_STREQ(expirestr_from_pk(&pk), "never     ");
  EXPECT_STREQ(revokestr_from_pk(&pk), "never     ");
  EXPECT_STREQ(usagestr_from_pk(&pk), "SE  ");
  pk.pubkey_usage = USAGE_SIGN | USAGE_ENCRYPT | USAGE_CERTIFY | USAGE_AUTH;
  EXPECT_STREQ(usagestr_from_pk(&pk), "SCEA");
  pk.pubkey_usage = 0;
  EXPECT_STREQ(usagestr_from_pk(&pk), "    ");
  pk.expiredate = 0x80000000u;
  EXPECT_STREQ(expirestr_from_pk(&pk), "\?\?\?\?-\?\?-\?\?");

  PKT_signature sig{};
  sig.timestamp = 1000000000;
  EXPECT_STREQ(colon_expirestr_from_sig(&sig), "");
  EXPECT_STREQ(colon_datestr_from_sig(&sig), "2001-09-09");
  EXPECT_STREQ(colon_strtime(0), "");
  EXPECT_STREQ(colon_strtime(1000000000), "2001-09-09");
  opt.fixed_list_mode = 1;
  sig.expiredate = 1000000001;
  EXPECT_STREQ(colon_datestr_from_sig(&sig), "1000000000");
  EXPECT_STREQ(colon_expirestr_from_sig(&sig), "1000000001");
  EXPECT_STREQ(colon_strtime(1000000000), "1000000000");
  opt.fixed_list_mode = 0;

  const struct {
    int algo;
    char letter;
  } letters[] = {{1, 'R'}, {2, 'r'}, {3, 's'}, {16, 'g'}, {17, 'D'}, {20, 'G'}, {22, '?'}};
  for (const auto &l : letters) {
    EXPECT_EQ(pubkey_letter(l.algo), l.letter);
  }
}

}  // namespace
