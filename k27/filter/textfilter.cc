// Canonical text: the text filter, which turns local lines into lines ending
// in CR LF for text-mode signing and encryption, and the copy of the body of
// a clear-signed message, dash-escaped on output and hashed in canonical form.
#include <cstring>

#include "filter.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

int text_underflow(text_filter_context_t *tfx, IOBUF a, byte *buf, size_t *ret_len) {
  // Two bytes of the block stay free.
  const size_t size = *ret_len - 2;
  size_t len = 0;
  int rc = 0;
  while (len < size) {
    if (tfx->buffer_pos < tfx->buffer_len) {
      size_t k = tfx->buffer_len - tfx->buffer_pos;
      if (k > size - len) {
        k = size - len;
      }
      std::memcpy(buf + len, tfx->buffer + tfx->buffer_pos, k);
      len += k;
      tfx->buffer_pos += static_cast<unsigned>(k);
      continue;
    }
    unsigned maxlen = TEXT_MAX_LINELEN;
    tfx->buffer_pos = 0;
    tfx->buffer_len = iobuf_read_line(a, &tfx->buffer, &tfx->buffer_size, &maxlen);
    if (!maxlen) {
      tfx->truncated++;
    }
    if (!tfx->buffer_len) {
      if (!len) {
        rc = -1;
      }
      break;
    }
    const bool lf = tfx->buffer[tfx->buffer_len - 1] == '\n';
    tfx->buffer_len = trim_trailing_chars(tfx->buffer, tfx->buffer_len, opt.rfc2440_text ? " \t\r\n" : "\r\n");
    if (lf) {
      // iobuf_read_line leaves room for three more bytes.
      tfx->buffer[tfx->buffer_len++] = '\r';
      tfx->buffer[tfx->buffer_len++] = '\n';
    }
  }
  *ret_len = len;
  return rc;
}

}  // namespace

unsigned len_without_trailing_chars(const byte *line, unsigned len, const char *trimchars) {
  return check_trailing_chars(line, len, trimchars);
}

int text_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *tfx = static_cast<text_filter_context_t *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      k27_assert(*ret_len > 10);
      return text_underflow(tfx, a, buf, ret_len);
    case IOBUFCTRL_FREE:
      if (tfx->truncated) {
        k27_log_error(_("can't handle text lines longer than %d characters\n"), TEXT_MAX_LINELEN);
      }
      xfree(tfx->buffer);
      tfx->buffer = nullptr;
      tfx->buffer_size = tfx->buffer_len = tfx->buffer_pos = 0;
      return 0;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "text_filter";
      return 0;
    default:
      return 0;
  }
}

int copy_clearsig_text(IOBUF out, IOBUF inp, MD_HANDLE md, int escape_dash, int escape_from, int pgp2mode) {
  if (!opt.pgp2_workarounds) {
    pgp2mode = 0;
  }
  if (!escape_dash) {
    escape_from = 0;
  }
  write_status(STATUS_BEGIN_SIGNING);

  byte *buffer = nullptr;
  unsigned bufsize = 0;
  int truncated = 0;
  bool pending_lf = false;
  int rc = 0;
  for (;;) {
    unsigned maxlen = TEXT_MAX_LINELEN;
    const unsigned n = iobuf_read_line(inp, &buffer, &bufsize, &maxlen);
    if (!maxlen) {
      truncated++;
    }
    if (!n) {
      break;
    }
    if (md) {
      if (!escape_dash) {
        md_write(md, buffer, n);
      } else {
        // Canonical text: CR LF between lines, no trailing white space and
        // no line end after the last line.
        if (pending_lf) {
          md_putc(md, '\r');
          md_putc(md, '\n');
        }
        md_write(md, buffer, len_without_trailing_chars(buffer, n, pgp2mode ? " \r\n" : " \t\r\n"));
      }
    }
    pending_lf = buffer[n - 1] == '\n';
    const bool escape =
        escape_dash && (buffer[0] == '-' || (escape_from && n > 4 && !std::memcmp(buffer, "From ", 5)));
    if ((escape && iobuf_write(out, "- ", 2)) || iobuf_write(out, buffer, n)) {
      rc = K27ERR_FILE_WRITE_ERROR;
      break;
    }
  }
  if (!rc && !pending_lf) {
    if (iobuf_writebyte(out, '\n')) {
      rc = K27ERR_FILE_WRITE_ERROR;
    }
    if (!escape_dash && md) {
      md_putc(md, '\n');
    }
  }
  if (truncated) {
    // A cut line would be signed as text the user did not write.
    k27_log_error(_("input line longer than %d characters\n"), TEXT_MAX_LINELEN);
    if (!rc) {
      rc = K27ERR_RESOURCE_LIMIT;
    }
  }
  xfree(buffer);
  return rc;
}
