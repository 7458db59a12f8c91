// The records of the trust database on their way to and from the file:
// the write-back cache, the database lock, updates that hold it, and
// record allocation.
//
// Consistency between processes and across failures rests on three rules:
// records are only written under the lock; an update that reads, decides
// and writes holds the lock throughout and starts from a refreshed cache;
// and every write goes through the undo journal (tdbio-journal.cc), which
// is committed only once the file is consistent again, so a failed write
// puts the file back as it was before the change and a killed one leaves
// what the next process to take the lock puts back. Within a change, new
// records are appended and the cache writes higher record numbers first,
// so that a record reached through a link on disk has been written before
// the link even for readers, who take no lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/options.h"
#include "tdbio-local.h"

namespace {

// Records the cache holds before it starts to evict.
constexpr int kMaxCacheEntries = 200;

void (*write_hook)(unsigned long recnum);

bool same_file_state(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
// The lock has just been taken: writes of other processes since this one
// last released it are noted, and a change that a process that ended left
// unfinished is undone.
void locked_now() {
  tdb.is_locked = 1;
  struct stat st;
  if (tdb.have_release_mark && tdb.db_fd != -1 && !::fstat(tdb.db_fd, &st) &&
      !same_file_state(st, tdb.release_mark)) {
    tdb.outside_writes++;
  }
  tdbio_journal_recover();
}
void take_lock() {
  if (!tdb.is_locked) {
    tdbio_ensure_lockhandle();
    if (make_dotlock(tdb.lockhandle, -1)) {
      k27_log_fatal(_("can't acquire lock - giving up\n"));
    }
    locked_now();
  }
}
CACHE_CTRL get_record_from_cache(unsigned long recno) {
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    if (r->flags.used && r->recno == recno) {
      return r;
    }
  }
  return nullptr;
}
int write_cache_item(CACHE_CTRL r) {
  if (write_hook) {
    write_hook(r->recno);
  }
  if (::lseek(tdb.db_fd, static_cast<off_t>(r->recno) * TRUST_RECORD_LEN, SEEK_SET) == -1) {
    k27_log_error(_("trustdb rec %lu: lseek failed: %s\n"), r->recno, std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  const ssize_t n = tdbio_write_full(tdb.db_fd, r->data, TRUST_RECORD_LEN);
  if (n != TRUST_RECORD_LEN) {
    k27_log_error(_("trustdb rec %lu: write failed (n=%d): %s\n"), r->recno, static_cast<int>(n),
                  std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  r->flags.dirty = 0;
  return 0;
}
// Writes the first n entries of v, after their records' old contents are
// in the journal; a failure undoes the whole change.
int write_entries(const std::vector<CACHE_CTRL> &v, size_t n) {
  std::vector<unsigned long> recnums;
  for (size_t i = 0; i < n && i < v.size(); i++) {
    recnums.push_back(v[i]->recno);
  }
  int rc = tdbio_journal_save(recnums.data(), recnums.size());
  for (size_t i = 0; !rc && i < recnums.size(); i++) {
    rc = write_cache_item(v[i]);
  }
  if (rc) {
    tdbio_journal_undo();
  }
  return rc;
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
  std::sort(v.begin(), v.end(), [](CACHE_CTRL a, CACHE_CTRL b) { return a->recno > b->recno; });
  return v;
}
void fill_entry(CACHE_CTRL r, unsigned long recno, const byte *data) {
  r->flags.used = 1;
  r->flags.dirty = 1;
  r->recno = recno;
  std::memcpy(r->data, data, TRUST_RECORD_LEN);
  tdb.cache_is_dirty = 1;
}
int put_record_into_cache(unsigned long recno, const byte *data) {
  CACHE_CTRL unused = nullptr;
  int clean = 0, dirty = 0;
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    if (r->flags.used && r->recno == recno) {
      if (!r->flags.dirty && std::memcmp(r->data, data, TRUST_RECORD_LEN)) {
        r->flags.dirty = 1;
        tdb.cache_is_dirty = 1;
      }
      std::memcpy(r->data, data, TRUST_RECORD_LEN);
      return 0;
    }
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
  if (tdb.cache_entries < kMaxCacheEntries) {
    auto *r = static_cast<CACHE_CTRL>(xmalloc_clear(sizeof(cache_ctrl_struct)));
    r->next = tdb.cache_list;
    tdb.cache_list = r;
    fill_entry(r, recno, data);
    tdb.cache_entries++;
    return 0;
  }
  if (clean) {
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
  const size_t n = std::min(static_cast<size_t>(std::max(dirty / 5, 1)), all.size());
  const int rc = write_entries(all, n);
  if (rc) {
    return rc;
  }
  for (size_t i = 0; i < n; i++) {
    all[i]->flags.used = 0;
    tdb.cache_entries--;
  }
  fill_entry(all[0], recno, data);
  tdb.cache_entries++;
  return 0;
}
}  // namespace

ssize_t tdbio_write_full(int fd, const byte *buf, size_t len) {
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

void tdbio_ensure_lockhandle(void) {
  if (!tdb.lockhandle) {
    tdb.lockhandle = create_dotlock(tdb.db_name);
    if (!tdb.lockhandle) {
      k27_log_fatal(_("can't create lock for `%s'\n"), tdb.db_name);
    }
  }
}

void tdbio_forget_cache(bool written_too) {
  for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
    if (r->flags.used && (written_too || !r->flags.dirty)) {
      r->flags.used = r->flags.dirty = 0;
      tdb.cache_entries--;
    }
  }
  if (written_too) {
    tdb.cache_is_dirty = 0;
  }
}
int tdbio_lock_and_refresh(void) {
  if (tdb.is_locked) {
    return 0;
  }
  take_lock();
  tdbio_forget_cache(false);
  return 1;
}
int tdbio_try_lock_and_refresh(void) {
  // A reader who may not write beside the database can make no lock file.
  if (tdb.is_locked || !tdbio_is_writable()) {
    return 0;
  }
  if (!tdb.lockhandle && !(tdb.lockhandle = create_dotlock(tdb.db_name))) {
    return 0;
  }
  // No wait; a stale lock file is still removed and the lock taken.
  if (make_dotlock(tdb.lockhandle, 0)) {
    return 0;
  }
  locked_now();
  tdbio_forget_cache(false);
  return 1;
}
void tdbio_release_lock(void) {
  // A commit that fails undoes the change: to an update suspended around
  // it, that is as if another process had written, so it starts over.
  if (!tdb.update_depth && !tdb.cache_is_dirty && tdbio_journal_commit()) {
    tdb.outside_writes++;
  }
  if (!tdb.is_locked || tdb.update_depth || opt.lock_once || tdb.cache_is_dirty) {
    return;
  }
  // Noted while the lock is still held: nobody else has written since.
  tdb.have_release_mark = tdb.db_fd != -1 && !::fstat(tdb.db_fd, &tdb.release_mark);
  if (!release_dotlock(tdb.lockhandle)) {
    tdb.is_locked = 0;
  }
}
int tdbio_append_raw(unsigned long recnum, const byte *data, size_t len) {
  if (tdbio_journal_save(nullptr, 0)) {
    tdbio_journal_undo();
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (write_hook) {
    write_hook(recnum);
  }
  if (::lseek(tdb.db_fd, static_cast<off_t>(recnum) * TRUST_RECORD_LEN, SEEK_SET) == -1) {
    k27_log_error(_("trustdb rec %lu: lseek failed: %s\n"), recnum, std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  const ssize_t n = tdbio_write_full(tdb.db_fd, data, len);
  if (n != static_cast<ssize_t>(len)) {
    const int err = errno;
    k27_log_error(_("trustdb rec %lu: write failed (n=%d): %s\n"), recnum, static_cast<int>(n),
                  std::strerror(err));
    if (n > 0 && ::ftruncate(tdb.db_fd, static_cast<off_t>(recnum) * TRUST_RECORD_LEN)) {
      k27_log_error(_("can't truncate `%s': %s\n"), tdb.db_name, std::strerror(errno));
    }
    tdbio_journal_undo();
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}
int tdbio_read_record(unsigned long recnum, TRUSTREC *rec, int expected) {
  tdbio_open_if_needed();
  byte buf[TRUST_RECORD_LEN];
  if (CACHE_CTRL r = get_record_from_cache(recnum)) {
    std::memcpy(buf, r->data, TRUST_RECORD_LEN);
  } else {
    if (::lseek(tdb.db_fd, static_cast<off_t>(recnum) * TRUST_RECORD_LEN, SEEK_SET) == -1) {
      k27_log_error(_("trustdb: lseek failed: %s\n"), std::strerror(errno));
      return K27ERR_FILE_READ_ERROR;
    }
    const ssize_t n = tdbio_read_full(tdb.db_fd, buf, TRUST_RECORD_LEN);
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
  if (expected && rec->rectype != expected) {
    k27_log_error("%lu: read expected rec type %d, got %d\n", recnum, expected, rec->rectype);
    return K27ERR_TRUST_DATABASE_ERROR;
  }
  return tdbio_decode(buf, recnum, rec);
}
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
    const std::vector<CACHE_CTRL> all = dirty_entries();
    const int rc = write_entries(all, all.size());
    if (rc) {
      return rc;
    }
    tdb.cache_is_dirty = 0;
  }
  const int rc = tdb.update_depth ? 0 : tdbio_journal_commit();
  tdbio_release_lock();
  return rc;
}
void tdbio_begin_update(void) {
  tdbio_open_if_needed();
  tdbio_lock_and_refresh();
  tdb.update_depth++;
}
int tdbio_end_update(void) {
  if (tdb.update_depth > 0) {
    tdb.update_depth--;
  }
  // The last end of an update commits its change (a sync inside it could
  // not); a failed commit has undone the change, and the caller hears so.
  const int rc = !tdb.update_depth && !tdb.cache_is_dirty ? tdbio_journal_commit() : 0;
  tdbio_release_lock();
  return rc;
}
void tdbio_suspend_update(void) {
  k27_assert(!tdb.suspended_depth && !tdb.cache_is_dirty);
  tdb.suspended_depth = tdb.update_depth;
  tdb.update_depth = 0;
  tdb.outside_writes_at_suspend = tdb.outside_writes;
  tdbio_release_lock();
}
int tdbio_resume_update(void) {
  tdb.update_depth = tdb.suspended_depth;
  tdb.suspended_depth = 0;
  if (tdb.update_depth) {
    tdbio_lock_and_refresh();
  }
  return tdb.outside_writes != tdb.outside_writes_at_suspend;
}
unsigned long tdbio_new_recnum(void) {
  tdbio_open_if_needed();
  // Under the lock, so that two processes never take the same number.
  const int took = tdbio_lock_and_refresh();
  unsigned long recnum;
  TRUSTREC vr = tdbio_read_version_or_die();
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
void tdbio_close(void) {
  // Records not written yet are forgotten: what the change wrote is undone.
  tdbio_journal_undo();
  tdb.trusthashtbl = 0;
  tdb.db_matches = -1;
  tdb.update_depth = tdb.suspended_depth = 0;
  tdbio_release_lock();
  tdb.have_release_mark = 0;
  if (tdb.db_fd != -1) {
    ::close(tdb.db_fd);
    tdb.db_fd = -1;
  }
}
