// Key signatures made and renewed on a key built here: self-signatures on a
// user ID and on a photo ID, subkey bindings, the version and digest rules,
// renewal with its expiry and its wait for a newer second; every signature
// is checked as a key block's signatures are.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "keydb-helpers.h"
#include "keygen/keygen.h"
#include "runtime/main.h"
#include "keydb/sig-check.h"
#include "message/sign.h"

namespace {

using kdb_test::isolated;
using kdb_test::kb_ptr;
using kdb_test::TrustedHome;

constexpr u32 kCreated = 1700000000;  // 2023-11-14

// Keys come from the quick random source: a test never waits for entropy.
const int previous_random_mode = quick_random_gen(1);

// An RSA key pair of the size given, made in quick-random mode.
struct KeyPair {
  PKT_public_key *pk;
  PKT_secret_key *sk;
  explicit KeyPair(unsigned nbits, int version = 4) {
    MPI skey[PUBKEY_MAX_NSKEY] = {};
    EXPECT_EQ(pubkey_generate(PUBKEY_ALGO_RSA, nbits, skey, nullptr), 0);
    pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
    pk->version = sk->version = static_cast<byte>(version);
    pk->timestamp = sk->timestamp = kCreated;
    pk->pubkey_algo = sk->pubkey_algo = PUBKEY_ALGO_RSA;
    pk->pkey[0] = mpi_copy(skey[0]);
    pk->pkey[1] = mpi_copy(skey[1]);
    for (int i = 0; i < pubkey_get_nskey(PUBKEY_ALGO_RSA); i++) {
      sk->skey[i] = skey[i];
      if (i >= pubkey_get_npkey(PUBKEY_ALGO_RSA)) {
        sk->csum = static_cast<u16>(sk->csum + checksum_mpi(skey[i]));  // unprotected
      }
    }
    sk->is_primary = 1;
  }
};

PACKET *packet_of(pkttype_t type, void *body) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = type;
  pkt->pkt.generic = body;
  return pkt;
}

PKT_user_id *user_id(const std::string &name) {
  auto *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + name.size()));
  uid->ref = 1;
  uid->len = static_cast<int>(name.size());
  std::memcpy(uid->name, name.data(), name.size());
  return uid;
}

