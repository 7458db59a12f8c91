// Writing messages: symmetric encryption with a passphrase, plain literal
// data (--store), and the pieces the public-key commands share with them.
#ifndef ORVIX_K27_ENCODE_H
#define ORVIX_K27_ENCODE_H

#include "passphrase.h"
#include "types.h"

// The recipient list of the public-key commands.
struct pk_list;
typedef struct pk_list *PK_LIST;

int encode_symmetric(const char *filename);
int encode_store(const char *filename);
// mode 1 encrypts with a passphrase, 0 only stores; use_seskey puts a
// separate random session key, encrypted with the passphrase key, into the
// symmetric-key packet.
int encode_simple(const char *filename, int mode, int use_seskey);
// 1 when a message encrypted with cipher algo to pk_list (null for a
// passphrase) gets a modification detection code.
int use_mdc(PK_LIST pk_list, int algo);
// Encrypts the session key *seskey (made first when null) with the
// passphrase key dek into enckey: algorithm byte and key, keylen + 1 bytes.
void encode_seskey(DEK *dek, DEK **seskey, byte *enckey);

#endif
