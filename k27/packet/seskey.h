// The PKCS#1 version 1.5 frames: the session-key frame of a public-key
// recipient and the value a key signs or verifies (the digest frame itself,
// pkcs1_encode_md, is the cipher library's).
#ifndef ORVIX_K27_SESKEY_H
#define ORVIX_K27_SESKEY_H

#include <cstddef>

#include "packet.h"

// The type 2 frame of nbits carrying dek's cipher and key with its sum, in
// secure memory; null when nbits cannot hold the key and 7 more bytes.
MPI encode_session_key(DEK *dek, unsigned nbits);
// The value to verify with pk (or to sign with sk): the truncated digest for
// DSA, the type 1 frame otherwise; null when the key cannot take it.
MPI encode_md_value(PKT_public_key *pk, PKT_secret_key *sk, MD_HANDLE md, int hash_algo);

#endif
