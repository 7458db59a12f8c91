// Checks what a key block fetched from a keyserver holds: the armor is
// decoded, the packets are walked, and only the packets of public keys
// pass, each key identified by the fingerprints and key IDs of its primary
// key and of the subkeys its primary key has bound (RFC 4880, 11.1, 12.2).
#include <cstring>
#include <vector>

#include "cipher.h"
#include "cursor.h"
#include "ksutil.h"
#include "radix64.h"
#include "util.h"

namespace {

constexpr char kBeginMarker[] = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr int kTagSignature = 2;
constexpr int kTagSecretKey = 5;
constexpr int kTagPublicKey = 6;
constexpr int kTagUserId = 13;
constexpr int kTagPublicSubkey = 14;
constexpr int kTagUserAttribute = 17;
// A block is checked with at most this many binding signatures: each costs
// a public-key operation, and a hostile block may repeat a subkey at will.
constexpr int kMaxBindingChecks = 16;
// A block holds at most this many packets (as ovx's import takes them):
// real keys stay far below, and the bound keeps the bookkeeping of a block
// of tiny packets small.
constexpr size_t kMaxPackets = 100000;

// The packets a public key block is made of; anything else (secret keys,
// trust packets, data) never passes.
bool public_block_tag(int tag) {
  return tag == kTagPublicKey || tag == kTagPublicSubkey || tag == kTagUserId || tag == kTagUserAttribute ||
         tag == kTagSignature;
}

using Bytes = std::vector<byte>;

// Decodes a line of base64 text, white space ignored, on from where the
// lines before it left the decoder; false for anything else or for data
// after the padding.
bool decode_radix64(radix64_decoder *d, const char *s, size_t n, Bytes *out, bool *padded) {
  const byte *p = reinterpret_cast<const byte *>(s);
  while (n && !*padded) {
    byte chunk[256];
    const radix64_step step = radix64_decode(d, p, n, chunk, sizeof chunk);
    out->insert(out->end(), chunk, chunk + step.made);
    p += step.used;
    n -= step.used;
    if (step.stop == RADIX64_INVALID) {
      return false;
    }
    *padded = step.stop == RADIX64_PADDING;
  }
  // After the padding only more of it, or white space.
  for (; n; p++, n--) {
    if (!*p || !std::strchr("= \t\r", *p)) {
      return false;
    }
  }
  return true;
}

// The binary key data of an armored block; false when it is not readable.
bool dearmor(const char *block, size_t len, Bytes *out) {
  const size_t mlen = sizeof kBeginMarker - 1;
  if (len < mlen || std::memcmp(block, kBeginMarker, mlen)) {
    return false;
  }
  const char *p = static_cast<const char *>(std::memchr(block, '\n', len));
  const char *end = block + len;
  bool in_headers = true;
  radix64_decoder data{};
  bool padded = false;
  bool have_crc = false;
  u32 crc = 0;
  while (p && ++p < end) {
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const size_t n = static_cast<size_t>((eol ? eol : end) - p);
    bool blank = true;
    for (size_t i = 0; i < n && blank; i++) {
      blank = p[i] == ' ' || p[i] == '\t' || p[i] == '\r';
    }
    if (n >= 5 && !std::memcmp(p, "-----", 5)) {
      break;  // the end line
    }
    if (in_headers && (blank || std::memchr(p, ':', n))) {
      in_headers = !blank;
    } else if (p[0] == '=' && !blank) {
      Bytes sum;
      radix64_decoder sum_decoder{};
      bool pad = false;
      if (!decode_radix64(&sum_decoder, p + 1, n - 1, &sum, &pad) || sum.size() != 3) {
        return false;
      }
      have_crc = true;
      crc = static_cast<u32>(sum[0]) << 16 | static_cast<u32>(sum[1]) << 8 | sum[2];
    } else if (!blank) {
      in_headers = false;
      if (have_crc || !decode_radix64(&data, p, n, out, &padded)) {
        return false;
      }
    }
    p = eol;
  }
  return !have_crc || crc24_update(CRC24_INIT, out->data(), out->size()) == crc;
}

// One packet of the block: where it stands and where its body is.
struct packet_span {
  size_t start;
  size_t end;
  int tag;
  const byte *body;
  size_t bodylen;
};

// One key of the block: the packets that pass, from its public key packet
// up to the next one.
struct key_range {
  std::vector<size_t> packets;  // indexes into the block's packets
  bool match;
};

void digest(int algo, const std::initializer_list<std::pair<const byte *, size_t>> parts, byte *out) {
  MD_HANDLE md = md_open(algo, 0);
  for (const auto &part : parts) {
    md_write(md, part.first, part.second);
  }
  md_final(md);
  std::memcpy(out, md_read(md, algo), static_cast<size_t>(md_digest_length(algo)));
  md_close(md);
}

// Reads an MPI's magnitude; false when it does not fit.
bool get_mpi(byte_cursor *c, byte_cursor *value) {
  u16 bits;
  return c->get_u16(&bits) && c->get_sub((bits + 7u) / 8u, value);
}

// Whether a public key or subkey packet body is the key of spec.
bool key_matches(const byte *body, size_t len, const struct ks_keyspec *spec) {
  byte_cursor c(body, len);
  byte version;
  if (!c.get_u8(&version)) {
    return false;
  }
  byte keyid[8] = {0};
  byte fpr[20];
  size_t fprlen = 0;
  if (version == 4) {
    const byte head[3] = {0x99, static_cast<byte>(len >> 8), static_cast<byte>(len)};
    if (len > 0xFFFF) {
      return false;
    }
    digest(DIGEST_ALGO_SHA1, {{head, sizeof head}, {body, len}}, fpr);
    fprlen = 20;
    std::memcpy(keyid, fpr + 12, 8);
  } else if (version == 2 || version == 3) {
    // The key ID is the low 64 bits of the RSA modulus, the fingerprint the
    // MD5 of the modulus and exponent magnitudes.
    byte algo;
    byte_cursor n, e;
    if (!c.skip(6) || !c.get_u8(&algo) || algo < 1 || algo > 3 || !get_mpi(&c, &n) || !get_mpi(&c, &e)) {
      return false;
    }
    const size_t take = n.left() < 8 ? n.left() : 8;
    std::memcpy(keyid + 8 - take, n.data() + n.left() - take, take);
    digest(DIGEST_ALGO_MD5, {{n.data(), n.left()}, {e.data(), e.left()}}, fpr);
    fprlen = 16;
  } else {
    return false;
  }
  switch (spec->len) {
    case 4:
      return !std::memcmp(keyid + 4, spec->id, 4);
    case 8:
      return !std::memcmp(keyid, spec->id, 8);
    case 16:
    case 20:
      return fprlen == spec->len && !std::memcmp(fpr, spec->id, spec->len);
    default:
      return false;
  }
}

// Reads one packet header (RFC 4880, 4.2); false for a malformed one or a
// partial length, which key packets never have.
bool next_packet(byte_cursor *c, int *tag, byte_cursor *body) {
  byte hdr;
  if (!c->get_u8(&hdr) || !(hdr & 0x80)) {
    return false;
  }
  size_t len;
  if (hdr & 0x40) {
    *tag = hdr & 0x3f;
    byte b1, b2;
    u32 l32;
    if (!c->get_u8(&b1)) {
      return false;
    }
    if (b1 < 192) {
      len = b1;
    } else if (b1 < 224) {
      if (!c->get_u8(&b2)) {
        return false;
      }
      len = ((b1 - 192u) << 8) + b2 + 192u;
    } else if (b1 == 255) {
      if (!c->get_u32(&l32)) {
        return false;
      }
      len = l32;
    } else {
      return false;
    }
  } else {
    *tag = (hdr >> 2) & 0xf;
    byte l8;
    u16 l16;
    u32 l32;
    switch (hdr & 3) {
      case 0:
        if (!c->get_u8(&l8)) {
          return false;
        }
        len = l8;
        break;
      case 1:
        if (!c->get_u16(&l16)) {
          return false;
        }
        len = l16;
        break;
      case 2:
        if (!c->get_u32(&l32)) {
          return false;
        }
        len = l32;
        break;
      default:
        len = c->left();
        break;
    }
  }
  return c->get_sub(len, body);
}

}  // namespace

