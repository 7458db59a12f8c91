// The key database: the registered keyring resources and the handles that
// search them as one database, the key lookup with its caches, and the
// merging of self-signatures into key properties. Every module that needs a
// key by key ID, fingerprint or user ID comes through here.
#ifndef ORVIX_K27_KEYDB_H
#define ORVIX_K27_KEYDB_H

#include <cstddef>
#include <memory>
#include <type_traits>

#include "packet/packet.h"
#include "types.h"

// ---- Resources and handles --------------------------------------------------

// The registry holds at most this many keyring files.
#define MAX_KEYDB_RESOURCES 40

typedef enum {
  KEYDB_RESOURCE_TYPE_NONE = 0,
  KEYDB_RESOURCE_TYPE_KEYRING = 1,
} KeydbResourceType;

// What one search descriptor matches; a keyring tries them in this sense.
typedef enum {
  KEYDB_SEARCH_MODE_NONE = 0,
  KEYDB_SEARCH_MODE_EXACT = 1,      // a user ID equal to the pattern, byte for byte
  KEYDB_SEARCH_MODE_SUBSTR = 2,     // a user ID containing the pattern, ASCII case ignored
  KEYDB_SEARCH_MODE_MAIL = 3,       // the address in angle brackets equals the pattern's
  KEYDB_SEARCH_MODE_MAILSUB = 4,    // the address in angle brackets contains the pattern
  KEYDB_SEARCH_MODE_MAILEND = 5,    // accepted, never matches
  KEYDB_SEARCH_MODE_WORDS = 6,      // every word of the pattern occurs as a word
  KEYDB_SEARCH_MODE_SHORT_KID = 7,  // low 32 bits of a key ID
  KEYDB_SEARCH_MODE_LONG_KID = 8,
  KEYDB_SEARCH_MODE_FPR16 = 9,      // the first 16 bytes of a fingerprint
  KEYDB_SEARCH_MODE_FPR20 = 10,
  KEYDB_SEARCH_MODE_FPR = 11,       // as FPR20
  KEYDB_SEARCH_MODE_FIRST = 12,     // the first key block of the keyring
  KEYDB_SEARCH_MODE_NEXT = 13,      // the key block after the last match
} KeydbSearchMode;

// One search criterion. A descriptor not in use is all zero. A block
// matches a set of descriptors when any one of them matches.
struct keydb_search_desc {
  KeydbSearchMode mode;
  // Called after a match with skipfncvalue, the key ID of the latest key
  // packet and the matching user ID (or null); nonzero drops the match.
  int (*skipfnc)(void *, u32 *, PKT_user_id *);
  void *skipfncvalue;
  union {
    const char *name;  // name modes; points into the caller's text
    byte fpr[20];      // a 16-byte fingerprint fills the first 16 bytes
    u32 kid[2];        // high word first
  } u;
  int exact;  // the user asked for exactly this key or subkey ("!")
};
typedef struct keydb_search_desc KEYDB_SEARCH_DESC;

typedef struct keydb_handle *KEYDB_HANDLE;

// Flags of keydb_add_resource.
enum {
  KEYDB_RESOURCE_FLAG_FORCE = 1,     // create the file when it is missing
  KEYDB_RESOURCE_FLAG_PRIMARY = 2,   // the preferred target of inserts
  KEYDB_RESOURCE_FLAG_DEFAULT = 4,   // registered by the program on its own
  KEYDB_RESOURCE_FLAG_READONLY = 8,  // never create the file
};

