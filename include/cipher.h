// The cryptographic algorithms: the cipher, digest and public-key registries
// with their handles, and the random pool.
#ifndef ORVIX_CIPHER_H
#define ORVIX_CIPHER_H

#include <memory>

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
#define CIPHER_MODE_ECB 1
#define CIPHER_MODE_CFB 2
#define CIPHER_MODE_OPENPGP_CFB 3
#define CIPHER_MODE_AUTO_CFB 4  // only for cipher_open: becomes 3
#define CIPHER_MODE_CBC 6

// The three operations of a cipher descriptor. Key lengths are in bytes; a
// block's output may be its input.
typedef int (*cipher_setkey_fnc)(void *c, const byte *key, unsigned keylen);
typedef void (*cipher_encrypt_fnc)(void *c, byte *outbuf, const byte *inbuf);
typedef void (*cipher_decrypt_fnc)(void *c, byte *outbuf, const byte *inbuf);
// The get_info contract of every cipher module (a function type): for an
// identifier the module serves, fills the key length in bits, the block size
// and the context size in bytes and the three operations, and returns the
// name; null otherwise.
typedef const char *cipher_get_info_fn(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                                       cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt,
                                       cipher_decrypt_fnc *r_decrypt);

// One cipher with its key schedule, IV register and mode. The algorithm's
// context follows the fixed fields in the same allocation.
struct cipher_handle_s {
  int algo;
  int mode;
  size_t blocksize;
  union {
    unsigned long ul;
    u32 u32v;
    byte iv[16];
  } u_iv;
  byte lastiv[16];  // CFB: register before its latest encryption; CBC: scratch
  int unused;       // CFB: keystream bytes at the register's end not yet used
  cipher_setkey_fnc setkey;
  cipher_encrypt_fnc encrypt;
  cipher_decrypt_fnc decrypt;
  PROPERLY_ALIGNED_TYPE context;
};
typedef struct cipher_handle_s *CIPHER_HANDLE;

// Registry: lookups by name and identifier; the table fills itself at the
// first lookup of any kind.
int string_to_cipher_algo(const char *string);
const char *cipher_algo_to_string(int algo);
void disable_cipher_algo(int algo);
int check_cipher_algo(int algo);
unsigned cipher_get_keylen(int algo);
unsigned cipher_get_blocksize(int algo);
int load_cipher_modules(void);
void setup_cipher_table(void);

// Handle. cipher_open never returns null (an unknown identifier is fatal).
CIPHER_HANDLE cipher_open(int algo, int mode, int secure);
void cipher_close(CIPHER_HANDLE c);
[[nodiscard]] int cipher_setkey(CIPHER_HANDLE c, const byte *key, unsigned keylen);
void cipher_setiv(CIPHER_HANDLE c, const byte *iv, unsigned ivlen);
// Whole blocks only in ECB and CBC; outbuf may equal inbuf.
void cipher_encrypt(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, unsigned nbytes);
void cipher_decrypt(CIPHER_HANDLE c, byte *outbuf, const byte *inbuf, unsigned nbytes);
void cipher_sync(CIPHER_HANDLE c);

struct cipher_closer {
  void operator()(CIPHER_HANDLE c) const noexcept { cipher_close(c); }
};
using cipher_ptr = std::unique_ptr<cipher_handle_s, cipher_closer>;

// Extension modules (the IDEA slot): paths registered by --load-extension.
void register_cipher_extension(const char *mainpgm, const char *fname);
const char *dynload_enum_module_names(int seq);

// ---- Digest registry and hash handle ---------------------------------------
// The four operations of a digest descriptor, on the module's context. write
// accepts a null buffer (it then only compresses a full block buffer).
typedef void (*md_init_fn)(void *c);
typedef void (*md_write_fn)(void *c, const byte *buf, size_t nbytes);
typedef void (*md_final_fn)(void *c);
typedef byte *(*md_read_fn)(void *c);

