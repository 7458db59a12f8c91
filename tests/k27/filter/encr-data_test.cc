// Encrypted data packets: decryption of hand-built type 9 and type 18
// packets (RFC 4880, 5.7, 5.13 and 13.9) over damage, lengths around the
// 22 bytes of the MDC, framings and read sizes; the quick check; and the
// packets the cipher filter writes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cipher.h"
#include "filter/encr-data.h"
#include "iobuf.h"
#include "runtime/options.h"
#include "packet-helpers.h"
#include "packet/packet.h"
#include "tempdir.h"
#include "util.h"

namespace {

using pkt_test::be;
using pkt_test::mem_input;
using pkt_test::new_pkt;

struct Cipher {
  int algo;
  std::string key;
};

const Cipher kCast5{CIPHER_ALGO_CAST5, std::string(16, '\x11')};
const Cipher kAes{CIPHER_ALGO_AES, std::string(16, '\x22')};

// Data without the byte 0xD3, so that no cut of it looks like an MDC header.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += static_cast<char>('a' + i % 26);
  }
  return s;
}

std::string cfb(const Cipher &c, int mode, const std::string &in, bool resync_after = false, size_t split = 0) {
  CIPHER_HANDLE hd = cipher_open(c.algo, mode, 0);
  EXPECT_EQ(cipher_setkey(hd, reinterpret_cast<const byte *>(c.key.data()), static_cast<unsigned>(c.key.size())),
            0);
  cipher_setiv(hd, nullptr, 0);
  std::string out = in;
  byte *p = reinterpret_cast<byte *>(out.data());
  if (resync_after) {
    cipher_encrypt(hd, p, p, static_cast<unsigned>(split));
    cipher_sync(hd);
    cipher_encrypt(hd, p + split, p + split, static_cast<unsigned>(out.size() - split));
  } else {
    cipher_encrypt(hd, p, p, static_cast<unsigned>(out.size()));
  }
  cipher_close(hd);
  return out;
}

// The first 10 bytes of an 8-byte cipher's stream decrypted with c.
std::string decrypt_prefix(const Cipher &c, const std::string &enc) {
  CIPHER_HANDLE hd = cipher_open(c.algo, CIPHER_MODE_OPENPGP_CFB, 0);
  EXPECT_EQ(cipher_setkey(hd, reinterpret_cast<const byte *>(c.key.data()), static_cast<unsigned>(c.key.size())),
            0);
  cipher_setiv(hd, nullptr, 0);
  byte out[10];
  cipher_decrypt(hd, out, reinterpret_cast<const byte *>(enc.data()), sizeof out);
  cipher_close(hd);
  return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

std::string sha1(const std::string &s) {
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA1, 0);
  md_write(md, reinterpret_cast<const byte *>(s.data()), s.size());
  md_final(md);
  std::string h(reinterpret_cast<const char *>(md_read(md, DIGEST_ALGO_SHA1)), 20);
  md_close(md);
  return h;
}

// The random prefix: blocksize bytes and a repetition of the last two.
std::string prefix_of(const Cipher &c, const std::string &random) {
  const size_t b = cipher_get_blocksize(c.algo);
  std::string p = random.substr(0, b);
  return p + p.substr(b - 2, 2);
}

// The encrypted body of a packet: type 9 in OpenPGP CFB with the resync
// after the prefix, type 18 in plain CFB ending in an MDC packet.
std::string seal(const Cipher &c, bool mdc, const std::string &data, const std::string &random = "0123456789abcdef") {
  const std::string prefix = prefix_of(c, random);
  if (!mdc) {
    return cfb(c, CIPHER_MODE_OPENPGP_CFB, prefix + data, true, prefix.size());
  }
  std::string plain = prefix + data + "\xd3\x14";
  plain += sha1(plain);
  return "\x01" + cfb(c, CIPHER_MODE_CFB, plain);
}

