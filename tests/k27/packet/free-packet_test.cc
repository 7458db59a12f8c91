// Releasing, copying and comparing packet bodies: shared user IDs, copies
// that outlive their source, the drain of unread data and the comparison
// rules. ASan checks that nothing is freed twice or read after its release.
#include <string>

#include <gtest/gtest.h>

#include "filter/filter-helpers.h"
#include "packet-helpers.h"
#include "packet/packet.h"

using namespace pkt_test;


namespace {

const std::string kRsa = B("\x00\x10\xC3\x5B\x00\x02\x03");

// Takes the body out of a parsed packet, so that it outlives the parse.
template <typename T>
T *take(parsed &p, T *body) {
  EXPECT_EQ(p.rc, 0) << p.log;
  p.pkt.pkt.generic = nullptr;
  return body;
}

PKT_public_key *key(int version, u32 expiry_days, const std::string &tail = kRsa, int algo = 1) {
  std::string body = std::string(1, static_cast<char>(version)) + B("\x00\x00\x10\x00");
  if (version < 4) {
    body += be(expiry_days, 2);
  }
  parsed p(old_pkt(PKT_PUBLIC_KEY, body + static_cast<char>(algo) + tail, 2));
  return take(p, p.pkt.pkt.public_key);
}

TEST(FreePacket, EmptyAndRepeatedReleases) {
  PACKET pkt;
  init_packet(&pkt);
  free_packet(&pkt);
  free_packet(nullptr);
  // Like free(), the key releasers take a null key (error paths rely on it).
  free_public_key(nullptr);
  free_secret_key(nullptr);
  parsed p(old_pkt(PKT_USER_ID, "someone"));
  free_packet(&p.pkt);
  EXPECT_EQ(p.pkt.pkt.generic, nullptr);
  EXPECT_EQ(p.pkt.pkttype, PKT_USER_ID);
  free_packet(&p.pkt);
}

TEST(FreePacket, SharedUserIdIsFreedByItsLastHolder) {
  parsed p(old_pkt(PKT_USER_ID, "Alice"));
  PKT_user_id *uid = take(p, p.pkt.pkt.user_id);
  PKT_public_key *pk = key(4, 0);
  pk->user_id = scopy_user_id(uid);
  PKT_public_key *copy = copy_public_key(nullptr, pk);
  EXPECT_EQ(uid->ref, 3);
  free_public_key(pk);
  free_public_key(copy);
  EXPECT_EQ(uid->ref, 1);
  EXPECT_STREQ(uid->name, "Alice");
  free_user_id(uid);
  EXPECT_EQ(scopy_user_id(nullptr), nullptr);
}

TEST(FreePacket, CopiedSignatureOutlivesItsSource) {
  const std::string fpr(20, '\x5A');
  const std::string hashed = sub(2, B("\x00\x00\x10\x00")) + sub(12, "\x80\x11" + fpr) + sub(5, B("\x01\x78")) +
                             sub(6, B("<re>\0"));
  const std::string body = B("\x04\x1F\x01\x08") + be(hashed.size(), 2) + hashed +
                           be(10, 2) + sub(16, "12345678") + B("\xAB\xCD\x00\x10\x12\x34");
  parsed p(new_pkt(PKT_SIGNATURE, body));
  PKT_signature *sig = take(p, p.pkt.pkt.signature);
  ASSERT_EQ(sig->numrevkeys, 1);
  ASSERT_NE(sig->trust_regexp, nullptr);
  PKT_signature *copy = copy_signature(nullptr, sig);
  EXPECT_EQ(cmp_signatures(sig, copy), 0);
  free_seckey_enc(sig);
  ASSERT_EQ(copy->numrevkeys, 1);
  EXPECT_EQ(reinterpret_cast<const byte *>(copy->revkey[0]), copy->hashed->data + 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(copy->revkey[0]->fpr), 20), fpr);
  EXPECT_STREQ(reinterpret_cast<const char *>(copy->trust_regexp), "<re>");
  EXPECT_GE(copy->trust_regexp, copy->hashed->data);
  EXPECT_EQ(copy->unhashed->len, 10u);
  free_seckey_enc(copy);
}

