// The packet writer: header forms and length encodings, the bodies of every
// writable type, the secret-key protection headers (our private S2K modes
// included), literal data in partial-length mode as the block filter frames
// it, and write failures. Bodies that the parser reads back are checked by
// parsing them and building them again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "writer_test_util.h"

using writer_test::built;
using writer_test::bytes;
using writer_test::decode_header;
using writer_test::dechunk;
using writer_test::hex;
using writer_test::new_body;
using writer_test::opaque_mpi;
using writer_test::Packet;
using writer_test::temp_contents;
using writer_test::unhex;

namespace {

// Secret keys read by the parser live in secure memory.
const int secure_pool = secmem_init(65536);

// An algorithm id the registry does not know: its key material is opaque.
constexpr byte kUnknownAlgo = 99;

// A version-4 public key of an unknown algorithm whose body is bodylen bytes.
PKT_public_key *opaque_key(size_t bodylen, byte hdrbytes) {
  // The body opens with six fixed bytes: one for the version, four for the timestamp and one for
  // the algorithm. The opaque material fills the rest, so a bodylen of 100 takes 94 bytes of it. A
  // bodylen below 6 would wrap around in the unsigned subtraction.
  auto *pk = new_body<PKT_public_key>();
  pk->version = 4;
  pk->timestamp = 0x5f000000;
  pk->pubkey_algo = kUnknownAlgo;
  pk->hdrbytes = hdrbytes;
  pk->pkey[0] = opaque_mpi(std::string(bodylen - 6, 'k'));
  return pk;
}

PKT_user_id *user_id(const std::string &name) {
  // The name is stored behind the struct, so its size is asked for as extra room. It is copied
  // without a terminator, and len alone says where it ends.
  auto *uid = new_body<PKT_user_id>(name.size());
  uid->ref = 1;
  uid->len = static_cast<int>(name.size());
  std::memcpy(uid->name, name.data(), name.size());
  return uid;
}

// Parses the single packet in s into *pkt.
int parse_one(const std::string &s, PACKET *pkt) {
  // The stream is closed before the packet is handed back, so this suits only packets that are
  // complete once parsed. A literal, whose data are still to be read from the stream, has to be
  // parsed by the test itself.
  IOBUF in = writer_test::memory_in(s);
  init_packet(pkt);
  int rc = parse_packet(in, pkt);
  EXPECT_EQ(iobuf_close(in), 0);
  return rc;
}

// Parsing what was built and building it again gives the same bytes.
void expect_reparses_to_same_bytes(const std::string &s, const std::string &what) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next row.
  Packet again;
  ASSERT_EQ(parse_one(s, again.get()), 0) << what;
  EXPECT_EQ(hex(built(again.get())), hex(s)) << what;
}

// The hint counts the tag byte too, so 2 stands for one length byte, 3 for two and 5 for four. In
// the tag, 0x80 | 6 << 2 gives 98, and the two low bits choose the length form: 98 one byte, 99
// two, 9a four. With hint 2 a body of 300 goes straight to four bytes, never to two.
TEST(BuildPacket, OldFormatLengthFormsFollowTheHint) {
  struct Case {
    byte hdrbytes;
    size_t bodylen;
    const char *header;
  } cases[] = {
      {0, 100, "9864"},           // no hint: the shortest form
      {0, 300, "99012c"},
      {0, 70000, "9a00011170"},
      {2, 100, "9864"},
      {2, 300, "9a0000012c"},     // hint 2 allows one length byte only
      {3, 100, "990064"},         // a two-byte length read is kept
      {3, 300, "99012c"},
      {3, 70000, "9a00011170"},   // ...as long as it fits
      {5, 100, "9a00000064"},
      {6, 100, "9a00000064"},     // read with a new-format five-byte length
  };
  for (const auto &c : cases) {
    Packet p(PKT_PUBLIC_KEY, opaque_key(c.bodylen, c.hdrbytes));
    std::string out = built(p.get());
    std::string want = unhex(c.header);
    EXPECT_EQ(hex(out.substr(0, want.size())), c.header) << "hint " << int(c.hdrbytes) << " len " << c.bodylen;
    // The prefix check above does not look behind the header; the total size shows that the whole
    // body followed.
    EXPECT_EQ(out.size(), want.size() + c.bodylen);
  }
  // A subkey gets the same treatment under its own tag.
  Packet sub(PKT_PUBLIC_SUBKEY, opaque_key(100, 3));
  // Type 14 gives 0x80 | 14 << 2 = b8, and the two-byte length form makes it b9.
  EXPECT_EQ(hex(built(sub.get()).substr(0, 3)), "b90064");
}

