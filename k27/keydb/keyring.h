// The keyring layer under the key database: registered keyring files, their
// lock files, searching one file in packet order, reading the key block
// found, and replacing, appending or removing key blocks through a
// temporary file.
#ifndef ORVIX_K27_KEYRING_H
#define ORVIX_K27_KEYRING_H

#include <cstddef>

#include "keydb.h"

typedef struct keyring_handle *KEYRING_HANDLE;

// 1 and the token of a new record, or 0 and the token of the record already
// registered for the same file. No keyring handle may exist meanwhile.
int keyring_register_filename(const char *fname, int secret, void **ptr);
int keyring_is_writable(void *token);

KEYRING_HANDLE keyring_new(void *token, int secret);
void keyring_release(KEYRING_HANDLE hd);
const char *keyring_get_resource_name(KEYRING_HANDLE hd);

// yes: locks every writable registered keyring file; 0 unlocks them. The
// requests nest: the files stay locked until every request that locked
// them has unlocked.
int keyring_lock(KEYRING_HANDLE hd, int yes);

int keyring_search_reset(KEYRING_HANDLE hd);
int keyring_search(KEYRING_HANDLE hd, KEYDB_SEARCH_DESC *desc, size_t ndesc, size_t *descindex);
// Reads the block found by the last search; a null ret_kb only counts it.
int keyring_get_keyblock(KEYRING_HANDLE hd, KBNODE *ret_kb);

// Replaces the found block, unless it is no longer stored as it was read
// (another writer changed it since): then nothing is written and the
// result is K27ERR_GENERAL_ERROR, after a message.
int keyring_update_keyblock(KEYRING_HANDLE hd, KBNODE kb);
// Under the write locks: whether the found block is still stored as it
// was read. 0: it is. 1: it changed; *ret_stored gets the block as stored
// now and *ret_read, for a public keyring, the block as it was read (null
// for a secret keyring, of which no copy is kept). The handle still holds
// what was read, so that an update is refused as before, until
// keyring_found_rebase. Else an error code.
int keyring_found_changed(KEYRING_HANDLE hd, KBNODE *ret_read, KBNODE *ret_stored);
// After keyring_found_changed gave 1, once the caller's change holds what
// the stored block has: the handle takes that block as the one it read,
// so that an update writes over it. Nothing when no such change is
// pending (the handle searched or read since).
void keyring_found_rebase(KEYRING_HANDLE hd);
int keyring_insert_keyblock(KEYRING_HANDLE hd, KBNODE kb);
int keyring_delete_keyblock(KEYRING_HANDLE hd);
// Many blocks appended to one keyring with a single rewrite: begin copies
// the keyring (the file insert would use) into its temporary file, each add
// writes a block there, commit installs the file, cancel drops it. Until
// the commit, searches see the keyring as it was. 0 or an error code.
struct keyring_batch;
int keyring_batch_begin(KEYRING_HANDLE hd, struct keyring_batch **ret_batch);
int keyring_batch_add(struct keyring_batch *batch, KBNODE kb);
// Both end the batch and free it.
int keyring_batch_commit(struct keyring_batch *batch);
void keyring_batch_cancel(struct keyring_batch *batch);
// Rechecks every key signature of a public keyring and rewrites it with
// fresh signature-cache packets.
int keyring_rebuild_cache(void *token, int noisy);

#endif
