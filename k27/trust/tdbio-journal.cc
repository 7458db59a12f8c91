// The undo journal of the trust database, "<name>.journal". A change of the
// file runs from the first write after the file was last consistent to the
// point where it is consistent again (nothing left to write, no update
// open). Before its first write the journal is made with the length of the
// file; before a record that was already in the file is overwritten, its
// contents go to the journal; both reach the disk before the file is
// touched. So a write that fails (a full disk) or a process that is killed
// leaves a journal from which the file is put back as it was: at once after
// a failed write, by the next process to take the lock after a kill. When
// the change is complete the file is synced and the journal removed.
//
// Layout: a header of the magic "OVXTDBJ1", the file length (8 bytes) and
// a check (4 bytes); then entries of a record number (4 bytes), the 40
// bytes the record had and a check (4 bytes). A check is the CRC-24 of what
// precedes it in its header or entry; a torn or zeroed entry ends the list
// (its record was never overwritten: entries reach the disk first).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cursor.h"
#include "radix64.h"
#include "tdbio-local.h"

namespace {

constexpr byte kMagic[8] = {'O', 'V', 'X', 'T', 'D', 'B', 'J', '1'};
constexpr size_t kHeaderLen = sizeof kMagic + 8 + 4;
constexpr size_t kEntryLen = 4 + TRUST_RECORD_LEN + 4;

struct journal_state {
  int fd = -1;          // open while a change is under way
  char *name = nullptr;  // of the open journal
  off_t base_len = 0;   // the file's length before the change
  std::vector<bool> saved;  // records of the old file already in the journal
  bool synced = false;  // the header and its folder entry are on disk
} jnl;

char *journal_name() { return xstrconcat(tdb.db_name, ".journal", nullptr); }

u32 check_of(const byte *p, size_t n) { return crc24_update(CRC24_INIT, p, n); }

bool write_all(int fd, const byte *p, size_t n) {
  errno = ENOSPC;  // what a write that takes nothing means here
  return tdbio_write_full(fd, p, n) == static_cast<ssize_t>(n);
}

void close_journal(bool remove) {
  if (jnl.fd != -1) {
    ::close(jnl.fd);
  }
  if (remove && jnl.name) {
    ::unlink(jnl.name);
  }
  xfree(jnl.name);
  jnl = journal_state();
}

// Puts the saved records of the journal on fd back into the file and cuts
// it to its old length. 0, or the errno of the step that failed: a journal
// that cannot be read is kept, only its torn end ends it. *undone tells
// whether a record was put back or the file cut (a torn or foreign journal
// undoes nothing).
int restore(int fd, bool *undone) {
  *undone = false;
  byte head[kHeaderLen];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) {
    return errno;
  }
  if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof kMagic)) {
    return 0;  // torn before the file was touched: nothing to undo
  }
  byte_cursor c(head + sizeof kMagic, 12);
  u32 hi = 0, lo = 0, check = 0;
  c.get_u32(&hi);
  c.get_u32(&lo);
  c.get_u32(&check);
  if (check != check_of(head, kHeaderLen - 4)) {
    return 0;
  }
  const off_t base_len = static_cast<off_t>((static_cast<u64>(hi) << 32) | lo);
  // A change only ever makes the file longer: a journal whose old length is
  // past the end is not of this file, and the file is not cut to it.
  struct stat st;
  if (::fstat(tdb.db_fd, &st)) {
    return errno;
  }
  if (base_len > st.st_size) {
    return 0;
  }
  byte e[kEntryLen];
  for (off_t at = kHeaderLen;; at += kEntryLen) {
    const ssize_t n = ::pread(fd, e, sizeof e, at);
    if (n < 0) {
      return errno;
    }
    if (n != static_cast<ssize_t>(sizeof e)) {
      break;  // the torn tail of the last entry
    }
    byte_cursor ec(e, sizeof e);
    u32 recnum = 0;
    ec.get_u32(&recnum);
    byte_cursor tail(e + kEntryLen - 4, 4);
    tail.get_u32(&check);
    const off_t pos = static_cast<off_t>(recnum) * TRUST_RECORD_LEN;
    if (check != check_of(e, kEntryLen - 4) || pos >= base_len) {
      break;
    }
    if (::pwrite(tdb.db_fd, e + 4, TRUST_RECORD_LEN, pos) != TRUST_RECORD_LEN) {
      return errno ? errno : EIO;
    }
    *undone = true;
  }
  if (base_len < st.st_size) {
    *undone = true;
  }
  if (::ftruncate(tdb.db_fd, base_len) || ::fsync(tdb.db_fd)) {
    return errno;
  }
  return 0;
}