// Attributes go in as PKT_USER_ID as well; it is the attribute data that make the writer choose
// type 17. Their lengths take the new-format encoding: 300 - 192 = 108 gives c0 6c, and 10000,
// being above 8383, needs ff and four bytes.
TEST(BuildPacket, UserIdsAndAttributes) {
  struct Case {
    size_t len;
    bool attribute;
    const char *header;
  } cases[] = {
      {5, false, "b405"},
      {0, false, "b400"},  // one length byte even for an empty name
      {255, false, "b4ff"},
      {300, false, "b60000012c"},  // hint 2 allows one byte: four it is
      {10, true, "d10a"},          // type 17 needs the new format
      {300, true, "d1c06c"},
      {10000, true, "d1ff00002710"},
  };
  for (const auto &c : cases) {
    PKT_user_id *uid = user_id(std::string(c.len, 'n'));
    // The name stays filled with 'n' while the attribute data are 'a', so the expected body also
    // shows that the name is left out of an attribute packet.
    if (c.attribute) {
      uid->attrib_data = static_cast<byte *>(xmalloc(c.len));
      std::memset(uid->attrib_data, 'a', c.len);
      uid->attrib_len = c.len;
    }
    Packet p(PKT_USER_ID, uid);
    std::string out = built(p.get());
    std::string want = unhex(c.header) + std::string(c.len, c.attribute ? 'a' : 'n');
    EXPECT_EQ(hex(out), hex(want)) << c.len << (c.attribute ? " attribute" : " user ID");
  }
}

// Fills in the fields of both layouts; the version decides which of them are written. In the
// version-4 rows the timestamp and key ID do not appear, since that layout carries such values in
// subpackets only. Each MPI is c1c2c3c4, whose top bit is set, hence the bit count 0020 in front
// of it.
PKT_signature *signature(byte version, byte algo) {
  auto *sig = new_body<PKT_signature>();
  sig->version = version;
  sig->sig_class = 0x13;
  sig->timestamp = 0x5f000001;
  sig->keyid[0] = 0x01020304;
  sig->keyid[1] = 0x05060708;
  sig->pubkey_algo = algo;
  sig->digest_algo = DIGEST_ALGO_SHA1;
  sig->digest_start[0] = 0xab;
  sig->digest_start[1] = 0xcd;
  for (int i = 0; i < pubkey_get_nsig(algo); i++) {
    sig->data[i] = mpi_alloc_set_ui(0xc1c2c3c4);
  }
  return sig;
}

// A version-3 RSA body has 1 + 1 + 1 + 4 + 8 + 2 + 2 + 6 = 25 bytes (0x19), yet its header is 89
// 0019: RSA signatures before version 4 get two length bytes even where one would do. The DSA row,
// with 31 bytes, keeps the short form. Version 0 is written as 3.
TEST(BuildPacket, SignatureHeadersAndBodies) {
  // The version-3 body: hashed length 5, class, time, key ID, algorithms,
  // digest start, the MPIs.
  struct Case {
    byte version;
    byte algo;
    const char *want;
  } cases[] = {
      {3, PUBKEY_ALGO_RSA, "890019" "03" "0513" "5f000001" "0102030405060708" "0102" "abcd" "0020c1c2c3c4"},
      {2, PUBKEY_ALGO_RSA_S, "890019" "02" "0513" "5f000001" "0102030405060708" "0302" "abcd" "0020c1c2c3c4"},
      {0, PUBKEY_ALGO_RSA, "890019" "03" "0513" "5f000001" "0102030405060708" "0102" "abcd" "0020c1c2c3c4"},
      {3, PUBKEY_ALGO_DSA,
       "881f" "03" "0513" "5f000001" "0102030405060708" "1102" "abcd" "0020c1c2c3c4" "0020c1c2c3c4"},
      {4, PUBKEY_ALGO_RSA, "8810" "04" "13" "0102" "0000" "0000" "abcd" "0020c1c2c3c4"},
  };
  for (const auto &c : cases) {
    Packet p(PKT_SIGNATURE, signature(c.version, c.algo));
    std::string out = built(p.get());
    EXPECT_EQ(hex(out), c.want) << "v" << int(c.version) << " algo " << int(c.algo);
    expect_reparses_to_same_bytes(out, "signature");
  }

  // Version 4 with both areas, and an algorithm we cannot handle whose
  // signature data stay opaque.
  PKT_signature *sig = signature(4, kUnknownAlgo);
  // Opaque data are written as they stand, without a bit count added in front, so these three
  // bytes already have the shape of an MPI: a count of 3 and the value 5.
  sig->data[0] = opaque_mpi(std::string("\x00\x03\x05", 3));
  sig->hashed = static_cast<subpktarea_t *>(xmalloc(sizeof(subpktarea_t) + 8));
  sig->hashed->size = sig->hashed->len = 6;
  std::memcpy(sig->hashed->data, "\x05\x02\x5f\x00\x00\x01", 6);
  sig->unhashed = static_cast<subpktarea_t *>(xmalloc(sizeof(subpktarea_t) + 16));
  // size is the room in the area and len the part in use. They differ here on purpose: the output
  // must have 000a and ten bytes, not twelve.
  sig->unhashed->size = 12, sig->unhashed->len = 10;
  std::memcpy(sig->unhashed->data, "\x09\x10\x01\x02\x03\x04\x05\x06\x07\x08", 10);
  Packet p(PKT_SIGNATURE, sig);
  std::string out = built(p.get());
  EXPECT_EQ(hex(out), "881d" "04" "13" "6302" "0006" "05025f000001" "000a" "09100102030405060708" "abcd" "000305");
  expect_reparses_to_same_bytes(out, "v4 signature");
}