// A body in partial chunks of 16 bytes (a short one in a chunk of 1 byte)
// with a definite last chunk.
std::string partial_pkt(int type, const std::string &body) {
  std::string s(1, static_cast<char>(0xC0 | type));
  size_t i = 0;
  if (body.size() <= 16) {
    s += '\xe0';
    s += body.substr(0, 1);
    i = 1;
  }
  for (; body.size() - i > 16; i += 16) {
    s += '\xe4';
    s += body.substr(i, 16);
  }
  const std::string rest = body.substr(i);
  s += static_cast<char>(rest.size());
  return s + rest;
}

// A marker packet after the encrypted one: the outer stream must still be
// positioned on it when the decryption is done.
const std::string kSentinel = new_pkt(PKT_MARKER, "PGP");

struct Outcome {
  int rc = -2;
  std::string data;
  bool after_packet = false;  // the next packet of the outer stream was read
};

// Reads the packet in message through the decryption stream in reads of
// readsize bytes from a stream of bufsize bytes.
Outcome decrypt(const std::string &message, const Cipher &c, bool symmetric, size_t bufsize = 8192,
                unsigned readsize = 8192) {
  Outcome o;
  IOBUF a = mem_input(message);
  PACKET pkt;
  init_packet(&pkt);
  o.rc = parse_packet(a, &pkt);
  if (o.rc) {
    init_packet(&pkt);
    o.after_packet = parse_packet(a, &pkt) == 0 && pkt.pkttype == PKT_MARKER;
    free_packet(&pkt);
    (void)iobuf_close(a);
    return o;
  }
  EXPECT_TRUE(pkt.pkttype == PKT_ENCRYPTED || pkt.pkttype == PKT_ENCRYPTED_MDC);
  DEK dek{};
  dek.algo = c.algo;
  dek.keylen = static_cast<int>(c.key.size());
  dek.symmetric = symmetric;
  std::memcpy(dek.key, c.key.data(), c.key.size());
  decode_filter_ctx_t *dfx;
  o.rc = decrypt_data_begin(pkt.pkt.encrypted, &dek, &dfx);
  if (!o.rc) {
    IOBUF inner = decrypt_data_stream(dfx, bufsize);
    std::vector<byte> buf(readsize);
    int n;
    while ((n = iobuf_read(inner, buf.data(), readsize)) != -1) {
      o.data.append(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n));
    }
    o.rc = decrypt_data_end(dfx, inner);
    pkt.pkt.encrypted->buf = nullptr;
  }
  free_packet(&pkt);
  init_packet(&pkt);
  o.after_packet = parse_packet(a, &pkt) == 0 && pkt.pkttype == PKT_MARKER;
  free_packet(&pkt);
  (void)iobuf_close(a);
  return o;
}

enum class Damage { none, data_byte, mdc_header, truncated };

// A flipped ciphertext byte in CFB flips that plaintext byte and garbles the
// whole next block. For the first data byte (after the b + 2 prefix bytes)
// of len bytes of data: does that block hold the MDC packet's header?
bool mdc_header_garbled(size_t b, size_t len) {
  const size_t first = ((b + 2) / b + 1) * b;
  const size_t header = b + 2 + len;
  return header + 1 >= first && header < first + b;
}
constexpr size_t kCut = 5;

