// Writing to a stack: buffering, flushing through the head filter, and the
// growth of temporary (memory) streams.
#include <cstring>

#include "iobuf-local.h"
#include "util.h"

namespace {

// A memory stream grows geometrically (at least by one default buffer), so
// that collecting n bytes costs O(n) copying. The old buffer is wiped.
void grow_temp(IOBUF a) {
  size_t newsize = a->d.size + (a->d.size > IOBUF_BUFFER_SIZE ? a->d.size : IOBUF_BUFFER_SIZE);
  if (iobuf_debug_mode) {
    k27_log_debug("increasing temp iobuf from %lu to %lu\n", static_cast<unsigned long>(a->d.size),
                  static_cast<unsigned long>(newsize));
  }
  byte *newbuf = static_cast<byte *>(xmalloc(newsize));
  if (a->d.len) {
    std::memcpy(newbuf, a->d.buf, a->d.len);
  }
  iobuf_release_buffer(a->d.buf, a->d.size);
  a->d.buf = newbuf;
  a->d.size = newsize;
}

// Hands len bytes at buf to the filter of the output layer a, as a flush of
// its buffer does. d.len becomes 0 in every case: bytes a filter did not
// take are dropped.
int flush_bytes(IOBUF a, byte *buf, size_t len) {
  if (a->use != 2) {
    k27_log_bug("flush on non-output iobuf\n");
  }
  if (!a->filter) {
    k27_log_bug("iobuf_flush: no filter\n");
  }
  size_t done = len;
  int rc = a->filter(a->filter_ov, IOBUFCTRL_FLUSH, a->chain, buf, &done);
  if (!rc && done != len) {
    k27_log_info("iobuf_flush did not write all!\n");
    rc = K27ERR_FILE_WRITE_ERROR;
  }
  if (rc) {
    a->error = rc;
  }
  a->d.len = 0;
  return rc;
}

// The built-in file and partial-length filters only read the bytes of a
// flush, so these can come straight from a writer's memory; any other filter
// may transform its buffer in place and always gets the layer's own.
bool flushes_from_caller(const IOBUF a) {
  return a->use == 2 && (a->filter == file_filter || a->filter == block_filter);
}

}  // namespace

int iobuf_flush(IOBUF a) {
  if (a->use == 3) {
    grow_temp(a);
    return 0;
  }
  return flush_bytes(a, a->d.buf, a->d.len);
}

int iobuf_writebyte(IOBUF a, unsigned c) {
  if (a->d.len == a->d.size && iobuf_flush(a)) {
    return -1;
  }
  k27_assert(a->d.len < a->d.size);
  a->d.buf[a->d.len++] = static_cast<byte>(c);
  return 0;
}

int iobuf_write(IOBUF a, const void *buffer, size_t buflen) {
  const byte *buf = static_cast<const byte *>(buffer);
  while (buflen) {
    if (!a->d.len && buflen > a->d.size && flushes_from_caller(a)) {
      // A whole buffer with more bytes behind it would be copied in and
      // flushed at once: the filter gets the same bytes without the copy.
      if (flush_bytes(a, const_cast<byte *>(buf), a->d.size)) {
        return -1;
      }
      buf += a->d.size;
      buflen -= a->d.size;
      continue;
    }
    size_t room = a->d.size - a->d.len;
    size_t size = room < buflen ? room : buflen;
    if (size) {
      std::memcpy(a->d.buf + a->d.len, buf, size);
      a->d.len += size;
      buf += size;
      buflen -= size;
    }
    if (buflen && iobuf_flush(a)) {
      return -1;
    }
  }
  return 0;
}

int iobuf_writestr(IOBUF a, const char *s) {
  for (; *s; s++) {
    if (iobuf_put(a, static_cast<byte>(*s))) {
      return -1;
    }
  }
  return 0;
}
