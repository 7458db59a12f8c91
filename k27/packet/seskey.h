// The PKCS#1 version 1.5 frames: the session-key frame of a public-key
// recipient, the digest frame of a signature and the value a key signs or
// verifies.
#ifndef ORVIX_K27_SESKEY_H
#define ORVIX_K27_SESKEY_H

#include <cstddef>

#include "packet.h"

// The type 2 frame of nbits carrying dek's cipher and key with its sum, in
// secure memory; null when nbits cannot hold the key and 7 more bytes.
MPI encode_session_key(DEK *dek, unsigned nbits);
// The type 1 frame of nbits for the digest algo read from md, with its
// DigestInfo prefix; null when the frame cannot hold the digest, the prefix
// and two padding bytes. Secure when md is.
MPI pkcs1_encode_md(MD_HANDLE md, int algo, size_t len, unsigned nbits, const byte *asn, size_t asnlen);
// The value to verify with pk (or to sign with sk): the truncated digest for
// DSA, the type 1 frame otherwise; null when the key cannot take it.
MPI encode_md_value(PKT_public_key *pk, PKT_secret_key *sk, MD_HANDLE md, int hash_algo);

#endif