// A registry entry and, copied with its context, one enabled digest of a
// handle. The context is plain data that is copied byte for byte.
struct md_digest_list_s {
  struct md_digest_list_s *next;
  const char *name;
  int algo;
  const byte *asnoid;  // DigestInfo prefix, owned by the module
  int asnlen;
  int mdlen;
  md_init_fn init;
  md_write_fn write;
  md_final_fn final;
  md_read_fn read;
  size_t contextsize;
  PROPERLY_ALIGNED_TYPE context;  // extended to contextsize bytes
};

// A hash context running several digests over one stream. buffer is extended
// by the allocation to bufsize bytes; md_put_byte fills it inline.
struct qerb_md_context {
  int secure;
  FILE *debug;
  int finalized;
  struct md_digest_list_s *list;
  int bufcount;
  int bufsize;
  byte buffer[1];
};
typedef struct qerb_md_context *MD_HANDLE;

// Registry; the list builds itself at the first lookup of any kind.
int string_to_digest_algo(const char *string);
const char *digest_algo_to_string(int algo);
int check_digest_algo(int algo);
int md_digest_length(int algo);
const byte *md_asn_oid(int algo, size_t *asnlen, size_t *mdlen);
int load_digest_module(void);
// The get_info contract of every digest module (a function type).
typedef const char *md_get_info_fn(int algo, size_t *contextsize, const byte **r_asnoid,
                               int *r_asnlen, int *r_mdlen, md_init_fn *r_init,
                               md_write_fn *r_write, md_final_fn *r_final, md_read_fn *r_read);
struct md_digest_list_s *new_list_item(int algo, md_get_info_fn *get_info);

// Handle; md_open and md_copy never return null.
MD_HANDLE md_open(int algo, int secure);
void md_enable(MD_HANDLE h, int algo);
MD_HANDLE md_copy(MD_HANDLE h);
void md_reset(MD_HANDLE h);
void md_close(MD_HANDLE h);
void md_write(MD_HANDLE h, const byte *inbuf, size_t inlen);
void md_final(MD_HANDLE h);
byte *md_read(MD_HANDLE h, int algo);
int md_digest(MD_HANDLE h, int algo, byte *buffer, int buflen);
int md_get_algo(MD_HANDLE h);
int md_algo_present(MD_HANDLE h, int algo);
void md_start_debug(MD_HANDLE h, const char *suffix);
void md_stop_debug(MD_HANDLE h);

// The keyed check of a second reading (keyed-check.cc): 16 bytes that agree
// for two readings of the same bytes and, for different bytes, disagree
// except with a probability below 2^-63, whoever chose the bytes without
// knowing the key, which is drawn once per process and never leaves it. It
// has no OpenPGP identifier, so nothing in a message can name it: enabled
// by md_enable_keyed_check, read with md_read(h, MD_ALGO_KEYED_CHECK).
#define MD_ALGO_KEYED_CHECK 0x100
void md_enable_keyed_check(MD_HANDLE h);

struct md_closer {
  void operator()(MD_HANDLE h) const noexcept { md_close(h); }
};
using md_ptr = std::unique_ptr<qerb_md_context, md_closer>;

// Appends one byte to the inline buffer, draining it first when it is full.
inline void md_put_byte(MD_HANDLE h, int c) {
  if (h->bufcount == h->bufsize) {
    md_write(h, nullptr, 0);
  }
  h->buffer[h->bufcount++] = static_cast<byte>(c);
}
#define md_putc(h, c) md_put_byte((h), (c))