// The first two values are the public parameters, the other four the secret ones. They need not
// form a working key, as the tests only look at the encoding: 0xc1 has 8 bits and becomes 0008c1,
// 7 has 3 bits and becomes 000307. The checksum is not the sum of the parameters either; the
// writer puts out the stored value.
PKT_secret_key *rsa_secret_key(byte version) {
  auto *sk = new_body<PKT_secret_key>();
  sk->version = version;
  sk->timestamp = 0x5f000000;
  // Versions before 4 have a validity period in the body, counted in days. These ten days come out
  // as 000a in v3_head.
  if (version < 4) {
    sk->expiredate = sk->timestamp + 10 * 86400;
  }
  sk->pubkey_algo = PUBKEY_ALGO_RSA;
  const unsigned values[6] = {0xc1, 3, 7, 5, 3, 2};
  for (int i = 0; i < 6; i++) {
    sk->skey[i] = mpi_alloc_set_ui(values[i]);
  }
  sk->csum = 0x1234;
  return sk;
}

// The usage byte itself is not stored: 254 sets the SHA-1 flag, from which the writer gets fe, and
// 255 leaves it clear. The salt, count and all 16 IV bytes are filled in whatever the mode, so a
// row for a form without them also checks that they are left out.
void set_s2k(PKT_secret_key *sk, byte usage, byte cipher, int mode, byte hash, byte ivlen) {
  sk->is_protected = 1;
  sk->protect.sha1chk = usage == 254;
  sk->protect.algo = cipher;
  sk->protect.s2k.mode = mode;
  sk->protect.s2k.hash_algo = hash;
  for (int i = 0; i < 8; i++) {
    sk->protect.s2k.salt[i] = static_cast<byte>(i + 1);
  }
  sk->protect.s2k.count = 0x60;
  sk->protect.ivlen = ivlen;
  for (int i = 0; i < 16; i++) {
    sk->protect.iv[i] = static_cast<byte>(0xa0 + i);
  }
}

// Replaces the secret parameters by what the parser keeps for a protected
// key: one opaque block (version 4) or one opaque MPI each (version 3).
void make_secret_opaque(PKT_secret_key *sk) {
  // Entries 0 and 1 are public and stay readable. Clearing the pointers matters for version 4,
  // which refills only entry 2 and would otherwise keep freed pointers in the other three.
  for (int i = 2; i < 6; i++) {
    mpi_free(sk->skey[i]);
    sk->skey[i] = nullptr;
  }
  if (sk->version >= 4) {
    sk->skey[2] = opaque_mpi("ENCRYPTED");
  } else {
    for (int i = 2; i < 6; i++) {
      // Each opaque MPI has its own bit count: 0003 means one byte of data, and 'a' + 2 is 0x63,
      // so the four come out as 000363 to 000366.
      sk->skey[i] = opaque_mpi(std::string("\x00\x03", 2) + static_cast<char>('a' + i));
    }
  }
}

