// Trust: the trust values and models, ownertrust and the ultimately
// trusted keys, validity queries and the web-of-trust validation, the
// ownertrust text, key cleaning and the ownertrust editor.
#ifndef ORVIX_K27_TRUSTDB_H
#define ORVIX_K27_TRUSTDB_H

#include "keydb/keydb.h"
#include "packet/packet.h"
#include "tdbio.h"
#include "types.h"

// ---- Trust flags --------------------------------------------------------------
// The trust values (TRUST_MASK, TRUST_UNKNOWN to TRUST_ULTIMATE) come with
// keydb/keydb.h, whose lookup reads ownertrust too.

// Stored in the ownertrust byte of a trust record.
#define TRUST_FLAG_DISABLED 128
// Added to the answers of get_validity, never stored.
#define TRUST_FLAG_REVOKED 32
#define TRUST_FLAG_SUB_REVOKED 64
#define TRUST_FLAG_PENDING_CHECK 256

// ---- Keys taking part in validation ------------------------------------------------
struct key_item {
  struct key_item *next;
  unsigned int ownertrust;
  unsigned int min_ownertrust;
  byte trust_depth;
  byte trust_value;
  char *trust_regexp;  // owned, or null
  u32 kid[2];
};

// 1024 chains of key items, a key ID going to chain kid[1] & 1023.
typedef struct key_item **KeyHashTable;
// An array of key blocks ended by a null entry.
typedef KBNODE *key_array;

struct key_item *new_key_item(void);
void release_key_items(struct key_item *k);
KeyHashTable new_key_hash_table(void);
void release_key_hash_table(KeyHashTable tbl);
int test_key_hash_table(KeyHashTable tbl, u32 *kid);
void add_key_hash_table(KeyHashTable tbl, u32 *kid);
void release_key_array(key_array keys);

// ---- Start-up, values and models ------------------------------------------------------
// Before initialisation: remembers the level (0 may not create a missing
// database, 1 may) and the configured name, and gives the key lookup its
// trust hooks; returns 0.
int setup_trustdb(int level, const char *dbname);
// Initialises once; every operation that touches the database calls it.
void init_trustdb(void);
// The name given with --trustdb-name, unchanged, or null.
const char *trustdb_configured_name(void);

const char *trust_model_string(void);
int trust_letter(unsigned int value);
const char *trust_value_to_string(unsigned int value);
// 2-6 for "undefined" to "ultimate" in any ASCII case, else -1.
int string_to_trust_value(const char *str);

// ---- Ultimately trusted keys ---------------------------------------------------------------
void register_trusted_key(const char *string);
void register_trusted_keyid(u32 *keyid);

// ---- The trust records of keys ---------------------------------------------------------------
void read_trust_options(byte *trust_model, unsigned long *created, unsigned long *nextcheck,
                        byte *marginals, byte *completes, byte *cert_depth);
int read_trust_record(PKT_public_key *pk, TRUSTREC *rec);
unsigned int get_ownertrust(PKT_public_key *pk);
unsigned int get_min_ownertrust(PKT_public_key *pk);
int get_ownertrust_with_min(PKT_public_key *pk);
int get_ownertrust_info(PKT_public_key *pk);
const char *get_ownertrust_string(PKT_public_key *pk);
void update_ownertrust(PKT_public_key *pk, unsigned int new_trust);
void update_min_ownertrust(u32 *kid, unsigned int new_trust);
int clear_ownertrusts(PKT_public_key *pk);
int cache_disabled_value(PKT_public_key *pk);
void update_validity(PKT_public_key *pk, PKT_user_id *uid, int depth, int validity);
void get_validity_counts(PKT_public_key *pk, PKT_user_id *uid);
void revalidation_mark(void);
int trustdb_pending_check(void);

// Record access that takes every failure for a corrupted database.
void read_record(unsigned long recno, TRUSTREC *rec, int rectype);
void write_record(TRUSTREC *rec);
void do_sync(void);
// Ends an update (tdbio_end_update); a failed commit of its change stops
// the program as a failed sync does.
void do_end_update(void);

// ---- Validity and validation ------------------------------------------------------------------
// The validity word of a key (uid null: its best user ID) or of one user ID:
// a trust value plus the TRUST_FLAG_* bits.
unsigned int get_validity(PKT_public_key *pk, PKT_user_id *uid);
int get_validity_info(PKT_public_key *pk, PKT_user_id *uid);
const char *get_validity_string(PKT_public_key *pk, PKT_user_id *uid);
const char *uid_trust_string_fixed(PKT_public_key *key, PKT_user_id *uid);

void check_trustdb(void);
void update_trustdb(void);
void trustdb_check_or_update(void);
void check_trustdb_stale(void);
// The question of --update-trustdb for a signer without an ownertrust:
// the ownertrust to use (minimum, or TRUST_UNDEFINED without one, when the
// user skips the key), -1 when the user quits. The front end sets it at
// start-up; without one validation asks nothing.
typedef int (*ownertrust_asker_fn)(u32 *kid, int minimum);
void set_ownertrust_asker(ownertrust_asker_fn asker);
int validate_keys(int interactive);
// Chooses the counting certification of each signer on one user ID (node
// flag bits 8-12); main_kid, klist and next_expire may be null.
void mark_usable_uid_certs(KBNODE keyblock, KBNODE uidnode, u32 *main_kid, struct key_item *klist,
                           u32 curtime, u32 *next_expire);
// 1 when the domain restriction of a trust signature accepts the user ID.
int check_regexp(const char *expr, const char *string);

// ---- Key cleaning --------------------------------------------------------------------------------
void clean_key(KBNODE keyblock, int noisy, int self_only, int *uids_cleaned, int *sigs_cleaned);
void clean_one_uid(KBNODE keyblock, KBNODE uidnode, int noisy, int self_only, int *uids_cleaned,
                   int *sigs_cleaned);
int clean_uid_from_key(KBNODE keyblock, KBNODE uidnode, int noisy);
int clean_sigs_from_uid(KBNODE keyblock, KBNODE uidnode, int noisy, int self_only);

// ---- Ownertrust text and the database listing -----------------------------------------------
void list_trustdb(const char *username);
void export_ownertrust(void);
void import_ownertrust(const char *fname);

#endif
