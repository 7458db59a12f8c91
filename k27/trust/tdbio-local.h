// State and helpers shared by the files of the trust database layer
// (tdbio*.cc); nothing outside them includes this.
#ifndef ORVIX_K27_TDBIO_LOCAL_H
#define ORVIX_K27_TDBIO_LOCAL_H

#include <sys/stat.h>

#include "tdbio.h"
#include "util.h"

// One cached record: the 40 bytes exactly as they go to the file.
struct cache_ctrl_struct {
  cache_ctrl_struct *next;
  struct {
    unsigned used : 1;
    unsigned dirty : 1;
  } flags;
  unsigned long recno;
  byte data[TRUST_RECORD_LEN];
};
typedef cache_ctrl_struct *CACHE_CTRL;

// The one database of the process.
struct tdbio_state {
  char *db_name = nullptr;  // full path, owned
  int db_fd = -1;           // -1 while the file is not open
  int read_only = 0;        // the file could be opened for reading only
  DOTLOCK lockhandle = nullptr;
  int is_locked = 0;
  int update_depth = 0;     // open begin/end pairs
  int suspended_depth = 0;  // the pairs of an update suspended for a question
  // The file as this process left it when it last gave up the lock, and
  // the number of times it was found changed when the lock was taken again
  // (another process wrote in between).
  int have_release_mark = 0;
  struct stat release_mark = {};
  unsigned long outside_writes = 0;
  unsigned long outside_writes_at_suspend = 0;
  CACHE_CTRL cache_list = nullptr;
  int cache_entries = 0;    // entries with used set
  int cache_is_dirty = 0;
  unsigned long trusthashtbl = 0;  // first record of the top table, 0 until known
  int db_matches = -1;      // remembered answer, -1 until asked
  int cleanup_registered = 0;
  char *tmp_name = nullptr;  // a new database not yet in place, removed at exit
};
extern tdbio_state tdb;

// tdbio.cc
void tdbio_open_if_needed(void);
// The folder that holds path, as open(2) takes it ("." for a bare name,
// "/" for a name right under the root); free it with xfree.
char *tdbio_dirname(const char *path);
// Record 0; a failure to read it ends the program.
TRUSTREC tdbio_read_version_or_die(void);

// tdbio-cache.cc
void tdbio_ensure_lockhandle(void);
// Reads len bytes, repeating interrupted and short reads: the number read
// (less at the end of the file), -1 on an error.
ssize_t tdbio_read_full(int fd, byte *buf, size_t len);
// Writes len bytes, repeating interrupted and short writes: the number
// written (less when the file system takes no more), -1 on an error.
ssize_t tdbio_write_full(int fd, const byte *buf, size_t len);
// Takes the lock when it is not held; the cache's clean entries are then
// dropped, so later reads see what other processes wrote before. Returns
// whether this call took it.
int tdbio_lock_and_refresh(void);
// The same, only when the lock can be had at once and a lock file can be
// made beside the database: whether this call took it.
int tdbio_try_lock_and_refresh(void);
// Releases the lock unless an update is open, --lock-once keeps it or
// records are still waiting to be written.
void tdbio_release_lock(void);
// Writes records straight to the file at its end (recnum is the file
// length / 40); a failed write cuts the file back, so that no part of a
// record is left behind.
int tdbio_append_raw(unsigned long recnum, const byte *data, size_t len);
void create_version_record_or_die(const char *failure_fmt);
// A new empty file beside the database (mode 0600), named in tdb.tmp_name
// until it is renamed or linked into place; failure is fatal.
int tdbio_make_temp_file(void);
// The temporary file has its final name now (or is gone): forget it.
void tdbio_forget_temp_file(void);

// Forgets the cached records: all of them (after a change was undone), or
// only those read from the file, which may have changed under them.
void tdbio_forget_cache(bool written_too);

// tdbio-journal.cc: the undo journal; every write to the file goes through
// it, so that a change that fails or is cut short can be undone whole.
// Before the records recnums (n of them; none before an append) are
// written: 0, or an error when the journal cannot be written (nothing of
// this write has reached the file then).
int tdbio_journal_save(const unsigned long *recnums, size_t n);
// The file is consistent again (nothing left to write, no update open):
// the change is synced and stands, the journal goes. A failed sync undoes
// the change and returns K27ERR_FILE_WRITE_ERROR.
int tdbio_journal_commit(void);
// After a failed write: puts the file back as it was before the change
// and forgets every cached record.
void tdbio_journal_undo(void);
// Under the lock: undoes the change a process that ended left unfinished.
void tdbio_journal_recover(void);
int tdbio_journal_exists(void);

// tdbio-record.cc: the record codec.
void tdbio_put32(byte *p, unsigned long v);  // big-endian
void tdbio_encode(const TRUSTREC *rec, byte *buf);
int tdbio_decode(const byte *buf, unsigned long recnum, TRUSTREC *rec);

// tdbio-hash.cc
int update_trusthashtbl(TRUSTREC *tr);
void create_hashtable(void);

// tdbio-migrate.cc: rewrites a version 2 file, given open on fd, as
// version 3; leaves the new file open in tdb.db_fd.
void migrate_from_v2(void);

#endif
