// Writing messages: symmetric encryption with a passphrase, plain literal
// data (--store), encryption to public keys, and the encryption filter
// that the signing commands stack to sign and encrypt in one pass.
#ifndef ORVIX_K27_ENCODE_H
#define ORVIX_K27_ENCODE_H

#include "filter/encr-data.h"
#include "iobuf.h"
#include "keylists.h"
#include "secret/passphrase.h"
#include "types.h"

int encode_symmetric(const char *filename);
int encode_store(const char *filename);
// mode 1 encrypts with a passphrase, 0 only stores; use_seskey puts a
// separate random session key, encrypted with the passphrase key, into the
// symmetric-key packet.
int encode_simple(const char *filename, int mode, int use_seskey);
// 1 when a message encrypted with cipher algo to pk_list (null for a
// passphrase) gets a modification detection code: always, unless
// --disable-mdc or a compliance mode without it (PGP 2, RFC 2440).
int use_mdc(PK_LIST pk_list, int algo);
// Encrypts the session key *seskey (made first when null) with the
// passphrase key dek into enckey: algorithm byte and key, keylen + 1 bytes.
void encode_seskey(DEK *dek, DEK **seskey, byte *enckey);

// Encrypts to the keys of the recipient names (and, with use_symkey, to a
// passphrase as well).
int encode_crypt(const char *filename, STRLIST remusr, int use_symkey);
// encode_crypt for each file, or for each name read from standard input
// when nfiles is 0; failures are logged.
void encode_crypt_files(int nfiles, char **files, STRLIST remusr);

// The state of encrypt_filter; the caller sets pk_list and, for a message
// also encrypted to a passphrase, symkey_dek and symkey_s2k (freed by the
// filter). The session key cfx.dek, made by the filter, is the caller's to
// free once the output is closed.
typedef struct {
  int header_okay;  // the session-key packets are written
  PK_LIST pk_list;
  DEK *symkey_dek;
  STRING2KEY *symkey_s2k;
  cipher_filter_context_t cfx;
} encrypt_filter_context_t;

// Output filter: the first data make a session key, write its packets and
// start the encrypted packet; everything written through it is encrypted.
int encrypt_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len);
// One public-key session-key packet per recipient, in list order.
int write_pubkey_enc_from_list(PK_LIST pk_list, DEK *dek, IOBUF out);
// The passphrase key (and its specifier) of a message that is also
// encrypted to a passphrase; 0 or K27ERR_INVALID_PASSPHRASE.
int setup_symkey(STRING2KEY **symkey_s2k, DEK **symkey_dek);
// The symmetric-key packet carrying the session key dek under the
// passphrase key.
int write_symkey_enc(STRING2KEY *symkey_s2k, DEK *symkey_dek, DEK *dek, IOBUF out);

#endif
