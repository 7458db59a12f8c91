// The filter stack: creating layers, pushing and popping filters, closing.
// The caller's handle is always the head and its node never moves: a push
// copies the head into a new node below it, a pop copies the node below back.
#include <cstring>

#include "iobuf-local.h"
#include "util.h"

namespace {

int stream_counter;

const char *desc_or(const IOBUF a, const char *none) { return a->desc ? a->desc : none; }

}  // namespace

void iobuf_release_buffer(byte *buf, size_t size) {
  if (buf) {
    ::explicit_bzero(buf, size);
    xfree(buf);
  }
}

int iobuf_free_filter(IOBUF a, const char *fail_fmt) {
  size_t dummy = 0;
  int rc = a->filter(a->filter_ov, IOBUFCTRL_FREE, a->chain, nullptr, &dummy);
  if (rc) {
    k27_log_error(fail_fmt, k27_errstr(rc));
  }
  if (a->filter_ov_owner) {
    xfree(a->filter_ov);
  }
  return rc;
}

void iobuf_take_lower(IOBUF a) {
  IOBUF b = a->chain;
  k27_assert(b);
  iobuf_release_buffer(a->d.buf, a->d.size);
  xfree(a->real_fname);
  iobuf_release_buffer(a->unget.buf, a->unget.size);
  std::memcpy(a, b, sizeof *a);
  xfree(b);
}

IOBUF iobuf_alloc(int use, size_t bufsize) {
  IOBUF a = static_cast<IOBUF>(xmalloc_clear(sizeof *a));
  a->use = use;
  a->d.buf = static_cast<byte *>(xmalloc(bufsize));
  a->d.size = bufsize;
  a->no = ++stream_counter;
  return a;
}

IOBUF iobuf_temp(void) { return iobuf_alloc(3, IOBUF_BUFFER_SIZE); }

IOBUF iobuf_temp_with_content(const char *buffer, size_t length) {
  IOBUF a = iobuf_alloc(3, length);
  if (length) {
    std::memcpy(a->d.buf, buffer, length);
  }
  a->d.len = length;
  return a;
}

int iobuf_close(IOBUF a) {
  int rc = 0;
  while (a) {
    IOBUF below = a->chain;
    if (a->use == 2 && a->filter) {
      int r = iobuf_flush(a);
      if (r) {
        k27_log_error("iobuf_flush failed on close: %s\n", k27_errstr(r));
        if (!rc) {
          rc = r;
        }
      }
    }
    // An earlier flush that failed lost bytes even if the caller ignored it.
    if (!rc && a->use == 2 && a->error) {
      rc = a->error > 0 ? a->error : K27ERR_FILE_WRITE_ERROR;
    }
    if (iobuf_debug_mode) {
      k27_log_debug("iobuf-%d.%d: close `%s'\n", a->no, a->subno, desc_or(a, "?"));
    }
    if (a->filter) {
      int r = iobuf_free_filter(a, "IOBUFCTRL_FREE failed on close: %s\n");
      if (!rc) {
        rc = r;
      }
    }
    xfree(a->real_fname);
    iobuf_release_buffer(a->d.buf, a->d.size);
    iobuf_release_buffer(a->unget.buf, a->unget.size);
    xfree(a);
    a = below;
  }
  return rc;
}

int iobuf_push_filter(IOBUF a, iobuf_filter_fn f, void *ov) { return iobuf_push_filter2(a, f, ov, 0); }