// Results: 0, -1 when nothing (more) was found, or a K27ERR_* code. Every
// call that takes a handle refuses a null one with K27ERR_INVALID_ARGUMENT,
// except keydb_release and keydb_get_resource_name.
int keydb_add_resource(const char *url, int flags, int secret);
KEYDB_HANDLE keydb_new(int secret);
void keydb_release(KEYDB_HANDLE hd);
const char *keydb_get_resource_name(KEYDB_HANDLE hd);
// Owns a handle and releases it on every path.
struct keydb_releaser {
  void operator()(KEYDB_HANDLE hd) const noexcept { keydb_release(hd); }
};
using keydb_ptr = std::unique_ptr<std::remove_pointer_t<KEYDB_HANDLE>, keydb_releaser>;
int keydb_get_keyblock(KEYDB_HANDLE hd, KBNODE *ret_kb);
// Replaces the block found, unless it is no longer stored as it was read
// (another process changed it since): then nothing is written, the result
// is K27ERR_GENERAL_ERROR after a message, and the caller makes its change
// again on the block as stored (keydb_found_changed).
int keydb_update_keyblock(KEYDB_HANDLE hd, KBNODE kb);
int keydb_insert_keyblock(KEYDB_HANDLE hd, KBNODE kb);
int keydb_delete_keyblock(KEYDB_HANDLE hd);
// Many new blocks into the keyring an insert would use, with one rewrite
// of the file: begin takes the write locks and starts the batch (null
// under --dry-run, when nothing is written), add writes one block, end
// installs the file (commit 1) or drops it (commit 0) and unlocks.
// Searches see the keyring as it was until the end. 0 or an error code;
// after a failed begin or add the caller still ends the batch.
struct keyring_batch;
int keydb_insert_batch_begin(KEYDB_HANDLE hd, struct keyring_batch **ret_batch);
int keydb_insert_batch_add(struct keyring_batch *batch, KBNODE kb);
int keydb_insert_batch_end(KEYDB_HANDLE hd, struct keyring_batch *batch, int commit);
// Takes the write locks of every writable keyring now and holds them until
// keydb_release_locks, over the changes made meanwhile (which otherwise
// take and drop them each): an operation that cannot be undone, such as
// keys made on a card, learns before it starts that the keyrings can be
// locked, and nobody writes them before its keys are stored. 0 (also
// under --dry-run, when nothing is written) or an error code, with
// nothing held. keydb_release_locks ends the hold whichever handle it is
// given (the one that stores the last key, say), as does the release of
// the holding handle.
int keydb_hold_locks(KEYDB_HANDLE hd);
void keydb_release_locks(KEYDB_HANDLE hd);
// The write locks of every writable keyring held across several steps
// (read a block, decide, write), until keydb_unlock or the handle's
// release; changes through any handle meanwhile keep them. Nothing is
// locked under --dry-run.
int keydb_lock(KEYDB_HANDLE hd);
void keydb_unlock(KEYDB_HANDLE hd);
// Under the write locks: whether the block found and read through hd is
// still stored as it was read. 0: it is. 1: another process changed it;
// *ret_stored gets the block as stored now and *ret_read the block as it
// was read (null for a secret keyring, of which no copy is kept); both are
// the caller's. hd still holds what was read: an update through it is
// refused, as is every later one, until keydb_found_rebase. -1 when
// nothing is found, else an error code.
int keydb_found_changed(KEYDB_HANDLE hd, KBNODE *ret_read, KBNODE *ret_stored);
// Under the same locks, after keydb_found_changed gave 1 and the caller
// joined its change with the stored block: hd takes that block as the one
// it read, so that the update writes over it. 0 (also when no change is
// pending), -1 when nothing is found, else an error code.
int keydb_found_rebase(KEYDB_HANDLE hd);
int keydb_locate_writable(KEYDB_HANDLE hd, const char *reserved);
// Logs the error message fmt (with one %s) for a failed
// keydb_locate_writable, the %s saying why: for "none found" what stands
// in the way (a home directory that does not exist), else the error text.
void keydb_report_not_writable(const char *fmt, int rc);
void keydb_rebuild_caches(int noisy);
int keydb_search_reset(KEYDB_HANDLE hd);
int keydb_search2(KEYDB_HANDLE hd, KEYDB_SEARCH_DESC *desc, size_t ndesc, size_t *descindex);
inline int keydb_search(KEYDB_HANDLE hd, KEYDB_SEARCH_DESC *desc, size_t ndesc) {
  return keydb_search2(hd, desc, ndesc, nullptr);
}
int keydb_search_first(KEYDB_HANDLE hd);
int keydb_search_next(KEYDB_HANDLE hd);
int keydb_search_kid(KEYDB_HANDLE hd, u32 *kid);
int keydb_search_fpr(KEYDB_HANDLE hd, const byte *fpr);

// ---- Key lookup ---------------------------------------------------------------

// The state of a lookup that may be continued; end it with get_pubkey_end
// or get_seckey_end.
typedef struct getkey_ctx_s *GETKEY_CTX;

// The search mode of a key specifier, 0 when it is invalid; fills desc
// (zeroed first) when given. Name patterns point into name.
int classify_user_id(const char *name, KEYDB_SEARCH_DESC *desc);
// The key ID of a key-ID or 20-byte fingerprint search, for messages (a
// static buffer, overwritten by the next call).
const char *keystr_from_desc(struct keydb_search_desc *desc);

// Public keys. A key returned in the caller's record is a copy of the chosen
// key after self-signature merging; a returned key block belongs to the
// caller.
int get_pubkey(PKT_public_key *pk, u32 *keyid);
int get_pubkey_fast(PKT_public_key *pk, u32 *keyid);
KBNODE get_pubkeyblock(u32 *keyid);
int get_pubkey_byname(PKT_public_key *pk, const char *name, KBNODE *ret_keyblock, KEYDB_HANDLE *ret_kdbhd,
                      int include_unusable);
