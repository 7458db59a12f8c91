// The process-wide cache of closed descriptors: a file that is read several
// times in one run (a keyring) is opened once. Nodes are never removed; a
// slot is reused for the same name.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iobuf-local.h"
#include "util.h"

namespace {

// Parked descriptors sit in a singly linked list that is searched by exact file name.
// fd_cache_close puts a descriptor into a slot, and fd_cache_open empties the slot as it hands the
// descriptor out, so each parked one goes to a single caller. Opening for writing through
// direct_open first closes what is parked under that name. The list has no lock, so calls from
// several threads must be serialized by the caller.
struct close_cache_s {
  close_cache_s *next;
  FILEP_OR_FD fp;  // -1: empty slot
  char fname[1];   // allocated as long as needed
};
typedef close_cache_s *CLOSE_CACHE;

CLOSE_CACHE close_cache;

// Applies op to every cached descriptor of fname (of every name when null);
// returns op's last result, 0 when none matched.
template <typename Op>
int for_cached(const char *fname, Op op) {
  int rc = 0;
  // The walk goes on after a match because one name can own several nodes: closing two descriptors
  // of it in a row fills two.
  for (CLOSE_CACHE cc = close_cache; cc; cc = cc->next) {
    if (cc->fp != -1 && (!fname || !std::strcmp(cc->fname, fname))) {
      rc = op(cc);
      if (iobuf_debug_mode) {
        k27_log_debug("                did (%s)\n", cc->fname);
      }
    }
  }
  return rc;
}

}  // namespace

int fd_cache_invalidate(const char *fname) {
  if (iobuf_debug_mode) {
    if (fname) {
      k27_log_debug("fd_cache_invalidate (%s)\n", fname);
    } else {
      k27_log_debug("fd_cache_invalidate (all)\n");
    }
  }
  return for_cached(fname, [](CLOSE_CACHE cc) {
    int rc = ::close(cc->fp);
    // Emptied even if close fails, since the number may soon belong to another file.
    cc->fp = -1;
    return rc;
  });
}

int fd_cache_synchronize(const char *fname) {
  if (iobuf_debug_mode) {
    k27_log_debug("fd_cache_synchronize (%s)\n", fname);
  }
  return for_cached(fname, [](CLOSE_CACHE cc) { return ::fsync(cc->fp); });
}

int direct_open(const char *fname, const char *mode) {
  int oflag;
  // "r+b" lands here and gives O_RDWR, which neither creates nor truncates.
  if (std::strchr(mode, '+')) {
    fd_cache_invalidate(fname);
    oflag = O_RDWR;
  } else if (std::strchr(mode, 'w')) {
    fd_cache_invalidate(fname);
    oflag = O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    oflag = O_RDONLY;
  }
#ifdef O_LARGEFILE
  oflag |= O_LARGEFILE;
#endif
  return ::open(fname, oflag, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
}

int fd_cache_close(const char *fname, FILEP_OR_FD fp) {
  k27_assert(fp);
  if (!fname || !*fname) {
    if (iobuf_debug_mode) {
      k27_log_debug("fd_cache_close (%d) real\n", fp);
    }
    return ::close(fp);
  }
  for (CLOSE_CACHE cc = close_cache; cc; cc = cc->next) {
    if (cc->fp == -1 && !std::strcmp(cc->fname, fname)) {
      cc->fp = fp;
      if (iobuf_debug_mode) {
        k27_log_debug("fd_cache_close (%s) used existing slot\n", fname);
      }
      return 0;
    }
  }
  if (iobuf_debug_mode) {
    k27_log_debug("fd_cache_close (%s) new slot created\n", fname);
  }
  size_t len = std::strlen(fname);
  // The struct already counts one byte of fname, which covers the terminator: "abc" adds 3 and
  // copies 4.
  CLOSE_CACHE cc = static_cast<CLOSE_CACHE>(xmalloc_clear(sizeof *cc + len));
  std::memcpy(cc->fname, fname, len + 1);
  cc->fp = fp;
  cc->next = close_cache;
  close_cache = cc;
  return 0;
}

// The mode matters only on a miss; a cached descriptor keeps the access it was opened with.
int fd_cache_open(const char *fname, const char *mode) {
  k27_assert(fname);
  for (CLOSE_CACHE cc = close_cache; cc; cc = cc->next) {
    if (cc->fp != -1 && !std::strcmp(cc->fname, fname)) {
      FILEP_OR_FD fp = cc->fp;
      cc->fp = -1;
      if (iobuf_debug_mode) {
        k27_log_debug("fd_cache_open (%s) using cached fp\n", fname);
      }
      // The offset is still where the last reader stopped.
      if (::lseek(fp, 0, SEEK_SET) == static_cast<off_t>(-1)) {
        k27_log_error("can't rewind fd %d: %s\n", fp, std::strerror(errno));
        ::close(fp);
        return -1;
      }
      return fp;
    }
  }
  if (iobuf_debug_mode) {
    k27_log_debug("fd_cache_open (%s) not cached\n", fname);
  }
  return direct_open(fname, mode);
}