// ---- Random pool -----------------------------------------------------------
// Adds the cheap process statistics to the pool; every cipher_open and md_open calls it.
void fast_random_poll(void);
// Puts the pools into secure memory; call before anything draws random bytes.
void secure_randoxmalloc(void);
// Quick-random mode: 1 on, 0 off, -1 query; returns the previous mode.
int quick_random_gen(int onoff);
// Nonzero when quick-random mode is on.
int random_is_faked(void);
// The seed file is no longer record-locked.
void random_disable_locking(void);
// Stores the seed file's path; a second call is an internal error.
void set_random_seed_file(const char *name);
// A new buffer of (nbits + 7) / 8 random bytes of quality LEVEL (0, 1 or 2),
// in secure memory when SECURE is set and the pools are secure; free with xfree.
byte *get_random_bits(size_t nbits, int level, int secure);
// Fills BUFFER with LENGTH random bytes of quality LEVEL.
void randomize_buffer(byte *buffer, size_t length, int level);
// Writes the seed file at the end of a run that drew random bytes.
void update_random_seed_file(void);
// Prints the usage counters on standard error.
void random_dump_stats(void);

// ---- Prime generation and public-key registry --------------------------------
#include "mpi.h"

// Progress of prime and key generation: one character at a time, to the
// registered callback or, without one, to standard error.
typedef void (*pk_progress_fn)(void *cb_data, int c);
void register_primegen_progress(pk_progress_fn cb, void *cb_data);
void register_pk_dsa_progress(pk_progress_fn cb, void *cb_data);
void register_pk_elg_progress(pk_progress_fn cb, void *cb_data);

// Random primes of exactly NBITS bits (at least 16): secret ones have their
// two top bits set and live in secure memory.
MPI generate_secret_prime(unsigned nbits);
MPI generate_public_prime(unsigned nbits);
// A Lim-Lee prime of PBITS bits.  Mode 0: p - 1 = 2 q f1 ... fn with every fi
// of at least QBITS bits; mode 1: p - 1 = 2 q0 q f1 ... fn with q0 of exactly
// QBITS bits.  RET_FACTORS (may be null) receives a new null-terminated array
// of copies of q0 (mode 1) and f1 ... fn; G (mode 0 only, may be null) the
// smallest generator of the whole group from 3 upwards.
MPI generate_elg_prime(int mode, unsigned pbits, unsigned qbits, MPI g, MPI **ret_factors);

// DSA key generation with a chosen size of q; RETFACTORS (may be null)
// receives the factor list of p - 1 (q first).
[[nodiscard]] int dsa2_generate(int algo, unsigned nbits, unsigned qbits, MPI *skey, MPI **retfactors);

// The public-key registry: fills itself at the first lookup of any kind.
// The operations answer 0 or a K27ERR_* code; new MPIs belong to the caller.
int string_to_pubkey_algo(const char *string);
const char *pubkey_algo_to_string(int algo);
void disable_pubkey_algo(int algo);
[[nodiscard]] int check_pubkey_algo(int algo);
[[nodiscard]] int check_pubkey_algo2(int algo, unsigned use);
int pubkey_get_npkey(int algo);
int pubkey_get_nskey(int algo);
int pubkey_get_nsig(int algo);
int pubkey_get_nenc(int algo);
unsigned pubkey_nbits(int algo, MPI *pkey);
[[nodiscard]] int pubkey_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors);
[[nodiscard]] int pubkey_check_secret_key(int algo, MPI *skey);
[[nodiscard]] int pubkey_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey);
[[nodiscard]] int pubkey_decrypt(int algo, MPI *result, MPI *data, MPI *skey);
[[nodiscard]] int pubkey_sign(int algo, MPI *resarr, MPI data, MPI *skey);
[[nodiscard]] int pubkey_verify(int algo, MPI hash, MPI *data, MPI *pkey);
// The PKCS#1 version 1.5 type 1 frame of nbits for the len-byte digest algo
// read from md, behind its DigestInfo prefix asn (RFC 4880, 5.2.2): what an
// RSA signature signs. Null when the frame cannot hold the digest, the
// prefix and two padding bytes. Secure when md is.
MPI pkcs1_encode_md(MD_HANDLE md, int algo, size_t len, unsigned nbits, const byte *asn, size_t asnlen);
int load_pubkey_modules(void);
void setup_pubkey_table(void);

#endif