// Each row gives the protection part as hex, to be put behind the public parameters of its
// version. In version 4 the checksum or hash is part of the opaque block, so nothing follows that
// block; in version 3 the checksum 1234 stays in the clear behind the MPIs.
TEST(BuildPacket, SecretKeyProtectionForms) {
  const std::string v4_head = "04" "5f000000" "01" "0008c1" "000203";
  const std::string v3_head = "03" "5f000000" "000a" "01" "0008c1" "000203";
  const std::string iv8 = "a0a1a2a3a4a5a6a7";
  const std::string iv16 = iv8 + "a8a9aaabacadaeaf";
  const std::string salt = "0102030405060708";
  struct Case {
    const char *name;
    byte version;
    void (*setup)(PKT_secret_key *);
    std::string rest;  // everything after the public parameters
  } cases[] = {
      {"unprotected", 4, [](PKT_secret_key *) {}, "00" "000307" "000305" "000203" "000202" "1234"},
      {"iterated+salted, SHA-1 check", 4,
       [](PKT_secret_key *sk) {
         set_s2k(sk, 254, CIPHER_ALGO_AES, 3, DIGEST_ALGO_SHA256, 16);
         make_secret_opaque(sk);
       },
       "fe" "07" "03" "08" + salt + "60" + iv16 + hex("ENCRYPTED")},
      {"salted, checksum", 4,
       [](PKT_secret_key *sk) {
         set_s2k(sk, 255, CIPHER_ALGO_CAST5, 1, DIGEST_ALGO_SHA1, 8);
         make_secret_opaque(sk);
       },
       "ff" "03" "01" "02" + salt + iv8 + hex("ENCRYPTED")},
      {"simple", 4,
       [](PKT_secret_key *sk) {
         set_s2k(sk, 255, CIPHER_ALGO_CAST5, 0, DIGEST_ALGO_MD5, 8);
         make_secret_opaque(sk);
       },
       "ff" "03" "00" "01" + iv8 + hex("ENCRYPTED")},
      {"no secret parts (1001)", 4,
       [](PKT_secret_key *sk) {
         // Modes above 1000 are written as S2K type 0x65 (101), the hash, a three-byte marker and
         // the mode less 1000, here 01. The packet ends there: the opaque block set on the next
         // line must not show up in the output.
         set_s2k(sk, 254, CIPHER_ALGO_CAST5, 1001, DIGEST_ALGO_SHA1, 0);
         make_secret_opaque(sk);
       },
       "fe" "03" "65" "02" "5a594e" "01"},
      {"on a card (1002)", 4,
       [](PKT_secret_key *sk) {
         set_s2k(sk, 255, CIPHER_ALGO_CAST5, 1002, DIGEST_ALGO_SHA1, 6);
         // The IV field holds the card's serial number here, and ivlen its length, which is
         // written as the byte 06 in front. The copy has to come after set_s2k(), which fills the
         // IV with its own pattern.
         std::memcpy(sk->protect.iv, "\xd2\x76\x00\x01\x24\xff", 6);
         make_secret_opaque(sk);
       },
       "ff" "03" "65" "02" "5a594e" "02" "06" "d276000124ff"},
      {"v3 RSA legacy form", 3,
       [](PKT_secret_key *sk) {
         // With a simple MD5 S2K in a version-3 key, the first byte is the cipher number itself,
         // with no usage byte, mode or hash after it. The salted row below needs those fields and
         // so starts with ff.
         set_s2k(sk, 255, CIPHER_ALGO_IDEA, 0, DIGEST_ALGO_MD5, 8);
         make_secret_opaque(sk);
       },
       "01" + iv8 + "000363" "000364" "000365" "000366" "1234"},
      {"v3 RSA salted", 3,
       [](PKT_secret_key *sk) {
         set_s2k(sk, 255, CIPHER_ALGO_IDEA, 1, DIGEST_ALGO_MD5, 8);
         make_secret_opaque(sk);
       },
       "ff" "01" "01" "01" + salt + iv8 + "000363" "000364" "000365" "000366" "1234"},
      {"v3 unprotected", 3, [](PKT_secret_key *) {}, "00" "000307" "000305" "000203" "000202" "1234"},
  };
  for (const auto &c : cases) {
    // body is hex text, two characters to a byte, so half its size is the packet length. The
    // expected header has a single length byte, so a new row must keep its body below 256 bytes.
    const std::string body = (c.version < 4 ? v3_head : v4_head) + c.rest;
    for (pkttype_t type : {PKT_SECRET_KEY, PKT_SECRET_SUBKEY}) {
      PKT_secret_key *sk = rsa_secret_key(c.version);
      c.setup(sk);
      Packet p(type, sk);
      std::string out = built(p.get());
      const int ctb = 0x80 | type << 2;
      EXPECT_EQ(hex(out), hex(bytes({ctb, static_cast<int>(body.size() / 2)})) + body) << c.name;
      expect_reparses_to_same_bytes(out, c.name);
    }
  }

  // An unknown algorithm: the opaque rest and nothing else.
  auto *sk = new_body<PKT_secret_key>();
  // The timestamp is left at zero. The body is 1 + 4 + 1 + 4 = 10 bytes, which leaves no room for
  // a protection byte or a checksum: for an unknown algorithm the writer cannot tell the secret
  // part from the public one.
  sk->version = 4;
  sk->pubkey_algo = kUnknownAlgo;
  sk->skey[0] = opaque_mpi("rest");
  Packet p(PKT_SECRET_KEY, sk);
  EXPECT_EQ(hex(built(p.get())), "940a" "04" "00000000" "63" + hex("rest"));
}