// A photo ID: one image subpacket with a JPEG header.
PKT_user_id *photo_id() {
  PKT_user_id *uid = user_id("");
  const byte header[16] = {0x10, 0x00, 0x01, 0x01};
  const byte image[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  build_attribute_subpkt(uid, 1, image, sizeof image, header, sizeof header);
  return uid;
}

// A key block of the primary key and the given user ID (owned by it).
kb_ptr block_of(PKT_public_key *pk, PKT_user_id *uid) {
  kb_ptr kb(new_kbnode(packet_of(PKT_PUBLIC_KEY, copy_public_key(nullptr, pk))));
  add_kbnode(kb.get(), new_kbnode(packet_of(PKT_USER_ID, uid)));
  return kb;
}

KBNODE add_sig(KBNODE kb, PKT_signature *sig) {
  KBNODE node = new_kbnode(packet_of(PKT_SIGNATURE, sig));
  add_kbnode(kb, node);
  return node;
}

PKT_user_id *uid_of(KBNODE kb) { return kb->next->pkt->pkt.user_id; }

int add_notation(PKT_signature *sig, void *) {
  struct notation *nd = string_to_notation("test@example.org=%k is not expanded here", 0);
  const int rc = keygen_add_notations(sig, nd);
  free_notation(nd);
  return rc;
}

int fail_callback(PKT_signature *, void *) { return K27ERR_BAD_KEY; }

TEST(KeySignatures, MadeAndChecked) {
  isolated([] {
    TrustedHome home;
    KeyPair primary(1024);
    // The signing code checks its result with the public key.
    cache_public_key(primary.pk);

    for (PKT_user_id *uid : {user_id("Key Maker <maker@example.org>"), photo_id()}) {
      kb_ptr kb = block_of(primary.pk, uid);
      PKT_signature *sig = nullptr;
      ASSERT_EQ(make_keysig_packet(&sig, primary.pk, uid_of(kb.get()), nullptr, primary.sk, 0x13, 0, 4, 0, 0,
                                   add_notation, nullptr),
                0);
      EXPECT_EQ(sig->version, 4);
      EXPECT_EQ(sig->digest_algo, DIGEST_ALGO_SHA256);
      EXPECT_TRUE(sig->flags.exportable && sig->flags.revocable);
      size_t n;
      const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION, &n);
      ASSERT_TRUE(p);
      EXPECT_EQ(p[0], 0x80);  // human-readable
      KBNODE node = add_sig(kb.get(), sig);
      int selfsig = 0;
      EXPECT_EQ(check_key_signature(kb.get(), node, &selfsig), 0) << (uid_of(kb.get())->attrib_data ? "photo" : "");
      EXPECT_EQ(selfsig, 1);
      // A signature over other bytes does not check.
      node->pkt->pkt.signature->flags.checked = 0;
      PKT_user_id *signed_uid = uid_of(kb.get());
      if (signed_uid->attrib_data) {
        signed_uid->attrib_data[signed_uid->attrib_len - 1] ^= 1;
      } else {
        signed_uid->name[0] ^= 1;
      }
      EXPECT_EQ(check_key_signature(kb.get(), node, nullptr), K27ERR_BAD_SIGNATURE);
    }

    // A subkey binding covers the primary key and the subkey.
    KeyPair sub(1024);
    kb_ptr kb = block_of(primary.pk, user_id("Key Maker <maker@example.org>"));
    PKT_signature *sig = nullptr;
    ASSERT_EQ(make_keysig_packet(&sig, primary.pk, uid_of(kb.get()), nullptr, primary.sk, 0x13, 0, 4, 0, 0, nullptr,
                                 nullptr),
              0);
    add_sig(kb.get(), sig);
    add_kbnode(kb.get(), new_kbnode(packet_of(PKT_PUBLIC_SUBKEY, copy_public_key(nullptr, sub.pk))));
    PKT_signature *binding = nullptr;
    ASSERT_EQ(make_keysig_packet(&binding, primary.pk, nullptr, sub.pk, primary.sk, 0x18, 0, 4, 0, 0, nullptr,
                                 nullptr),
              0);
    KBNODE node = add_sig(kb.get(), binding);
    EXPECT_EQ(check_key_signature(kb.get(), node, nullptr), 0);

    // The callback's error ends the signature.
    PKT_signature *none = nullptr;
    EXPECT_EQ(make_keysig_packet(&none, primary.pk, uid_of(kb.get()), nullptr, primary.sk, 0x10, 0, 4, 0, 0,
                                 fail_callback, nullptr),
              K27ERR_BAD_KEY);
    EXPECT_EQ(none, nullptr);
    free_public_key(primary.pk);
    free_secret_key(primary.sk);
    free_public_key(sub.pk);
    free_secret_key(sub.sk);
  });
}

TEST(KeySignatures, VersionAndDigest) {
  isolated([] {
    TrustedHome home;
    opt.no_sig_create_check = 1;  // the version 3 key IDs are nowhere to be found
    KeyPair v4(1024);
    KeyPair v3(1024, 3);
    PKT_user_id *uid = user_id("Old Timer <old@example.org>");
    const struct {
      KeyPair *signer;
      KeyPair *signee;
      int sigversion;
      int force_v4;
      int cert_digest;
      int version;
      int digest;
    } rows[] = {
        // A version 3 RSA key certifying a version 4 key: version 4, SHA-256.
        {&v3, &v4, 3, 0, 0, 4, DIGEST_ALGO_SHA256},
        {&v3, &v3, 3, 0, 0, 3, DIGEST_ALGO_MD5},
        {&v3, &v3, 3, 1, 0, 4, DIGEST_ALGO_SHA256},
        {&v4, &v4, 4, 0, 0, 4, DIGEST_ALGO_SHA256},
        {&v4, &v4, 4, 0, DIGEST_ALGO_SHA1, 4, DIGEST_ALGO_SHA1},
    };
    for (const auto &r : rows) {
      opt.force_v4_certs = r.force_v4;
      opt.cert_digest_algo = r.cert_digest;
      PKT_signature *sig = nullptr;
      ASSERT_EQ(make_keysig_packet(&sig, r.signee->pk, uid, nullptr, r.signer->sk, 0x10, 0, r.sigversion, 0, 0,
                                   nullptr, nullptr),
                0);
      EXPECT_EQ(sig->version, r.version);
      EXPECT_EQ(sig->digest_algo, r.digest);
      free_seckey_enc(sig);
    }
    free_user_id(uid);
  });
}

