// The algorithm modules' entry points that the registries fill themselves from.
#ifndef ORVIX_CIPHER_ALGORITHMS_H
#define ORVIX_CIPHER_ALGORITHMS_H

#include "cipher.h"

// ---- Block ciphers: AES, Triple-DES, CAST5, Blowfish -----------------------
// (section: ciphers-a)
// Each get_info fills the six outputs for an identifier its module serves and
// returns the name; null otherwise (see each module for what the outputs hold).
const char *rijndael_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                              int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                              void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                              void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf));
const char *des_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                         int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                         void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                         void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf));
const char *cast5_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                           int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                           void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                           void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf));
const char *blowfish_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                              int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                              void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                              void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf));
// Whole-block CFB over an AES context keyed by the registered setkey. The IV
// register (16 bytes) is read and left holding the last ciphertext block;
// input and output may be the same buffer.
void rijndael_cfb_enc(void *context, unsigned char *iv, void *outbuf_arg, const void *inbuf_arg,
                      unsigned int nblocks);
void rijndael_cfb_dec(void *context, unsigned char *iv, void *outbuf_arg, const void *inbuf_arg,
                      unsigned int nblocks);

// ---- Block ciphers: Twofish, Camellia, extension modules --------------------
// (section: ciphers-b)
// Twofish (identifier 10) and Camellia (11, 12, 13); see the ciphers-a note.
const char *twofish_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                             int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                             void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                             void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf));
const char *camellia_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                              int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                              void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                              void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf));
// The IDEA slot: asks the first loadable extension module for identifier 1.
const char *idea_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                          int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                          void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                          void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf));
// Test seams: make this process's self-test see a wrong ciphertext, so that
// its failure path can be exercised. Call before the first key setup.
void twofish_selftest_inject_fault(void);
void camellia_selftest_inject_fault(void);

// ---- Digests ---------------------------------------------------------------
// (section: digests)
// Each get_info fills the eight outputs for its own identifier and returns the
// name; for any other identifier it returns null and writes nothing.
md_get_info_fn md5_get_info, sha1_get_info, rmd160_get_info;
md_get_info_fn sha224_get_info, sha256_get_info, sha384_get_info, sha512_get_info;
// SHA-1 and SHA-256 compress with the processor's SHA extensions and SHA-512
// with its BMI2 rotates when it has them (checked once per process).
// md_force_portable(1) switches every digest to the portable code,
// md_force_portable(0) back; both return md_sha_extensions(). md_sha_extensions
// and md_cpu_bmi2 are 1 while those paths are in use. The digests are the same.
int md_sha_extensions(void);
int md_cpu_bmi2(void);
int md_force_portable(int on);

// ---- Public-key algorithms -------------------------------------------------
// (section: pubkey)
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

// Test seams.  The next ElGamal encryption uses a copy of K as its secret
// exponent instead of drawing one (null cancels).  The Lim-Lee split of
// generate_elg_prime: the pool-prime count n, their size fbits and the first
// size of the large factor; -1 when no split exists.  The subset walker: the
// next M-element subset of the N places of ARRAY (each 0 or 1).
void elg_inject_k(MPI k);
int primegen_limlee_sizes(int mode, unsigned pbits, unsigned req_qbits, unsigned *n, unsigned *fbits,
                          unsigned *qbits);
void primegen_m_out_of_n(char *array, int m, int n);

#endif
