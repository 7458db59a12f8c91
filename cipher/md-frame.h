// The frame shared by the digest modules: block buffering, padding with the
// bit length, and the stack wipe after each compression run.  A module
// supplies a traits record:
//   ctx          its context type, with members nblocks, buf and count
//   kBlock       block size in bytes (64 or 128)
//   kBurn        bytes of stack wiped after a compression run
//   kBigEndian   byte order of the length field (64-byte blocks only)
//   compress     compresses n whole blocks into the chaining values
#ifndef ORVIX_CIPHER_MD_FRAME_H
#define ORVIX_CIPHER_MD_FRAME_H

#include <cstring>

#include "bitops.h"
#include "util.h"
#include "cipher.h"

namespace mdframe {

// The block count every context starts from: 0, or what a test preset with
// md_test_start_blocks.
inline u64 test_start_blocks = 0;

// What a module's get_info hands to the registry.
struct module_info {
  int algo;
  const char *name;
  const byte *asn;
  int asnlen;
  int mdlen;
  size_t contextsize;
  md_init_fn init;
  md_write_fn write;
  md_final_fn final;
  md_read_fn read;
};

// The body of every get_info: fills the outputs only for the module's own
// identifier.
inline const char *get_info(const module_info &m, int algo, size_t *contextsize,
                            const byte **r_asnoid, int *r_asnlen, int *r_mdlen, md_init_fn *r_init,
                            md_write_fn *r_write, md_final_fn *r_final, md_read_fn *r_read) {
  if (algo != m.algo) {
    return nullptr;
  }
  *contextsize = m.contextsize;
  *r_asnoid = m.asn;
  *r_asnlen = m.asnlen;
  *r_mdlen = m.mdlen;
  *r_init = m.init;
  *r_write = m.write;
  *r_final = m.final;
  *r_read = m.read;
  return m.name;
}

// Stores n chaining values over out, each in the given byte order.
template <bool BigEndian>
inline void store_words(byte *out, const u32 *h, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if constexpr (BigEndian) {
      store_be32(out + 4 * i, h[i]);
    } else {
      store_le32(out + 4 * i, h[i]);
    }
  }
}

template <class T>
void burn() {
  burn_stack(T::kBurn);
}

// Absorbs inlen bytes; a null inbuf only compresses a full buffer.  Whole
// blocks are compressed straight from the caller's memory.
template <class T>
void write(typename T::ctx *hd, const byte *inbuf, size_t inlen) {
  if (hd->count == static_cast<int>(T::kBlock)) {
    T::compress(hd, hd->buf, 1);
    burn<T>();
    hd->count = 0;
    hd->nblocks++;
  }
  if (!inbuf) {
    return;
  }
  if (hd->count) {
    size_t n = T::kBlock - static_cast<size_t>(hd->count);
    if (n > inlen) {
      n = inlen;
    }
    std::memcpy(hd->buf + hd->count, inbuf, n);
    hd->count += static_cast<int>(n);
    inbuf += n;
    inlen -= n;
    write<T>(hd, nullptr, 0);
    if (!inlen) {
      return;
    }
  }
  if (inlen >= T::kBlock) {
    const size_t nblk = inlen / T::kBlock;
    T::compress(hd, inbuf, nblk);
    hd->count = 0;
    hd->nblocks += nblk;
    inbuf += nblk * T::kBlock;
    inlen -= nblk * T::kBlock;
  }
  burn<T>();
  std::memcpy(hd->buf, inbuf, inlen);
  hd->count = static_cast<int>(inlen);
}

// Pads the pending bytes with 0x80, zeros and the message length in bits and
// compresses the last block(s).  The block count is 64 bits wide, so the
// length is right for any input (modulo 2^64 bits for the 64-byte-block
// digests, as their standards say).  The module then stores its output in
// buf.
template <class T>
void final(typename T::ctx *hd) {
  constexpr int B = static_cast<int>(T::kBlock);
  constexpr int L = B / 8;  // length field: 8 or 16 bytes
  static_assert(sizeof(hd->nblocks) == 8);

  write<T>(hd, nullptr, 0);

  const unsigned __int128 bits = (static_cast<unsigned __int128>(hd->nblocks) * B + hd->count) * 8;

  if (hd->count < B - L) {
    hd->buf[hd->count++] = 0x80;
    std::memset(hd->buf + hd->count, 0, static_cast<size_t>(B - L - hd->count));
    hd->count = B - L;
  } else {
    hd->buf[hd->count++] = 0x80;
    std::memset(hd->buf + hd->count, 0, static_cast<size_t>(B - hd->count));
    hd->count = B;
    write<T>(hd, nullptr, 0);
    std::memset(hd->buf, 0, static_cast<size_t>(B - L));
  }
  byte *len = hd->buf + (B - L);
  if constexpr (L == 16) {
    store_be64(len, static_cast<u64>(bits >> 64));
    store_be64(len + 8, static_cast<u64>(bits));
  } else if constexpr (T::kBigEndian) {
    store_be64(len, static_cast<u64>(bits));
  } else {
    store_le64(len, static_cast<u64>(bits));
  }
  T::compress(hd, hd->buf, 1);
  burn<T>();
}

}  // namespace mdframe

#endif