TEST(DecryptData, TableOfCiphersTypesLengthsAndDamage) {
  const Cipher *ciphers[] = {&kCast5, &kAes};
  for (const Cipher *c : ciphers) {
    const size_t b = cipher_get_blocksize(c->algo);
    for (const bool mdc : {false, true}) {
      for (const size_t len : {0u, 21u, 22u, 23u, 10000u}) {
        for (const Damage d : {Damage::none, Damage::data_byte, Damage::mdc_header, Damage::truncated}) {
          if ((d == Damage::data_byte && !len) || (d == Damage::mdc_header && !mdc)) {
            continue;
          }
          const std::string data = pattern(len);
          std::string body = seal(*c, mdc, data);
          const size_t data_at = (mdc ? 1 : 0) + b + 2;  // after the version byte and prefix
          if (d == Damage::data_byte) {
            body[data_at] ^= 0x01;
          } else if (d == Damage::mdc_header) {
            body[data_at + len] ^= 0x40;
          } else if (d == Damage::truncated) {
            body.resize(body.size() - kCut);
          }
          for (const bool partial : {false, true}) {
            const int type = mdc ? PKT_ENCRYPTED_MDC : PKT_ENCRYPTED;
            const std::string msg = (partial ? partial_pkt(type, body) : new_pkt(type, body)) + kSentinel;
            SCOPED_TRACE(testing::Message() << "algo " << c->algo << " mdc " << mdc << " len " << len << " damage "
                                            << static_cast<int>(d) << " partial " << partial);
            const Outcome o = decrypt(msg, *c, true);
            EXPECT_TRUE(o.after_packet);
            if (mdc) {
              switch (d) {
                case Damage::none:
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(o.data, data);
                  break;
                case Damage::data_byte:
                  // The data went out before the MDC told they were bad.
                  EXPECT_EQ(o.rc, mdc_header_garbled(b, len) ? K27ERR_INVALID_PACKET : K27ERR_BAD_SIGNATURE);
                  EXPECT_EQ(o.data.size(), len);
                  EXPECT_NE(o.data, data);
                  break;
                case Damage::mdc_header:
                case Damage::truncated:
                  EXPECT_EQ(o.rc, K27ERR_INVALID_PACKET);
                  break;
              }
            } else if (d == Damage::truncated && len < kCut) {
              // Not even the random prefix is left: the parser or the
              // decryption refuses the packet.
              EXPECT_EQ(o.rc, K27ERR_INVALID_PACKET);
            } else {
              // Without an MDC damage goes unnoticed.
              EXPECT_EQ(o.rc, 0);
              if (d == Damage::none) {
                EXPECT_EQ(o.data, data);
              } else if (d == Damage::truncated) {
                EXPECT_EQ(o.data, data.substr(0, len - kCut));
              } else {
                EXPECT_EQ(o.data.size(), len);
                EXPECT_NE(o.data, data);
              }
            }
          }
        }
      }
    }
  }
}

// The MDC filter always holds back the last 22 bytes: blocks just above its
// minimum and odd read sizes move that boundary through every position.
TEST(DecryptData, HoldBackAcrossBlockAndReadSizes) {
  for (const size_t len : {0u, 1u, 21u, 22u, 23u, 44u, 45u, 1000u}) {
    const std::string data = pattern(len);
    for (const bool partial : {false, true}) {
      const std::string body = seal(kAes, true, data);
      const std::string msg = (partial ? partial_pkt(PKT_ENCRYPTED_MDC, body) : new_pkt(PKT_ENCRYPTED_MDC, body)) +
                              kSentinel;
      for (const size_t bufsize : {45u, 46u, 47u, 67u, 8192u}) {
        for (const unsigned readsize : {1u, 7u, 23u, 4096u}) {
          SCOPED_TRACE(testing::Message() << "len " << len << " partial " << partial << " buf " << bufsize
                                          << " read " << readsize);
          const Outcome o = decrypt(msg, kAes, true, bufsize, readsize);
          EXPECT_EQ(o.rc, 0);
          EXPECT_EQ(o.data, data);
          EXPECT_TRUE(o.after_packet);
        }
      }
    }
  }
}

