// The algorithm modules' entry points that the registries fill themselves from.
#ifndef ORVIX_CIPHER_ALGORITHMS_H
#define ORVIX_CIPHER_ALGORITHMS_H

#include "cipher.h"

// ---- Block ciphers ----------------------------------------------------------
// Each get_info follows cipher_get_info_fn (cipher.h): AES (7, 8, 9),
// Triple-DES (2), CAST5 (3), Blowfish (4), Twofish (10), Camellia (11, 12, 13).
cipher_get_info_fn rijndael_get_info, des_get_info, cast5_get_info, blowfish_get_info;
cipher_get_info_fn twofish_get_info, camellia_get_info;
// The IDEA slot: asks the first loadable extension module for identifier 1.
cipher_get_info_fn idea_get_info;

// Whole-block CFB over an AES context keyed by the registered setkey. The IV
// register (16 bytes) is read and left holding the last ciphertext block;
// input and output may be the same buffer.
void rijndael_cfb_enc(void *context, unsigned char *iv, void *outbuf_arg, const void *inbuf_arg,
                      unsigned int nblocks);
void rijndael_cfb_dec(void *context, unsigned char *iv, void *outbuf_arg, const void *inbuf_arg,
                      unsigned int nblocks);

// ---- Digests ---------------------------------------------------------------
// Each get_info fills the eight outputs for its own identifier and returns the
// name; for any other identifier it returns null and writes nothing.
md_get_info_fn md5_get_info, sha1_get_info, rmd160_get_info;
md_get_info_fn sha224_get_info, sha256_get_info, sha384_get_info, sha512_get_info;
// SHA-1 and SHA-256 compress with the processor's SHA extensions, and
// SHA-512 computes its message schedule with AVX2 and its rounds with BMI2's
// rotates, when the processor has them (checked once per process; a test
// hook forces the portable code).  md_sha_extensions and md_cpu_avx2 are 1
// while those paths are in use.  The digests are the same.
int md_sha_extensions(void);
int md_cpu_avx2(void);
// The descriptor of the keyed check, which the registry does not list.
const struct md_digest_list_s *keyed_check_descriptor(void);

// ---- Public-key algorithms -------------------------------------------------
// The seven operations of a public-key module and its get_info: the counts
// are always stored; the name and usage bits only for the module's own
// identifiers (null and 0 otherwise).  Identifiers outside an operation's set
// give K27ERR_UNKNOWN_PUBKEY_ALGORITHM (get_nbits gives 0).
const char *rsa_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use);
int rsa_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors);
int rsa_check_secret_key(int algo, MPI *skey);
int rsa_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey);
int rsa_decrypt(int algo, MPI *result, MPI *data, MPI *skey);
int rsa_sign(int algo, MPI *resarr, MPI data, MPI *skey);
int rsa_verify(int algo, MPI hash, MPI *data, MPI *pkey);
unsigned rsa_get_nbits(int algo, MPI *pkey);

const char *dsa_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use);
int dsa_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors);
int dsa_check_secret_key(int algo, MPI *skey);
int dsa_sign(int algo, MPI *resarr, MPI data, MPI *skey);
int dsa_verify(int algo, MPI hash, MPI *data, MPI *pkey);
unsigned dsa_get_nbits(int algo, MPI *pkey);

const char *elg_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use);
int elg_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors);
int elg_check_secret_key(int algo, MPI *skey);
int elg_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey);
int elg_decrypt(int algo, MPI *result, MPI *data, MPI *skey);
unsigned elg_get_nbits(int algo, MPI *pkey);

#endif
