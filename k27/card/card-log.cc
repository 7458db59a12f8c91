// Log helpers of the card code.
#include "card-log.h"

#include <cstdarg>
#include <cstdio>

// Writes formatted text and hex dumps straight to the log's stream; two bytes 0x90 and 0x00 come
// out as "90 00", with a blank between bytes but none after the last.
void log_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(log_stream(), fmt, ap);
  va_end(ap);
}

void log_printhex(const char *text, const void *buf, size_t len) {
  if (text && *text) {
    k27_log_debug("%s ", text);
  }
  const unsigned char *p = static_cast<const unsigned char *>(buf);
  FILE *fp = log_stream();
  for (size_t i = 0; i < len; i++) {
    std::fprintf(fp, i ? " %02X" : "%02X", p[i]);
  }
  if (text) {
    std::fputc('\n', fp);
  }
}