// A secret key of the given algorithm whose size-giving number (RSA's n,
// DSA's q) has nbits bits; for the digest rules, which look at nothing else.
struct ShapedKey {
  PKT_secret_key sk{};
  ShapedKey(int algo, unsigned nbits) {
    sk.version = 4;
    sk.pubkey_algo = static_cast<byte>(algo);
    MPI m = mpi_alloc(0);
    mpi_set_highbit(m, nbits - 1);
    sk.skey[algo == PUBKEY_ALGO_DSA ? 1 : 0] = m;
  }
  // A stub of a key on a card whose application identifier names version.
  ShapedKey &on_card(byte version) {
    sk.is_protected = 1;
    sk.protect.s2k.mode = 1002;
    const byte aid[16] = {0xd2, 0x76, 0x00, 0x01, 0x24, 0x01, version, 0x00, 0x00, 0x05};
    std::memcpy(sk.protect.iv, aid, sizeof aid);
    sk.protect.ivlen = sizeof aid;
    return *this;
  }
  ~ShapedKey() {
    mpi_free(sk.skey[0]);
    mpi_free(sk.skey[1]);
  }
};

TEST(KeySignatures, DefaultDigestFitsTheKey) {
  const struct {
    const char *what;
    int algo;
    unsigned nbits;
    int card_version;  // 0: not on a card
    int dsa2;
    int digest;
  } rows[] = {
      {"RSA 2048", PUBKEY_ALGO_RSA, 2048, 0, 0, DIGEST_ALGO_SHA256},
      {"RSA 1024", PUBKEY_ALGO_RSA, 1024, 0, 0, DIGEST_ALGO_SHA256},
      {"RSA too small for a SHA-256 frame", PUBKEY_ALGO_RSA, 480, 0, 0, DIGEST_ALGO_SHA1},
      {"DSA, 160-bit q", PUBKEY_ALGO_DSA, 160, 0, 0, DIGEST_ALGO_SHA1},
      {"DSA, 160-bit q, DSA2 truncation", PUBKEY_ALGO_DSA, 160, 0, 1, DIGEST_ALGO_SHA256},
      {"DSA, 224-bit q", PUBKEY_ALGO_DSA, 224, 0, 0, DIGEST_ALGO_SHA224},
      {"DSA, 256-bit q", PUBKEY_ALGO_DSA, 256, 0, 0, DIGEST_ALGO_SHA256},
      {"card of version 1", PUBKEY_ALGO_RSA, 1024, 1, 0, DIGEST_ALGO_SHA1},
      {"card of version 2", PUBKEY_ALGO_RSA, 2048, 2, 0, DIGEST_ALGO_SHA256},
  };
  for (const auto &r : rows) {
    ShapedKey key(r.algo, r.nbits);
    if (r.card_version) {
      key.on_card(static_cast<byte>(r.card_version));
    }
    opt.flags.dsa2 = r.dsa2;
    EXPECT_EQ(default_digest_for(&key.sk), r.digest) << r.what;
    // Data signatures fall back to the same digest.
    EXPECT_EQ(hash_for(&key.sk), r.digest) << r.what;
    // --digest-algo still chooses.
    opt.def_digest_algo = DIGEST_ALGO_SHA1;
    EXPECT_EQ(hash_for(&key.sk), DIGEST_ALGO_SHA1) << r.what;
    opt.def_digest_algo = 0;
  }
  opt.flags.dsa2 = 0;
}

