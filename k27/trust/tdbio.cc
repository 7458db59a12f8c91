// The trust database file: naming, creation (a new file gets its final
// name only once it holds its version record) and opening, the
// version-record operations and the corruption stop. The records
// themselves move through the cache of tdbio-cache.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/main.h"
#include "runtime/options.h"
#include "tdbio-local.h"
#include "trustdb.h"

tdbio_state tdb;

namespace {

void cleanup() {
  if (tdb.tmp_name) {
    ::unlink(tdb.tmp_name);
  }
  // A change still open at exit cannot be completed: it is undone.
  tdbio_journal_undo();
  if (tdb.is_locked && !release_dotlock(tdb.lockhandle)) {
    tdb.is_locked = 0;
  }
}

}  // namespace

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

// ---- Opening ------------------------------------------------------------------

bool is_version2_header(int fd) {
  byte head[5];
  if (::lseek(fd, 0, SEEK_SET) == -1) {
    return false;
  }
  return tdbio_read_full(fd, head, sizeof head) == 5 && !std::memcmp(head, "\x01ovx\x02", 5);
}

// Only a regular file is opened, and never with a wait.
int open_rw_or_ro(const char *name, int *read_only) {
  int fd = open_regular_file(name, O_RDWR);
  *read_only = 0;
  if (fd == -1 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = open_regular_file(name, O_RDONLY);
    *read_only = fd != -1;
  }
  return fd;
}

