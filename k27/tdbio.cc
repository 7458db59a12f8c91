// The trust database file: naming, creation and opening, the write-back
// record cache, the database lock, record allocation, the version-record
// operations and the corruption stop.
//
// Consistency between processes and across failures rests on four rules:
// records are only written under the lock; an update that reads, decides
// and writes holds the lock throughout and starts from a refreshed cache;
// new records are always appended, and the cache writes higher record
// numbers first, so a record reached through a link on disk has been
// written before the link (a failed or killed write leaves unreachable
// records at worst); and a new or migrated file gets its final name only
// once it is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "main.h"
#include "options.h"
#include "tdbio-local.h"
#include "trustdb.h"

// One process-wide state serves the whole layer. Reads look in the cache first and then in the
// file. Writes go only to the cache until tdbio_sync or an eviction puts them in the file. A db_fd
// of -1 means not open, and the next record access opens db_name. The lock is a flag, not a count;
// update_depth and cache_is_dirty decide whether tdbio_release_lock may drop it.
tdbio_state tdb;

namespace {

// Records the cache holds before it starts to evict.
constexpr int kMaxCacheEntries = 200;

// Called with the record number just before a record goes to the file, both from the cache and
// from tdbio_append_raw; null means no hook.
void (*write_hook)(unsigned long recnum);

// Runs at exit. tmp_name is set only while a temporary file is unfinished, so a run that stops
// midway leaves none behind. Unlike tdbio_release_lock, this drops the lock even with an update
// open or dirty entries waiting; those entries are not written.
void cleanup() {
  if (tdb.tmp_name) {
    ::unlink(tdb.tmp_name);
  }
  if (tdb.is_locked && !release_dotlock(tdb.lockhandle)) {
    tdb.is_locked = 0;
  }
}

}  // namespace

