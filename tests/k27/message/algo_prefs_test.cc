// The algorithm every recipient of a message accepts: the scoring over
// their preference lists with its 8-bit counters, requests, personal
// lists, compliance limits, digest length hints, and the MDC decision.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/encode.h"
#include "message/keylists.h"
#include "runtime/options.h"

namespace {

// A preference list from "S9 S7 H8 Z1" (the letters of the option
// strings: S cipher, H digest, Z compression).
std::vector<prefitem_t> prefs_of(const std::string &text) {
  std::vector<prefitem_t> items;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    const byte type = word[0] == 'S' ? PREFTYPE_SYM : word[0] == 'H' ? PREFTYPE_HASH : PREFTYPE_ZIP;
    items.push_back({type, static_cast<byte>(std::stoi(word.substr(1)))});
  }
  items.push_back({PREFTYPE_NONE, 0});
  return items;
}

// Recipients as the lookup hands them over; the list keeps the first
// recipient at its head.
struct Recipients {
  std::vector<std::vector<prefitem_t>> prefs;
  std::vector<PKT_public_key> keys;
  std::vector<pk_list> nodes;

  explicit Recipients(const std::vector<std::string> &lists, int version = 4) {
    prefs.reserve(lists.size());
    keys.resize(lists.size());
    nodes.resize(lists.size());
    for (size_t i = 0; i < lists.size(); i++) {
      prefs.push_back(prefs_of(lists[i]));
      keys[i] = PKT_public_key{};
      keys[i].version = static_cast<byte>(version);
      keys[i].selfsigversion = static_cast<byte>(version);
      keys[i].pubkey_algo = PUBKEY_ALGO_RSA;
      keys[i].prefs = prefs[i].size() > 1 ? prefs[i].data() : nullptr;
      nodes[i] = {i + 1 < lists.size() ? &nodes[i + 1] : nullptr, &keys[i], 0};
    }
  }
  PK_LIST list() { return nodes.empty() ? nullptr : &nodes[0]; }
};

struct Case {
  const char *what;
  std::vector<std::string> recipients;
  int preftype;
  int request;
  int hint;  // digest length, 0 for none
  int expected;
  int compliance = CO_ORVIX;
  const char *personal = nullptr;
  int dsa2 = 0;
  int version = 4;
};

TEST(AlgoPrefs, Selection) {
  const std::vector<std::string> many(128, "S9 S7");
  const Case cases[] = {
      // A prefers AES256, AES, CAST5, B AES, 3DES: AES 2+1, 3DES 4+2.
      {"worked example", {"S9 S7 S3", "S7 S2"}, PREFTYPE_SYM, -1, 0, CIPHER_ALGO_AES},
      {"no preferences: 3DES", {""}, PREFTYPE_SYM, -1, 0, CIPHER_ALGO_TRIPLEDES},
      {"no preferences: SHA-1", {""}, PREFTYPE_HASH, -1, 0, DIGEST_ALGO_SHA1},
      {"no preferences: ZIP before none", {""}, PREFTYPE_ZIP, -1, 0, COMPRESS_ALGO_ZIP},
      {"no compression list meets ZLIB only", {"", "Z2"}, PREFTYPE_ZIP, -1, 0, COMPRESS_ALGO_NONE},
      {"stated compression", {"Z2 Z1", "Z2"}, PREFTYPE_ZIP, -1, 0, COMPRESS_ALGO_ZLIB},
      {"no common cipher: the implicit one", {"S9", "S3"}, PREFTYPE_SYM, -1, 0, CIPHER_ALGO_TRIPLEDES},
      {"no common digest: the implicit one", {"H8", "H10"}, PREFTYPE_HASH, -1, 0, DIGEST_ALGO_SHA1},
      {"request one recipient lacks", {"S7 S3", "S3"}, PREFTYPE_SYM, CIPHER_ALGO_AES, 0, CIPHER_ALGO_CAST5},
      {"request all accept", {"S9 S7", "S7"}, PREFTYPE_SYM, CIPHER_ALGO_TRIPLEDES, 0, CIPHER_ALGO_TRIPLEDES},
      {"request out of range", {"S9"}, PREFTYPE_SYM, 300, 0, CIPHER_ALGO_AES256},
      {"personal list beats scores", {"S9 S7", "S9 S7"}, PREFTYPE_SYM, -1, 0, CIPHER_ALGO_AES, CO_ORVIX, "S7 S9"},
      {"personal list with nothing common", {"S9"}, PREFTYPE_SYM, -1, 0, -1, CO_ORVIX, "S8"},
      {"PGP 6 refuses AES", {"S9 S7 S3", "S9 S7 S3"}, PREFTYPE_SYM, -1, 0, CIPHER_ALGO_CAST5, CO_PGP6},
      {"20-byte hint without DSA2", {"H8 H3 H2"}, PREFTYPE_HASH, -1, 20, DIGEST_ALGO_RMD160},
      {"20-byte hint with DSA2", {"H8 H3 H2"}, PREFTYPE_HASH, -1, 20, DIGEST_ALGO_SHA256, CO_ORVIX, nullptr, 1},
      {"28-byte hint", {"H2 H11 H8"}, PREFTYPE_HASH, -1, 28, DIGEST_ALGO_SHA224},
      {"MD5 winner gives way to SHA-1", {"H1"}, PREFTYPE_HASH, -1, 0, DIGEST_ALGO_SHA1},
      {"MD5 asked for stays", {"H1"}, PREFTYPE_HASH, DIGEST_ALGO_MD5, 0, DIGEST_ALGO_MD5},
      // 128 times: AES256 sums to 128, AES to 256 (0: out), 3DES to 384
      // (128): the tie goes to the lower identifier.
      {"counters wrap", many, PREFTYPE_SYM, -1, 0, CIPHER_ALGO_TRIPLEDES},
      {"PGP 2 key: IDEA only, and no IDEA here", {""}, PREFTYPE_SYM, -1, 0, -1, CO_PGP2, nullptr, 0, 3},
      {"PGP 2 key: MD5", {""}, PREFTYPE_HASH, -1, 0, DIGEST_ALGO_MD5, CO_PGP2, nullptr, 0, 3},
      {"unknown kind", {"S9"}, 4, -1, 0, -1},
  };
  for (const Case &c : cases) {
    Recipients r(c.recipients, c.version);
    std::vector<prefitem_t> personal;
    opt.compliance = c.compliance;
    opt.flags.dsa2 = c.dsa2;
    if (c.personal) {
      personal = prefs_of(c.personal);
      opt.personal_cipher_prefs = personal.data();
    }
    const pref_hint hint = {c.hint};
    EXPECT_EQ(select_algo_from_prefs(r.list(), c.preftype, c.request, c.hint ? &hint : nullptr), c.expected)
        << c.what;
    opt = ovx_options{};
  }
  EXPECT_EQ(select_algo_from_prefs(nullptr, PREFTYPE_SYM, -1, nullptr), -1);
}