// Makes the journal of a change that begins now, with its header; false
// (errno set) when it cannot be made. The caller syncs it.
bool begin_change() {
  struct stat st;
  if (::fstat(tdb.db_fd, &st)) {
    return false;
  }
  jnl.name = journal_name();
  const mode_t oldmask = ::umask(077);
  jnl.fd = ::open(jnl.name, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::umask(oldmask);
  // Only a regular file can hold what the change must be able to undo (on
  // one, O_NONBLOCK changes nothing; a FIFO is never waited on).
  if (jnl.fd != -1) {
    struct stat jst;
    const int err = ::fstat(jnl.fd, &jst) ? errno : S_ISREG(jst.st_mode) ? 0 : EINVAL;
    if (err) {
      ::close(jnl.fd);
      jnl.fd = -1;
      errno = err;
    }
  }
  if (jnl.fd == -1) {
    xfree(jnl.name);
    jnl.name = nullptr;
    return false;
  }
  jnl.base_len = st.st_size;
  jnl.saved.assign(static_cast<size_t>((st.st_size + TRUST_RECORD_LEN - 1) / TRUST_RECORD_LEN), false);
  byte head[kHeaderLen];
  std::memcpy(head, kMagic, sizeof kMagic);
  const u64 len = static_cast<u64>(st.st_size);
  tdbio_put32(head + 8, static_cast<u32>(len >> 32));
  tdbio_put32(head + 12, static_cast<u32>(len));
  tdbio_put32(head + 16, check_of(head, kHeaderLen - 4));
  return write_all(jnl.fd, head, sizeof head);
}

// The directory entry of a new journal must last too: a journal lost with
// its entry could not undo anything.
bool sync_directory() {
  char *dir = tdbio_dirname(jnl.name);
  const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  xfree(dir);
  if (dfd == -1) {
    return true;  // nothing to sync where the folder cannot be opened
  }
  const bool ok = !::fsync(dfd);
  ::close(dfd);
  return ok;
}

}  // namespace

int tdbio_journal_save(const unsigned long *recnums, size_t n) {
  // A file still being made has no readers to protect, and a file opened
  // read-only takes no write at all.
  if (tdb.tmp_name || tdb.read_only) {
    return 0;
  }
  if (jnl.fd == -1 && !begin_change()) {
    k27_log_error(_("%s: can't write journal: %s\n"), tdb.db_name, std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  std::vector<byte> entries;
  for (size_t i = 0; i < n; i++) {
    const unsigned long recnum = recnums[i];
    if (recnum >= jnl.saved.size() || jnl.saved[recnum]) {
      continue;  // new since the change began, or saved already
    }
    byte e[kEntryLen] = {};
    tdbio_put32(e, static_cast<u32>(recnum));
    // The last record of a cut file may be short: the rest reads as zeros
    // and the old length cuts it off again.
    if (::pread(tdb.db_fd, e + 4, TRUST_RECORD_LEN, static_cast<off_t>(recnum) * TRUST_RECORD_LEN) < 0) {
      k27_log_error(_("trustdb: read failed (n=%d): %s\n"), -1, std::strerror(errno));
      return K27ERR_FILE_READ_ERROR;
    }
    tdbio_put32(e + kEntryLen - 4, check_of(e, kEntryLen - 4));
    entries.insert(entries.end(), e, e + kEntryLen);
    jnl.saved[recnum] = true;
  }
  // What the file is about to lose reaches the disk before the file is
  // touched, and so does the old length before a record past it is
  // filled. Records only appended (zeros, or an empty table) need no sync
  // of their own: should they outlast a crash that the header did not,
  // nothing links to them.
  if (entries.empty() && (jnl.synced || !n)) {
    return 0;
  }
  if (!write_all(jnl.fd, entries.data(), entries.size()) || ::fsync(jnl.fd) ||
      (!jnl.synced && !sync_directory())) {
    k27_log_error(_("%s: can't write journal: %s\n"), tdb.db_name, std::strerror(errno));
    return K27ERR_FILE_WRITE_ERROR;
  }
  jnl.synced = true;
  return 0;
}

int tdbio_journal_commit(void) {
  if (jnl.fd == -1) {
    return 0;
  }
  if (::fsync(tdb.db_fd)) {
    k27_log_error(_("%s: sync failed: %s\n"), tdb.db_name, std::strerror(errno));
    tdbio_journal_undo();
    return K27ERR_FILE_WRITE_ERROR;
  }
  close_journal(true);
  return 0;
}

void tdbio_journal_undo(void) {
  if (jnl.fd != -1) {
    bool undone;
    const int err = restore(jnl.fd, &undone);
    if (err) {
      // The journal stays for the next process to try again.
      k27_log_error(_("%s: can't undo an unfinished change: %s\n"), tdb.db_name, std::strerror(err));
    }
    close_journal(!err);
  }
  tdbio_forget_cache(true);
  tdb.trusthashtbl = 0;  // a table made by the change is gone with it
}

void tdbio_journal_recover(void) {
  if (jnl.fd != -1 || tdb.db_fd == -1 || tdb.tmp_name) {
    return;
  }
  char *name = journal_name();
  // What is not a regular file (a FIFO is never waited on) holds no change.
  const int fd = open_regular_file(name, O_RDONLY | O_NOFOLLOW);
  if (fd == -1) {
    xfree(name);
    return;
  }
  bool undone = false;
  const int err = tdb.read_only ? EROFS : restore(fd, &undone);
  ::close(fd);
  if (err) {
    k27_log_fatal(_("%s: can't undo an unfinished change: %s\n"), tdb.db_name, std::strerror(err));
  }
  ::unlink(name);
  xfree(name);
  if (undone) {
    k27_log_info(_("%s: an unfinished change of a process that ended was undone\n"), tdb.db_name);
  }
  tdbio_forget_cache(false);
  tdb.trusthashtbl = 0;
}

int tdbio_journal_exists(void) {
  char *name = journal_name();
  const int exists = !::access(name, F_OK);
  xfree(name);
  return exists;
}
