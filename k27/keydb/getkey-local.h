// What the key lookup modules share: the lookup context and the caches'
// entry points.
#ifndef ORVIX_K27_GETKEY_LOCAL_H
#define ORVIX_K27_GETKEY_LOCAL_H

#include "keydb.h"

// A position in the key database; only cleared when a lookup ends.
struct kbpos {
  int resno;
  off_t offset;
};

struct getkey_ctx_s {
  int exact;           // use exactly the key or subkey that matched
  KBNODE keyblock;     // the block being examined
  struct kbpos kbpos;
  KBNODE found_key;    // the key chosen after a successful step
  int last_rc;
  int req_usage;
  int req_algo;        // recorded from the caller's key, not used by the choice
  KEYDB_HANDLE kr_handle;
  int not_allocated;   // lives in the caller's storage
  STRLIST names;       // specifiers the descriptors point into, owned here
  int nitems;
  KEYDB_SEARCH_DESC items[1];  // extended to nitems
};

// The primary user ID of a block goes into the user-ID cache after every
// successful choice.
void cache_user_id(KBNODE keyblock);
// Copies the cached key of that key ID into pk; false when none is cached.
bool pk_cache_lookup(const u32 *keyid, PKT_public_key *pk);

// The trust database's answers through its hooks.
int lookup_is_disabled(PKT_public_key *pk);
unsigned lookup_ownertrust(PKT_public_key *pk);

#endif
