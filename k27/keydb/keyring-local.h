// What the keyring modules share: the registered files, the per-handle
// search state and the key-ID table of the public keyrings.
#ifndef ORVIX_K27_KEYRING_LOCAL_H
#define ORVIX_K27_KEYRING_LOCAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "iobuf.h"
#include "keyring.h"
#include "packet/packet.h"
#include "util.h"

// What tells one content of a keyring file from another. Every change
// writes a new file and renames it over the keyring, so new content comes
// with a new inode, size or times: a block position taken from the file
// holds only while the file keeps the stamp it had then.
struct keyring_stamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtime_ns;
  long long ctime_ns;
  bool operator==(const keyring_stamp &) const = default;
};

// One registered keyring file; the record is the token the key database
// keeps per resource. Records live until the program ends.
typedef struct keyring_name *KR_NAME;
struct keyring_index;
struct keyring_name {
  KR_NAME next;
  int secret;
  DOTLOCK lockhd;     // made on first locking
  int is_locked;      // this process holds the lock
  int did_full_scan;  // a search reached the end while the key-ID table was filled
  keyring_index *index;  // of the file as last indexed, or null
  // A public keyring: the key-ID table holds every key ID of the file as
  // it has table_stamp. Set when the file is indexed, and carried over
  // each change this process makes to that very content.
  bool table_covers;
  keyring_stamp table_stamp;
  // The resolved path of the file, which orders the locks: found when the
  // file is registered (or, when it cannot be resolved then, when it is
  // locked), and kept.
  char *lock_path;
  char fname[1];      // extended: the file name and a zero byte
};

// The stamp of a file, from its status.
keyring_stamp keyring_stamp_of(const struct stat &st);

// ---- The index of a keyring file ---------------------------------------------
// Every key packet of the file's key blocks in file order, with the offset
// of its block, its key ID and fingerprint, and two orders of them for
// looking a key up by key ID or by fingerprint. Searches by key ID or
// fingerprint go through it instead of reading the file from its start,
// so that looking up each of many stored keys costs a lookup, not a read
// of the keyring. An index describes the file with one stamp: a search
// that finds the file with another (every change by this process or
// another gives it one) builds the index again first.

struct keyring_index_entry {
  off_t block;     // the primary key packet of the entry's block
  u32 kid[2];
  byte fpr[MAX_FINGERPRINT_LEN];  // zero-padded
  unsigned pk_no;  // 1-based among the key packets of the block
};

struct keyring_index {
  int refs;
  keyring_stamp stamp;
  // False when the file holds something only a search can report (a
  // broken packet): searches then read the file.
  bool usable;
  std::vector<keyring_index_entry> entries;
  std::vector<std::uint32_t> by_kid;  // entry numbers by key ID, then file order
  std::vector<std::uint32_t> by_fpr;  // by fingerprint, then file order
};

// The index of kr's file as the file is now, built again when the file
// changed: a reference the caller gives back with keyring_index_drop. Null
// when the file cannot be opened; one that is not usable when it cannot be
// indexed.
keyring_index *keyring_index_get(KR_NAME kr);
void keyring_index_drop(keyring_index *ix);
// Drops kr's index: the next search builds it from the file.
void keyring_index_forget(KR_NAME kr);
// Whether a search with these descriptors can be answered by an index:
// key IDs and fingerprints only (next_too: also the next block).
bool keyring_index_serves(const KEYDB_SEARCH_DESC *desc, size_t ndesc, bool next_too);
// The first entry from entry number `from` on that one of the descriptors
// matches (the first in array order decides, as in a search of the file)
// and no skip function drops: true with *entry and *descindex.
bool keyring_index_find(const keyring_index *ix, KEYDB_SEARCH_DESC *desc, size_t ndesc, size_t from,
                        size_t *entry, size_t *descindex);
// The number of the first entry of the block after entry e's block (the
// number of entries when there is none).
size_t keyring_index_next_block(const keyring_index *ix, size_t e);
// The offset of the block of entry e; for the number of entries, the end
// of the file as indexed.
off_t keyring_index_offset(const keyring_index *ix, size_t e);

struct keyring_handle {
  KR_NAME resource;
  int secret;
  struct {
    KR_NAME kr;  // the file being searched; null before and after
    IOBUF iobuf;
    int eof;
    int error;  // sticky until a reset
    // A search through the index: the index searched and the entry the
    // next search starts at. A search of the file that follows reads on
    // from the block of that entry.
    keyring_index *index;
    size_t index_next;
  } current;
  struct {
    KR_NAME kr;      // the file of the last match, or null
    off_t offset;    // the primary key packet of the matching block
    size_t pk_no;    // 1-based key packet that matched, 0 for a user ID
    size_t uid_no;   // 1-based user ID that matched, 0 for a key
    unsigned n_packets;  // packets of the block in the file, 0 until read
    // Filled when the block is read: the file's stamp then and the
    // primary key's fingerprint (zero-padded), by which a change finds the
    // block again once the file was replaced.
    keyring_stamp stamp;
    byte fpr[MAX_FINGERPRINT_LEN];
    // Found through an index: the stamp of the file it described and the
    // fingerprint of the key that matched, by which a read finds the block
    // again when the file was replaced in between.
    bool by_index;
    keyring_stamp index_stamp;
    byte key_fpr[MAX_FINGERPRINT_LEN];
    // The block's bytes as it was read, for telling whether it is still
    // stored so when it is changed.
    std::vector<byte> *raw;
    // Set when keyring_found_changed found the block changed: the read
    // copy of the block as stored then and the file's stamp, which
    // keyring_found_rebase makes what the handle read. A search or a read
    // of a block drops them.
    bool rebase_ready;
    keyring_stamp stored_stamp;
    std::vector<byte> *stored_raw;
  } found;
  struct {
    char *name;     // the word pattern as given
    char *pattern;  // its prepared form
  } word_match;
};

// The fingerprint of a key packet, padded with zero bytes to the full
// length.
void keyring_padded_fingerprint(const PACKET *pkt, byte *afp);
bool keyring_is_primary_key(int type);
bool keyring_is_any_key(int type);
// Adds one key ID to the key-ID table of the public keyrings.
void keyring_note_keyid(const u32 *kid);
// A public keyring was read to its end with every key ID noted.
void keyring_note_full_scan(KR_NAME kr);
// The key-ID table holds every key ID of kr's file as it has stamp *st
// (null: of no content of the file).
void keyring_note_covered(KR_NAME kr, const keyring_stamp *st);
// Whether the key-ID table holds every key ID of kr's file as it has
// stamp st.
bool keyring_table_covers(KR_NAME kr, const keyring_stamp &st);

// The key block of bytes kept as a read copy (a public keyring's). 0 or
// an error code.
int keyring_parse_read_copy(const std::vector<byte> &bytes, KBNODE *ret_kb);

// Adds the key IDs of a block's public key packets to the key-ID table
// (nothing when the table does not exist).
void keyring_note_keyids(KBNODE kb);

// Opens a keyring for reading. Keyring streams bypass the descriptor cache:
// a file replaced by a rename must never be read again through a descriptor
// of its old contents. Only a regular file is opened, and never with a
// wait (a FIFO planted in its place is refused at once).
IOBUF keyring_open_stream(const char *fname);

#endif
