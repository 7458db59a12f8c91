// A growable memory buffer that collects bytes as they arrive. It may
// gather secret data (agent replies), so storage it gives up is wiped.
#include <cerrno>
#include <cstring>

#include "util.h"

void init_membuf(membuf_t *mb, int initiallen) {
  mb->len = 0;
  mb->size = static_cast<size_t>(initiallen);
  mb->out_of_core = 0;
  mb->buf = static_cast<char *>(xmalloc(mb->size));
}

void put_membuf(membuf_t *mb, const void *buf, size_t len) {
  if (mb->out_of_core) {
    return;
  }
  if (mb->len + len >= mb->size) {
    // Moved by hand rather than by realloc so that the old copy is wiped.
    const size_t size = mb->size + len + 1024;
    char *p = static_cast<char *>(xmalloc(size));
    std::memcpy(p, mb->buf, mb->len);
    wipememory(mb->buf, mb->len);
    xfree(mb->buf);
    mb->buf = p;
    mb->size = size;
  }
  if (len) {
    std::memcpy(mb->buf + mb->len, buf, len);
    mb->len += len;
  }
}

void *get_membuf(membuf_t *mb, size_t *len) {
  if (mb->out_of_core) {
    if (mb->buf) {
      wipememory(mb->buf, mb->len);
      xfree(mb->buf);
      mb->buf = nullptr;
    }
    return nullptr;
  }
  char *p = mb->buf;
  *len = mb->len;
  mb->buf = nullptr;
  mb->out_of_core = ENOMEM;
  return p;
}
