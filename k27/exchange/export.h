// Key export: stored keys written out as OpenPGP packet streams, public key
// blocks, secret key blocks, and secret key blocks whose primary key keeps
// no secret parts.
#ifndef ORVIX_K27_EXPORT_H
#define ORVIX_K27_EXPORT_H

#include "iobuf.h"
#include "keydb/keydb.h"
#include "packet/packet.h"
#include "types.h"

// Bits of the export options (--export-options).
enum {
  EXPORT_LOCAL_SIGS = 0x01,
  EXPORT_ATTRIBUTES = 0x02,
  EXPORT_SENSITIVE_REVKEYS = 0x04,
  EXPORT_RESET_SUBKEY_PASSWD = 0x08,
  EXPORT_MINIMAL = 0x10,  // only together with EXPORT_CLEAN
  EXPORT_CLEAN = 0x20,
};

// Parses a list of export option names (modified in place) into *options;
// 1 when every name was understood.
int parse_export_options(char *str, unsigned int *options, int noisy);

// Each writes to the output file (--output or standard output, armored
// with --armor); names null exports every key. 0 or an error code.
int export_pubkeys(STRLIST users, unsigned int options);
int export_seckeys(STRLIST users);
int export_secsubkeys(STRLIST users);
// Public keys into an open stream: 0, an error code, or -1 when nothing
// was written. With keyblock_out the export stops after the first key
// block and hands it to the caller, who releases it.
int export_pubkeys_stream(IOBUF out, STRLIST users, KBNODE *keyblock_out, unsigned int options);

// Whether desc, a key ID or a fingerprint, names the key of node (a primary
// key or a subkey, public or secret) as a search of the keyring would.
bool desc_names_key(const KEYDB_SEARCH_DESC *desc, KBNODE node);

#endif