// The two-byte validity period makes a version-3 body 14 bytes long (0e) against 12 (0c) in
// version 4.
TEST(BuildPacket, PublicKeyVersionsAndValidity) {
  struct Case {
    byte version;
    u32 expiry_days;
    const char *want;
  } cases[] = {
      {4, 0, "980c" "04" "5f000000" "01" "0008c1" "000203"},
      {3, 0, "980e" "03" "5f000000" "0000" "01" "0008c1" "000203"},
      {3, 10, "980e" "03" "5f000000" "000a" "01" "0008c1" "000203"},
      {0, 10, "980e" "03" "5f000000" "000a" "01" "0008c1" "000203"},  // version 0 is written as 3
  };
  for (const auto &c : cases) {
    auto *pk = new_body<PKT_public_key>();
    pk->version = c.version;
    pk->timestamp = 0x5f000000;
    // The struct holds a point in time and the packet a number of days, so the writer has to
    // divide the difference by 86400. Zero means no expiry and must come out as 0000, not as a
    // difference from the timestamp.
    pk->expiredate = c.expiry_days ? pk->timestamp + c.expiry_days * 86400 : 0;
    pk->pubkey_algo = PUBKEY_ALGO_RSA;
    pk->pkey[0] = mpi_alloc_set_ui(0xc1);
    pk->pkey[1] = mpi_alloc_set_ui(3);
    Packet p(PKT_PUBLIC_KEY, pk);
    std::string out = built(p.get());
    EXPECT_EQ(hex(out), c.want) << "v" << int(c.version) << " days " << c.expiry_days;
    expect_reparses_to_same_bytes(out, "public key");
  }
}

TEST(BuildPacket, SessionKeyAndOnePassPackets) {
  auto *pke = new_body<PKT_pubkey_enc>();
  pke->version = 2;  // always written as 3
  pke->keyid[0] = 0x11223344;
  pke->keyid[1] = 0x55667788;
  pke->pubkey_algo = PUBKEY_ALGO_ELGAMAL_E;
  pke->data[0] = mpi_alloc_set_ui(0xc1);
  pke->data[1] = mpi_alloc_set_ui(3);
  Packet p1(PKT_PUBKEY_ENC, pke);
  std::string out = built(p1.get());
  EXPECT_EQ(hex(out), "8410" "03" "1122334455667788" "10" "0008c1" "000203");
  expect_reparses_to_same_bytes(out, "pubkey_enc");
  // p1 refers to the same struct, so the change shows in the next build. The length stays 10
  // because the hidden key ID is written as eight zero bytes, not dropped.
  pke->throw_keyid = 1;
  EXPECT_EQ(hex(built(p1.get())), "8410" "03" "0000000000000000" "10" "0008c1" "000203");

  struct Case {
    int mode;
    int seskeylen;
    const char *want;
  } cases[] = {
      {0, 0, "8c04" "04" "09" "00" "08"},
      {1, 0, "8c0c" "04" "09" "01" "08" "0102030405060708"},
      {3, 0, "8c0d" "04" "09" "03" "08" "0102030405060708" "60"},
      {3, 3, "8c10" "04" "09" "03" "08" "0102030405060708" "60" "aabbcc"},
  };
  for (const auto &c : cases) {
    // Three extra bytes make room for the session key, which is copied in for every row. seskeylen
    // alone decides whether it is written, so the rows with 0 must end after the S2K fields: 4
    // bytes for mode 0, 8 more for the salt and one more for the count.
    auto *ske = new_body<PKT_symkey_enc>(3);
    ske->version = 4;
    ske->cipher_algo = CIPHER_ALGO_AES256;
    ske->s2k.mode = c.mode;
    ske->s2k.hash_algo = DIGEST_ALGO_SHA256;
    for (int i = 0; i < 8; i++) {
      ske->s2k.salt[i] = static_cast<byte>(i + 1);
    }
    ske->s2k.count = 0x60;
    ske->seskeylen = static_cast<byte>(c.seskeylen);
    std::memcpy(ske->seskey, "\xaa\xbb\xcc", 3);
    Packet p(PKT_SYMKEY_ENC, ske);
    out = built(p.get());
    EXPECT_EQ(hex(out), c.want) << "s2k " << c.mode;
    expect_reparses_to_same_bytes(out, "symkey_enc");
  }

  // No version is set here; the 03 in front comes from the writer. The digest algorithm (08) goes
  // before the public-key algorithm (11).
  auto *ops = new_body<PKT_onepass_sig>();
  ops->sig_class = 0x01;
  ops->digest_algo = DIGEST_ALGO_SHA256;
  ops->pubkey_algo = PUBKEY_ALGO_DSA;
  ops->keyid[0] = 0x01020304;
  ops->keyid[1] = 0x05060708;
  ops->last = 1;
  Packet p2(PKT_ONEPASS_SIG, ops);
  out = built(p2.get());
  EXPECT_EQ(hex(out), "900d" "03" "01" "08" "11" "0102030405060708" "01");
  expect_reparses_to_same_bytes(out, "onepass_sig");
}

