// Key import: key material read from files or streams, cut into key blocks
// and stored. Public keys are checked, stripped of what must not be kept
// and inserted or merged into the stored key; secret key blocks are stored
// whole; lone revocation certificates are applied to the stored key; card
// key stubs are made for the keys a smartcard reports.
#ifndef ORVIX_K27_IMPORT_H
#define ORVIX_K27_IMPORT_H

#include <cstddef>

#include "iobuf.h"
#include "keydb/keydb.h"
#include "packet/packet.h"
#include "types.h"

// Bits of the import options (--import-options).
enum {
  IMPORT_LOCAL_SIGS = 0x01,
  IMPORT_REPAIR_PKS_SUBKEY_BUG = 0x02,
  IMPORT_FAST = 0x04,
  IMPORT_SK2PK = 0x08,
  IMPORT_MERGE_ONLY = 0x10,
  IMPORT_MINIMAL = 0x20,  // only together with IMPORT_CLEAN
  IMPORT_CLEAN = 0x40,
};

// The counters of one import run, in the order of the summary.
struct stats_s {
  unsigned long count;
  unsigned long no_user_id;
  unsigned long imported;
  unsigned long imported_rsa;
  unsigned long n_uids;
  unsigned long n_sigs;
  unsigned long n_subk;
  unsigned long unchanged;
  unsigned long n_revoc;
  unsigned long secret_read;
  unsigned long secret_imported;
  unsigned long secret_dups;
  unsigned long skipped_new_keys;
  unsigned long not_imported;
  unsigned long n_sigs_cleaned;
  unsigned long n_uids_cleaned;
};

// Parses a list of import option names (modified in place) into *options;
// 1 when every name was understood.
int parse_import_options(char *str, unsigned int *options, int noisy);

void *import_new_stats_handle(void);
void import_release_stats_handle(void *hd);
void import_print_stats(void *hd);

// Imports the named files in order (none: standard input). Without a
// statistics handle the run prints its own summary.
void import_keys(char **fnames, int nnames, void *stats_hd, unsigned int options);
// Imports from an open stream; 0 or an error code. With fpr, the
// fingerprint of the first new key of the run (allocated, the caller frees
// it), or null once a second new key came.
int import_keys_stream(IOBUF inp, void *stats_hd, unsigned char **fpr, size_t *fpr_len,
                       unsigned int options);

// What an import of a keyserver's reply takes: public key blocks only (a
// secret key block is skipped with an error), and, when the descriptions
// hold key IDs or fingerprints (their other modes are passed over), only
// the blocks whose primary key, or a subkey validly bound to it, one of
// them names. Anyone on the path to a keyserver may answer for it.
struct import_filter {
  const KEYDB_SEARCH_DESC *desc;
  int ndesc;
};

// import_keys_stream for a keyserver's reply to a request for the keys of
// desc (null for a request by name): through an import_filter.
int import_keyserver_reply(IOBUF inp, void *stats_hd, unsigned char **fpr, size_t *fpr_len, unsigned int options,
                           const KEYDB_SEARCH_DESC *desc, int ndesc);

// IMPORT_OK with a reason (1 new key, 2 new user IDs, 4 new signatures,
// 8 new subkeys, 16 secret key) for pk, or for sk when pk is null.
void print_import_ok(PKT_public_key *pk, PKT_secret_key *sk, unsigned int reason);
void print_import_check(PKT_public_key *pk, PKT_user_id *id);

// The importers of one key block; an error ends the current input. A
// public block that filter (or null) does not take is skipped.
int import_one(const char *fname, KBNODE keyblock, struct stats_s *stats, unsigned char **fpr,
               size_t *fpr_len, unsigned int options, int from_sk, const struct import_filter *filter);
int import_secret_one(const char *fname, KBNODE keyblock, struct stats_s *stats, unsigned int options);
int import_revoke_cert(const char *fname, KBNODE node, struct stats_s *stats);

// Merges duplicate user IDs of a key block (public or secret) and their
// signatures; 1 when something was merged.
int collapse_uids(KBNODE *keyblock);
// Warns about preferences for unavailable algorithms of a key whose secret
// key is present. When the user cannot be asked (batch mode, no terminal)
// it names the editor command that renews them; otherwise it flags the key
// as "preferences outdated" for the caller.
void check_prefs(KBNODE keyblock);
// The keys the imports of the run flagged as "preferences outdated", by
// fingerprint (hex), each once, in the order met; the list is handed over
// (the caller frees it) and the next call starts a new one. The front end
// has the key editor renew them ("updpref", "save") after the import.
STRLIST import_take_outdated_prefs(void);

// The public block of a secret key block (null for an algorithm without a
// known public-parameter count), and a block of stubs without secret parts
// for a public block. Their clones share packets with the source block.
KBNODE sec_to_pub_keyblock(KBNODE sec_keyblock);
KBNODE pub_to_sec_keyblock(KBNODE pub_keyblock);
// Turns the stubs whose fingerprint the card reports into card stubs
// carrying the serial number; 1 when something changed.
int update_sec_keyblock_with_cardinfo(KBNODE sec_keyblock, const byte *fpr1, const byte *fpr2,
                                      const byte *fpr3, const char *serialnostr);
// Makes sure the secret keyring holds card stubs for the keys on a card.
int auto_create_card_key_stub(const char *serialnostr, const byte *fpr1, const byte *fpr2,
                              const byte *fpr3);

#endif