TEST(FreePacket, KeyCopiesAndComparisons) {
  // Version 3 keys differ by their expiry; version 4 keys do not have one
  // in the packet.
  PKT_public_key *a3 = key(3, 10), *b3 = key(3, 20), *c3 = key(3, 10);
  PKT_public_key *a4 = key(4, 0), *b4 = key(4, 0);
  b4->expiredate = 12345;
  EXPECT_EQ(cmp_public_keys(a3, b3), -1);
  EXPECT_EQ(cmp_public_keys(a3, c3), 0);
  EXPECT_EQ(cmp_public_keys(a4, b4), 0);
  PKT_public_key *other = key(4, 0, B("\x00\x10\xC3\x5C\x00\x02\x03"));
  EXPECT_EQ(cmp_public_keys(a4, other), -1);
  // An unsupported algorithm copies its opaque part and never compares equal.
  PKT_public_key *u = key(4, 0, "opaque", 99);
  PKT_public_key *u2 = copy_public_key(nullptr, u);
  EXPECT_EQ(opaque_bytes(u2->pkey[0]), "opaque");
  EXPECT_NE(u2->pkey[0], u->pkey[0]);
  EXPECT_EQ(cmp_public_keys(u, u2), -1);

  // A secret key against its public key and against its own copy.
  parsed s(old_pkt(PKT_SECRET_KEY, B("\x04\x00\x00\x10\x00\x01") + kRsa + B("\x00") +
                                       B("\x00\x08\x9F\x00\x08\xC5\x00\x08\xE3\x00\x07\x41\x01\x02"),
                   2));
  PKT_secret_key *sk = take(s, s.pkt.pkt.secret_key);
  EXPECT_EQ(cmp_public_secret_key(a4, sk), 0);
  PKT_secret_key *sk2 = copy_secret_key(nullptr, sk);
  EXPECT_EQ(cmp_secret_keys(sk, sk2), 0);
  EXPECT_EQ(mpi_cmp(sk->skey[5], sk2->skey[5]), 0);
  EXPECT_TRUE(mpi_is_secure(sk2->skey[2]));
  copy_public_parts_to_secret_key(b4, sk2);
  EXPECT_EQ(sk2->expiredate, 12345u);
  // Copying over an existing secret key releases its parts first.
  copy_secret_key(sk2, sk);
  EXPECT_EQ(sk2->expiredate, 0u);

  for (PKT_public_key *k : {a3, b3, c3, a4, b4, other, u, u2}) {
    free_public_key(k);
  }
  free_secret_key(sk);
  free_secret_key(sk2);
}

TEST(FreePacket, UserIdComparisonsAndPrefs) {
  parsed a(old_pkt(PKT_USER_ID, "Alice")), b(old_pkt(PKT_USER_ID, "Alice")), c(old_pkt(PKT_USER_ID, "Alicf"));
  parsed d(old_pkt(PKT_USER_ID, "Al")), attr(new_pkt(PKT_ATTRIBUTE, B("\x02\x07x")));
  parsed attr2(new_pkt(PKT_ATTRIBUTE, B("\x02\x07y")));
  EXPECT_EQ(cmp_user_ids(a.pkt.pkt.user_id, b.pkt.pkt.user_id), 0);
  EXPECT_NE(cmp_user_ids(a.pkt.pkt.user_id, c.pkt.pkt.user_id), 0);
  EXPECT_NE(cmp_user_ids(a.pkt.pkt.user_id, d.pkt.pkt.user_id), 0);
  EXPECT_EQ(cmp_user_ids(attr.pkt.pkt.user_id, a.pkt.pkt.user_id), 1);
  EXPECT_EQ(cmp_user_ids(a.pkt.pkt.user_id, attr.pkt.pkt.user_id), 1);
  EXPECT_NE(cmp_user_ids(attr.pkt.pkt.user_id, attr2.pkt.pkt.user_id), 0);
  EXPECT_EQ(cmp_user_ids(attr.pkt.pkt.user_id, attr.pkt.pkt.user_id), 0);

  const prefitem_t prefs[] = {{PREFTYPE_SYM, 9}, {PREFTYPE_HASH, 8}, {PREFTYPE_NONE, 0}};
  prefitem_t *copy = copy_prefs(prefs);
  EXPECT_EQ(copy[1].value, 8);
  EXPECT_EQ(copy[2].type, PREFTYPE_NONE);
  xfree(copy);
  EXPECT_EQ(copy_prefs(nullptr), nullptr);
  EXPECT_EQ(cp_subpktarea(nullptr), nullptr);
}

