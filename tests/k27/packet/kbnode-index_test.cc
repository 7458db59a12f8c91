// The indexes that join key blocks: on a block of many signatures, and on
// user IDs and keys, a lookup finds what the exact comparison finds equal
// (whatever the hashes share), misses what it does not, and finds one of
// two twins.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet/kbnode-index.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// A number from hex digits.
MPI hex_number(const char *hex) {
  MPI a = mpi_alloc(4);
  EXPECT_EQ(mpi_fromstr(a, hex), 0) << hex;
  return a;
}

MPI number(unsigned long v) { return mpi_alloc_set_ui(v); }

PACKET *packet(int type, void *body) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = static_cast<pkttype_t>(type);
  pkt->pkt.generic = body;
  return pkt;
}

// The nodes a test made, released at its end.
struct nodes {
  std::vector<KBNODE> all;
  ~nodes() {
    for (KBNODE n : all) {
      release_kbnode(n);
    }
  }
  KBNODE add(PACKET *pkt) {
    all.push_back(new_kbnode(pkt));
    return all.back();
  }

  // A signature by the key ID (kid, kid) of algo; a and b its numbers
  // (as many as algo has).
  KBNODE sig(u32 kid, int algo, MPI a, MPI b = nullptr) {
    auto *s = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
    s->keyid[0] = s->keyid[1] = kid;
    s->pubkey_algo = static_cast<byte>(algo);
    s->data[0] = a;
    s->data[1] = b;
    return add(packet(PKT_SIGNATURE, s));
  }
  KBNODE rsa_sig(u32 kid, MPI a) { return sig(kid, PUBKEY_ALGO_RSA, a); }

  // A user ID, or an attribute with the same bytes.
  KBNODE uid(const std::string &name, bool attribute = false) {
    auto *u = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + name.size()));
    u->ref = 1;
    if (attribute) {
      u->attrib_data = static_cast<byte *>(xmalloc(name.size()));
      std::memcpy(u->attrib_data, name.data(), name.size());
      u->attrib_len = static_cast<unsigned long>(name.size());
    } else {
      u->len = static_cast<int>(name.size());
      std::memcpy(u->name, name.c_str(), name.size() + 1);
    }
    return add(packet(PKT_USER_ID, u));
  }

  // An RSA key of the type (public or secret, primary or subkey) with the
  // modulus n.
  KBNODE key(int type, u32 created, MPI n) {
    auto fill = [&](auto *k, MPI *numbers) {
      k->version = 4;
      k->timestamp = created;
      k->pubkey_algo = PUBKEY_ALGO_RSA;
      numbers[0] = n;
      numbers[1] = number(65537);
      return add(packet(type, k));
    };
    if (type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY) {
      auto *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
      return fill(pk, pk->pkey);
    }
    auto *sk = static_cast<PKT_secret_key *>(xmalloc_clear(sizeof(PKT_secret_key)));
    return fill(sk, sk->skey);
  }
};

constexpr u32 kSigs = 20000;
constexpr u32 kIssuers = 7;

TEST(KbnodeIndex, LookupsInABlockOfManySignatures) {
  nodes made;
  node_index index = sig_index();
  std::vector<KBNODE> stored;
  for (u32 i = 0; i < kSigs; i++) {
    stored.push_back(made.rsa_sig(i % kIssuers, number(i)));
    index.add(stored.back());
  }
  // Numbers that share their low limb with a stored one and hash alike.
  KBNODE high = made.rsa_sig(5, hex_number("0x10000000000000005"));
  // A twin of stored[7]: either of the two is found.
  KBNODE twin = made.rsa_sig(7 % kIssuers, number(7));
  index.add(twin);
  struct row {
    const char *what;
    KBNODE probe;
    std::vector<KBNODE> found;  // empty: absent
  };
  const row rows[] = {
      {"the first", made.rsa_sig(0, number(0)), {stored[0]}},
      {"one in the middle", made.rsa_sig((kSigs / 2) % kIssuers, number(kSigs / 2)), {stored[kSigs / 2]}},
      {"the last", made.rsa_sig((kSigs - 1) % kIssuers, number(kSigs - 1)), {stored[kSigs - 1]}},
      {"a stored node itself", stored[123], {stored[123]}},
      {"a new number", made.rsa_sig(kSigs % kIssuers, number(kSigs)), {}},
      {"another issuer", made.rsa_sig((kSigs / 2 + 1) % kIssuers, number(kSigs / 2)), {}},
      {"another algorithm", made.sig(5, PUBKEY_ALGO_DSA, number(5), number(5)), {}},
      {"the same low limb", high, {}},
      {"an algorithm without numbers", made.sig(5, 99, nullptr), {}},
      {"a twin", made.rsa_sig(7 % kIssuers, number(7)), {stored[7], twin}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    KBNODE hit = index.find(r.probe);
    if (r.found.empty()) {
      EXPECT_EQ(hit, nullptr);
    } else {
      EXPECT_NE(std::find(r.found.begin(), r.found.end(), hit), r.found.end());
    }
  }
  // Once added, the number of the same low limb is found, and only as itself.
  index.add(high);
  EXPECT_EQ(index.find(made.rsa_sig(5, hex_number("0x10000000000000005"))), high);
  EXPECT_EQ(index.find(made.rsa_sig(5, number(5))), stored[5]);
}

TEST(KbnodeIndex, UserIdsAndKeys) {
  nodes made;
  node_index uids = uid_index();
  KBNODE alice = made.uid("Alice"), photo = made.uid("Alice", true), empty = made.uid("");
  for (KBNODE n : {alice, photo, empty}) {
    uids.add(n);
  }
  EXPECT_EQ(uids.find(made.uid("Alice")), alice);
  EXPECT_EQ(uids.find(made.uid("Alice", true)), photo);
  EXPECT_EQ(uids.find(made.uid("")), empty);
  EXPECT_EQ(uids.find(made.uid("Alicf")), nullptr);
  EXPECT_EQ(uids.find(made.uid("", true)), nullptr);

  // One modulus in each kind of key packet: a key is found only as its
  // own kind, and a public key is compared as a public key.
  node_index keys = key_index();
  const int types[] = {PKT_PUBLIC_KEY, PKT_PUBLIC_SUBKEY, PKT_SECRET_KEY, PKT_SECRET_SUBKEY};
  std::vector<KBNODE> stored;
  for (int type : types) {
    stored.push_back(made.key(type, 1000, number(0xC35B)));
    keys.add(stored.back());
  }
  for (size_t i = 0; i < stored.size(); i++) {
    SCOPED_TRACE(types[i]);
    EXPECT_TRUE(is_key_type(types[i]));
    EXPECT_EQ(keys.find(made.key(types[i], 1000, number(0xC35B))), stored[i]);
    EXPECT_EQ(keys.find(made.key(types[i], 1001, number(0xC35B))), nullptr);
    EXPECT_EQ(keys.find(made.key(types[i], 1000, number(0xC35C))), nullptr);
    EXPECT_EQ(same_key(stored[i], stored[(i + 1) % stored.size()]), false);
  }
  EXPECT_FALSE(is_key_type(PKT_USER_ID));
  EXPECT_FALSE(is_key_type(PKT_SIGNATURE));
}

}  // namespace
