// Queries and controls on the file layer at the bottom of a stack: its
// descriptor, names and size, seeking, the ioctl entry point and abandoning
// an output file.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "iobuf-local.h"
#include "util.h"

file_filter_ctx_t *iobuf_file_layer(IOBUF a, IOBUF *layer) {
  if (!a) {
    return nullptr;
  }
  while (a->chain) {
    a = a->chain;
  }
  if (a->filter != file_filter) {
    return nullptr;
  }
  if (layer) {
    *layer = a;
  }
  return static_cast<file_filter_ctx_t *>(a->filter_ov);
}

int iobuf_get_fd(IOBUF a) {
  file_filter_ctx_t *b = iobuf_file_layer(a, nullptr);
  return b ? b->fp : -1;
}

const char *iobuf_get_real_fname(IOBUF a) {
  if (a->real_fname) {
    return a->real_fname;
  }
  file_filter_ctx_t *b = iobuf_file_layer(a, nullptr);
  return b && !b->print_only_name ? b->fname : nullptr;
}

const char *iobuf_get_fname(IOBUF a) {
  file_filter_ctx_t *b = iobuf_file_layer(a, nullptr);
  return b ? b->fname : nullptr;
}

std::int64_t iobuf_get_filelength(IOBUF a, int *overflow) {
  if (overflow) {
    *overflow = 0;
  }
  file_filter_ctx_t *b = iobuf_file_layer(a, nullptr);
  if (!b) {
    return 0;
  }
  struct stat st;
  if (::fstat(b->fp, &st)) {
    k27_log_error("fstat() failed: %s\n", std::strerror(errno));
    return 0;
  }
  return st.st_size;
}

int iobuf_seek(IOBUF a, std::int64_t newpos) {
  IOBUF layer = nullptr;
  file_filter_ctx_t *b = iobuf_file_layer(a, &layer);
  if (!b) {
    return -1;
  }
  // Bytes still buffered for output belong before the old position.
  if (layer->use == 2 && layer->d.len && iobuf_flush(layer)) {
    return -1;
  }
  if (::lseek(b->fp, static_cast<off_t>(newpos), SEEK_SET) == static_cast<off_t>(-1)) {
    k27_log_error("can't lseek: %s\n", std::strerror(errno));
    return -1;
  }
  layer->d.len = 0;
  layer->d.start = 0;
  layer->nbytes = 0;
  layer->nlimit = 0;
  layer->nofast &= ~1;
  layer->ntotal = newpos;
  layer->error = 0;
  b->start = -1;  // the stream no longer begins where it was opened
  return 0;
}

int iobuf_ioctl(IOBUF a, int cmd, int intval, void *ptrval) {
  const char *name = static_cast<const char *>(ptrval);
  if (cmd == 1 || cmd == 3) {
    if (iobuf_debug_mode) {
      k27_log_debug(cmd == 1 ? "iobuf-%d.%d: ioctl `%s' keep=%d\n" : "iobuf-%d.%d: ioctl `%s' no_cache=%d\n",
                    a ? a->no : -1, a ? a->subno : -1, a && a->desc ? a->desc : "?", intval);
    }
    file_filter_ctx_t *b = iobuf_file_layer(a, nullptr);
    if (!b) {
      return -1;
    }
    if (cmd == 1) {
      b->keep_open = intval;
    } else {
      b->no_cache = intval;
    }
    return 0;
  }
  if (cmd == 2 && !a && !intval) {
    if (iobuf_debug_mode) {
      k27_log_debug("iobuf-*.*: ioctl `%s' invalidate\n", name ? name : "[all]");
    }
    return fd_cache_invalidate(name);
  }
  if (cmd == 4 && !a && !intval) {
    if (iobuf_debug_mode) {
      k27_log_debug("iobuf-*.*: ioctl `%s' fsync\n", name ? name : "<null>");
    }
    if (name) {
      return fd_cache_synchronize(name);
    }
  }
  return -1;
}

int iobuf_cancel(IOBUF a) {
  // Only a regular file is taken back: an output named as a device such as
  // /dev/null, a pipe or a symbolic link stays where it is.
  if (a && a->use == 2) {
    const char *s = iobuf_get_real_fname(a);
    struct stat st;
    if (s && *s && !::lstat(s, &st) && S_ISREG(st.st_mode)) {
      ::unlink(s);
    }
  }
  for (IOBUF a2 = a; a2; a2 = a2->chain) {
    if (a2->filter) {
      size_t dummy = 0;
      a2->filter(a2->filter_ov, IOBUFCTRL_CANCEL, a2->chain, nullptr, &dummy);
    }
  }
  return iobuf_close(a);
}
