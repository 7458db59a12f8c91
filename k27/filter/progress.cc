// The progress filter: passes the data read through it unchanged and tells
// the status descriptor how far reading has come, at most once a second.
#include <cstdio>

#include "filter.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The name is cut to 20 bytes so that a long one leaves room for the two numbers; without a name a
// question mark stands in.
void write_progress(const progress_filter_context_t *pfx) {
  char text[50];
  std::snprintf(text, sizeof text, "%.20s ? %lu %lu", pfx->what ? pfx->what : "?", pfx->offset, pfx->total);
  write_status_text(STATUS_PROGRESS, text);
}

}  // namespace

int progress_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *pfx = static_cast<progress_filter_context_t *>(opaque);
  switch (control) {
    case IOBUFCTRL_INIT:
      pfx->last = 0;
      pfx->offset = 0;
      pfx->last_time = make_timestamp();
      write_progress(pfx);
      return 0;
    case IOBUFCTRL_UNDERFLOW: {
      // The clock is read before the data, so a read that blocks for long is charged to the second
      // in which it began.
      const u32 now = make_timestamp();
      const int n = iobuf_read(a, buf, static_cast<unsigned>(*ret_len));
      int rc = 0;
      if (n < 0) {
        *ret_len = 0;
        rc = -1;
      } else {
        *ret_len = static_cast<size_t>(n);
        pfx->offset += static_cast<unsigned long>(n);
      }
      // Three blocks of 8192 bytes read within the second of the INIT call print nothing; the end
      // of input then prints 24576, because offset still differs from last. Input that ends with
      // nothing new since the last line adds none, unless the second has changed.
      if (now != pfx->last_time || (rc == -1 && pfx->offset != pfx->last)) {
        write_progress(pfx);
        pfx->last = pfx->offset;
        pfx->last_time = now;
      }
      return rc;
    }
    case IOBUFCTRL_FREE:
      xfree(pfx->what);
      pfx->what = nullptr;
      return 0;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "progress_filter";
      return 0;
    default:
      return 0;
  }
}

void handle_progress(progress_filter_context_t *pfx, IOBUF inp, const char *name) {
  if (!pfx || !opt.enable_progress_filter || !is_status_enabled()) {
    return;
  }
  unsigned long total;
  if (iobuf_is_pipe_filename(name) || !*name) {
    total = opt.set_filesize;
  } else {
    int overflow;
    total = static_cast<u32>(iobuf_get_filelength(inp, &overflow));
  }
  // Name and total must be in place before the push, since the INIT call already prints them. The
  // context owns this copy until the FREE call or a failed push releases it.
  pfx->what = xstrdup(name ? name : "stdin");
  pfx->total = total;
  if (iobuf_push_filter(inp, progress_filter, pfx)) {
    // Progress lines are optional: the input is read without them.
    xfree(pfx->what);
    pfx->what = nullptr;
  }
}
