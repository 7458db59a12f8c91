// The line layer of the agent protocol: buffered line reads with bytes read
// past a line end kept in the attic, line writes, and escaped data lines.
#include <cerrno>
#include <cstring>

#include "taqlin-local.h"
#include "util.h"

namespace {

// A data line is sent once it holds this many characters, so that it never
// exceeds 1000 before its line feed (an escape adds three).
constexpr int kDataLineFull = TAQLIN_LINELENGTH - 4;

// Sends the whole buffer in as many writes as it takes: a short write moves the pointer on, and
// one interrupted by a signal is repeated. A count of 0 is an error too, since retrying it might
// never end.
taqlin_error_t writen(taqlin_context_t ctx, const char *buffer, size_t length) {
  while (length) {
    const ssize_t n = ctx->io->writefnc(ctx, buffer, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return TAQLIN_Write_Error;
    }
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads into buf until a line feed arrives, buf is full or the file ends.
taqlin_error_t readaline(taqlin_context_t ctx, char *buf, size_t buflen, size_t *r_nread) {
  *r_nread = 0;
  while (buflen) {
    const ssize_t n = ctx->io->readfnc(ctx, buf, buflen);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return TAQLIN_Read_Error;
    }
    if (n == 0) {
      ctx->inbound.eof = 1;
      break;
    }
    *r_nread += static_cast<size_t>(n);
    // Searching the n new bytes is enough, as earlier rounds found no line feed. Bytes of later
    // lines may have come along; the caller splits them off.
    if (std::memchr(buf, '\n', static_cast<size_t>(n))) {
      break;
    }
    buf += n;
    buflen -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads and drops the rest of an overlong line up to its line feed, so that
// its tail is never taken for a line of its own; the bytes after the line
// feed wait in the attic.
taqlin_error_t discard_rest_of_line(taqlin_context_t ctx) {
  auto &in = ctx->inbound;
  char buf[TAQLIN_LINELENGTH];
  while (!in.eof) {
    size_t n;
    if (const taqlin_error_t rc = readaline(ctx, buf, sizeof buf, &n)) {
      return rc;
    }
    if (const char *lf = static_cast<const char *>(std::memchr(buf, '\n', n))) {
      const size_t rest = n - static_cast<size_t>(lf - buf) - 1;
      // rest is at most sizeof buf - 1, so it fits the attic and meets the assertion in
      // taqlin_read_line.
      std::memcpy(in.attic.line, lf + 1, rest);
      in.attic.linelen = static_cast<int>(rest);
      break;
    }
  }
  wipememory(buf, sizeof buf);
  return 0;
}

}  // namespace

taqlin_error_t taqlin_read_line(taqlin_context_t ctx) {
  auto &in = ctx->inbound;
  // eof is set by a read that brought no line feed, after the attic had been emptied, so no
  // complete line can be lost by stopping here.
  if (in.eof) {
    return -1;
  }
  char *line = in.line;
  size_t nread = 0;
  if (in.attic.linelen) {
    const size_t atticlen = static_cast<size_t>(in.attic.linelen);
    k27_assert(atticlen < TAQLIN_LINELENGTH);
    std::memcpy(line, in.attic.line, atticlen);
    in.attic.linelen = 0;
    nread = atticlen;
    // A complete line in the attic is served without reading. The peer may have nothing more to
    // send, and a read would then block.
    if (!std::memchr(line, '\n', atticlen)) {
      size_t n;
      const taqlin_error_t rc = readaline(ctx, line + atticlen, TAQLIN_LINELENGTH - atticlen, &n);
      if (rc) {
        return rc;
      }
      nread += n;
    }
  } else {
    const taqlin_error_t rc = readaline(ctx, line, TAQLIN_LINELENGTH, &nread);
    if (rc) {
      return rc;
    }
  }
  if (!nread) {
    k27_assert(ctx->inbound.eof);
    return -1;
  }
  const char *lf = static_cast<const char *>(std::memchr(line, '\n', nread));
  // Without a line feed, either the input ended or the line filled the whole buffer. The line is
  // emptied so that no caller works on a fragment, and an overlong one is reported only after its
  // tail has been dropped.
  if (!lf) {
    *line = 0;
    in.linelen = 0;
    if (in.eof) {
      return TAQLIN_Line_Not_Terminated;
    }
    const taqlin_error_t rc = discard_rest_of_line(ctx);
    return rc ? rc : TAQLIN_Line_Too_Long;
  }
  // For "OK\r\nS x", nread is 7 and n is 3, so rest is 3 and "S x" goes to the attic. The carriage
  // return then lowers n to 2, leaving "OK".
  size_t n = static_cast<size_t>(lf - line);
  const size_t rest = nread - n - 1;
  std::memcpy(in.attic.line, lf + 1, rest);
  in.attic.linelen = static_cast<int>(rest);
  if (n && line[n - 1] == '\r') {
    n--;
  }
  line[n] = 0;
  in.linelen = static_cast<int>(n);
  return 0;
}

// Stops at the first line feed in the text, so one call can never send two protocol lines.
taqlin_error_t taqlin_write_line_raw(taqlin_context_t ctx, const char *line) {
  const char *lf = std::strchr(line, '\n');
  size_t len = lf ? static_cast<size_t>(lf - line) : std::strlen(line);
  if (len > TAQLIN_LINELENGTH - 2) {
    len = TAQLIN_LINELENGTH - 3;
  }
  char buf[TAQLIN_LINELENGTH];
  std::memcpy(buf, line, len);
  buf[len] = '\n';
  return writen(ctx, buf, len + 1);
}

// Collects bytes in outbound.data across calls, so a partly filled line stays there until more
// data or a flush arrives. A write failure is kept in d.error, and later calls then do nothing.
void taqlin_write_data(taqlin_context_t ctx, const unsigned char *buffer, size_t length) {
  auto &d = ctx->outbound.data;
  if (d.error) {
    return;
  }
  static const char hex[] = "0123456789ABCDEF";
  char *line = d.line;
  int linelen = d.linelen;
  for (size_t i = 0; i < length; i++) {
    // The prefix is added only when a byte follows, so a length of 0 means nothing is pending and
    // a flush sends no empty data line.
    if (!linelen) {
      line[0] = 'D';
      line[1] = ' ';
      linelen = 2;
    }
    const unsigned char c = buffer[i];
    // These three bytes would break the line framing or the escaping itself: "%" goes out as "%25"
    // and a line feed as "%0A".
    if (c == '%' || c == '\r' || c == '\n') {
      line[linelen++] = '%';
      line[linelen++] = hex[c >> 4];
      line[linelen++] = hex[c & 15];
    } else {
      line[linelen++] = static_cast<char>(c);
    }
    if (linelen >= kDataLineFull) {
      line[linelen++] = '\n';
      const taqlin_error_t rc = writen(ctx, line, static_cast<size_t>(linelen));
      linelen = 0;
      if (rc) {
        d.error = rc;
        break;
      }
    }
  }
  // Reached after a failed write as well, where the length is already 0.
  d.linelen = linelen;
}

taqlin_error_t taqlin_flush_data(taqlin_context_t ctx) {
  auto &d = ctx->outbound.data;
  if (!d.error && d.linelen) {
    d.line[d.linelen++] = '\n';
    d.error = writen(ctx, d.line, static_cast<size_t>(d.linelen));
  }
  d.linelen = 0;
  return d.error;
}

// A null buffer with length 0 ends the data: the pending line is flushed and "END" follows, unless
// a data line failed earlier. A null buffer with a length is refused.
taqlin_error_t taqlin_send_data(taqlin_context_t ctx, const void *buffer, size_t length) {
  if (!ctx || (!buffer && length)) {
    return TAQLIN_Invalid_Value;
  }
  if (buffer) {
    taqlin_write_data(ctx, static_cast<const unsigned char *>(buffer), length);
    return ctx->outbound.data.error;
  }
  const taqlin_error_t rc = taqlin_flush_data(ctx);
  return rc ? rc : taqlin_write_line_raw(ctx, "END");
}

// Checks just the context; line must not be null, as it is searched straight away.
taqlin_error_t taqlin_write_line(taqlin_context_t ctx, const char *line) {
  if (!ctx) {
    return TAQLIN_Invalid_Value;
  }
  return taqlin_write_line_raw(ctx, line);
}

void taqlin_log_sanitized(FILE *fp, const char *string) {
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(string); *s; s++) {
    const char *esc = nullptr;
    switch (*s) {
      case '\b': esc = "\\b"; break;
      case '\n': esc = "\\n"; break;
      case '\v': esc = "\\v"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default: break;
    }
    // A tab has no short form here and comes out as "\x09"; bytes from 0x80 up pass unchanged.
    if (esc) {
      std::fputs(esc, fp);
    } else if (*s < 0x20 || *s == 0x7f) {  // ASCII that does not print
      std::fprintf(fp, "\\x%02x", *s);
    } else {
      std::putc(*s, fp);
    }
  }
}