int iobuf_push_filter2(IOBUF a, iobuf_filter_fn f, void *ov, int rel_ov) {
  if (a->directfp) {
    BUG();
  }
  if (a->use == 2) {
    int rc = iobuf_flush(a);
    if (rc) {
      return rc;
    }
  }
  IOBUF b = static_cast<IOBUF>(xmalloc(sizeof *b));
  std::memcpy(b, a, sizeof *b);
  b->real_fname = a->real_fname ? xstrdup(a->real_fname) : nullptr;
  // Pushback bytes stay with the head, which is read first.
  b->unget = {};
  b->nofast &= ~2;

  a->filter = nullptr;
  a->filter_ov = nullptr;
  a->filter_ov_owner = 0;
  a->filter_eof = 0;
  if (a->use == 3) {
    a->use = 2;
  }
  if (a->use == 2) {
    // b receives what the new filter writes; bytes in the head pass through it.
    b->d.buf = static_cast<byte *>(xmalloc(a->d.size));
    b->d.len = 0;
    b->d.start = 0;
  } else {
    // Unread bytes stay in b and are the first the new filter reads.
    a->d.buf = static_cast<byte *>(xmalloc(a->d.size));
    a->d.len = 0;
    a->d.start = 0;
  }
  a->ntotal = b->ntotal + b->nbytes;
  a->nbytes = 0;
  a->nlimit = 0;
  a->nofast &= ~1;
  a->chain = b;
  a->opaque = b->opaque;
  a->filter = f;
  a->filter_ov = ov;
  a->filter_ov_owner = rel_ov;
  a->subno = b->subno + 1;

  size_t dummy = 0;
  a->desc = nullptr;
  f(ov, IOBUFCTRL_DESC, nullptr, reinterpret_cast<byte *>(&a->desc), &dummy);
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: push `%s'\n", a->no, a->subno, desc_or(a, "?"));
    iobuf_print_chain(a);
  }
  int rc = f(ov, IOBUFCTRL_INIT, a->chain, nullptr, &dummy);
  if (rc) {
    k27_log_error("IOBUFCTRL_INIT failed: %s\n", k27_errstr(rc));
  }
  return rc;
}

int pop_filter(IOBUF a, iobuf_filter_fn f, void *ov) {
  if (!a->filter) {
    // The head's filter ended at its end of input; the layer below takes over.
    iobuf_take_lower(a);
    return 0;
  }
  IOBUF b = a;
  while (b && !(b->filter == f && (!ov || b->filter_ov == ov))) {
    b = b->chain;
  }
  if (!b) {
    k27_log_bug("pop_filter(): filter function not found\n");
  }
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: pop `%s'\n", a->no, a->subno, desc_or(a, "?"));
  }
  // Only the head can be removed; check before the filter is told anything.
  if (b == a && !b->chain) {
    k27_log_bug("can't remove the last filter from the chain\n");
  }
  if (b != a && !b->chain) {
    k27_log_bug("Ohh jeee, trying to remove a head filter\n");
  }
  if (b != a) {
    k27_log_bug("Ohh jeee, trying to remove an intermediate filter\n");
  }
  if (a->use == 2) {
    int rc = iobuf_flush(a);
    if (rc) {
      k27_log_error("iobuf_flush failed in pop_filter: %s\n", k27_errstr(rc));
      return rc;
    }
  }
  // Once FREE has been sent the context is gone: the layer goes whatever the
  // result, so that nothing calls the freed filter again.
  int rc = iobuf_free_filter(a, "IOBUFCTRL_FREE failed: %s\n");
  iobuf_take_lower(a);
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: popped filter\n", a->no, a->subno);
  }
  return rc;
}

int iobuf_print_chain(IOBUF a) {
  if (!iobuf_debug_mode) {
    return 0;
  }
  for (; a; a = a->chain) {
    const char *desc = "[none]";
    if (a->filter) {
      size_t dummy = 0;
      desc = nullptr;
      a->filter(a->filter_ov, IOBUFCTRL_DESC, nullptr, reinterpret_cast<byte *>(&desc), &dummy);
    }
    k27_log_debug("iobuf chain: %d.%d `%s' filter_eof=%d start=%d len=%d\n", a->no, a->subno,
                  desc ? desc : "?", a->filter_eof, static_cast<int>(a->d.start),
                  static_cast<int>(a->d.len));
  }
  return 0;
}

int iobuf_flush_temp(IOBUF temp) {
  while (temp->chain) {
    int rc = pop_filter(temp, temp->filter, nullptr);
    if (rc) {
      return rc;
    }
  }
  return 0;
}

int iobuf_write_temp(IOBUF a, IOBUF temp) {
  int rc = iobuf_flush_temp(temp);
  if (rc) {
    return rc;
  }
  return iobuf_write(a, temp->d.buf, temp->d.len);
}

size_t iobuf_temp_to_buffer(IOBUF a, byte *buffer, size_t buflen) {
  size_t n = a->d.len < buflen ? a->d.len : buflen;
  if (n) {
    std::memcpy(buffer, a->d.buf, n);
  }
  return n;
}