TEST(DecryptData, ReaderThatStopsEarlyStillGetsTheMdcChecked) {
  const std::string data = pattern(30000);
  for (const bool damaged : {false, true}) {
    std::string body = seal(kCast5, true, data);
    if (damaged) {
      body[20000] ^= 0x10;  // beyond what the reader takes
    }
    IOBUF a = mem_input(new_pkt(PKT_ENCRYPTED_MDC, body) + kSentinel);
    PACKET pkt;
    init_packet(&pkt);
    ASSERT_EQ(parse_packet(a, &pkt), 0);
    DEK dek{};
    dek.algo = kCast5.algo;
    dek.keylen = 16;
    std::memcpy(dek.key, kCast5.key.data(), 16);
    decode_filter_ctx_t *dfx;
    ASSERT_EQ(decrypt_data_begin(pkt.pkt.encrypted, &dek, &dfx), 0);
    IOBUF inner = decrypt_data_stream(dfx, 8192);
    byte buf[100];
    ASSERT_EQ(iobuf_read(inner, buf, sizeof buf), 100);
    EXPECT_EQ(decrypt_data_end(dfx, inner), damaged ? K27ERR_BAD_SIGNATURE : 0);
    pkt.pkt.encrypted->buf = nullptr;
    free_packet(&pkt);
    init_packet(&pkt);
    EXPECT_EQ(parse_packet(a, &pkt), 0);
    EXPECT_EQ(pkt.pkttype, PKT_MARKER);
    free_packet(&pkt);
    (void)iobuf_close(a);
  }
}

TEST(DecryptData, QuickCheckOnlyForPassphraseKeys) {
  const std::string data = pattern(100);
  const std::string msg = new_pkt(PKT_ENCRYPTED, seal(kCast5, false, data)) + kSentinel;
  EXPECT_EQ(decrypt(msg, kCast5, true).rc, 0);

  // A wrong key that fails the check, and one of the about 1 in 65536 that
  // pass it and decrypt garbage.
  Cipher miss{kCast5.algo, std::string(16, '\x33')};
  Cipher hit = miss;
  bool found_miss = false;
  bool found_hit = false;
  const std::string prefix = seal(kCast5, false, "");
  for (unsigned i = 0; i < (1u << 22) && !(found_miss && found_hit); i++) {
    Cipher k{kCast5.algo, be(i, 4) + std::string(12, '\x44')};
    const std::string plain = decrypt_prefix(k, prefix);
    const bool passes = plain[6] == plain[8] && plain[7] == plain[9];
    if (passes && !found_hit) {
      hit = k;
      found_hit = true;
    } else if (!passes && !found_miss) {
      miss = k;
      found_miss = true;
    }
  }
  ASSERT_TRUE(found_miss && found_hit);
  const Outcome m = decrypt(msg, miss, true);
  EXPECT_EQ(m.rc, K27ERR_BAD_KEY);
  EXPECT_TRUE(m.after_packet);  // the rest of the packet is skipped
  const Outcome h = decrypt(msg, hit, true);
  EXPECT_EQ(h.rc, 0);
  EXPECT_NE(h.data, data);
  // A session key from a public-key packet is never checked.
  const Outcome p = decrypt(msg, miss, false);
  EXPECT_EQ(p.rc, 0);
  EXPECT_NE(p.data, data);
}

TEST(DecryptData, RefusesWhatCannotBeDecrypted) {
  // A known length shorter than the prefix of a 16-byte cipher.
  const std::string shortbody = "\x01" + std::string(12, 'x');
  EXPECT_EQ(decrypt(new_pkt(PKT_ENCRYPTED_MDC, shortbody) + kSentinel, kAes, true).rc, K27ERR_INVALID_PACKET);

  PKT_encrypted ed{};
  ed.len = 100;
  DEK dek{};
  dek.algo = CIPHER_ALGO_AES;
  dek.keylen = 16;
  decode_filter_ctx_t *dfx;
  // A packet without its data stream must not decrypt "successfully".
  EXPECT_EQ(decrypt_data_begin(&ed, &dek, &dfx), K27ERR_INVALID_PACKET);
  dek.algo = 99;
  EXPECT_EQ(decrypt_data_begin(&ed, &dek, &dfx), K27ERR_UNKNOWN_CIPHER_ALGORITHM);
}