TEST(BuildPacket, TrustAndCommentPacketsWriteNothing) {
  for (pkttype_t type : {PKT_RING_TRUST, PKT_COMMENT, PKT_OLD_COMMENT}) {
    // The body is never looked into, so one zeroed block does for all three types; adding the two
    // sizes makes it large enough for either struct.
    Packet p(type, xmalloc_clear(sizeof(PKT_comment) + sizeof(PKT_ring_trust)));
    EXPECT_EQ(built(p.get()), "") << type;
  }
}

// A literal packet whose data come from a memory stream.
struct Literal {
  // Owns the stream that the packet reads its data from. A len of 0 tells the writer that the
  // length is unknown, which leads to an indeterminate length in the old format and to partial
  // lengths in the new one.
  IOBUF data;
  Packet p;
  Literal(const std::string &body, u32 len, bool new_ctb, const std::string &name = "a.txt")
      : data(iobuf_temp_with_content(body.data(), body.size())) {
    auto *pt = new_body<PKT_plaintext>(name.size());
    pt->len = len;
    pt->new_ctb = new_ctb;
    pt->mode = 'b';
    pt->timestamp = 0x5f000002;
    pt->namelen = static_cast<int>(name.size());
    std::memcpy(pt->name, name.data(), name.size());
    pt->buf = data;
    p.p.pkttype = PKT_PLAINTEXT;
    p.p.pkt.plaintext = pt;
  }
  ~Literal() {
    // The member p is destroyed after this body has run. Taking the stream out of the packet first
    // keeps it from holding a pointer to a closed stream.
    p->pkt.plaintext->buf = nullptr;
    EXPECT_EQ(iobuf_close(data), 0);
  }
};

// The bytes run 3, 10, 17 and so on. As 7 is odd, all 256 values occur before the sequence
// repeats, so bytes lost or moved within the data show up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  }
  return s;
}

// Mode, name length, name and time take 1 + 1 + 5 + 4 = 11 bytes, so 100 bytes of data give a
// length of 111 (6f) and 5000 give 5011 (1393). In the new format 5011 - 192 = 4819 = 0x12d3, and
// 0x12 + 192 gives d2 d3.
TEST(BuildPacket, LiteralHeaders) {
  const std::string fields = "62" "05" + hex("a.txt") + "5f000002";
  struct Case {
    size_t datalen;
    bool given;  // len carries the data length
    bool new_ctb;
    const char *header;
  } cases[] = {
      {100, false, false, "af"},      // indeterminate: the data run to the end
      {100, true, false, "ac6f"},
      {5000, true, false, "ad1393"},
      {5000, true, true, "cbd2d3"},
      {100, true, true, "cb6f"},
  };
  for (const auto &c : cases) {
    const std::string data = pattern(c.datalen);
    Literal lit(data, c.given ? static_cast<u32>(c.datalen) : 0, c.new_ctb);
    std::string out = built(lit.p.get());
    EXPECT_EQ(hex(out), c.header + fields + hex(data)) << c.datalen << " new " << c.new_ctb;
    // When the data length is not known, calc_packet_length() is expected to return 1, not the
    // size that was written.
    EXPECT_EQ(calc_packet_length(lit.p.get()), c.given ? out.size() : 1u);
  }
}

