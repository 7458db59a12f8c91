// The digest filter: data read through it is hashed into one or two digest
// handles on its way, for detached and one-pass signatures.
#include "filter.h"
#include "util.h"

int md_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *mfx = static_cast<md_filter_context_t *>(opaque);
  if (control == IOBUFCTRL_DESC) {
    *reinterpret_cast<const char **>(buf) = "md_filter";
    return 0;
  }
  if (control != IOBUFCTRL_UNDERFLOW) {
    return 0;
  }
  size_t size = *ret_len;
  if (mfx->maxbuf_size && size > mfx->maxbuf_size) {
    size = mfx->maxbuf_size;
  }
  const int n = iobuf_read(a, buf, static_cast<unsigned>(size));
  if (n <= 0) {
    *ret_len = 0;
    return -1;
  }
  md_write(mfx->md, buf, static_cast<size_t>(n));
  if (mfx->md2) {
    md_write(mfx->md2, buf, static_cast<size_t>(n));
  }
  *ret_len = static_cast<size_t>(n);
  return 0;
}

void free_md_filter_context(md_filter_context_t *mfx) {
  md_close(mfx->md);
  md_close(mfx->md2);
  mfx->md = nullptr;
  mfx->md2 = nullptr;
  mfx->maxbuf_size = 0;
}
