// The PKCS#1 frames: type 2 for session keys (RFC 4880, 5.1) and type 1
// for digests (5.2.2) with their size limits, the digest cut to q for DSA
// with its refusals, and the signature ID line of a good document
// signature.
#include <cstring>

#include "keydb-helpers.h"
#include "packet/seskey.h"
#include "keydb/sig-check.h"
#include "runtime/status.h"

namespace {

using namespace kdb_test;

std::string mpi_bytes(MPI a) {
  unsigned n;
  byte *p = mpi_get_buffer(a, &n, nullptr);
  std::string s(reinterpret_cast<char *>(p), n);
  xfree(p);
  return s;
}

MD_HANDLE sha1_of_abc() {
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA1, 0);
  md_write(md, reinterpret_cast<const byte *>("abc"), 3);
  md_final(md);
  return md;
}

// FIPS 180-2, appendix A.1.
const std::string kSha1Abc = std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20);
// RFC 4880, 5.2.2: the DigestInfo prefix of SHA-1.
const std::string kSha1Prefix = std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);

TEST(SessionKeyFrame, TypeTwoAndItsSize) {
  DEK dek{};
  dek.algo = CIPHER_ALGO_AES256;
  dek.keylen = 32;
  for (int i = 0; i < 32; i++) {
    dek.key[i] = static_cast<byte>(0xe0 + i);
  }
  u16 sum = 0;
  for (int i = 0; i < 32; i++) {
    sum = static_cast<u16>(sum + dek.key[i]);
  }
  const std::string tail = std::string(1, '\0') + static_cast<char>(CIPHER_ALGO_AES256) +
                           std::string(reinterpret_cast<char *>(dek.key), 32) + pkt_test::be(sum, 2);
  // 1024 bits: 128 bytes, the leading zero gone from the number, 90 bytes
  // of padding without a zero among them. Frames are random: a few of them.
  for (int round = 0; round < 20; round++) {
    MPI a = encode_session_key(&dek, 1024);
    ASSERT_TRUE(a);
    EXPECT_TRUE(mpi_is_secure(a));
    const std::string f = mpi_bytes(a);
    ASSERT_EQ(f.size(), 127u);
    EXPECT_EQ(f[0], 2);
    EXPECT_EQ(f.substr(1, 90).find('\0'), std::string::npos);
    EXPECT_EQ(f.substr(91), tail);
    mpi_free(a);
  }
  // The key and 7 more bytes must fit: 39 bytes do, 38 do not.
  MPI a = encode_session_key(&dek, 39 * 8);
  ASSERT_TRUE(a);
  const std::string small = mpi_bytes(a);
  ASSERT_EQ(small.size(), 38u);
  EXPECT_EQ(small[0], 2);
  EXPECT_NE(small[1], 0);
  EXPECT_EQ(small.substr(2), tail);
  mpi_free(a);
  EXPECT_FALSE(encode_session_key(&dek, 38 * 8));
  EXPECT_FALSE(encode_session_key(&dek, 0));
}

TEST(DigestFrame, Pkcs1TypeOneAndItsSize) {
  MD_HANDLE md = sha1_of_abc();
  const byte *asn = reinterpret_cast<const byte *>(kSha1Prefix.data());
  MPI a = pkcs1_encode_md(md, DIGEST_ALGO_SHA1, 20, 1024, asn, 15);
  ASSERT_TRUE(a);
  // The leading zero byte is not part of the number.
  EXPECT_EQ(mpi_bytes(a), "\x01" + std::string(128 - 20 - 15 - 3, '\xff') + std::string(1, '\0') + kSha1Prefix + kSha1Abc);
  mpi_free(a);
  // At least two padding bytes: 40 bytes hold the frame, 39 do not.
  a = pkcs1_encode_md(md, DIGEST_ALGO_SHA1, 20, 40 * 8, asn, 15);
  ASSERT_TRUE(a);
  EXPECT_EQ(mpi_bytes(a), "\x01\xff\xff" + std::string(1, '\0') + kSha1Prefix + kSha1Abc);
  mpi_free(a);
  EXPECT_FALSE(pkcs1_encode_md(md, DIGEST_ALGO_SHA1, 20, 39 * 8, asn, 15));
  md_close(md);
}

TEST(DigestFrame, DsaTakesTheLeftmostBytesOfQ) {
  struct Row {
    unsigned qbits;
    int digest;
    bool value;
  };
  const Row rows[] = {
      {160, DIGEST_ALGO_SHA256, true},
      {160, DIGEST_ALGO_SHA1, true},
      {160, DIGEST_ALGO_MD5, false},  // too short a digest
      {159, DIGEST_ALGO_SHA256, false},  // not a whole number of bytes
      {128, DIGEST_ALGO_SHA256, false},  // an unsafe q
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.qbits * 100 + r.digest);
    PKT_public_key pk;
    std::memset(&pk, 0, sizeof pk);
    pk.pubkey_algo = PUBKEY_ALGO_DSA;
    pk.pkey[1] = mpi_alloc(0);
    mpi_set_highbit(pk.pkey[1], r.qbits - 1);
    MD_HANDLE md = md_open(r.digest, 0);
    md_write(md, reinterpret_cast<const byte *>("abc"), 3);
    md_final(md);
    MPI v = encode_md_value(&pk, nullptr, md, r.digest);
    EXPECT_EQ(!!v, r.value);
    if (v) {
      const std::string digest(reinterpret_cast<char *>(md_read(md, r.digest)), r.qbits / 8);
      EXPECT_EQ(mpi_bytes(v), digest.substr(digest.find_first_not_of('\0')));
      mpi_free(v);
    }
    md_close(md);
    mpi_free(pk.pkey[1]);
  }
}

TEST(SignatureCheck, SignatureIdOnlyForDocumentSignatures) {
  const ChildResult r = run_in_child([] {
    TempHome home;
    home.add("pubring.kr", fixture("backsig.pgp"));
    keydb_add_resource("pubring.kr", 0, 0);
    set_status_fd(1);
    std::printf("merge\n");
    std::fflush(stdout);
    u32 kid[2];
    keyid_of(fixture_key("backsig"), kid);
    release_kbnode(get_pubkeyblock(kid));
    std::printf("document\n");
    std::fflush(stdout);
    IOBUF a = pkt_test::mem_input(fixture("backsig-good.sig"));
    PACKET pkt;
    init_packet(&pkt);
    parse_packet(a, &pkt);
    (void)iobuf_close(a);
    MD_HANDLE md = md_open(DIGEST_ALGO_SHA256, 0);
    const std::string data = fixture("backsig-data.txt");
    md_write(md, reinterpret_cast<const byte *>(data.data()), data.size());
    const int rc = signature_check(pkt.pkt.signature, md);
    md_close(md);
    std::fflush(stdout);
    ::_exit(rc);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = "merge\ndocument\n[ORVIX:] SIG_ID ";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  const std::string rest = r.out.substr(head.size());
  ASSERT_EQ(rest.size(), 27 + std::strlen(" 2023-11-14 1700000100\n")) << rest;
  EXPECT_EQ(rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 27u);
  EXPECT_EQ(rest.substr(27), " 2023-11-14 1700000100\n");
}

}  // namespace