// 5011 pending bytes split into 4096, then 512 of the remaining 915, then 403. A body of exactly
// 512 goes out as a partial chunk, and since a partial chunk cannot be the last one, an empty
// definite chunk must follow.
TEST(BuildPacket, LiteralInPartialLengthMode) {
  // Chunks as the block filter frames the pending bytes: the largest power
  // of two not above them, at least 512; under 512 bytes one definite chunk.
  struct Case {
    size_t datalen;
    std::vector<size_t> chunks;
  } cases[] = {
      {5000, {4096, 512, 403}},  // 11 bytes of fields + 5000
      {100, {111}},
      {501, {512, 0}},
      {0, {11}},
  };
  for (const auto &c : cases) {
    const std::string data = pattern(c.datalen);
    Literal lit(data, 0, true);
    std::string out = built(lit.p.get());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xcb);
    std::string body;
    std::vector<size_t> chunks;
    // Chunk lengths start at offset 1, right behind the tag byte.
    ASSERT_TRUE(dechunk(out, 1, &body, &chunks)) << c.datalen;
    EXPECT_EQ(chunks, c.chunks) << c.datalen;
    EXPECT_EQ(hex(body), "62" "05" + hex("a.txt") + "5f000002" + hex(data));

    // The parser reads the data back through its block filter.
    Packet back;
    IOBUF in = writer_test::memory_in(out);
    init_packet(back.get());
    ASSERT_EQ(parse_packet(in, back.get()), 0);
    ASSERT_EQ(back->pkttype, PKT_PLAINTEXT);
    EXPECT_EQ(back->pkt.plaintext->is_partial, chunks.size() > 1);  // one chunk is a plain length
    std::string got;
    // The buffer size matches none of the chunk sizes, so reads run across chunk borders and the
    // length bytes must not turn up in the data.
    byte buf[700];
    int n;
    while ((n = iobuf_read(back->pkt.plaintext->buf, buf, sizeof buf)) > 0) {
      got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, data);
    // The packet is released while the stream it was parsed from is still open.
    free_packet(back.get());
    EXPECT_EQ(iobuf_close(in), 0);
  }
}

TEST(BuildPacket, LiteralNameIsCutAndShortDataIsReported) {
  Literal lit("xyz", 3, false, std::string(300, 'f'));
  std::string out = built(lit.p.get());
  // The writer shortens namelen in the packet itself, which is why calc_packet_length(), called
  // after the build, agrees with the output.
  EXPECT_EQ(lit.p->pkt.plaintext->namelen, 255);
  EXPECT_EQ(hex(out.substr(0, 5)), "ad0108" "62" "ff");  // 1 + 1 + 255 + 4 + 3 = 264
  EXPECT_EQ(out.size(), 3 + 264u);
  EXPECT_EQ(calc_packet_length(lit.p.get()), out.size());

  // Reading the count with 1 also resets it, so the check at the end sees just the one error from
  // the short literal.
  log_get_errorcount(1);
  Literal short_data("xyz", 10, false);
  testing::internal::CaptureStderr();
  out = built(short_data.p.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("do_plaintext(): wrote 3 bytes but expected 10 bytes"), std::string::npos) << err;
  EXPECT_EQ(log_get_errorcount(1), 1);
}

TEST(BuildPacket, CalcPacketLengthMatchesWhatIsWritten) {
  for (bool new_ctb : {false, true}) {
    // With the 11 bytes of fields added, the sizes lie around the points where the length encoding
    // grows: 180 and 181 give 191 and 192, 8372 and 8373 give 8383 and 8384 (new format), 245
    // gives 256 and 65525 gives 65536 (old format).
    for (size_t n : {1, 100, 180, 181, 186, 187, 245, 250, 8000, 8372, 8373, 65000, 65525, 65526, 70000}) {
      Literal lit(pattern(n), static_cast<u32>(n), new_ctb);
      const u32 want = calc_packet_length(lit.p.get());
      EXPECT_EQ(built(lit.p.get()).size(), want) << n << " new " << new_ctb;
    }
  }
}

