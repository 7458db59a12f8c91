// Subkey binding signatures as the keyserver helpers check them: a subkey
// stands for the block it is found in only when that block's primary key
// signed it there (RFC 4880, 5.2.1 class 0x18, 5.2.4 and 5.2.2), so that a
// key packet copied into another key's block names nothing.
#include <cstring>
#include <vector>

#include "cipher.h"
#include "cursor.h"
#include "ksutil.h"
#include "util.h"

namespace {

constexpr byte kSubkeyBinding = 0x18;
// The numbers of a key or a signature are taken up to this size: above any
// real key, and a bound on what one check costs.
constexpr unsigned kMaxMpiBits = 16384;

// Numbers owned for the length of one check.
struct mpi_list {
  std::vector<MPI> v;
  mpi_list() = default;
  mpi_list(const mpi_list &) = delete;
  mpi_list &operator=(const mpi_list &) = delete;
  ~mpi_list() {
    for (MPI a : v) {
      mpi_free(a);
    }
  }
};

// Reads n numbers in their wire form; false for a short or oversized one.
bool read_mpis(byte_cursor *c, int n, mpi_list *out) {
  for (int i = 0; i < n; i++) {
    u16 bits;
    byte_cursor mag;
    if (!c->get_u16(&bits) || bits > kMaxMpiBits || !c->get_sub((bits + 7u) / 8u, &mag)) {
      return false;
    }
    MPI a = mpi_alloc(mpi_nlimb_hint_from_nbytes(static_cast<unsigned>(mag.left())));
    mpi_set_buffer(a, mag.data(), static_cast<unsigned>(mag.left()), 0);
    out->v.push_back(a);
  }
  return true;
}

// The algorithm and public numbers of a key packet body.
bool read_key(const byte *body, size_t len, byte *algo, mpi_list *pkey) {
  byte_cursor c(body, len);
  byte version;
  if (!c.get_u8(&version) || (version != 2 && version != 3 && version != 4)) {
    return false;
  }
  // The creation time, and the validity days of a version 2 or 3 key.
  if (!c.skip(version == 4 ? 4 : 6) || !c.get_u8(algo)) {
    return false;
  }
  const int n = pubkey_get_npkey(*algo);
  return n > 0 && read_mpis(&c, n, pkey);
}

// Hashes a key packet as a key signature covers it.
bool hash_key(MD_HANDLE md, const byte *body, size_t len) {
  if (len > 0xFFFF) {
    return false;
  }
  md_putc(md, 0x99);
  md_putc(md, len >> 8);
  md_putc(md, len);
  md_write(md, body, len);
  return true;
}

// What the key's signature signs of the finished digest: the PKCS#1 frame
// for RSA, the digest cut to the size of q for DSA; null for other keys.
MPI signed_value(MD_HANDLE md, int hashalgo, int pkalgo, const mpi_list &pkey) {
  if (pkalgo == PUBKEY_ALGO_RSA || pkalgo == PUBKEY_ALGO_RSA_S) {
    size_t asnlen = 0, mdlen = 0;
    const byte *asn = md_asn_oid(hashalgo, &asnlen, &mdlen);
    return asn ? pkcs1_encode_md(md, hashalgo, mdlen, mpi_get_nbits(pkey.v[0]), asn, asnlen) : nullptr;
  }
  if (pkalgo == PUBKEY_ALGO_DSA) {
    const unsigned qbits = mpi_get_nbits(pkey.v[1]);
    const size_t qbytes = qbits / 8;
    if (qbits % 8 || qbits < 160 || static_cast<size_t>(md_digest_length(hashalgo)) < qbytes) {
      return nullptr;
    }
    MPI frame = mpi_alloc(mpi_nlimb_hint_from_nbytes(static_cast<unsigned>(qbytes)));
    mpi_set_buffer(frame, md_read(md, hashalgo), static_cast<unsigned>(qbytes), 0);
    return frame;
  }
  return nullptr;
}

}  // namespace

bool ks_binding_valid(const byte *primary, size_t plen, const byte *subkey, size_t slen, const byte *sig,
                      size_t siglen) {
  byte_cursor c(sig, siglen);
  byte version, sigclass, pkalgo, hashalgo;
  byte v3_stamp[4] = {0};
  size_t hashed = 0;  // of a version 4 signature: the bytes its trailer covers
  if (!c.get_u8(&version)) {
    return false;
  }
  if (version == 2 || version == 3) {
    byte mdlen;
    if (!c.get_u8(&mdlen) || mdlen != 5 || !c.get_u8(&sigclass) || !c.get_bytes(v3_stamp, 4) || !c.skip(8) ||
        !c.get_u8(&pkalgo) || !c.get_u8(&hashalgo)) {
      return false;
    }
  } else if (version == 4) {
    u16 hlen, ulen;
    if (!c.get_u8(&sigclass) || !c.get_u8(&pkalgo) || !c.get_u8(&hashalgo) || !c.get_u16(&hlen) || !c.skip(hlen) ||
        !c.get_u16(&ulen) || !c.skip(ulen)) {
      return false;
    }
    hashed = 6u + hlen;
  } else {
    return false;
  }
  byte left16[2];
  byte keyalgo;
  mpi_list pkey, data;
  if (!c.get_bytes(left16, 2) || sigclass != kSubkeyBinding || !read_key(primary, plen, &keyalgo, &pkey) ||
      keyalgo != pkalgo || check_digest_algo(hashalgo) || !read_mpis(&c, pubkey_get_nsig(pkalgo), &data) ||
      data.v.empty()) {
    return false;
  }
  md_ptr md(md_open(hashalgo, 0));
  if (!hash_key(md.get(), primary, plen) || !hash_key(md.get(), subkey, slen)) {
    return false;
  }
  if (version == 4) {
    md_write(md.get(), sig, hashed);
    md_putc(md.get(), 4);
    md_putc(md.get(), 0xff);
    for (int shift = 24; shift >= 0; shift -= 8) {
      md_putc(md.get(), static_cast<byte>(hashed >> shift));
    }
  } else {
    md_putc(md.get(), sigclass);
    md_write(md.get(), v3_stamp, sizeof v3_stamp);
  }
  md_final(md.get());
  // The quick check first: most forgeries end here.
  if (std::memcmp(md_read(md.get(), hashalgo), left16, 2)) {
    return false;
  }
  MPI value = signed_value(md.get(), hashalgo, pkalgo, pkey);
  if (!value) {
    return false;
  }
  const int rc = pubkey_verify(pkalgo, value, data.v.data(), pkey.v.data());
  mpi_free(value);
  return rc == 0;
}