TEST(AlgoPrefs, ModificationDetection) {
  // The flag of the user ID the lookup chose rules over the key's own.
  PKT_user_id uid{};
  uid.flags.mdc = 0;
  Recipients r({"", ""});
  r.keys[0].mdc_feature = 1;
  r.keys[1].mdc_feature = 1;
  EXPECT_EQ(select_mdc_from_pklist(r.list()), 1);
  r.keys[1].user_id = &uid;
  EXPECT_EQ(select_mdc_from_pklist(r.list()), 0);
  uid.flags.mdc = 1;
  r.keys[1].mdc_feature = 0;
  EXPECT_EQ(select_mdc_from_pklist(r.list()), 1);
  EXPECT_EQ(select_mdc_from_pklist(nullptr), 0);

  // Every message gets the MDC, whatever the cipher and the recipients
  // announce; --disable-mdc and the modes whose standards predate it do not.
  Recipients aes({"S7 S3"});
  Recipients old({"S3"});
  for (PK_LIST list : {aes.list(), old.list(), static_cast<PK_LIST>(nullptr)}) {
    EXPECT_EQ(use_mdc(list, CIPHER_ALGO_CAST5), 1);
    EXPECT_EQ(use_mdc(list, CIPHER_ALGO_AES), 1);
  }
  opt.disable_mdc = 1;
  EXPECT_EQ(use_mdc(aes.list(), CIPHER_ALGO_AES), 0);
  EXPECT_EQ(use_mdc(nullptr, CIPHER_ALGO_CAST5), 0);
  opt.force_mdc = 1;
  EXPECT_EQ(use_mdc(nullptr, CIPHER_ALGO_CAST5), 1);
  opt = ovx_options{};
  opt.compliance = CO_RFC2440;
  EXPECT_EQ(use_mdc(nullptr, CIPHER_ALGO_AES), 0);
  opt = ovx_options{};
}

// What each compliance mode allows, and the digest length a DSA key needs.
TEST(AlgoPrefs, CompliantAlgorithms) {
  const struct {
    int mode;
    preftype_t type;
    int algo;
    int ok;
  } cases[] = {
      {CO_PGP6, PREFTYPE_SYM, 3, 1},  {CO_PGP6, PREFTYPE_SYM, 7, 0},  {CO_PGP7, PREFTYPE_SYM, 7, 1},
      {CO_PGP7, PREFTYPE_SYM, 11, 0}, {CO_PGP8, PREFTYPE_SYM, 11, 1}, {CO_ORVIX, PREFTYPE_SYM, 0, 0},
      {CO_PGP7, PREFTYPE_HASH, 8, 0}, {CO_PGP8, PREFTYPE_HASH, 8, 1}, {CO_PGP8, PREFTYPE_HASH, 10, 0},
      {CO_PGP6, PREFTYPE_ZIP, 2, 0},  {CO_PGP6, PREFTYPE_ZIP, 1, 1},  {CO_RFC4880, PREFTYPE_ZIP, 3, 1},
      {CO_PGP2, PREFTYPE_ZIP, 7, 0},
  };
  for (const auto &c : cases) {
    opt.compliance = c.mode;
    EXPECT_EQ(algo_available(c.type, c.algo, nullptr), c.ok) << c.mode << " " << c.type << " " << c.algo;
  }
  opt.compliance = CO_ORVIX;
  const pref_hint twenty = {20};
  EXPECT_EQ(algo_available(PREFTYPE_HASH, 8, &twenty), 0);  // exactly 20 bytes without DSA2
  opt.flags.dsa2 = 1;
  EXPECT_EQ(algo_available(PREFTYPE_HASH, 8, &twenty), 1);
  EXPECT_EQ(algo_available(PREFTYPE_HASH, 1, &twenty), 0);
  opt = ovx_options{};
}

}  // namespace
