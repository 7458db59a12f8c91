// The cryptographic algorithms: the cipher, digest and public-key registries
// with their handles, and the random pool.
#ifndef ORVIX_CIPHER_H
#define ORVIX_CIPHER_H

#include "types.h"
#include "util.h"

// ---- Algorithm identifiers (OpenPGP numbers) --------------------------------
#define CIPHER_ALGO_NONE 0
#define CIPHER_ALGO_IDEA 1
#define CIPHER_ALGO_TRIPLEDES 2
#define CIPHER_ALGO_CAST5 3
#define CIPHER_ALGO_BLOWFISH 4
#define CIPHER_ALGO_AES 7
#define CIPHER_ALGO_AES192 8
#define CIPHER_ALGO_AES256 9
#define CIPHER_ALGO_TWOFISH 10
#define CIPHER_ALGO_CAMELLIA128 11
#define CIPHER_ALGO_CAMELLIA192 12
#define CIPHER_ALGO_CAMELLIA256 13

#define DIGEST_ALGO_MD5 1
#define DIGEST_ALGO_SHA1 2
#define DIGEST_ALGO_RMD160 3
#define DIGEST_ALGO_SHA256 8
#define DIGEST_ALGO_SHA384 9
#define DIGEST_ALGO_SHA512 10
#define DIGEST_ALGO_SHA224 11

#define PUBKEY_ALGO_RSA 1
#define PUBKEY_ALGO_RSA_E 2
#define PUBKEY_ALGO_RSA_S 3
#define PUBKEY_ALGO_ELGAMAL_E 16
#define PUBKEY_ALGO_DSA 17
#define PUBKEY_ALGO_ELGAMAL 20

#define COMPRESS_ALGO_NONE 0
#define COMPRESS_ALGO_ZIP 1
#define COMPRESS_ALGO_ZLIB 2
#define COMPRESS_ALGO_BZIP2 3

#define USAGE_SIGN 1
#define USAGE_ENCRYPT 2
#define USAGE_CERTIFY 4
#define USAGE_AUTH 8
#define USAGE_UNKNOWN 0x80

// ---- Cipher registry and cipher handle -------------------------------------
// (section: cipher)

// ---- Digest registry and hash handle ---------------------------------------
// (section: md)

// ---- Random pool -----------------------------------------------------------
// (section: random)

// ---- Prime generation and public-key registry --------------------------------
// (section: pubkey)

#endif
