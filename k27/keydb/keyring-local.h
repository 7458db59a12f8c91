// What the keyring modules share: the registered files, the per-handle
// search state and the key-ID table of the public keyrings.
#ifndef ORVIX_K27_KEYRING_LOCAL_H
#define ORVIX_K27_KEYRING_LOCAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include "iobuf.h"
#include "keyring.h"
#include "packet/packet.h"
#include "util.h"

// One registered keyring file; the record is the token the key database
// keeps per resource. Records live until the program ends.
typedef struct keyring_name *KR_NAME;
struct keyring_name {
  KR_NAME next;
  int secret;
  DOTLOCK lockhd;     // made on first locking
  int is_locked;      // this process holds the lock
  int did_full_scan;  // a search reached the end while the key-ID table was filled
  char fname[1];      // extended: the file name and a zero byte
};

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

// The stamp of a file, from its status.
keyring_stamp keyring_stamp_of(const struct stat &st);

struct keyring_handle {
  KR_NAME resource;
  int secret;
  struct {
    KR_NAME kr;  // the file being searched; null before and after
    IOBUF iobuf;
    int eof;
    int error;  // sticky until a reset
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
  } found;
  struct {
    char *name;     // the word pattern as given
    char *pattern;  // its prepared form
  } word_match;
};

// Adds the key IDs of a block's public key packets to the key-ID table
// (nothing when the table does not exist).
void keyring_note_keyids(KBNODE kb);

// Opens a keyring for reading. Keyring streams bypass the descriptor cache:
// a file replaced by a rename must never be read again through a descriptor
// of its old contents. Only a regular file is opened, and never with a
// wait (a FIFO planted in its place is refused at once).
IOBUF keyring_open_stream(const char *fname);

#endif