int get_pubkey_bynames(GETKEY_CTX *rx, PKT_public_key *pk, STRLIST names, KBNODE *ret_keyblock);
int get_pubkey_next(GETKEY_CTX ctx, PKT_public_key *pk, KBNODE *ret_keyblock);
void get_pubkey_end(GETKEY_CTX ctx);
int get_pubkey_byfprint(PKT_public_key *pk, const byte *fprint, size_t fprint_len);
int get_pubkey_byfprint_fast(PKT_public_key *pk, const byte *fprint, size_t fprint_len);
// The key ID of a fingerprint in keyid (when given) and its low word: a
// 20-byte fingerprint holds it, a 16-byte one is looked up (0 when the key
// is not found).
u32 keyid_from_fingerprint(const byte *fprint, size_t fprint_len, u32 *keyid);
int get_keyblock_byfprint(KBNODE *ret_keyblock, const byte *fprint, size_t fprint_len);
KEYDB_HANDLE get_ctx_handle(GETKEY_CTX ctx);
void getkey_disable_caches(void);
void cache_public_key(PKT_public_key *pk);
// The skip function of name lookups: nonzero when the key or the user ID
// must be passed over (a revoked or expired user ID, a disabled key).
int skip_unusable(void *dummy, u32 *keyid, PKT_user_id *uid);

// Secret keys: the key block of a secret lookup is the public block with
// the secret key packets merged in.
// The keys come as stored (still protected); secret/seckey-cert.h has the
// lookups that also unprotect them.
int get_seckey(PKT_secret_key *sk, u32 *keyid);
int seckey_available(u32 *keyid);
// name null: the --default-key, else the first usable secret key.
int get_seckey_byname(PKT_secret_key *sk, const char *name);
int get_seckey_byname2(GETKEY_CTX *retctx, PKT_secret_key *sk, const char *name, KBNODE *retblock);
int get_seckey_bynames(GETKEY_CTX *rx, PKT_secret_key *sk, STRLIST names, KBNODE *ret_keyblock);
int get_seckey_next(GETKEY_CTX ctx, PKT_secret_key *sk, KBNODE *ret_keyblock);
void get_seckey_end(GETKEY_CTX ctx);
int get_seckey_byfprint(PKT_secret_key *sk, const byte *fprint, size_t fprint_len);
int get_seckeyblock_byfprint(KBNODE *ret_keyblock, const byte *fprint, size_t fprint_len);
// Walks every secret key: *context null to start, sk null to end the walk.
// 0 with the next key copied into sk, -1 at the end, or a read error.
int enum_secret_keys(void **context, PKT_secret_key *sk, int with_subkeys, int with_spm);

// The key ID and primary user ID of a key, for messages; new strings owned
// by the caller. get_user_id returns the bytes (not terminated) and their
// length.
char *get_user_id_string(u32 *keyid);
char *get_user_id_string_native(u32 *keyid);
char *get_long_user_id_string(u32 *keyid);
char *get_user_id(u32 *keyid, size_t *rn);
char *get_user_id_native(u32 *keyid);

// ---- What the trust database tells the lookup --------------------------------

// A trust value sits in the low four bits of an ownertrust or validity word.
#define TRUST_MASK 15
#define TRUST_UNKNOWN 0
#define TRUST_EXPIRED 1
#define TRUST_UNDEFINED 2
#define TRUST_NEVER 3
#define TRUST_MARGINAL 4
#define TRUST_FULLY 5
#define TRUST_ULTIMATE 6

// Set by the trust database when a command sets it up (setup_trustdb).
// Unset, no key is disabled and no ownertrust is known: the reduced trust
// of ovxv needs nothing more.
struct keydb_trust_hooks {
  int (*is_disabled)(PKT_public_key *pk);       // 1 when the owner disabled the key
  unsigned (*ownertrust)(PKT_public_key *pk);   // the stored value, 0 when unknown
};
void keydb_set_trust_hooks(const struct keydb_trust_hooks *hooks);

// ---- Self-signature merging ----------------------------------------------------

void merge_keys_and_selfsig(KBNODE keyblock);
void merge_selfsigs(KBNODE keyblock);
// The USAGE_* bits of a signature's key-flags subpacket.
int parse_key_usage(PKT_signature *sig);
void premerge_public_with_secret(KBNODE pubblock, KBNODE secblock);
void merge_public_with_secret(KBNODE pubblock, KBNODE secblock);

#endif
