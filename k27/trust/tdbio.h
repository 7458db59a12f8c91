// The trust database file: fixed 40-byte big-endian records, read and
// written through a write-back cache, found by fingerprint through a hash
// table, and kept consistent between processes by the database lock.
#ifndef ORVIX_K27_TDBIO_H
#define ORVIX_K27_TDBIO_H

#include <cstdio>

#include "packet/packet.h"
#include "types.h"

#define TRUST_RECORD_LEN 40
#define ITEMS_PER_HTBL_RECORD 9
#define ITEMS_PER_HLST_RECORD 6
// Records in one hash table: one per value of a fingerprint byte, nine to
// a record (256 / 9 rounded up).
#define HTBL_RECORDS 29

enum {
  TDBREC_BLANK = 0,
  TDBREC_VERSION = 1,
  TDBREC_HTBL = 10,
  TDBREC_HLST = 11,
  TDBREC_TRUST = 12,
  TDBREC_VALID = 13,
  TDBREC_FREE = 254
};

// One decoded record. The magic of the version record and the unnamed
// bytes have no member: the codec checks or zeroes them.
struct trust_record {
  int rectype;
  int mark;   // free for callers
  int dirty;  // cleared by every read
  struct trust_record *next;  // free for callers
  unsigned long recnum;       // set by every read, used by every write
  union {
    struct {
      byte version;
      byte marginals;
      byte completes;
      byte cert_depth;
      byte trust_model;
      unsigned long created;
      unsigned long nextcheck;
      unsigned long reserved;
      unsigned long reserved2;
      unsigned long firstfree;
      unsigned long reserved3;
      unsigned long trusthashtbl;
    } ver;
    struct {
      unsigned long next;
    } free;
    struct {
      unsigned long item[ITEMS_PER_HTBL_RECORD];
    } htbl;
    struct {
      unsigned long next;
      unsigned long rnum[ITEMS_PER_HLST_RECORD];
    } hlst;
    struct {
      byte fingerprint[20];
      byte ownertrust;
      byte depth;
      unsigned long validlist;
      byte min_ownertrust;
    } trust;
    struct {
      byte namehash[20];
      unsigned long next;
      byte validity;
      byte full_count;
      byte marginal_count;
    } valid;
  } r;
};
typedef struct trust_record TRUSTREC;

// Naming and creation: records the full file name and, when the file is
// missing and create is set, makes it with its version record. 0, or
// K27ERR_TRUST_DATABASE_ERROR when the file exists but cannot be read.
int tdbio_set_dbname(const char *new_dbname, int create);
const char *tdbio_get_dbname(void);

// Record access. Reads return -1 past the end of the file; expected 0
// accepts any type. A written record is seen by later reads at once and
// reaches the file at the next sync or eviction; a trust record is also
// entered into the hash table.
int tdbio_read_record(unsigned long recnum, TRUSTREC *rec, int expected);
int tdbio_write_record(TRUSTREC *rec);
int tdbio_sync(void);
// A fresh record number (never 0) whose record reads back as blank.
unsigned long tdbio_new_recnum(void);
// Records in the file: no chain of links can be longer, so every walk
// along links from the file stops there.
unsigned long tdbio_record_count(void);

// Updates that read, decide and write hold the database lock from begin to
// end (nested pairs are allowed), so that no other process changes the
// records in between; the cache is refreshed from the file when the lock
// is taken. The caller syncs before the end. The end that closes the
// outermost update commits the change: 0, or the error of a commit that
// failed and undid the change.
void tdbio_begin_update(void);
int tdbio_end_update(void);
// An update that must wait for a person gives the lock up for the wait:
// suspend after a sync (nothing may be left to write), resume when the
// answer is in. Resuming takes the lock again from a refreshed cache and
// answers 1 when another process wrote to the database in between (so what
// was decided before may rest on records that changed), else 0.
void tdbio_suspend_update(void);
int tdbio_resume_update(void);

// Trust records by fingerprint (20 bytes; shorter ones padded with zeros):
// 0 with rec filled, -1 when there is none, another code on a read error.
int tdbio_search_trust_byfpr(const byte *fingerprint, TRUSTREC *rec);
int tdbio_search_trust_bypk(PKT_public_key *pk, TRUSTREC *rec);

// The version record. Read failures end the program.
byte tdbio_read_model(void);
unsigned long tdbio_read_nextcheck(void);
// 1 when the value changed, 0 when it was already stamp (no sync).
int tdbio_write_nextcheck(unsigned long stamp);
// 1 when the stored validation settings equal the options; decided once.
int tdbio_db_matches_options(void);
// Stores the time and settings of a completed validation.
int tdbio_update_version_record(void);

void tdbio_dump_record(TRUSTREC *rec, FILE *fp);

// Whether this process may write the database: the file opened for
// writing and its folder, where the lock file goes, writable. Work that
// only keeps the database current is left for later when it may not.
int tdbio_is_writable(void);

// Closes the file and forgets the cache (unwritten records included) and
// what was looked up; the next access opens the file again.
void tdbio_close(void);

// Called with the first record number before every write to the file; the
// tests use it to stop a process at a chosen write. Null: no call.
void tdbio_set_write_hook(void (*hook)(unsigned long recnum));

// The corruption stop: message, repair hint, exit status 2.
[[noreturn]] void tdbio_invalid(void);
void how_to_fix_the_trustdb(void);

#endif
