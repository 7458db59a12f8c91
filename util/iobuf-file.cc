// The file filter (the bottom layer of every file stream, moving bytes
// between a layer and a raw descriptor), the open functions and the special
// file names "-&N" that name an open descriptor.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iobuf-local.h"
#include "util.h"

namespace {

int special_names_enabled;

// With special names on: "-&" and decimal digits give that number ("-&"
// alone 0); anything else -1.
int check_special_filename(const char *fname) {
  if (!special_names_enabled || !fname || fname[0] != '-' || fname[1] != '&') {
    return -1;
  }
  long long value = 0;
  for (const char *s = fname + 2; *s; s++) {
    if (*s < '0' || *s > '9') {
      return -1;
    }
    if (value <= INT_MAX) {
      value = value * 10 + (*s - '0');
    }
  }
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int read_fd(file_filter_ctx_t *a, byte *buf, size_t *ret_len) {
  const size_t size = *ret_len;
  k27_assert(size);
  *ret_len = 0;
  if (a->eof_seen) {
    return -1;
  }
  ssize_t n;
  do {
    n = a->pos < 0 ? ::read(a->fp, buf, size) : ::pread(a->fp, buf, size, static_cast<off_t>(a->pos));
  } while (n == -1 && errno == EINTR);
  if (n == -1) {
    if (errno == EPIPE) {
      return 0;
    }
    k27_log_error("%s: read error: %s\n", a->fname, std::strerror(errno));
    return K27ERR_FILE_READ_ERROR;
  }
  if (n == 0) {
    a->eof_seen = 1;
    return -1;
  }
  if (a->pos >= 0) {
    a->pos += n;
  }
  *ret_len = static_cast<size_t>(n);
  return 0;
}

int write_fd(file_filter_ctx_t *a, const byte *buf, size_t *ret_len) {
  const size_t size = *ret_len;
  size_t done = 0;
  int rc = 0;
  while (done < size) {
    ssize_t n;
    do {
      n = ::write(a->fp, buf + done, size - done);
    } while (n == -1 && errno == EINTR);
    if (n <= 0) {
      k27_log_error("%s: write error: %s\n", a->fname, std::strerror(n ? errno : EIO));
      a->write_failed = 1;
      rc = K27ERR_FILE_WRITE_ERROR;
      break;
    }
    done += static_cast<size_t>(n);
  }
  *ret_len = done;
  return rc;
}

int free_fd(file_filter_ctx_t *a) {
  int rc = 0;
  if (a->fp != 0 && a->fp != 1) {
    if (iobuf_debug_mode) {
      k27_log_debug("%s: close fd %d\n", a->fname, a->fp);
    }
    // A descriptor that lost bytes is closed for real, never handed out again.
    if (!a->keep_open && fd_cache_close(a->no_cache || a->write_failed ? nullptr : a->fname, a->fp)) {
      k27_log_error("%s: close error: %s\n", a->fname, std::strerror(errno));
      rc = K27ERR_FILE_CLOSE_ERROR;
    }
  }
  xfree(a);
  return rc;
}

// One layer of the given use over descriptor fd.
IOBUF file_layer(int use, FILEP_OR_FD fd, const char *name, int print_only) {
  IOBUF a = iobuf_alloc(use, IOBUF_BUFFER_SIZE);
  size_t len = std::strlen(name);
  auto *fcx = static_cast<file_filter_ctx_t *>(xmalloc_clear(sizeof(file_filter_ctx_t) + len));
  fcx->fp = fd;
  fcx->print_only_name = print_only;
  fcx->pos = -1;
  fcx->start = -1;
  struct stat st;
  if (use == 1 && !::fstat(fd, &st) && S_ISREG(st.st_mode)) {
    fcx->start = ::lseek(fd, 0, SEEK_CUR);
    // Files are read from front to back: a wider readahead window. Advice
    // only, so a failure changes nothing.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  std::memcpy(fcx->fname, name, len + 1);
  if (!print_only) {
    a->real_fname = xstrdup(name);
  }
  a->filter = file_filter;
  a->filter_ov = fcx;
  size_t dummy = 0;
  file_filter(fcx, IOBUFCTRL_DESC, nullptr, reinterpret_cast<byte *>(&a->desc), &dummy);
  file_filter(fcx, IOBUFCTRL_INIT, nullptr, nullptr, &dummy);
  return a;
}

bool is_dash(const char *fname) { return !fname || (fname[0] == '-' && !fname[1]); }

}  // namespace

int file_filter(void *opaque, int control, IOBUF, byte *buf, size_t *ret_len) {
  auto *a = static_cast<file_filter_ctx_t *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      return read_fd(a, buf, ret_len);
    case IOBUFCTRL_FLUSH:
      return write_fd(a, buf, ret_len);
    case IOBUFCTRL_INIT:
      a->eof_seen = 0;
      a->keep_open = 0;
      a->no_cache = 0;
      return 0;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "file_filter(fd)";
      return 0;
    case IOBUFCTRL_FREE:
      return free_fd(a);
    default:
      return 0;
  }
}

void iobuf_enable_special_filenames(int yes) { special_names_enabled = yes; }

int iobuf_is_pipe_filename(const char *fname) {
  return is_dash(fname) || check_special_filename(fname) != -1;
}

int translate_file_handle(int fd, int) { return fd; }

int iobuf_translate_file_handle(int fd, int for_write) { return translate_file_handle(fd, for_write); }

namespace {

// iobuf_open (use 1) and iobuf_create (use 2).
IOBUF open_named(int use, const char *fname) {
  const int out = use == 2;
  if (is_dash(fname)) {
    return file_layer(use, translate_file_handle(out, out), out ? "[stdout]" : "[stdin]", 1);
  }
  int fd = check_special_filename(fname);
  if (fd != -1) {
    return iobuf_fdopen(translate_file_handle(fd, out), out ? "wb" : "rb");
  }
  fd = out ? direct_open(fname, "wb") : fd_cache_open(fname, "rb");
  if (fd == -1) {
    return nullptr;
  }
  IOBUF a = file_layer(use, fd, fname, 0);
  if (out) {
    // A write-only descriptor would be useless to a later read open of the
    // name, and only a real close reports a late write failure.
    iobuf_ioctl(a, 3, 1, nullptr);
  }
  if (iobuf_debug_mode) {
    if (out) {
      k27_log_debug("iobuf-%d.%d: create `%s'\n", a->no, a->subno, fname);
    } else {
      k27_log_debug("iobuf-%d.%d: open `%s' fd=%d\n", a->no, a->subno, fname, fd);
    }
  }
  return a;
}

}  // namespace

IOBUF iobuf_open(const char *fname) { return open_named(1, fname); }

IOBUF iobuf_create(const char *fname) { return open_named(2, fname); }

IOBUF iobuf_create_new(const char *fname, unsigned mode) {
  if (!fname || is_dash(fname)) {
    errno = EINVAL;
    return nullptr;
  }
  fd_cache_invalidate(fname);
  // Exclusive and never through a link: a name planted beforehand, as a
  // file or a link to one, makes the creation fail instead of redirecting it.
  const int fd = ::open(fname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd == -1) {
    return nullptr;
  }
  IOBUF a = file_layer(2, fd, fname, 0);
  iobuf_ioctl(a, 3, 1, nullptr);
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: create new `%s'\n", a->no, a->subno, fname);
  }
  return a;
}

IOBUF iobuf_open_regular(const char *fname) {
  fd_cache_invalidate(fname);
  const int fd = open_regular_file(fname, O_RDONLY);
  if (fd == -1) {
    return nullptr;
  }
  IOBUF a = file_layer(1, fd, fname, 0);
  iobuf_ioctl(a, 3, 1, nullptr);
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: open regular `%s' fd=%d\n", a->no, a->subno, fname, fd);
  }
  return a;
}

