// The status lines through which the built-in card application reports
// card data to its caller, and two small services it shares with the card
// connection.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app-common.h"
#include "cipher.h"
#include "util.h"

namespace {

// Bytes of keyword, separators and values one line carries at most.
constexpr size_t MAX_STATUS_COUNT = 948;
// The buffer of send_status_direct.
constexpr size_t DIRECT_LINE_SIZE = 950;

void deliver(ctrl_t ctrl, const char *line) {
  if (ctrl && ctrl->status_cb) {
    ctrl->status_cb(ctrl->status_cb_arg, line);
  }
}

}  // namespace

void send_status_info(ctrl_t ctrl, const char *keyword, ...) {
  // Each counted byte takes at most three characters once escaped.
  char line[MAX_STATUS_COUNT * 3 + 1];
  char *p = line;
  size_t count = 0;
  for (; *keyword && count < MAX_STATUS_COUNT; keyword++, count++) {
    *p++ = *keyword;
  }
  va_list ap;
  va_start(ap, keyword);
  const unsigned char *value;
  while ((value = va_arg(ap, const unsigned char *))) {
    size_t valuelen = va_arg(ap, size_t);
    if (!valuelen) {
      continue;
    }
    if (count && count < MAX_STATUS_COUNT) {
      *p++ = ' ';
      count++;
    }
    for (; valuelen && count < MAX_STATUS_COUNT; valuelen--, value++, count++) {
      // '%' is escaped too: the reader of these lines decodes every
      // percent sign followed by two hex digits.
      if (*value < ' ' || *value == '+' || *value == '%') {
        static const char digits[] = "0123456789ABCDEF";
        *p++ = '%';
        *p++ = digits[*value >> 4];
        *p++ = digits[*value & 15];
      } else if (*value == ' ') {
        *p++ = '+';
      } else {
        *p++ = static_cast<char>(*value);
      }
    }
  }
  va_end(ap);
  *p = 0;
  deliver(ctrl, line);
}

void send_status_direct(ctrl_t ctrl, const char *keyword, const char *args) {
  if (args && std::strchr(args, '\n')) {
    k27_log_error("error: LF detected in status line - not sending\n");
    return;
  }
  char line[DIRECT_LINE_SIZE];
  if (args && *args) {
    std::snprintf(line, sizeof line, "%s %s", keyword, args);
  } else {
    std::snprintf(line, sizeof line, "%s", keyword);
  }
  deliver(ctrl, line);
}

int app_get_serial_and_stamp(app_t app, char **serial, time_t *stamp) {
  if (!app || !serial || !stamp) {
    return K27ERR_INVALID_ARGUMENT;
  }
  char *buf = static_cast<char *>(xmalloc(app->serialnolen * 2 + 1));
  bin2hex(app->serialno, app->serialnolen, buf);
  *serial = buf;
  *stamp = 0;
  return 0;
}

void qerb_md_hash_buffer(int algo, void *digest, const void *buffer, size_t length) {
  if (check_digest_algo(algo)) {
    BUG();
  }
  MD_HANDLE h = md_open(algo, 0);
  md_write(h, static_cast<const byte *>(buffer), length);
  md_final(h);
  std::memcpy(digest, md_read(h, algo), md_digest_length(algo));
  md_close(h);
}

const char *qerb_md_algo_name(int algo) {
  const char *s = digest_algo_to_string(algo);
  return s ? s : "?";
}