// extralen counts towards the length only when len is known: 100 + 10 = 110 (6e). The MDC form
// adds a version byte and a 22-byte MDC packet, so 133 (85), and as type 18 it has a new-format
// header even with new_ctb off.
TEST(BuildPacket, EncryptedAndCompressedHeaders) {
  struct Case {
    pkttype_t type;
    u32 len;
    int extralen;
    bool new_ctb;
    const char *want;  // what build_packet writes; partial bodies end when the stream is closed
  } cases[] = {
      {PKT_ENCRYPTED, 100, 10, false, "a46e"},
      {PKT_ENCRYPTED, 300, 10, false, "a50136"},
      {PKT_ENCRYPTED, 0, 10, false, "a7"},
      {PKT_ENCRYPTED, 100, 10, true, "c96e"},
      {PKT_ENCRYPTED, 0, 10, true, "c900"},             // partial: an empty final chunk
      {PKT_ENCRYPTED_MDC, 100, 10, false, "d28501"},    // + the version byte and the MDC packet
      {PKT_ENCRYPTED_MDC, 180, 0, false, "d2c00b01"},
      {PKT_ENCRYPTED_MDC, 0, 10, false, "d20101"},      // partial: the version byte is the body
  };
  for (const auto &c : cases) {
    auto *ed = new_body<PKT_encrypted>();
    ed->len = c.len;
    ed->extralen = c.extralen;
    ed->new_ctb = c.new_ctb;
    ed->mdc_method = c.type == PKT_ENCRYPTED_MDC ? DIGEST_ALGO_SHA1 : 0;
    Packet p(c.type, ed);
    EXPECT_EQ(hex(built(p.get())), c.want) << c.type << " len " << c.len;
  }

  for (bool new_ctb : {false, true}) {
    auto *cd = new_body<PKT_compressed>();
    cd->new_ctb = new_ctb;
    cd->algorithm = COMPRESS_ALGO_ZIP;
    Packet p(PKT_COMPRESSED, cd);
    // The stream is handled here by hand, since the data have to go into it after build_packet()
    // and before its contents are taken.
    IOBUF t = writer_test::memory_out();
    ASSERT_EQ(build_packet(t, p.get()), 0);
    // The caller writes the compressed data behind the header.
    const std::string data = pattern(700);
    ASSERT_EQ(iobuf_write(t, data.data(), data.size()), 0);
    std::string out = temp_contents(t);
    EXPECT_EQ(iobuf_close(t), 0);
    if (!new_ctb) {
      EXPECT_EQ(hex(out), "a301" + hex(data));
    } else {
      std::string body;
      std::vector<size_t> chunks;
      EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xc8);
      ASSERT_TRUE(dechunk(out, 1, &body, &chunks));
      // The algorithm byte and 700 bytes of data make 701, framed as 512 + 189.
      EXPECT_EQ(chunks, (std::vector<size_t>{512, 189}));
      EXPECT_EQ(hex(body), "01" + hex(data));
    }
  }
}

// A filter whose every flush fails, like a full disk.
int failing_filter(void *, int control, IOBUF, byte *buf, size_t *) {
  // Only flushing fails. Every other request returns 0, so that the filter can be pushed in the
  // first place.
  if (control == IOBUFCTRL_FLUSH) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (control == IOBUFCTRL_DESC) {
    *reinterpret_cast<const char **>(buf) = "failing_filter";
  }
  return 0;
}

TEST(BuildPacket, WriteFailuresAreReported) {
  IOBUF out = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(out, failing_filter, nullptr), 0);
  testing::internal::CaptureStderr();
  // The body must be too large to wait in the stream's buffer: the error can only reach
  // build_packet() if a flush happens while the packet is being written.
  Packet key(PKT_PUBLIC_KEY, opaque_key(70000, 0));
  EXPECT_EQ(build_packet(out, key.get()), K27ERR_FILE_WRITE_ERROR);
  Literal lit(pattern(20000), 0, true);
  EXPECT_EQ(build_packet(out, lit.p.get()), K27ERR_FILE_WRITE_ERROR);
  EXPECT_NE(iobuf_close(out), 0);  // the layer's error flag is set
  testing::internal::GetCapturedStderr();
  // Resets the error count, so that errors logged here are not counted by a later test.
  log_get_errorcount(1);
}

TEST(BuildPacket, AnAreaTooLongForItsLengthFieldIsRefused) {
  // 70 notations of 1002 bytes: more than the 16-bit area length can say.
  PKT_signature *sig = signature(4, PUBKEY_ALGO_RSA);
  // Four flag bytes, a name length of 3 and a value length of 0x03dc = 988 make 8 bytes; with name
  // and value that is 999. The type byte and a two-byte subpacket length bring it to 1002, and 70
  // of them to 70140, above the limit of 65535.
  std::string data = std::string("\x80\0\0\0\0\x03\x03\xdc", 8) + "n@x" + std::string(988, 'v');
  for (int i = 0; i < 70; i++) {
    build_sig_subpkt(sig, SIGSUBPKT_NOTATION, reinterpret_cast<const byte *>(data.data()), data.size());
  }
  ASSERT_GT(sig->hashed->len, 0xffffu);
  Packet p(PKT_SIGNATURE, sig);
  IOBUF t = writer_test::memory_out();
  log_get_errorcount(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(build_packet(t, p.get()), K27ERR_FILE_WRITE_ERROR);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("signature subpacket area too long (70140 bytes)"), std::string::npos) << err;
  EXPECT_EQ(log_get_errorcount(1), 1);
  // The area is refused before anything is written, so not even a header is left in the stream.
  EXPECT_EQ(temp_contents(t), "");
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST(BuildPacket, Write16And32AreBigEndian) {
  IOBUF t = iobuf_temp();
  EXPECT_EQ(write_16(t, 0x0102), 0);
  EXPECT_EQ(write_32(t, 0xa1b2c3d4), 0);
  EXPECT_EQ(hex(temp_contents(t)), "0102a1b2c3d4");
  EXPECT_EQ(iobuf_close(t), 0);
}

}  // namespace