IOBUF iobuf_openrw(const char *fname) {
  if (!fname) {
    return nullptr;
  }
  int fd = direct_open(fname, "r+b");
  if (fd == -1) {
    return nullptr;
  }
  IOBUF a = file_layer(2, fd, fname, 0);
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: openrw `%s'\n", a->no, a->subno, fname);
  }
  return a;
}

IOBUF iobuf_fdopen(int fd, const char *mode) {
  char name[32];
  std::snprintf(name, sizeof name, "[fd %d]", fd);
  IOBUF a = file_layer(std::strchr(mode, 'w') ? 2 : 1, fd, name, 1);
  iobuf_ioctl(a, 3, 1, nullptr);
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: fdopen `%s'\n", a->no, a->subno, name);
  }
  return a;
}

IOBUF iobuf_sockopen(int fd, const char *mode) { return iobuf_fdopen(fd, mode); }

IOBUF iobuf_reread(IOBUF a) {
  IOBUF layer = nullptr;
  const file_filter_ctx_t *b = iobuf_file_layer(a, &layer);
  if (!b || layer->use != 1 || b->start < 0) {
    return nullptr;
  }
  // A descriptor of its own, on the same open file: a closes its descriptor
  // at its end of input, and positional reads ignore the shared offset.
  const int fd = ::fcntl(b->fp, F_DUPFD_CLOEXEC, 3);
  if (fd == -1) {
    return nullptr;
  }
  IOBUF r = file_layer(1, fd, b->fname, b->print_only_name);
  auto *rcx = static_cast<file_filter_ctx_t *>(r->filter_ov);
  rcx->no_cache = 1;
  rcx->pos = b->start;
  rcx->start = b->start;
  return r;
}
