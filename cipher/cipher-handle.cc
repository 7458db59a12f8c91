// The cipher handle: one keyed cipher with its IV register and mode (ECB,
// CBC, CFB, and CFB with the OpenPGP resynchronisation of RFC 4880, 13.9).
// CFB runs over any number of bytes and keeps unused keystream at the end
// of the register between calls.
#include <cstring>

#include "algorithms.h"
#include "cipher-table.h"

namespace {

// Whole-block CFB combining, a word at a time. The input is read before the
// output is written, so outbuf may equal inbuf.
inline void cfb_enc_block(byte *iv, byte *out, const byte *in, size_t blocksize) {
  // Steps of 8 require a block size that is a multiple of 8; blocks of 8 and 16 bytes take one and
  // two passes.
  for (size_t i = 0; i < blocksize; i += 8) {
    u64 k, p;
    std::memcpy(&k, iv + i, 8);
    std::memcpy(&p, in + i, 8);
    k ^= p;
    // The ciphertext is both the output and the next register value.
    std::memcpy(iv + i, &k, 8);
    std::memcpy(out + i, &k, 8);
  }
}

inline void cfb_dec_block(byte *iv, byte *out, const byte *in, size_t blocksize) {
  for (size_t i = 0; i < blocksize; i += 8) {
    u64 k, c;
    std::memcpy(&k, iv + i, 8);
    std::memcpy(&c, in + i, 8);
    k ^= c;
    // The register takes the ciphertext from the local copy, since writing out may overwrite in.
    std::memcpy(iv + i, &c, 8);
    std::memcpy(out + i, &k, 8);
  }
}

inline void xor_into(byte *dst, const byte *src, size_t n) {
  for (size_t i = 0; i < n; i++) {
    dst[i] ^= src[i];
  }
}

bool is_aes(int algo) { return algo == CIPHER_ALGO_AES || algo == CIPHER_ALGO_AES192 || algo == CIPHER_ALGO_AES256; }

// ECB over whole blocks with the handle's encrypt or decrypt.
void do_ecb(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, size_t nblocks, cipher_encrypt_fnc fn) {
  const size_t bs = c->blocksize;
  for (size_t n = 0; n < nblocks; n++, outbuf += bs, inbuf += bs) {
    fn(&c->context, outbuf, inbuf);
  }
}

void do_cbc_encrypt(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, size_t nblocks) {
  const size_t bs = c->blocksize;
  byte *iv = c->u_iv.iv;
  for (size_t n = 0; n < nblocks; n++, outbuf += bs, inbuf += bs) {
    for (size_t i = 0; i < bs; i++) {
      outbuf[i] = inbuf[i] ^ iv[i];
    }
    // Encrypts in place over the XORed block; the resulting ciphertext then becomes the chaining
    // value for the next one.
    c->encrypt(&c->context, outbuf, outbuf);
    std::memcpy(iv, outbuf, bs);
  }
}

void do_cbc_decrypt(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, size_t nblocks) {
  const size_t bs = c->blocksize;
  byte *iv = c->u_iv.iv;
  for (size_t n = 0; n < nblocks; n++, outbuf += bs, inbuf += bs) {
    // Keeps the ciphertext block before decryption can overwrite it when outbuf equals inbuf; it
    // is the next chaining value.
    std::memcpy(c->lastiv, inbuf, bs);
    c->decrypt(&c->context, outbuf, inbuf);
    xor_into(outbuf, iv, bs);
    std::memcpy(iv, c->lastiv, bs);
  }
}

// Both CFB directions share their steps; Dec selects the combining rule and
// the AES bulk routine.
template <bool Dec>
void do_cfb(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, size_t nbytes) {
  const size_t bs = c->blocksize;
  byte *iv = c->u_iv.iv;
  // Handles n bytes against the register from pos on and leaves ciphertext there in both
  // directions. It moves the two buffer pointers but not nbytes, which the callers adjust
  // themselves.
  auto combine = [&](size_t pos, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const byte x = inbuf[i];
      if constexpr (Dec) {
        outbuf[i] = iv[pos + i] ^ x;
        iv[pos + i] = x;
      } else {
        iv[pos + i] ^= x;
        outbuf[i] = iv[pos + i];
      }
    }
    outbuf += n;
    inbuf += n;
  };
  // Expects iv to hold fresh keystream, so the register must be encrypted just before each call.
  auto full_block = [&] {
    if constexpr (Dec) {
      cfb_dec_block(iv, outbuf, inbuf, bs);
    } else {
      cfb_enc_block(iv, outbuf, inbuf, bs);
    }
    outbuf += bs;
    inbuf += bs;
  };

