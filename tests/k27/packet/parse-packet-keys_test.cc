// Key and signature bodies: versions and lengths, the protection header of
// secret keys with our private S2K modes, version-3 encrypted parameters,
// unknown algorithms, and what a signature takes from its subpackets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet-helpers.h"
#include "packet/packet.h"

using namespace pkt_test;


namespace {

// Small RSA parameters in wire form: n (16 bits) and e (2 bits).
const std::string kN = B("\x00\x10\xC3\x5B");
// An MPI is a two-byte bit count followed by the value. 3 needs two bits, so the count is 2 and
// one byte follows.
const std::string kE = B("\x00\x02\x03");
// Secret parameters d, p, q, u.
const std::string kSecret = B("\x00\x08\x9F") + B("\x00\x08\xC5") + B("\x00\x08\xE3") + B("\x00\x07\x41");

// Version, four bytes of creation time and the algorithm. 0x5A000000 is the 1509949440 that a
// listing below expects. Unlike version 3, there is no validity field in between.
std::string v4_key_head(int algo = 1) { return B("\x04\x5A\x00\x00\x00") + static_cast<char>(algo); }

// Builds a version-4 body: class, algorithm, digest algorithm 8, then both subpacket areas behind
// two-byte lengths, the two leading digest bytes AB CD, and rest for the signature value. The
// lengths are computed here, so a row that needs a false one has to spell out its bytes itself.
std::string sig_v4(int sigclass, int algo, const std::string &hashed, const std::string &unhashed,
                   const std::string &rest) {
  return std::string("\x04", 1) + static_cast<char>(sigclass) + static_cast<char>(algo) + '\x08' +
         be(hashed.size(), 2) + hashed + be(unhashed.size(), 2) + unhashed + "\xAB\xCD" + rest;
}

// Creation time 0x1000, which listings show as 4096. With its length and type bytes the subpacket
// takes 6 bytes, the issuer below takes 10.
const std::string kCreated = sub(2, B("\x00\x00\x10\x00"));
const std::string kIssuer = sub(16, B("\x11\x22\x33\x44\x55\x66\x77\x88"));
// The prefix says 16 bits, so two bytes are read, but 0x1234 has only 13 significant bits, and
// that is what the listing reports.
const std::string kSigMpi = B("\x00\x10\x12\x34");

// A row with a non-zero rc leaves mode and ivlen unchecked; the return code, the stream position
// and the listing still count.
struct KeyCase {
  const char *name;
  // Starts with the usage byte: 00 for clear parameters, FE for SHA-1 protection, FF for the
  // simple checksum.
  std::string tail;  // after the public parameters
  int rc;
  int mode;  // S2K mode, when rc is 0
  int ivlen;
  const char *listing;  // a line the listing holds, or ""
};

// Each key is followed by a second packet that must still be readable, so the parser has to
// consume exactly the declared body even when it rejects the key.
TEST(ParseKey, SecretKeyProtectionForms) {
  const std::string serial20 = "0123456789abcdefGHIJ";
  // In the private rows 0x65 is S2K 101. It needs the marker ZYN, and the byte after that is added
  // to 1000, so 02 gives mode 1002. The IV length follows the cipher: algorithm 9 takes 16 bytes,
  // so the row with 15 fails, while algorithm 3 takes 8.
  std::vector<KeyCase> cases = {
      {"unprotected", B("\x00") + kSecret + B("\x01\x02"), 0, 0, 0, "\tchecksum: 0102\n"},
      {"ZYN 1001: no secret parts", B("\xFE\x03\x65\x02ZYN\x01"), 0, 1001, 0,
       "\tzyn-dummy S2K, algo: 3, SHA1 protection, hash: 2\n\tprotect IV: \n"},
      {"ZYN 1002: on a card, serial cut to 16", B("\xFF\x07\x65\x02ZYN\x02\x14") + serial20 + "rest", 0, 1002, 16,
       "\tzyn-divert-to-card S2K, algo: 7, simple checksum, hash: 2\n\tserial-number:  30 31 32"},
      {"iterated and salted", B("\xFE\x09\x03\x08saltsalt\x60") + std::string(16, 'i') + "encrypted", 0, 3, 16,
       "\titer+salt S2K, algo: 9, SHA1 protection, hash: 8, salt: 73616c7473616c74\n\tprotect count: 96\n"},
      {"salted, 8-byte IV for CAST5", B("\xFF\x03\x01\x02saltsalt") + std::string(8, 'i') + "encrypted", 0, 1, 8,
       "\tsalted S2K, algo: 3, simple checksum, hash: 2, salt: 73616c7473616c74\n"},
      {"private S2K without its marker", B("\xFE\x03\x65\x02ZYX\x01"), K27ERR_INVALID_PACKET, 0, 0,
       "\tunknown S2K 101\n"},
      {"private S2K cut short", B("\xFE\x03\x65\x02ZY"), K27ERR_INVALID_PACKET, 0, 0, "\tunknown S2K 101\n"},
      {"unknown private extension", B("\xFE\x03\x65\x02ZYN\x03"), K27ERR_INVALID_PACKET, 0, 0,
       "\tunknown ZYN S2K 1003\n"},
      {"unknown S2K mode", B("\xFE\x03\x02\x02") + std::string(20, 'x'), K27ERR_INVALID_PACKET, 0, 0,
       "\tunknown S2K 2\n"},
      {"protection header cut short", B("\xFE\x03"), K27ERR_INVALID_PACKET, 0, 0, ""},
      {"IV cut short", B("\xFE\x09\x00\x02") + std::string(15, 'i'), K27ERR_INVALID_PACKET, 0, 0, ""},
      {"iterated without its count", B("\xFE\x09\x03\x08saltsalt"), K27ERR_INVALID_PACKET, 0, 0, ""},
      {"card serial longer than the body", B("\xFF\x07\x65\x02ZYN\x02\x14") + "short", K27ERR_INVALID_PACKET, 0, 0,
       ""},
      {"no usage byte", "", K27ERR_INVALID_PACKET, 0, 0, ""},
      {"unprotected without its checksum", B("\x00") + kSecret + B("\x01"), K27ERR_INVALID_PACKET, 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string listing = listing_of([&] {
      parsed p(new_pkt(PKT_SECRET_KEY, v4_key_head() + kN + kE + c.tail) + next_pkt());
      EXPECT_EQ(p.rc, c.rc) << p.log;
      EXPECT_TRUE(reads_next(p.a));
      // A rejected packet has no key to inspect. This leaves only the lambda, so the listing is
      // still checked below.
      if (c.rc) {
        return;
      }
      PKT_secret_key *sk = p.pkt.pkt.secret_key;
      EXPECT_EQ(sk->is_protected, c.tail[0] != 0);
      EXPECT_EQ(sk->protect.s2k.mode, c.mode);
      EXPECT_EQ(sk->protect.ivlen, c.ivlen);
      // Neither mode has secret parameters in the packet, so a fixed opaque placeholder fills
      // skey[2], the first slot after n and e.
      if (c.mode == 1001 || c.mode == 1002) {
        ASSERT_TRUE(mpi_is_opaque(sk->skey[2]));
        EXPECT_EQ(opaque_bytes(sk->skey[2]), B("dummydata\0"));
      }
      if (c.mode == 1002) {
        // For a card key the iv field holds the serial number. The packet declares 0x14, or 20
        // bytes; 16 are kept and ivlen says 16.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(sk->protect.iv), 16), serial20.substr(0, 16));
      }
      if (c.mode == 3) {
        // The count stays in its coded one-byte form, 0x60 or 96, and is not expanded to the 65536
        // bytes it stands for.
        EXPECT_EQ(sk->protect.s2k.count, 0x60u);
        EXPECT_EQ(opaque_bytes(sk->skey[2]), "encrypted");
      }
      if (!c.tail[0]) {
        // The checksum is stored as read, without a comparison: the secret bytes add up to 0x2A7,
        // yet 0x0102 is accepted here.
        EXPECT_EQ(sk->csum, 0x0102);
        EXPECT_EQ(mpi_get_nbits(sk->skey[5]), 7u);
      }
    });
    // Rejected rows can expect text too, because the listing is written while the packet is being
    // parsed. An empty string skips the check.
    if (*c.listing) {
      EXPECT_NE(listing.find(c.listing), std::string::npos) << listing;
    }
  }
}

TEST(ParseKey, Version3KeysValidityAndLegacyProtection) {
  // Validity in days: 0 means no expiry.
  for (unsigned days : {0u, 10u}) {
    parsed p(old_pkt(PKT_PUBLIC_KEY, B("\x03\x00\x00\x10\x00") + be(days, 2) + "\x01" + kN + kE, 2));
    ASSERT_EQ(p.rc, 0);
    PKT_public_key *pk = p.pkt.pkt.public_key;
    // The expiry is absolute: created at 4096, plus 10 times 86400, gives 868096.
    EXPECT_EQ(pk->expiredate, days ? 0x1000u + days * 86400u : 0u);
    EXPECT_EQ(pk->max_expiredate, pk->expiredate);
    // One tag byte and the two length bytes requested from old_pkt.
    EXPECT_EQ(pk->hdrbytes, 3);
    EXPECT_TRUE(pk->is_primary);
  }
  // A usage byte that is a cipher id: IDEA with simple MD5 S2K, an 8-byte IV,
  // each secret parameter encrypted behind its clear bit count, a checksum.
  const std::string enc = B("\x00\x08\x11") + B("\x00\x08\x22") + B("\x00\x08\x33") + B("\x00\x07\x44");
  std::string listing = listing_of([&] {
    parsed p(old_pkt(PKT_SECRET_KEY,
                     B("\x03\x00\x00\x10\x00\x00\x00\x01") + kN + kE + "\x01" + std::string(8, 'v') + enc + "\xBE\xEF",
                     2) +
             next_pkt());
    ASSERT_EQ(p.rc, 0) << p.log;
    PKT_secret_key *sk = p.pkt.pkt.secret_key;
    EXPECT_TRUE(sk->is_protected);
    EXPECT_EQ(sk->protect.algo, 1);
    EXPECT_EQ(sk->protect.s2k.mode, 0);
    EXPECT_EQ(sk->protect.s2k.hash_algo, DIGEST_ALGO_MD5);
    EXPECT_EQ(sk->protect.ivlen, 8);
    // The secret parameters sit in slots 2 to 5, and each opaque value includes its own bit count.
    // Slot 3 must hold the bytes from offset 3, 00 08 22.
    for (int i = 2; i < 6; i++) {
      ASSERT_TRUE(mpi_is_opaque(sk->skey[i]));
      EXPECT_EQ(opaque_bytes(sk->skey[i]), enc.substr((i - 2) * 3, 3));
    }
    EXPECT_EQ(sk->csum, 0xBEEF);
    EXPECT_TRUE(reads_next(p.a));
  });
  // The capture is complete only once the lambda has returned, so the text is examined out here.
  EXPECT_NE(listing.find("\tprotect algo: 1  (hash algo: 1)\n"), std::string::npos);
  EXPECT_NE(listing.find("\tskey[3]: [encrypted]\n\tskey[4]: [encrypted]\n"), std::string::npos);
  EXPECT_NE(listing.find("\tchecksum: beef\n"), std::string::npos);

  // A protected version-3 parameter longer than the body.
  parsed p(old_pkt(PKT_SECRET_KEY, B("\x03\x00\x00\x10\x00\x00\x00\x01") + kN + kE + "\x01" + std::string(8, 'v') +
                                       B("\x00\x40\x11"),
                   2));
  // The count 0x40 asks for 64 bits, eight bytes, and only one is left.
  EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
  EXPECT_NE(p.log.find("packet shorter tham mpi"), std::string::npos);
}

TEST(ParseKey, VersionsLengthsAndUnknownAlgorithms) {
  {
    parsed p(new_pkt(PKT_PUBLIC_KEY, B("\x05\x00\x00\x10\x00\x01") + kN + kE) + next_pkt());
    EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
    EXPECT_NE(p.log.find("packet(6) with unknown version 5"), std::string::npos);
    EXPECT_TRUE(reads_next(p.a));
  }
  // An empty body, and one of 11 bytes that ends right after the bit count of e.
  for (const std::string &body : {std::string(), B("\x04\x00\x00\x10\x00\x01\x00\x01\x01\x00\x01")}) {
    parsed p(new_pkt(PKT_PUBLIC_KEY, body) + next_pkt());
    EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
    EXPECT_NE(p.log.find("packet(6) too short"), std::string::npos);
    EXPECT_TRUE(reads_next(p.a));
  }
  {
    // A key of an algorithm we do not know keeps its material opaque.
    std::string listing = listing_of([&] {
      parsed p(new_pkt(PKT_PUBLIC_SUBKEY, v4_key_head(99) + "opaque material") + next_pkt());
      ASSERT_EQ(p.rc, 0);
      PKT_public_key *pk = p.pkt.pkt.public_key;
      // Without a known parameter layout, the rest of the body becomes one opaque value in the
      // first slot.
      ASSERT_TRUE(mpi_is_opaque(pk->pkey[0]));
      EXPECT_EQ(opaque_bytes(pk->pkey[0]), "opaque material");
      EXPECT_FALSE(pk->is_primary);
      EXPECT_TRUE(reads_next(p.a));
    });
    // The whole listing is compared. It includes the user ID because reads_next parses that packet
    // inside the same capture.
    EXPECT_EQ(listing,
              ":public sub key packet:\n\tversion 4, algo 99, created 1509949440, expires 0\n"
              "\tunknown algorithm 99\n:user ID packet: \"NEXT\"\n");
  }
  {
    parsed p(B("\xCE\xFF\x01\x10\x00\x00") + v4_key_head(99) + "short");
    // The declared length is 0x01100000, about 17.8 million, with 11 bytes behind it. The
    // complaint is about size, not about missing data, so the declared length alone decides.
    EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
    EXPECT_NE(p.log.find("packet(14) too large"), std::string::npos);
  }
  {
    // An old comment packet in the subkey's type number.
    std::string listing = listing_of([&] {
      parsed p(new_pkt(PKT_PUBLIC_SUBKEY, "#comment\x01") + next_pkt());
      EXPECT_EQ(p.rc, 0);
      EXPECT_TRUE(reads_next(p.a));
    });
    // Only the first line is compared, since the following packet is listed as well.
    EXPECT_EQ(listing.substr(0, listing.find('\n')), ":rfc1991 comment packet: \"comment\\x01\"");
    // A length far beyond the stream: the listing stops where the data end
    // (it used to print 0xFF bytes for the whole declared length).
    listing = listing_of([&] {
      parsed p(B("\xCE\xFF\x7F\xFF\xFF\xFF") + "#abc");
      EXPECT_EQ(p.rc, 0);
    });
    EXPECT_EQ(listing, ":rfc1991 comment packet: \"abc\"\n");
  }
  {
    // An MPI that runs past the body fails the packet; the stream stays in step.
    parsed p(new_pkt(PKT_PUBLIC_KEY, v4_key_head() + kN + B("\x00\x20\x01")) + next_pkt());
    // After n, the count 0x20 asks for four bytes of e and the body has one. The read must not
    // continue into the next packet.
    EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
    EXPECT_TRUE(reads_next(p.a));
  }
}

// With value debugging on, the public n and e appear in hex, but the secret d, p, q and u show
// only their bit counts.
TEST(ParseKey, SecretValuesAreNeverListedInHex) {
  opt.debug |= DBG_MPI_VALUE;
  std::string listing = listing_of([&] {
    parsed p(new_pkt(PKT_SECRET_KEY, v4_key_head() + kN + kE + B("\x00") + kSecret + B("\x01\x02")));
    EXPECT_EQ(p.rc, 0);
  });
  // The debug mask is global, so the bit is cleared as soon as the capture is done.
  opt.debug &= ~static_cast<unsigned>(DBG_MPI_VALUE);
  EXPECT_NE(listing.find("\tskey[0]: C35B\n\tskey[1]: 3\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\tskey[2]: [8 bits]\n\tskey[3]: [8 bits]\n\tskey[4]: [8 bits]\n\tskey[5]: [7 bits]\n"),
            std::string::npos)
      << listing;
}

struct SigCase {
  const char *name;
  std::string body;
  int rc;
  const char *log;  // a text the log must hold, or ""
};

// As with the keys, each body is followed by another packet that must still be readable after
// success or failure.
TEST(ParseSignature, LengthsAreasAndAlgorithms) {
  // One subpacket each, with a 5-byte length.
  const std::string area10000 = B("\xFF\x00\x00\x27\x0B") + '\x65' + std::string(9994, 'x');
  // 0x270C is 9996: the type byte and 9995 filler bytes. With the five length bytes that makes
  // 10001, one over the accepted size.
  const std::string area10001 = B("\xFF\x00\x00\x27\x0C") + '\x65' + std::string(9995, 'x');
  // The limit is tested to the byte, so the hand-computed lengths are confirmed first.
  ASSERT_EQ(area10000.size(), 10000u);
  ASSERT_EQ(area10001.size(), 10001u);
  std::vector<SigCase> cases = {
      {"15 bytes: complained about, yet accepted", std::string(15, '\x04'), 0, "packet(2) too short"},
      {"version 3 of 16 bytes", "\x03" + std::string(15, '\x05'), K27ERR_INVALID_PACKET, "packet(2) too short"},
      {"version 5", "\x05" + std::string(20, '\x05'), K27ERR_INVALID_PACKET, "packet(2) with unknown version 5"},
      {"hashed area of 10000 bytes", sig_v4(0, 1, area10000, "", kSigMpi), 0, ""},
      {"hashed area of 10001 bytes", sig_v4(0, 1, area10001, "", kSigMpi), K27ERR_INVALID_PACKET,
       "signature packet: hashed data too long"},
      {"unhashed area of 10001 bytes", sig_v4(0, 1, kCreated, area10001, kSigMpi), K27ERR_INVALID_PACKET,
       "signature packet: unhashed data too long"},
      {"hashed area past the packet",
       B("\x04\x00\x01\x08\x00\x40") + kCreated + B("\x00\x00\xAB\xCD") + kSigMpi, K27ERR_INVALID_PACKET,
       "signature packet: hashed data too long"},
      {"nothing after the areas", sig_v4(0, 1, kCreated + kIssuer, "", "").substr(0, 4 + 2 + 16 + 2 + 2),
       K27ERR_INVALID_PACKET, "packet(2) too short"},
      {"unknown algorithm", sig_v4(0, 99, kCreated + kIssuer, "", "opaque"), 0, ""},
      {"unknown algorithm with too much data", sig_v4(0, 99, kCreated + kIssuer, "", std::string(10241, 'o')),
       K27ERR_INVALID_PACKET, "signature packet: too much data"},
      {"signature MPI past the body", sig_v4(0, 1, kCreated + kIssuer, "", B("\x00\x40\x01")), K27ERR_INVALID_PACKET,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    parsed p(new_pkt(PKT_SIGNATURE, c.body) + next_pkt());
    EXPECT_EQ(p.rc, c.rc);
    if (*c.log) {
      EXPECT_NE(p.log.find(c.log), std::string::npos) << p.log;
    }
    EXPECT_TRUE(reads_next(p.a));
  }
  // A body that ends inside its hashed area.
  parsed p(new_pkt(PKT_SIGNATURE, sig_v4(0, 1, kCreated + kIssuer, "", kSigMpi)).substr(0, 12));
  // The data stop early here, so the result is the end-of-file code -1 and not an invalid packet.
  // Twelve bytes, header included, cannot hold the 16 bytes of hashed subpackets.
  EXPECT_EQ(p.rc, -1);
  EXPECT_NE(p.log.find("premature eof while reading hashed signature data"), std::string::npos);
}

TEST(ParseSignature, ValuesTakenFromSubpackets) {
  // The clock is read once and the expected times are derived from it. Their distances of 50
  // seconds or more keep a slow run from changing the outcome.
  const u32 now = make_timestamp();
  const std::string recent = sub(2, be(now - 100, 4));
  // Issuer from the unhashed area, expiry, flags, trust with its expression.
  {
    // An expiry subpacket counts from creation: created 100 seconds ago with 1000 to run gives now
    // + 900.
    std::string hashed = recent + sub(3, be(1000, 4)) + sub(26, "http://policy") + sub(24, "hkp://ks") +
                         sub(20, B("\x80\0\0\0\x00\x01\x00\x01" "nv")) + sub(7, B("\x00")) + sub(5, B("\x02\x3C")) +
                         sub(6, B("<example>\0"));
    // The issuer and the non-exportable mark are placed in the unhashed area, so the checks below
    // show that both are taken from there.
    parsed p(new_pkt(PKT_SIGNATURE, sig_v4(0x10, 1, hashed, kIssuer + sub(4, B("\x00")), kSigMpi)));
    ASSERT_EQ(p.rc, 0);
    PKT_signature *sig = p.pkt.pkt.signature;
    EXPECT_EQ(sig->timestamp, now - 100);
    EXPECT_EQ(sig->keyid[0], 0x11223344u);
    EXPECT_EQ(sig->keyid[1], 0x55667788u);
    EXPECT_EQ(sig->expiredate, now + 900);
    EXPECT_FALSE(sig->flags.expired);
    EXPECT_TRUE(sig->flags.policy_url);
    EXPECT_TRUE(sig->flags.pref_ks);
    EXPECT_TRUE(sig->flags.notation);
    EXPECT_FALSE(sig->flags.revocable);
    EXPECT_FALSE(sig->flags.exportable);
    EXPECT_FALSE(sig->flags.unknown_critical);
    // The two trust bytes 02 3C are the depth 2 and the value 60.
    EXPECT_EQ(sig->trust_depth, 2);
    EXPECT_EQ(sig->trust_value, 60);
    ASSERT_NE(sig->trust_regexp, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(sig->trust_regexp), "<example>");
    EXPECT_EQ(sig->digest_start[0], 0xAB);
    EXPECT_EQ(sig->digest_start[1], 0xCD);
  }
  // An expiry that has passed; an expiry of 0 never expires.
  for (u32 expire : {50u, 0u}) {
    parsed p(new_pkt(PKT_SIGNATURE, sig_v4(0, 1, recent + sub(3, be(expire, 4)), kIssuer, kSigMpi)));
    ASSERT_EQ(p.rc, 0);
    // 50 seconds after a creation 100 seconds ago is now - 50, already past. A stored 0 must stay
    // 0 and not turn into the creation time.
    EXPECT_EQ(p.pkt.pkt.signature->expiredate, expire ? now - 50 : 0u);
    EXPECT_EQ(p.pkt.pkt.signature->flags.expired, expire ? 1u : 0u);
  }
  // A critical subpacket we cannot handle, in either area; an empty regexp.
  for (int where : {0, 1}) {
    // The top bit of the type byte marks the subpacket as critical. The packet still parses with
    // rc 0; the flag leaves the decision to the caller.
    const std::string crit = sub(0x80 | 23, B("\x80"));
    parsed p(new_pkt(PKT_SIGNATURE, sig_v4(0, 1, recent + sub(5, B("\x01\x78")) + sub(6, "") + (where ? "" : crit),
                                           kIssuer + (where ? crit : ""), kSigMpi)));
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.pkt.pkt.signature->flags.unknown_critical);
    EXPECT_EQ(p.pkt.pkt.signature->trust_value, 0x78);
    // An empty expression is reported as null, not as an empty string.
    EXPECT_EQ(p.pkt.pkt.signature->trust_regexp, nullptr);
  }
  // Without creation time or issuer: verbose notes, except for the private
  // algorithms 100 to 110.
  opt.verbose = 1;
  for (int algo : {1, 110}) {
    parsed p(new_pkt(PKT_SIGNATURE, sig_v4(0, algo, "", "", B("\x00\x20\x12\x34\x56\x78"))));
    EXPECT_EQ(p.rc, 0);
    // The comparison works both ways: the note must appear for algorithm 1 and must be absent for
    // 110.
    EXPECT_EQ(p.log.find("signature packet without timestamp") != std::string::npos, algo == 1) << p.log;
    EXPECT_EQ(p.log.find("signature packet without keyid") != std::string::npos, algo == 1) << p.log;
  }
  opt.verbose = 0;
  // A version-3 signature: its fixed fields.
  parsed p(new_pkt(PKT_SIGNATURE, B("\x03\x05\x00\x00\x00\x10\x00\x11\x22\x33\x44\x55\x66\x77\x88\x01\x02\xAB\xCD") +
                                      kSigMpi));
  // Version 3 has its time, key ID and algorithms at fixed places and no subpacket areas, so
  // hashed stays null and exportable keeps its default of true.
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.pkt.pkt.signature->version, 3);
  EXPECT_EQ(p.pkt.pkt.signature->timestamp, 0x1000u);
  EXPECT_EQ(p.pkt.pkt.signature->keyid[1], 0x55667788u);
  EXPECT_EQ(p.pkt.pkt.signature->hashed, nullptr);
  EXPECT_TRUE(p.pkt.pkt.signature->flags.exportable);
}

TEST(ParseSignature, Listing) {
  // 3 days and 3600 seconds should print as 3d1h0m. The critical bit shows up as a word in front,
  // while the type is still printed as 3.
  std::string hashed = kCreated + sub(0x80 | 3, be(86400 * 3 + 3600, 4)) + sub(27, B("\x03")) +
                       sub(29, B("\x01" "gone")) + sub(11, B("\x09\x07"));
  std::string listing = listing_of([&] {
    parsed p(new_pkt(PKT_SIGNATURE, sig_v4(0x20, 1, hashed, kIssuer, kSigMpi)));
    EXPECT_EQ(p.rc, 0);
  });
  // The full text is compared, so a new or reordered listing line has to be changed here too.
  // Subpackets of the hashed area come first and carry the word hashed.
  EXPECT_EQ(listing,
            ":signature packet: algo 1, keyid 1122334455667788\n"
            "\tversion 4, created 4096, md5len 0, sigclass 0x20\n"
            "\tdigest algo 8, begin of digest ab cd\n"
            "\thashed subpkt 2 len 4 (sig created 1970-01-01)\n"
            "\tcritical hashed subpkt 3 len 4 (sig expires after 3d1h0m)\n"
            "\thashed subpkt 27 len 1 (key flags: 03)\n"
            "\thashed subpkt 29 len 5 (revocation reason 0x01 (gone))\n"
            "\thashed subpkt 11 len 2 (pref-sym-algos: 9 7)\n"
            "\tsubpkt 16 len 8 (issuer key ID 1122334455667788)\n"
            "\tdata: [13 bits]\n");
}

}  // namespace