// ---- The cipher filter ------------------------------------------------------------

// Writes data through the cipher filter into a file (partial lengths need
// a real output stream) and reads it back.
std::string encrypt_with_filter(const Cipher &c, bool mdc, const std::string &data, u32 datalen) {
  const std::string dir = make_temp_dir("encr-data-test");
  EXPECT_FALSE(dir.empty());
  const std::string file = dir + "/out";
  const char *path = file.c_str();
  IOBUF out = iobuf_create(path);
  DEK dek{};
  dek.algo = c.algo;
  dek.keylen = static_cast<int>(c.key.size());
  dek.use_mdc = mdc;
  std::memcpy(dek.key, c.key.data(), c.key.size());
  cipher_filter_context_t cfx{};
  cfx.dek = &dek;
  cfx.datalen = datalen;
  EXPECT_EQ(iobuf_push_filter(out, cipher_filter, &cfx), 0);
  EXPECT_EQ(iobuf_write(out, data.data(), data.size()), 0);
  EXPECT_EQ(iobuf_close(out), 0);
  std::string s;
  if (FILE *fp = std::fopen(path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp))) {
      s.append(buf, n);
    }
    std::fclose(fp);
  }
  remove_temp_dir(dir);
  return s;
}

TEST(CipherFilter, RoundTripsWithARepeatedPrefix) {
  for (const Cipher *c : {&kCast5, &kAes}) {
    for (const bool mdc : {false, true}) {
      for (const size_t len : {1u, 22u, 5000u, 100000u}) {
        for (const bool known : {false, true}) {
          SCOPED_TRACE(testing::Message() << "algo " << c->algo << " mdc " << mdc << " len " << len << " known "
                                          << known);
          const std::string data = pattern(len);
          const std::string msg = encrypt_with_filter(*c, mdc, data, known ? static_cast<u32>(len) : 0);
          // A known length is written as one (the plaintext, the prefix and
          // the MDC), for type 9 in the old format; else partial lengths
          // follow in the new format.
          const byte ctb = static_cast<byte>(msg[0]);
          const byte c1 = static_cast<byte>(msg[1]);
          if (known) {
            const size_t b = cipher_get_blocksize(c->algo);
            const size_t body = (mdc ? 1 + 22 : 0) + b + 2 + len;
            size_t hdr;
            if (mdc) {
              EXPECT_EQ(ctb, 0xd2);
              hdr = body < 192 ? 2 : body < 8384 ? 3 : 6;
            } else {
              hdr = body < 256 ? 2 : body < 65536 ? 3 : 5;
              EXPECT_EQ(ctb, 0xa4 | (hdr == 2 ? 0 : hdr == 3 ? 1 : 2));
            }
            EXPECT_EQ(msg.size(), hdr + body);
          } else {
            EXPECT_EQ(ctb, mdc ? 0xd2 : 0xc9);
            if (len >= 512) {
              EXPECT_TRUE(c1 >= 224 && c1 < 255);
            }
          }
          // The quick check passes only when bytes b-2, b-1 come again.
          const Outcome o = decrypt(msg + kSentinel, *c, true);
          EXPECT_EQ(o.rc, 0);
          EXPECT_EQ(o.data, data);
          EXPECT_TRUE(o.after_packet);
        }
      }
    }
  }
}

TEST(CipherFilter, NoDataNoPacketAndOldHeadersInRfc1991Mode) {
  EXPECT_EQ(encrypt_with_filter(kAes, true, "", 0), "");
  const int saved = opt.compliance;
  opt.compliance = CO_RFC1991;
  const std::string msg = encrypt_with_filter(kCast5, false, pattern(10), 0);
  opt.compliance = saved;
  // Old format, type 9, indeterminate length.
  EXPECT_EQ(static_cast<byte>(msg[0]), 0xa7);
  EXPECT_EQ(msg.size(), 1 + 10 + 10u);
}

}  // namespace