TEST(FreePacket, ReleasingUnreadDataPacketsDrainsThem) {
  // Encrypted data of a definite length: exactly the body is drained.
  for (int type : {PKT_ENCRYPTED, PKT_ENCRYPTED_MDC}) {
    parsed p(new_pkt(type, std::string(1, '\x01') + std::string(40, 'e')) + next_pkt());
    ASSERT_EQ(p.rc, 0);
    free_packet(&p.pkt);
    EXPECT_TRUE(reads_next(p.a));
  }
  // Compressed data: a definite length is honoured too; an old-format
  // body of indeterminate length runs to the end of the stream.
  parsed z(new_pkt(PKT_COMPRESSED, "\x01zzzz") + next_pkt());
  ASSERT_EQ(z.rc, 0);
  EXPECT_EQ(z.pkt.pkt.compressed->len, 4u);
  free_packet(&z.pkt);
  EXPECT_TRUE(reads_next(z.a));
  parsed to_end(B("\xA3\x01zzzz") + next_pkt());
  ASSERT_EQ(to_end.rc, 0);
  EXPECT_FALSE(to_end.pkt.pkt.compressed->has_len);
  free_packet(&to_end.pkt);
  PACKET pkt;
  init_packet(&pkt);
  EXPECT_EQ(parse_packet(to_end.a, &pkt), -1);
  // A definite length of 0 leaves no room for the algorithm byte.
  parsed empty(new_pkt(PKT_COMPRESSED, "") + next_pkt());
  EXPECT_EQ(empty.rc, K27ERR_INVALID_PACKET);
}

TEST(FreePacket, DrainsStopAtTheEndOfTheStreamHoldingThem) {
  // Data packets whose length claims more than the stream holding them (the
  // decrypted or decompressed data of a message) has left, with some of the
  // body there or none of it: the drain stops at that stream's end and
  // leaves it for the stream's reader, which never goes on below it into
  // what follows.
  const struct {
    int type;
    std::string head;
  } kinds[] = {{PKT_COMPRESSED, "\x01"}, {PKT_PLAINTEXT, B("b\x00\x00\x00\x00\x00")}, {PKT_ENCRYPTED_MDC, "\x01"}};
  for (const auto &k : kinds) {
    for (const std::string part : {"zzzz", ""}) {
      SCOPED_TRACE(testing::Message() << "type " << k.type << ", " << part.size() << " bytes of the body");
      const std::string held = std::string(1, static_cast<char>(0xC0 | k.type)) + '\x64' + k.head + part;
      iobuf_ptr in(mem_input(next_pkt()));
      IOBUF a = in.get();
      ASSERT_EQ(iobuf_push_filter(a, filter_test::source_filter, new filter_test::Source{held, 0, SIZE_MAX}), 0);
      PACKET pkt;
      init_packet(&pkt);
      ASSERT_EQ(parse_packet(a, &pkt), 0);
      free_packet(&pkt);
      init_packet(&pkt);
      EXPECT_EQ(parse_packet(a, &pkt), -1);
      free_packet(&pkt);
      EXPECT_TRUE(reads_next(a));
    }
  }
}

}  // namespace