  size_t unused = static_cast<size_t>(c->unused);
  // Leftover keystream covers the whole request. With 16-byte blocks, 5 unused bytes and a request
  // of 3, positions 11 to 13 are used and 2 bytes remain. An empty request also ends here.
  if (nbytes <= unused) {
    combine(bs - unused, nbytes);
    c->unused -= static_cast<int>(nbytes);
    return;
  }
  if (unused) {
    nbytes -= unused;
    combine(bs - unused, unused);
    c->unused = 0;
  }
  // The bulk routines take all the whole blocks at once. Skipping lastiv is fine here, because
  // cipher_sync reads it only after a partial block, and the tail step below saves it then.
  if (nbytes >= 2 * bs && is_aes(c->algo)) {
    const size_t nblocks = nbytes / bs;
    if constexpr (Dec) {
      rijndael_cfb_dec(&c->context, iv, outbuf, inbuf, static_cast<unsigned>(nblocks));
    } else {
      rijndael_cfb_enc(&c->context, iv, outbuf, inbuf, static_cast<unsigned>(nblocks));
    }
    outbuf += nblocks * bs;
    inbuf += nblocks * bs;
    nbytes -= nblocks * bs;
  }
  // Stops with one whole block still to do. For 8-byte blocks and 29 bytes, two blocks go through
  // here, one through the next step, and the 5-byte tail leaves 3 bytes unused.
  while (nbytes >= 2 * bs) {
    c->encrypt(&c->context, iv, iv);
    full_block();
    nbytes -= bs;
  }
  if (nbytes >= bs) {
    std::memcpy(c->lastiv, iv, bs);
    c->encrypt(&c->context, iv, iv);
    full_block();
    nbytes -= bs;
  }
  if (nbytes) {
    // Saves the last full block of ciphertext before it is turned into keystream; cipher_sync
    // needs its end to rebuild the register.
    std::memcpy(c->lastiv, iv, bs);
    c->encrypt(&c->context, iv, iv);
    c->unused = static_cast<int>(bs - nbytes);
    combine(0, nbytes);
  }
}

// ECB and CBC take whole blocks only.
size_t whole_blocks(CIPHER_HANDLE c, unsigned nbytes) {
  // Checked before any block is processed, so a partial block is not silently dropped by the
  // division below.
  k27_assert(!(nbytes % c->blocksize));
  return nbytes / c->blocksize;
}

template <bool Dec>
void run_mode(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, unsigned nbytes) {
  switch (c->mode) {
    case CIPHER_MODE_ECB:
      do_ecb(c, outbuf, inbuf, whole_blocks(c, nbytes), Dec ? c->decrypt : c->encrypt);
      break;
    case CIPHER_MODE_CBC:
      if constexpr (Dec) {
        do_cbc_decrypt(c, outbuf, inbuf, whole_blocks(c, nbytes));
      } else {
        do_cbc_encrypt(c, outbuf, inbuf, whole_blocks(c, nbytes));
      }
      break;
    case CIPHER_MODE_CFB:
    // Both CFB modes process data alike; they differ only in cipher_sync, which acts on the
    // OpenPGP one alone.
    case CIPHER_MODE_OPENPGP_CFB:
      do_cfb<Dec>(c, outbuf, inbuf, nbytes);
      break;
    default:
      k27_log_fatal(Dec ? "cipher_decrypt: invalid mode %d\n" : "cipher_encrypt: invalid mode %d\n", c->mode);
  }
}

