// The PKCS#1 version 1.5 frames (RFC 4880, 5.1 and 5.2.2): type 2 carries
// a session key to a public-key recipient, type 1 a digest to an RSA
// signature; for DSA the digest is cut to the size of q.
#include <cstring>

#include "cipher.h"
#include "runtime/main.h"
#include "seskey.h"
#include "util.h"

namespace {

MPI alloc_like_md(MD_HANDLE md, size_t nbytes) {
  const unsigned nlimbs = mpi_nlimb_hint_from_nbytes(static_cast<unsigned>(nbytes));
  return md->secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
}

// Replaces the zero bytes of the padding by fresh random ones until none
// is left; each round draws a few more than it needs.
void make_padding_nonzero(byte *pad, size_t n) {
  for (;;) {
    size_t zeros = 0;
    for (size_t j = 0; j < n; j++) {
      zeros += !pad[j];
    }
    if (!zeros) {
      return;
    }
    size_t left = zeros + zeros / 128 + 3;
    byte *fresh = get_random_bits(left * 8, 1, 1);
    for (size_t j = 0; j < n && left;) {
      if (!pad[j]) {
        pad[j] = fresh[--left];
      }
      if (pad[j]) {
        j++;
      }
    }
    wipememory(fresh, zeros + zeros / 128 + 3);
    xfree(fresh);
  }
}

}  // namespace

MPI encode_session_key(DEK *dek, unsigned nbits) {
  const size_t nframe = (static_cast<size_t>(nbits) + 7) / 8;
  const size_t keylen = static_cast<size_t>(dek->keylen);
  // 00 02, at least one padding byte, 00, the algorithm, the key, its sum.
  if (!nframe || nframe < keylen + 7) {
    return nullptr;
  }
  const u16 csum = checksum(dek->key, keylen);
  const size_t npad = nframe - 6 - keylen;
  byte *frame = static_cast<byte *>(xmalloc_secure(nframe));
  size_t n = 0;
  frame[n++] = 0;
  frame[n++] = 2;
  byte *pad = get_random_bits(npad * 8, 1, 1);
  make_padding_nonzero(pad, npad);
  std::memcpy(frame + n, pad, npad);
  wipememory(pad, npad);
  xfree(pad);
  n += npad;
  frame[n++] = 0;
  frame[n++] = static_cast<byte>(dek->algo);
  std::memcpy(frame + n, dek->key, keylen);
  n += keylen;
  frame[n++] = static_cast<byte>(csum >> 8);
  frame[n++] = static_cast<byte>(csum);
  k27_assert(n == nframe);
  MPI a = mpi_alloc_secure(mpi_nlimb_hint_from_nbytes(static_cast<unsigned>(nframe)));
  mpi_set_buffer(a, frame, static_cast<unsigned>(nframe), 0);
  wipememory(frame, nframe);
  xfree(frame);
  return a;
}

MPI encode_md_value(PKT_public_key *pk, PKT_secret_key *sk, MD_HANDLE md, int hash_algo) {
  k27_assert(hash_algo);
  k27_assert(pk || sk);
  const int pkalgo = pk ? pk->pubkey_algo : sk->pubkey_algo;
  if (pkalgo == PUBKEY_ALGO_DSA) {
    MPI q = pk ? pk->pkey[1] : sk->skey[1];
    const unsigned qbits = q && !mpi_is_opaque(q) ? mpi_get_nbits(q) : 0;
    const char *who = pk ? keystr_from_pk(pk) : keystr_from_sk(sk);
    if (qbits % 8) {
      k27_log_error(_("DSA requires the hash length to be a multiple of 8 bits\n"));
      return nullptr;
    }
    // A small q would make forgeries trivial while the signature looks right.
    if (qbits < 160) {
      k27_log_error(_("DSA key %s uses an unsafe (%u bit) hash\n"), who, qbits);
      return nullptr;
    }
    const size_t qbytes = qbits / 8;
    if (static_cast<size_t>(md_digest_length(hash_algo)) < qbytes) {
      k27_log_error(_("DSA key %s requires a %u bit or larger hash\n"), who, qbits);
      return nullptr;
    }
    // A longer digest is cut to its leftmost qbytes.
    MPI frame = alloc_like_md(md, qbytes);
    mpi_set_buffer(frame, md_read(md, hash_algo), static_cast<unsigned>(qbytes), 0);
    return frame;
  }
  size_t asnlen = 0, mdlen = 0;
  const byte *asn = md_asn_oid(hash_algo, &asnlen, &mdlen);
  MPI n = pk ? pk->pkey[0] : sk->skey[0];
  if (!asn || !n || mpi_is_opaque(n)) {
    return nullptr;
  }
  return pkcs1_encode_md(md, hash_algo, mdlen, mpi_get_nbits(n), asn, asnlen);
}
