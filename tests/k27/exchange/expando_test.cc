// Percent expansion of notation values and URLs: every code, keys that are
// missing, the "%" at the end, and the bound of 8191 characters.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "exchange/expando.h"
#include "pk-test-util.h"
#include "util.h"

namespace {

// A version 4 RSA key; the secret half carries the same public values.
struct Keys {
  PKT_public_key pk{};
  PKT_secret_key sk{};
  std::string pk_kid, sk_kid, pk_fpr, sk_fpr;

  // Version, algorithm, timestamp and key values must be in place before the ids are computed,
  // since a version 4 fingerprint is a hash over them. The two halves get different timestamps and
  // first key values, so their ids differ and the cases can tell which key a code used.
  Keys() {
    pk.version = sk.version = 4;
    pk.pubkey_algo = sk.pubkey_algo = PUBKEY_ALGO_RSA;
    pk.timestamp = 0x5f000000;
    sk.timestamp = 0x60000000;
    sk.is_primary = 1;
    pk.pkey[0] = mpi_hex("c8a1f3d5e7b9a1c3e5f7091b2d3f5a7c9e1f3a5c7e9f1b3d5f7a9c1e3f5a7c91");
    pk.pkey[1] = mpi_ui(65537);
    sk.skey[0] = mpi_hex("d1b3f5a7c9e1f3a5c7e9f1b3d5f7a9c1e3f5a7c9e1b3d5f7a9c1e3f5a7c9e1b5");
    sk.skey[1] = mpi_ui(65537);
    pk_kid = kid(keyid_of_pk());
    sk_kid = kid(keyid_of_sk());
    size_t n;
    pk_fpr = fpr(fingerprint_from_pk(&pk, nullptr, &n));
    sk_fpr = fpr(fingerprint_from_sk(&sk, nullptr, &n));
  }
  ~Keys() {
    mpi_free(pk.pkey[0]);
    mpi_free(pk.pkey[1]);
    mpi_free(sk.skey[0]);
    mpi_free(sk.skey[1]);
  }
  std::array<u32, 2> keyid_of_pk() {
    std::array<u32, 2> k{};
    keyid_from_pk(&pk, k.data());
    return k;
  }
  std::array<u32, 2> keyid_of_sk() {
    std::array<u32, 2> k{};
    keyid_from_sk(&sk, k.data());
    return k;
  }
  static std::string kid(const std::array<u32, 2> &k) {
    char buf[17];
    // Sixteen digits and the terminating null fill buf. The last eight, from k[1], are the short
    // id that the cases take with substr(8).
    std::snprintf(buf, sizeof buf, "%08X%08X", k[0], k[1]);
    return buf;
  }
  // Takes ownership of f and frees it. The 20 bytes become 40 digits, raised to upper case to
  // match the expansion.
  static std::string fpr(byte *f) {
    char hex[41];
    bin2hex(f, 20, hex);
    xfree(f);
    for (char &c : hex) {
      c = static_cast<char>(ascii_toupper(c));
    }
    return hex;
  }
};

// Returns an empty string both for a failure and for an empty template; only the failed flag tells
// them apart.
std::string expand(const char *templ, const expando_args &args, bool *failed = nullptr) {
  char *s = pct_expando(templ, &args);
  if (failed) {
    *failed = !s;
  }
  std::string r = s ? s : "";
  xfree(s);
  return r;
}

TEST(Expando, Codes) {
  Keys k;
  const std::string zeros(40, '0');
  // The 1 is what makes %t and %T give the jpg names; 'f' and "full" are the texts for %v and %V.
  expando_args both{&k.pk, &k.sk, 1, 'f', "full"};
  expando_args pk_only{&k.pk, nullptr, 0, 0, nullptr};
  expando_args sk_only{nullptr, &k.sk, 0, 0, nullptr};
  expando_args none{};
  // Missing keys give zeros of the full width, an unset validity gives nothing, and an unknown
  // code such as %x is copied unchanged.
  const struct {
    const char *templ;
    const expando_args *args;
    std::string expected;
  } cases[] = {
      {"%K:%%:%x", &pk_only, k.pk_kid + ":%:%x"},
      {"%k", &pk_only, k.pk_kid.substr(8)},
      // Without a public key the signing key stands for it.
      {"%k %K", &sk_only, k.sk_kid.substr(8) + " " + k.sk_kid},
      {"%s/%S", &both, k.sk_kid.substr(8) + "/" + k.sk_kid},
      {"%s", &pk_only, "00000000"},
      {"%f", &sk_only, zeros},
      {"%f %g", &both, k.pk_fpr + " " + k.sk_fpr},
      {"%p", &both, k.sk_fpr},  // a primary key is its own primary
      {"%p %g", &pk_only, zeros + " " + zeros},
      {"%t %T", &both, "jpg image/jpeg"},
      {"%t %T", &none, "bin image/x-unknown"},
      {"[%v%V]", &both, "[ffull]"},
      {"[%v%V]", &none, "[]"},
      {"%c", &both, "0"},  // not a key on a card
      {"100%", &none, "100%"},
      {"", &none, ""},
  };
  for (const auto &c : cases) {
    bool failed = true;
    EXPECT_EQ(expand(c.templ, *c.args, &failed), c.expected) << c.templ;
    EXPECT_FALSE(failed) << c.templ;
  }
}

TEST(Expando, SizeBound) {
  Keys k;
  expando_args args{&k.pk, nullptr, 0, 0, nullptr};
  bool failed;
  const std::string longest(8191, 'a');
  EXPECT_EQ(expand(longest.c_str(), args, &failed), longest);
  EXPECT_FALSE(failed);
  const std::string too_long = longest + "a";
  expand(too_long.c_str(), args, &failed);
  EXPECT_TRUE(failed);
  // Short as a template, too long once expanded.
  const std::string grows = std::string(8180, 'a') + "%K";
  expand(grows.c_str(), args, &failed);
  EXPECT_TRUE(failed);
  // 600 codes take 1200 characters as a template and 9600 once expanded.
  std::string many;
  for (int i = 0; i < 600; i++) {
    many += "%K";
  }
  expand(many.c_str(), args, &failed);
  EXPECT_TRUE(failed);
}

}  // namespace