// Reads until len bytes or end of file, resuming after signals and short reads. The result is
// below len only at end of file, and 0 means there was nothing at this offset; an error gives -1
// even if some bytes had arrived.
ssize_t tdbio_read_full(int fd, byte *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

namespace {

// Unlike tdbio_read_full, a failure after some progress returns the bytes already written, not -1.
// tdbio_append_raw needs that count to know whether a partial record must be cut off again.
ssize_t write_full(int fd, const byte *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return done ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The handle is made from db_name, so the name must be set first. set_name discards the handle
// when the name changes.
void ensure_lockhandle() {
  if (!tdb.lockhandle) {
    tdb.lockhandle = create_dotlock(tdb.db_name);
    if (!tdb.lockhandle) {
      k27_log_fatal(_("can't create lock for `%s'\n"), tdb.db_name);
    }
  }
}

// Does nothing when the lock is already held, so one release ends it however often this was
// called. It leaves the cache as it is; code that is about to read and decide needs
// tdbio_lock_and_refresh instead.
void take_lock() {
  if (!tdb.is_locked) {
    ensure_lockhandle();
    if (make_dotlock(tdb.lockhandle, -1)) {
      k27_log_fatal(_("can't acquire lock - giving up\n"));
    }
    tdb.is_locked = 1;
  }
}

// ---- The cache ----------------------------------------------------------------

CACHE_CTRL get_record_from_cache(unsigned long recno) {
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    if (r->flags.used && r->recno == recno) {
      return r;
    }
  }
  return nullptr;
}

// Needs the lock held and the file open. The entry stays in the cache after a good write, now
// clean.
int write_cache_item(CACHE_CTRL r) {
  if (write_hook) {
    write_hook(r->recno);
  }
  if (::lseek(tdb.db_fd, static_cast<off_t>(r->recno) * TRUST_RECORD_LEN, SEEK_SET) == -1) {
    k27_log_error(_("trustdb rec %lu: lseek failed: %s\n"), r->recno, std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  const ssize_t n = write_full(tdb.db_fd, r->data, TRUST_RECORD_LEN);
  if (n != TRUST_RECORD_LEN) {
    k27_log_error(_("trustdb rec %lu: write failed (n=%d): %s\n"), r->recno, static_cast<int>(n),
                  std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  // Cleared only after a full write, so a failed entry stays dirty and a later tdbio_sync tries it
  // again.
  r->flags.dirty = 0;
  return 0;
}

// The dirty entries, highest record number first: the order in which they
// go to the file (see the rules at the top).
std::vector<CACHE_CTRL> dirty_entries() {
  std::vector<CACHE_CTRL> v;
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    if (r->flags.used && r->flags.dirty) {
      v.push_back(r);
    }
  }
  // With records 3, 17 and 9 dirty the order is 17, 9, 3: if record 3 links to the new record 17,
  // then 17 is in the file before the link is.
  std::sort(v.begin(), v.end(), [](CACHE_CTRL a, CACHE_CTRL b) { return a->recno > b->recno; });
  return v;
}

// Overwrites the entry whatever it held, so the caller must pass a free one, and must also count
// it in cache_entries.
void fill_entry(CACHE_CTRL r, unsigned long recno, const byte *data) {
  r->flags.used = 1;
  r->flags.dirty = 1;
  r->recno = recno;
  std::memcpy(r->data, data, TRUST_RECORD_LEN);
  tdb.cache_is_dirty = 1;
}

// Stores one encoded record, trying in turn: the entry that already has this number, a free entry,
// a new entry, evicting clean entries, and writing out dirty ones. Only the last step touches the
// file, so only it can fail, and then the new record is not stored.
int put_record_into_cache(unsigned long recno, const byte *data) {
  CACHE_CTRL unused = nullptr;
  int clean = 0, dirty = 0;
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    if (r->flags.used && r->recno == recno) {
      // Rewriting a clean record with the same bytes leaves it clean, which saves a file write and
      // does not keep the lock waiting for a sync.
      if (!r->flags.dirty && std::memcmp(r->data, data, TRUST_RECORD_LEN)) {
        r->flags.dirty = 1;
        tdb.cache_is_dirty = 1;
      }
      std::memcpy(r->data, data, TRUST_RECORD_LEN);
      return 0;
    }
    // Only the first free entry is kept, and the scan goes on, because a later entry may already
    // hold this number; two entries for one record would make reads ambiguous.
    if (!r->flags.used) {
      if (!unused) {
        unused = r;
      }
    } else if (r->flags.dirty) {
      dirty++;
    } else {
      clean++;
    }
  }
  if (unused) {
    fill_entry(unused, recno, data);
    tdb.cache_entries++;
    return 0;
  }
  // Getting here means no entry in the list is free, so the list length equals cache_entries and
  // never grows past kMaxCacheEntries.
  if (tdb.cache_entries < kMaxCacheEntries) {
    auto *r = static_cast<CACHE_CTRL>(xmalloc_clear(sizeof(cache_ctrl_struct)));
    r->next = tdb.cache_list;
    tdb.cache_list = r;
    fill_entry(r, recno, data);
    tdb.cache_entries++;
    return 0;
  }
  if (clean) {
    // Clean entries match what was written and can be dropped without a write. With 200 entries,
    // 90 of them clean, 30 are freed and one is refilled, leaving 171; the next 29 new records
    // then find a free entry at once. The max keeps n at 1 when only one or two are clean.
    int n = std::max(clean / 3, 1);
    CACHE_CTRL first = nullptr;
    for (CACHE_CTRL r = tdb.cache_list; r && n; r = r->next) {
      if (r->flags.used && !r->flags.dirty) {
        r->flags.used = 0;
        tdb.cache_entries--;
        n--;
        if (!first) {
          first = r;
        }
      }
    }
    fill_entry(first, recno, data);
    tdb.cache_entries++;
    return 0;
  }
  // Every entry is dirty: write a fifth of them out, the highest record
  // numbers first, and reuse the first one written. The lock stays: the
  // rest are still waiting to be written.
  take_lock();
  const std::vector<CACHE_CTRL> all = dirty_entries();
  // With all 200 entries dirty, 40 are written and freed, and the new record takes the first,
  // leaving 161 in use.
  const size_t n = static_cast<size_t>(std::max(dirty / 5, 1));
  for (size_t i = 0; i < n && i < all.size(); i++) {
    const int rc = write_cache_item(all[i]);
    if (rc) {
      return rc;
    }
    all[i]->flags.used = 0;
    tdb.cache_entries--;
  }
  fill_entry(all[0], recno, data);
  tdb.cache_entries++;
  return 0;
}

// ---- Opening ------------------------------------------------------------------

bool is_version2_header(int fd) {
  // The seek makes the test independent of the current file offset. A file shorter than five
  // bytes, or one that cannot be read, counts as not version 2 and is left to the version record
  // check in open_db.
  byte head[5];
  if (::lseek(fd, 0, SEEK_SET) == -1) {
    return false;
  }
  return tdbio_read_full(fd, head, sizeof head) == 5 && !std::memcmp(head, "\x01ovx\x02", 5);
}

// Falls back to read-only only when writing is refused. Other errors, such as a missing file,
// return -1 at once with errno from the first open.
int open_rw_or_ro(const char *name, int *read_only) {
  int fd = ::open(name, O_RDWR | O_CLOEXEC);
  *read_only = 0;
  if (fd == -1 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
    *read_only = fd != -1;
  }
  return fd;
}

// db_fd must be set before tdbio_begin_update and tdbio_read_record are called below, since both
// call tdbio_open_if_needed and would otherwise come back here.
void open_db() {
  ensure_lockhandle();
  int read_only = 0;
  tdb.db_fd = open_rw_or_ro(tdb.db_name, &read_only);
  if (tdb.db_fd == -1) {
    k27_log_fatal(_("can't open `%s': %s\n"), tdb.db_name, std::strerror(errno));
  }
  if (read_only) {
    k27_log_info(_("NOTE: trustdb not writable\n"));
  }
  register_secured_file(tdb.db_name);
  if (is_version2_header(tdb.db_fd)) {
    // Another process may be migrating the same file: decide again under
    // the lock, on the file that now has the name.
    tdbio_begin_update();
    // Opened again by name because a migration finished by another process puts a new file under
    // the name, while the old descriptor still refers to the replaced one.
    const int fd = open_rw_or_ro(tdb.db_name, &read_only);
    if (fd == -1) {
      k27_log_fatal(_("can't open `%s': %s\n"), tdb.db_name, std::strerror(errno));
    }
    ::close(tdb.db_fd);
    tdb.db_fd = fd;
    if (is_version2_header(tdb.db_fd)) {
      migrate_from_v2();
    }
    tdbio_end_update();
  }
  TRUSTREC vr;
  if (tdbio_read_record(0, &vr, TDBREC_VERSION)) {
    k27_log_fatal(_("%s: invalid trustdb\n"), tdb.db_name);
  }
}

// For callers that cannot go on without record 0. The result is a copy; a change takes effect only
// through tdbio_write_record.
TRUSTREC read_version_or_die() {
  TRUSTREC vr;
  const int rc = tdbio_read_record(0, &vr, TDBREC_VERSION);
  if (rc) {
    k27_log_fatal(_("%s: error reading version record: %s\n"), tdb.db_name, k27_errstr(rc));
  }
  return vr;
}

// Builds a new database in a temporary file beside the final name and
// links it into place, so that no other process ever sees a database
// without its version record. 0 when the file was made here, 1 when
// another process made it first.
int create_new_database() {
  if (is_secured_filename(tdb.db_name)) {
    k27_log_fatal(_("can't create `%s': %s\n"), tdb.db_name, std::strerror(EPERM));
  }
  const int fd = tdbio_make_temp_file();
  // Setting db_fd to the temporary file makes the record calls below write there instead of
  // opening the final name, which does not exist yet.
  tdb.db_fd = fd;
  ensure_lockhandle();
  create_version_record_or_die(N_("%s: failed to create version record: %s"));
  int theirs = 0;
  // The data is synced before the name appears. link fails with EEXIST if the name is taken, where
  // a rename would replace the other process's database. After success db_fd stays valid, because
  // both names refer to the same file.
  if (::fsync(fd) || ::link(tdb.tmp_name, tdb.db_name)) {
    const int err = errno;
    if (err != EEXIST) {
      k27_log_fatal(_("can't create `%s': %s\n"), tdb.db_name, std::strerror(err));
    }
    // Theirs is as good as ours: forget ours and open theirs on first use.
    for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
      // Our version record is still cached and would hide theirs on the next read.
      if (r->flags.used) {
        r->flags.used = 0;
        tdb.cache_entries--;
      }
    }
    ::close(fd);
    tdb.db_fd = -1;
    theirs = 1;
  } else {
    register_secured_file(tdb.db_name);
  }
  ::unlink(tdb.tmp_name);
  tdbio_forget_temp_file();
  return theirs;
}

// A new name gets its own lock handle on first need.
void set_name(char *fname) {
  // The old handle locks the old name. While the lock is held the handle stays, because releasing
  // needs it.
  if (tdb.lockhandle && !tdb.is_locked && (!tdb.db_name || std::strcmp(tdb.db_name, fname))) {
    destroy_dotlock(tdb.lockhandle);
    tdb.lockhandle = nullptr;
  }
  xfree(tdb.db_name);
  // Takes ownership of fname; the caller must not free it.
  tdb.db_name = fname;
}

}  // namespace

// ---- Shared with the other files of this layer -------------------------------------

void tdbio_open_if_needed(void) {
  if (tdb.db_fd == -1) {
    open_db();
  }
}

// Returns 1 if the lock was taken here and 0 if it was already held, so that a caller releases
// only what it took. Clean entries are dropped because another process may have changed those
// records while the lock was free; dirty ones are kept, as they hold writes not yet in the file.
int tdbio_lock_and_refresh(void) {
  if (tdb.is_locked) {
    return 0;
  }
  take_lock();
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    if (r->flags.used && !r->flags.dirty) {
      r->flags.used = 0;
      tdb.cache_entries--;
    }
  }
  return 1;
}

// Does nothing while an update is open, while lock_once is set or while dirty entries wait, so it
// can be called freely. A lock kept for dirty entries goes with the next successful tdbio_sync
// outside an update.
void tdbio_release_lock(void) {
  if (!tdb.is_locked || tdb.update_depth || opt.lock_once || tdb.cache_is_dirty) {
    return;
  }
  if (!release_dotlock(tdb.lockhandle)) {
    tdb.is_locked = 0;
  }
}

// Writes straight to the file, past the cache. The caller holds the lock and passes the record
// number at the end of the file.
int tdbio_append_raw(unsigned long recnum, const byte *data, size_t len) {
  if (write_hook) {
    write_hook(recnum);
  }
  if (::lseek(tdb.db_fd, static_cast<off_t>(recnum) * TRUST_RECORD_LEN, SEEK_SET) == -1) {
    k27_log_error(_("trustdb rec %lu: lseek failed: %s\n"), recnum, std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  const ssize_t n = write_full(tdb.db_fd, data, len);
  if (n != static_cast<ssize_t>(len)) {
    const int err = errno;
    k27_log_error(_("trustdb rec %lu: write failed (n=%d): %s\n"), recnum, static_cast<int>(n),
                  std::strerror(err));
    // A partial record would leave the file length off a record boundary, so the file is cut back
    // to where the append began. That is right only because nothing lies beyond recnum.
    if (n > 0 && ::ftruncate(tdb.db_fd, static_cast<off_t>(recnum) * TRUST_RECORD_LEN)) {
      k27_log_error(_("can't truncate `%s': %s\n"), tdb.db_name, std::strerror(errno));
    }
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

// The name is kept in tdb.tmp_name, where cleanup finds it, until tdbio_forget_temp_file. It lies
// beside the database because link cannot cross file systems. mkostemp replaces the X characters
// in place, so tmp_name then holds the real name.
int tdbio_make_temp_file(void) {
  tdb.tmp_name = xstrconcat(tdb.db_name, ".tmp-XXXXXX", nullptr);
  const mode_t oldmask = ::umask(077);
  const int fd = ::mkostemp(tdb.tmp_name, O_CLOEXEC);
  ::umask(oldmask);
  if (fd == -1) {
    const int err = errno;
    // No file was made, so the name is dropped before the fatal exit and cleanup has nothing to
    // remove.
    tdbio_forget_temp_file();
    k27_log_fatal(_("can't create `%s': %s\n"), tdb.db_name, std::strerror(err));
  }
  return fd;
}

// Only forgets the name. The file itself must already be unlinked or renamed, or it stays behind.
void tdbio_forget_temp_file(void) {
  xfree(tdb.tmp_name);
  tdb.tmp_name = nullptr;
}

// Counts whole records in the file; a partial one at the end is not counted. It does not open the
// database, so the caller must have done so: without an open file the result is 0, the same as for
// an empty one.
unsigned long tdbio_record_count(void) {
  struct stat st;
  if (::fstat(tdb.db_fd, &st)) {
    return 0;
  }
  return static_cast<unsigned long>(st.st_size / TRUST_RECORD_LEN);
}

// The version record of a new file: the current settings, written and
// synced at once. Only the two web-of-trust models are stored; any other
// model is stored as PGP.
void create_version_record_or_die(const char *failure_fmt) {
  TRUSTREC rec;
  // Zero in the remaining fields means, among other things, an empty free list (firstfree 0).
  std::memset(&rec, 0, sizeof rec);
  rec.rectype = TDBREC_VERSION;
  rec.recnum = 0;
  rec.r.ver.version = 3;
  rec.r.ver.created = make_timestamp();
  rec.r.ver.marginals = static_cast<byte>(opt.marginals_needed);
  rec.r.ver.completes = static_cast<byte>(opt.completes_needed);
  rec.r.ver.cert_depth = static_cast<byte>(opt.max_cert_depth);
  rec.r.ver.trust_model =
      static_cast<byte>(opt.trust_model == TM_CLASSIC || opt.trust_model == TM_PGP ? opt.trust_model : TM_PGP);
  int rc = tdbio_write_record(&rec);
  if (!rc) {
    rc = tdbio_sync();
  }
  if (rc) {
    // failure_fmt needs two %s, for the file name and the error text. It is translated here, so
    // callers mark it with N_ only.
    k27_log_fatal(_(failure_fmt), tdb.db_name, k27_errstr(rc));
  }
}

// ---- Naming and creation -------------------------------------------------------------

int tdbio_set_dbname(const char *new_dbname, int create) {
  if (!tdb.cleanup_registered) {
    tdb.cleanup_registered = 1;
    std::atexit(cleanup);
  }
  char *fname;
  // A null name gives trustdb.ovx in the home directory and a bare name such as my.ovx is placed
  // there too; a name containing a slash is not put under the home directory.
  if (!new_dbname) {
    fname = make_filename(opt.homedir, "trustdb.ovx", nullptr);
  } else if (*new_dbname == '/') {
    fname = xstrdup(new_dbname);
  } else if (std::strchr(new_dbname, '/')) {
    fname = make_filename(new_dbname, nullptr);
  } else {
    fname = make_filename(opt.homedir, new_dbname, nullptr);
  }

  // A missing file is not an error here, even without create: the name is set, 0 is returned, and
  // the first access then ends the run if the file still does not exist.
  if (::access(fname, R_OK)) {
    if (errno != ENOENT) {
      k27_log_error(_("can't access `%s': %s\n"), fname, std::strerror(errno));
      xfree(fname);
      return K27ERR_TRUST_DATABASE_ERROR;
    }
    if (create) {
      // Cuts the name at its last slash: /a/b/trustdb.ovx gives /a/b. For /trustdb.ovx the result
      // is empty, meaning the root directory, and the check below is skipped.
      char *dir = std::strrchr(fname, '/') ? xstrdup(fname) : xstrdup("./");
      *std::strrchr(dir, '/') = 0;
      struct stat st;
      if (*dir && ::stat(dir, &st)) {
        try_make_homedir(dir);
        k27_log_fatal(_("%s: directory does not exist!\n"), dir);
      }
      xfree(dir);
      set_name(fname);
      // If another process made the file, it is not open yet and open_db checks its version record
      // on first use.
      if (!create_new_database()) {
        TRUSTREC vr;
        if (tdbio_read_record(0, &vr, TDBREC_VERSION)) {
          k27_log_fatal(_("%s: invalid trustdb created\n"), tdb.db_name);
        }
        if (!opt.quiet) {
          k27_log_info(_("%s: trustdb created\n"), tdb.db_name);
        }
      }
      return 0;
    }
  }
  set_name(fname);
  return 0;
}

// The string belongs to tdb and is freed when the name is next set.
const char *tdbio_get_dbname(void) { return tdb.db_name; }

// ---- Records ---------------------------------------------------------------------------

int tdbio_read_record(unsigned long recnum, TRUSTREC *rec, int expected) {
  tdbio_open_if_needed();
  byte buf[TRUST_RECORD_LEN];
  // The cache comes first because it may hold a newer version than the file. A record read from
  // the file is not added to the cache; only writes fill it.
  if (CACHE_CTRL r = get_record_from_cache(recnum)) {
    std::memcpy(buf, r->data, TRUST_RECORD_LEN);
  } else {
    if (::lseek(tdb.db_fd, static_cast<off_t>(recnum) * TRUST_RECORD_LEN, SEEK_SET) == -1) {
      k27_log_error(_("trustdb: lseek failed: %s\n"), std::strerror(errno));
      return K27ERR_FILE_READ_ERROR;
    }
    const ssize_t n = tdbio_read_full(tdb.db_fd, buf, TRUST_RECORD_LEN);
    // End of file exactly at the record start returns -1 without a message, so callers can read
    // records in sequence until -1. A partly present record is an error.
    if (n == 0) {
      return -1;
    }
    if (n != TRUST_RECORD_LEN) {
      k27_log_error(_("trustdb: read failed (n=%d): %s\n"), static_cast<int>(n),
                    n < 0 ? std::strerror(errno) : k27_errstr(K27ERR_EOF));
      return K27ERR_FILE_READ_ERROR;
    }
  }
  rec->recnum = recnum;
  rec->dirty = 0;
  rec->rectype = buf[0];
  // An expected type of 0 accepts any record. On a mismatch rec already has its number and type
  // filled in, but its body is not decoded.
  if (expected && rec->rectype != expected) {
    k27_log_error("%lu: read expected rec type %d, got %d\n", recnum, expected, rec->rectype);
    return K27ERR_TRUST_DATABASE_ERROR;
  }
  return tdbio_decode(buf, recnum, rec);
}

// Success means stored in the cache, not in the file; tdbio_sync has to follow. A trust record is
// also entered in the hash table, so an error can come back after the record itself was stored.
int tdbio_write_record(TRUSTREC *rec) {
  tdbio_open_if_needed();
  byte buf[TRUST_RECORD_LEN];
  tdbio_encode(rec, buf);
  int rc = put_record_into_cache(rec->recnum, buf);
  if (!rc && rec->rectype == TDBREC_TRUST) {
    rc = update_trusthashtbl(rec);
  }
  return rc;
}

int tdbio_sync(void) {
  tdbio_open_if_needed();
  if (tdb.cache_is_dirty) {
    take_lock();
    // The first failure ends the loop with cache_is_dirty still set, so the lock stays held and
    // the next call writes the entries that are still dirty.
    for (CACHE_CTRL r : dirty_entries()) {
      const int rc = write_cache_item(r);
      if (rc) {
        return rc;
      }
    }
    // Must be cleared before tdbio_release_lock, which keeps the lock while it is set.
    tdb.cache_is_dirty = 0;
  }
  tdbio_release_lock();
  return 0;
}

// Calls nest: the first takes the lock and refreshes the cache, while an inner one finds the lock
// held and only raises the depth. Records read before the outermost call may be out of date and
// must be read again.
void tdbio_begin_update(void) {
  tdbio_open_if_needed();
  tdbio_lock_and_refresh();
  tdb.update_depth++;
}

// The lock goes only when the depth is back at 0 and the cache is clean, so call tdbio_sync before
// the outermost end, or the lock stays held until a later sync.
void tdbio_end_update(void) {
  if (tdb.update_depth > 0) {
    tdb.update_depth--;
  }
  tdbio_release_lock();
}

unsigned long tdbio_new_recnum(void) {
  tdbio_open_if_needed();
  // Under the lock, so that two processes never take the same number.
  const int took = tdbio_lock_and_refresh();
  unsigned long recnum;
  TRUSTREC vr = read_version_or_die();
  // Record 0 is the version record and never free, so 0 can mean an empty free list. With
  // firstfree 12 and record 12 pointing to 30, the list now starts at 30 and 12 is blanked and
  // returned.
  if (vr.r.ver.firstfree) {
    recnum = vr.r.ver.firstfree;
    TRUSTREC rec;
    int rc = tdbio_read_record(recnum, &rec, TDBREC_FREE);
    if (rc) {
      k27_log_fatal(_("%s: error reading free record: %s\n"), tdb.db_name, k27_errstr(rc));
    }
    vr.r.ver.firstfree = rec.r.free.next;
    rc = tdbio_write_record(&vr);
    if (rc) {
      k27_log_fatal(_("%s: error writing dir record: %s\n"), tdb.db_name, k27_errstr(rc));
    }
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = TDBREC_BLANK;
    rec.recnum = recnum;
    rc = tdbio_write_record(&rec);
    if (!rc && took) {
      rc = tdbio_sync();  // nothing written stays outside the lock
    }
    if (rc) {
      k27_log_fatal(_("%s: failed to zero a record: %s\n"), tdb.db_name, k27_errstr(rc));
    }
  } else {
    const off_t end = ::lseek(tdb.db_fd, 0, SEEK_END);
    if (end == -1) {
      k27_log_fatal(_("trustdb: lseek to end failed: %s\n"), std::strerror(errno));
    }
    // A file of 5 whole records, numbered 0 to 4, gives 5. The zero record is written to the file
    // at once rather than cached, so the next call sees a longer file and returns 6.
    recnum = static_cast<unsigned long>(end / TRUST_RECORD_LEN);
    if (!recnum) {
      tdbio_invalid();  // record 0 is missing: the file was cut
    }
    static const byte zero[TRUST_RECORD_LEN] = {};
    const int rc = tdbio_append_raw(recnum, zero, sizeof zero);
    if (rc) {
      k27_log_fatal(_("%s: failed to append a record: %s\n"), tdb.db_name, k27_errstr(rc));
    }
  }
  if (took) {
    tdbio_release_lock();
  }
  return recnum;
}

void tdbio_set_write_hook(void (*hook)(unsigned long recnum)) { write_hook = hook; }

// Discards dirty entries without writing them, so sync first if they matter. The entries
// themselves stay in the list for reuse.
void tdbio_close(void) {
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    r->flags.used = r->flags.dirty = 0;
  }
  // The dirty flag here and the depth below must be cleared before tdbio_release_lock, which would
  // otherwise keep the lock.
  tdb.cache_entries = tdb.cache_is_dirty = 0;
  tdb.trusthashtbl = 0;
  tdb.db_matches = -1;
  tdb.update_depth = 0;
  tdbio_release_lock();
  if (tdb.db_fd != -1) {
    ::close(tdb.db_fd);
    tdb.db_fd = -1;
  }
}

// ---- The version record ---------------------------------------------------------------------

byte tdbio_read_model(void) { return read_version_or_die().r.ver.trust_model; }

unsigned long tdbio_read_nextcheck(void) { return read_version_or_die().r.ver.nextcheck; }

// Returns 1 if the stamp changed and 0 if it was already stored, in which case nothing becomes
// dirty. It takes no lock itself, so by the rules at the top the caller brackets it with an update
// and then syncs.
int tdbio_write_nextcheck(unsigned long stamp) {
  TRUSTREC vr = read_version_or_die();
  if (vr.r.ver.nextcheck == stamp) {
    return 0;
  }
  vr.r.ver.nextcheck = stamp;
  const int rc = tdbio_write_record(&vr);
  if (rc) {
    k27_log_fatal(_("%s: error writing version record: %s\n"), tdb.db_name, k27_errstr(rc));
  }
  return 1;
}

int tdbio_db_matches_options(void) {
  // A negative value means not compared yet. The answer, 1 only if all four settings agree, is
  // then kept; tdbio_close sets it back to -1.
  if (tdb.db_matches < 0) {
    const TRUSTREC vr = read_version_or_die();
    tdb.db_matches = vr.r.ver.marginals == opt.marginals_needed &&
                     vr.r.ver.completes == opt.completes_needed &&
                     vr.r.ver.cert_depth == opt.max_cert_depth && vr.r.ver.trust_model == opt.trust_model;
  }
  return tdb.db_matches;
}

int tdbio_update_version_record(void) {
  TRUSTREC rec;
  // The existing record is read first so that its other fields, such as firstfree and nextcheck,
  // survive the rewrite. The change waits in the cache for tdbio_sync.
  int rc = tdbio_read_record(0, &rec, TDBREC_VERSION);
  if (!rc) {
    rec.r.ver.created = make_timestamp();
    rec.r.ver.marginals = static_cast<byte>(opt.marginals_needed);
    rec.r.ver.completes = static_cast<byte>(opt.completes_needed);
    rec.r.ver.cert_depth = static_cast<byte>(opt.max_cert_depth);
    rec.r.ver.trust_model = static_cast<byte>(opt.trust_model);
    rc = tdbio_write_record(&rec);
  }
  return rc;
}

// ---- The corruption stop ------------------------------------------------------------------

void how_to_fix_the_trustdb(void) {
  // The commands must be given in this order: the ownertrust values are exported before the file
  // is removed. Without a configured name the default file name is shown.
  const char *name = trustdb_configured_name();
  k27_log_info(_("You may try to re-create the trustdb using the commands:\n"));
  k27_log_info("  cd %s\n", default_homedir());
  k27_log_info("  ovx --export-ownertrust > otrust.tmp\n");
  k27_log_info("  rm %s\n", name ? name : "trustdb.ovx");
  k27_log_info("  ovx --import-ownertrust < otrust.tmp\n");
  k27_log_info(_("If that does not work, please consult the manual\n"));
}

// Callers rely on this not returning: tdbio_new_recnum would otherwise go on with number 0, the
// place of the version record.
void tdbio_invalid(void) {
  k27_log_error(_("Error: The trustdb is corrupted.\n"));
  how_to_fix_the_trustdb();
  k27_exit(2);
}