// The lock file's handle is made when a write first needs the lock, not
// here: reading never locks, and a home the user may not write to (where
// no lock file can be made) is still read.
void open_db() {
  int read_only = 0;
  tdb.db_fd = open_rw_or_ro(tdb.db_name, &read_only);
  if (tdb.db_fd == -1) {
    k27_log_fatal(_("can't open `%s': %s\n"), tdb.db_name, std::strerror(errno));
  }
  tdb.read_only = read_only;
  if (read_only) {
    k27_log_info(_("NOTE: trustdb not writable\n"));
  }
  register_secured_file(tdb.db_name);
  // A journal is the change of the process that holds the lock, while that
  // process lives. One whose process ended is undone before anything is
  // read, when the lock can be had at once (taking it undoes the change).
  // Held by a live process, or where no lock file can be made (a home the
  // user may only read), the file is read on as every reader reads it,
  // without the lock; the next writer undoes a dead process's change.
  if (tdbio_journal_exists()) {
    if (tdb.is_locked) {
      tdbio_journal_recover();
    } else if (tdbio_try_lock_and_refresh()) {
      tdbio_release_lock();
    }
  }
  if (is_version2_header(tdb.db_fd)) {
    // Another process may be migrating the same file: decide again under
    // the lock, on the file that now has the name.
    tdbio_begin_update();
    const int fd = open_rw_or_ro(tdb.db_name, &read_only);
    if (fd == -1) {
      k27_log_fatal(_("can't open `%s': %s\n"), tdb.db_name, std::strerror(errno));
    }
    ::close(tdb.db_fd);
    tdb.db_fd = fd;
    tdb.read_only = read_only;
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

// Builds a new database in a temporary file beside the final name and
// links it into place, so that no other process ever sees a database
// without its version record. 0 when the file was made here, 1 when
// another process made it first.
int create_new_database() {
  if (is_secured_filename(tdb.db_name)) {
    k27_log_fatal(_("can't create `%s': %s\n"), tdb.db_name, std::strerror(EPERM));
  }
  const int fd = tdbio_make_temp_file();
  tdb.db_fd = fd;
  tdb.read_only = 0;
  tdbio_ensure_lockhandle();
  create_version_record_or_die(N_("%s: failed to create version record: %s"));
  int theirs = 0;
  if (::fsync(fd) || ::link(tdb.tmp_name, tdb.db_name)) {
    const int err = errno;
    if (err != EEXIST) {
      k27_log_fatal(_("can't create `%s': %s\n"), tdb.db_name, std::strerror(err));
    }
    // Theirs is as good as ours: forget ours and open theirs on first use.
    for (CACHE_CTRL r = tdb.cache_list; r; r = r->next) {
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
  if (tdb.lockhandle && !tdb.is_locked && (!tdb.db_name || std::strcmp(tdb.db_name, fname))) {
    destroy_dotlock(tdb.lockhandle);
    tdb.lockhandle = nullptr;
  }
  xfree(tdb.db_name);
  tdb.db_name = fname;
}

}  // namespace

// ---- Shared with the other files of this layer -------------------------------------

void tdbio_open_if_needed(void) {
  if (tdb.db_fd == -1) {
    open_db();
  }
}

int tdbio_is_writable(void) {
  tdbio_open_if_needed();
  if (tdb.read_only) {
    return 0;
  }
  // The lock file is made beside the database.
  char *dir = tdbio_dirname(tdb.db_name);
  const int writable = ::access(dir, W_OK) == 0;
  xfree(dir);
  return writable;
}

char *tdbio_dirname(const char *path) {
  char *dir = make_dirname(path);
  if (!*dir) {
    xfree(dir);
    dir = xstrdup("/");  // the name lies right under the root
  }
  return dir;
}

int tdbio_make_temp_file(void) {
  tdb.tmp_name = xstrconcat(tdb.db_name, ".tmp-XXXXXX", nullptr);
  const mode_t oldmask = ::umask(077);
  const int fd = ::mkostemp(tdb.tmp_name, O_CLOEXEC);
  ::umask(oldmask);
  if (fd == -1) {
    const int err = errno;
    tdbio_forget_temp_file();
    k27_log_fatal(_("can't create `%s': %s\n"), tdb.db_name, std::strerror(err));
  }
  return fd;
}

void tdbio_forget_temp_file(void) {
  xfree(tdb.tmp_name);
  tdb.tmp_name = nullptr;
}

unsigned long tdbio_record_count(void) {
  struct stat st;
  if (::fstat(tdb.db_fd, &st)) {
    return 0;
  }
  return static_cast<unsigned long>(st.st_size / TRUST_RECORD_LEN);
}

TRUSTREC tdbio_read_version_or_die(void) {
  TRUSTREC vr;
  const int rc = tdbio_read_record(0, &vr, TDBREC_VERSION);
  if (rc) {
    k27_log_fatal(_("%s: error reading version record: %s\n"), tdb.db_name, k27_errstr(rc));
  }
  return vr;
}

// The version record of a new file: the current settings, written and
// synced at once. Only the two web-of-trust models are stored; any other
// model is stored as PGP.
void create_version_record_or_die(const char *failure_fmt) {
  TRUSTREC rec;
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
  if (!new_dbname) {
    fname = make_filename(opt.homedir, "trustdb.ovx", nullptr);
  } else if (*new_dbname == '/') {
    fname = xstrdup(new_dbname);
  } else if (std::strchr(new_dbname, '/')) {
    fname = make_filename(new_dbname, nullptr);
  } else {
    fname = make_filename(opt.homedir, new_dbname, nullptr);
  }

  // A directory or FIFO in its place is named and refused before any open.
  if (const char *why = not_regular_file_text(fname)) {
    k27_log_error(_("can't access `%s': %s\n"), fname, _(why));
    xfree(fname);
    return K27ERR_TRUST_DATABASE_ERROR;
  }
  if (::access(fname, R_OK)) {
    if (errno != ENOENT) {
      k27_log_error(_("can't access `%s': %s\n"), fname, std::strerror(errno));
      xfree(fname);
      return K27ERR_TRUST_DATABASE_ERROR;
    }
    if (create) {
      char *dir = tdbio_dirname(fname);
      struct stat st;
      if (::stat(dir, &st)) {
        try_make_homedir(dir);
        k27_log_fatal(_("%s: directory does not exist!\n"), dir);
      }
      xfree(dir);
      set_name(fname);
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

const char *tdbio_get_dbname(void) { return tdb.db_name; }

// ---- The version record ---------------------------------------------------------------------

byte tdbio_read_model(void) { return tdbio_read_version_or_die().r.ver.trust_model; }

unsigned long tdbio_read_nextcheck(void) { return tdbio_read_version_or_die().r.ver.nextcheck; }

int tdbio_write_nextcheck(unsigned long stamp) {
  TRUSTREC vr = tdbio_read_version_or_die();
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
  if (tdb.db_matches < 0) {
    const TRUSTREC vr = tdbio_read_version_or_die();
    tdb.db_matches = vr.r.ver.marginals == opt.marginals_needed &&
                     vr.r.ver.completes == opt.completes_needed &&
                     vr.r.ver.cert_depth == opt.max_cert_depth && vr.r.ver.trust_model == opt.trust_model;
  }
  return tdb.db_matches;
}

int tdbio_update_version_record(void) {
  TRUSTREC rec;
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
  const char *name = trustdb_configured_name();
  k27_log_info(_("You may try to re-create the trustdb using the commands:\n"));
  k27_log_info("  cd %s\n", default_homedir());
  k27_log_info("  ovx --export-ownertrust > otrust.tmp\n");
  k27_log_info("  rm %s\n", name ? name : "trustdb.ovx");
  k27_log_info("  ovx --import-ownertrust < otrust.tmp\n");
  k27_log_info(_("If that does not work, please consult the manual\n"));
}

void tdbio_invalid(void) {
  k27_log_error(_("Error: The trustdb is corrupted.\n"));
  how_to_fix_the_trustdb();
  k27_exit(2);
}