// A handle is its header followed by the cipher's context.
size_t handle_size(const cipher_table_s *row) { return sizeof(cipher_handle_s) + row->contextsize; }

}  // namespace

CIPHER_HANDLE cipher_open(int algo, int mode, int secure) {
  fast_random_poll();
  const cipher_table_s *row = cipher_find_row(algo);
  if (!row) {
    k27_log_fatal("cipher_open: algorithm %d not available\n", algo);
  }
  const size_t size = handle_size(row);
  // The IV register and the unused count are not set below, so they rely on the cleared allocation
  // until cipher_setiv is called.
  CIPHER_HANDLE c = static_cast<CIPHER_HANDLE>(secure ? xmalloc_secure_clear(size) : xmalloc_clear(size));
  c->algo = algo;
  c->blocksize = row->blocksize;
  c->setkey = row->setkey;
  c->encrypt = row->encrypt;
  c->decrypt = row->decrypt;
  // The automatic mode is resolved here, so run_mode has no case for it. Other values are stored
  // unchecked and an invalid one is fatal at the first encryption or decryption.
  c->mode = mode == CIPHER_MODE_AUTO_CFB ? CIPHER_MODE_OPENPGP_CFB : mode;
  return c;
}

// The key schedule and IV registers are wiped before the memory goes back,
// whichever pool it came from.
void cipher_close(CIPHER_HANDLE c) {
  if (!c) {
    return;
  }
  // The size is worked out from the table row again and must match the one used in cipher_open;
  // c->algo is read before the wipe erases it.
  wipememory(c, handle_size(cipher_find_row(c->algo)));
  xfree(c);
}

int cipher_setkey(CIPHER_HANDLE c, const byte *key, unsigned keylen) { return c->setkey(&c->context, key, keylen); }

void cipher_setiv(CIPHER_HANDLE c, const byte *iv, unsigned ivlen) {
  // Clearing first pads a short IV with zeros: 8 bytes for a 16-byte block leave the last 8 zero.
  // A longer IV is cut to the block size, and a null one gives all zeros.
  std::memset(c->u_iv.iv, 0, c->blocksize);
  if (iv) {
    if (ivlen != c->blocksize) {
      k27_log_info("WARNING: cipher_setiv: ivlen=%u blklen=%u\n", ivlen, static_cast<unsigned>(c->blocksize));
    }
    std::memcpy(c->u_iv.iv, iv, ivlen < c->blocksize ? ivlen : c->blocksize);
  }
  // Drops keystream left from the previous IV, so the next call starts by encrypting the new
  // register.
  c->unused = 0;
}

void cipher_encrypt(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, unsigned nbytes) {
  run_mode<false>(c, outbuf, inbuf, nbytes);
}

void cipher_decrypt(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, unsigned nbytes) {
  run_mode<true>(c, outbuf, inbuf, nbytes);
}

void cipher_sync(CIPHER_HANDLE c) {
  if (c->mode != CIPHER_MODE_OPENPGP_CFB || !c->unused) {
    return;
  }
  const size_t bs = c->blocksize;
  const size_t u = static_cast<size_t>(c->unused);
  // Makes the register the last bs bytes of ciphertext. With bs 8 and u 3, the 5 newest bytes move
  // from positions 0..4 to 3..7, and the last 3 bytes of lastiv fill 0..2. The ranges can overlap,
  // hence memmove, and it must come first or the copy would overwrite bytes still to be moved.
  std::memmove(c->u_iv.iv + u, c->u_iv.iv, bs - u);
  std::memcpy(c->u_iv.iv, c->lastiv + bs - u, u);
  c->unused = 0;
}