TEST(KeySignatures, Renewed) {
  isolated([] {
    TrustedHome home;
    KeyPair primary(1024);
    cache_public_key(primary.pk);
    kb_ptr kb = block_of(primary.pk, user_id("Key Maker <maker@example.org>"));
    PKT_user_id *uid = uid_of(kb.get());

    // One year of validity from an old time stamp: the renewal keeps the
    // date, so its subpacket counts from the new time stamp.
    const u32 old_time = make_timestamp() - 1000;
    const u32 year = 365 * 86400;
    PKT_signature *old_sig = nullptr;
    ASSERT_EQ(make_keysig_packet(&old_sig, primary.pk, uid, nullptr, primary.sk, 0x13, 0, 4, old_time, year,
                                 nullptr, nullptr),
              0);
    PKT_signature *renewed = nullptr;
    ASSERT_EQ(update_keysig_packet(&renewed, old_sig, primary.pk, uid, nullptr, primary.sk, add_notation, nullptr), 0);
    EXPECT_GT(renewed->timestamp, old_time);
    EXPECT_EQ(renewed->expiredate, old_time + year);
    size_t n;
    const byte *p = parse_sig_subpkt(renewed->hashed, SIGSUBPKT_SIG_EXPIRE, &n);
    ASSERT_TRUE(p && n == 4);
    EXPECT_EQ(buffer_to_u32(p), old_time + year - renewed->timestamp);
    EXPECT_TRUE(parse_sig_subpkt(renewed->hashed, SIGSUBPKT_NOTATION, &n));
    KBNODE node = add_sig(kb.get(), renewed);
    EXPECT_EQ(check_key_signature(kb.get(), node, nullptr), 0);

    // A renewal signs with today's digest, not the old signature's: an old
    // SHA-1 self-signature renewed becomes SHA-256, unless the option
    // still asks for SHA-1.
    opt.cert_digest_algo = DIGEST_ALGO_SHA1;
    PKT_signature *sha1_sig = nullptr;
    ASSERT_EQ(make_keysig_packet(&sha1_sig, primary.pk, uid, nullptr, primary.sk, 0x13, 0, 4, old_time, 0, nullptr,
                                 nullptr),
              0);
    EXPECT_EQ(sha1_sig->digest_algo, DIGEST_ALGO_SHA1);
    for (const int cert_digest : {0, DIGEST_ALGO_SHA1, DIGEST_ALGO_SHA512}) {
      opt.cert_digest_algo = cert_digest;
      PKT_signature *repaired = nullptr;
      ASSERT_EQ(update_keysig_packet(&repaired, sha1_sig, primary.pk, uid, nullptr, primary.sk, nullptr, nullptr), 0);
      EXPECT_EQ(repaired->digest_algo, cert_digest ? cert_digest : DIGEST_ALGO_SHA256);
      node = add_sig(kb.get(), repaired);
      EXPECT_EQ(check_key_signature(kb.get(), node, nullptr), 0) << cert_digest;
    }
    opt.cert_digest_algo = 0;
    free_seckey_enc(sha1_sig);

    // Made this second: the renewal waits for the next one.
    PKT_signature *fresh = nullptr;
    ASSERT_EQ(make_keysig_packet(&fresh, primary.pk, uid, nullptr, primary.sk, 0x13, 0, 4, 0, 0, nullptr, nullptr),
              0);
    PKT_signature *newer = nullptr;
    ASSERT_EQ(update_keysig_packet(&newer, fresh, primary.pk, uid, nullptr, primary.sk, nullptr, nullptr), 0);
    EXPECT_GT(newer->timestamp, fresh->timestamp);
    node = add_sig(kb.get(), newer);
    EXPECT_EQ(check_key_signature(kb.get(), node, nullptr), 0);

    // What a renewal needs, before anything is hashed.
    PKT_signature *none = nullptr;
    EXPECT_EQ(update_keysig_packet(&none, nullptr, primary.pk, uid, nullptr, primary.sk, nullptr, nullptr),
              K27ERR_GENERAL_ERROR);
    EXPECT_EQ(update_keysig_packet(&none, fresh, primary.pk, nullptr, nullptr, primary.sk, nullptr, nullptr),
              K27ERR_GENERAL_ERROR);
    fresh->sig_class = 0x18;
    EXPECT_EQ(update_keysig_packet(&none, fresh, primary.pk, uid, nullptr, primary.sk, nullptr, nullptr),
              K27ERR_GENERAL_ERROR);
    EXPECT_EQ(update_keysig_packet(&none, old_sig, primary.pk, uid, nullptr, primary.sk, fail_callback, nullptr),
              K27ERR_BAD_KEY);
    EXPECT_EQ(none, nullptr);
    free_seckey_enc(old_sig);
    free_seckey_enc(fresh);
    free_public_key(primary.pk);
    free_secret_key(primary.sk);
  });
}

}  // namespace