int ks_parse_keyspec(const char *text, struct ks_keyspec *spec) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
  }
  const size_t n = std::strlen(text);
  if ((n != 8 && n != 16 && n != 32 && n != 40) || hex2bin(text, spec->id, n / 2) < 0) {
    return -1;
  }
  spec->len = n / 2;
  return 0;
}

int ks_write_matching_keys(FILE *out, const char *block, size_t len, const struct ks_keyspec *spec) {
  Bytes data;
  if (!dearmor(block, len, &data)) {
    return -1;
  }
  std::vector<packet_span> packets;
  std::vector<key_range> keys;
  bool in_key = false;  // within a public key, not in what a secret key holds
  bool dropped = false;
  byte_cursor c(data.data(), data.size());
  while (!c.empty()) {
    const size_t start = data.size() - c.left();
    int tag;
    byte_cursor body;
    if (!next_packet(&c, &tag, &body) || packets.size() == kMaxPackets) {
      return -1;
    }
    packets.push_back({start, data.size() - c.left(), tag, body.data(), body.left()});
    if (tag == kTagPublicKey || tag == kTagSecretKey) {
      in_key = tag == kTagPublicKey;
      if (in_key) {
        keys.push_back({{}, false});
      }
    }
    if (!in_key || !public_block_tag(tag)) {
      dropped = true;
      continue;
    }
    keys.back().packets.push_back(packets.size() - 1);
  }
  int checks = 0;
  size_t matched = 0;
  for (key_range &k : keys) {
    const packet_span &primary = packets[k.packets[0]];
    k.match = !spec || key_matches(primary.body, primary.bodylen, spec);
    // A subkey counts only with a binding signature by this primary key
    // among the signatures that follow it.
    for (size_t i = 1; i < k.packets.size() && !k.match; i++) {
      const packet_span &sub = packets[k.packets[i]];
      if (sub.tag != kTagPublicSubkey || !key_matches(sub.body, sub.bodylen, spec)) {
        continue;
      }
      for (size_t j = i + 1; j < k.packets.size() && packets[k.packets[j]].tag == kTagSignature && !k.match &&
                             checks < kMaxBindingChecks;
           j++, checks++) {
        const packet_span &sig = packets[k.packets[j]];
        k.match = ks_binding_valid(primary.body, primary.bodylen, sub.body, sub.bodylen, sig.body, sig.bodylen);
      }
    }
    matched += k.match;
  }
  if (!matched) {
    return 0;
  }
  if (matched == keys.size() && !dropped) {
    std::fwrite(block, 1, len, out);
    return static_cast<int>(matched);
  }
  struct curl_writer_ctx ctx {};
  ctx.stream = out;
  for (const key_range &k : keys) {
    for (size_t i = 0; k.match && i < k.packets.size(); i++) {
      const packet_span &p = packets[k.packets[i]];
      curl_writer(data.data() + p.start, 1, p.end - p.start, &ctx);
    }
  }
  curl_writer_finalize(&ctx);
  return static_cast<int>(matched);
}
