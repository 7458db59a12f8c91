// The status stream: one line per event, "[ORVIX:] " and a keyword with an
// optional argument, flushed after every line.
#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cipher.h"
#include "main.h"
#include "options.h"
#include "status-local.h"
#include "util.h"

namespace {

// Event lines go to one shared stream, statusfp, which set_status_fd selects and which stays null
// while status output is off. The writers first check that a stream is open and that the code may
// pass during automatic key retrieval, and otherwise return without output. They then put out
// prefix, keyword and escaped argument, and finish in end_line, which flushes and may end the run
// on a write error. Opening a stream also registers progress_cb with the key generators, whose
// events come back through write_status_text.
FILE *statusfp;
int last_fd = -1;

// Indexed directly by status code, so the order must follow the enum in status.h: STATUS_GOODSIG
// is 4 and finds the fifth entry. Slots 0 and 78 hold "?" to keep the later names in place.
constexpr const char *kStatusNames[] = {
    "?",
    "ENTER",
    "LEAVE",
    "ABORT",
    "GOODSIG",
    "BADSIG",
    "ERRSIG",
    "BADARMOR",
    "RSA_OR_IDEA",
    "KEYEXPIRED",
    "KEYREVOKED",
    "TRUST_UNDEFINED",
    "TRUST_NEVER",
    "TRUST_MARGINAL",
    "TRUST_FULLY",
    "TRUST_ULTIMATE",
    "SHM_INFO",
    "SHM_GET",
    "SHM_GET_BOOL",
    "SHM_GET_HIDDEN",
    "NEED_PASSPHRASE",
    "VALIDSIG",
    "SIG_ID",
    "ENC_TO",
    "NODATA",
    "BAD_PASSPHRASE",
    "NO_PUBKEY",
    "NO_SECKEY",
    "NEED_PASSPHRASE_SYM",
    "DECRYPTION_FAILED",
    "DECRYPTION_OKAY",
    "MISSING_PASSPHRASE",
    "GOOD_PASSPHRASE",
    "GOODMDC",
    "BADMDC",
    "ERRMDC",
    "IMPORTED",
    "IMPORT_RES",
    "FILE_START",
    "FILE_DONE",
    "FILE_ERROR",
    "BEGIN_DECRYPTION",
    "END_DECRYPTION",
    "BEGIN_ENCRYPTION",
    "END_ENCRYPTION",
    "DELETE_PROBLEM",
    "GET_BOOL",
    "GET_LINE",
    "GET_HIDDEN",
    "GOT_IT",
    "PROGRESS",
    "SIG_CREATED",
    "SESSION_KEY",
    "NOTATION_NAME",
    "NOTATION_DATA",
    "POLICY_URL",
    "BEGIN_STREAM",
    "END_STREAM",
    "KEY_CREATED",
    "USERID_HINT",
    "UNEXPECTED",
    "INV_RECP",
    "NO_RECP",
    "ALREADY_SIGNED",
    "SIGEXPIRED deprecated-use-keyexpired-instead",
    "EXPSIG",
    "EXPKEYSIG",
    "ATTRIBUTE",
    "IMPORT_OK",
    "IMPORT_CHECK",
    "REVKEYSIG",
    "CARDCTRL",
    "NEWSIG",
    "PLAINTEXT",
    "PLAINTEXT_LENGTH",
    "KEY_NOT_CREATED",
    "NEED_PASSPHRASE_PIN",
    "SIG_SUBPACKET",
    "?",
    "SC_OP_FAILURE",
    "SC_OP_SUCCESS",
    "BACKUP_KEY_CREATED",
    "PKA_TRUST_BAD",
    "PKA_TRUST_GOOD",
    "BEGIN_SIGNING",
    "ERROR",
};
// Catches a name missing from or added to the table, but not two names in the wrong order.
static_assert(DIM(kStatusNames) == STATUS_ERROR + 1);

// While a key is fetched automatically only the import and prompt lines pass.
bool status_currently_allowed(int no) {
  if (!glo_ctrl.in_auto_key_retrieve) {
    return true;
  }
  switch (no) {
    case STATUS_GET_BOOL:
    case STATUS_GET_LINE:
    case STATUS_GET_HIDDEN:
    case STATUS_GOT_IT:
    case STATUS_IMPORTED:
    case STATUS_IMPORT_OK:
    case STATUS_IMPORT_CHECK:
    case STATUS_IMPORT_RES:
      return true;
    default:
      return false;
  }
}

// Ends a line. A stream that cannot be written ends the run when the user
// asked for that; it then fails (status 2) rather than looking finished.
void end_line() {
  std::putc('\n', statusfp);
  // The flush comes before the option test, so it runs for every line whether or not the option is
  // set. The stream's error flag is sticky, so an earlier failed write counts as well.
  if ((std::fflush(statusfp) || std::ferror(statusfp)) && opt.exit_on_status_write_error) {
    // Saved at once, since the translation and log calls may change errno.
    const int err = errno;
    k27_log_error(_("error writing to the status stream: %s\n"), std::strerror(err));
    k27_exit(2);
  }
}

}  // namespace

void set_status_fd(int fd) {
  // Going on with the descriptor in use would do harm: above 2, the fclose below closes the
  // descriptor itself, and fdopen would then fail on it.
  if (fd != -1 && last_fd == fd) {
    return;
  }
  // Standard output and standard error are only borrowed and must stay open for the rest of the
  // program.
  if (statusfp && statusfp != stdout && statusfp != stderr) {
    std::fclose(statusfp);
  }
  statusfp = nullptr;
  if (fd == -1) {
    return;
  }
  if (fd == 1) {
    statusfp = stdout;
  } else if (fd == 2) {
    statusfp = stderr;
  } else {
    statusfp = ::fdopen(fd, "w");
  }
  if (!statusfp) {
    k27_log_fatal("can't open fd %d for status output: %s\n", fd, std::strerror(errno));
  }
  last_fd = fd;
  // The label comes back as the "what" argument of progress_cb, which only reads it, so casting
  // away const is harmless.
  register_primegen_progress(progress_cb, const_cast<char *>("primegen"));
  register_pk_dsa_progress(progress_cb, const_cast<char *>("pk_dsa"));
  register_pk_elg_progress(progress_cb, const_cast<char *>("pk_elg"));
}

int is_status_enabled(void) { return statusfp != nullptr; }

int status_is_stdout(void) { return statusfp == stdout; }

const char *get_status_string(int no) {
  if (no < 0 || no >= static_cast<int>(DIM(kStatusNames))) {
    return "?";
  }
  return kStatusNames[no];
}

void write_status(int no) { write_status_text(no, nullptr); }

void write_status_text(int no, const char *text) {
  if (!statusfp || !status_currently_allowed(no)) {
    return;
  }
  std::fputs("[ORVIX:] ", statusfp);
  std::fputs(get_status_string(no), statusfp);
  if (text) {
    std::putc(' ', statusfp);
    for (; *text; text++) {
      // A raw line break would end the status line early, and the rest of the text would read as a
      // line of its own.
      if (*text == '\n') {
        std::fputs("\\n", statusfp);
      } else if (*text == '\r') {
        std::fputs("\\r", statusfp);
      } else {
        std::putc(static_cast<unsigned char>(*text), statusfp);
      }
    }
  }
  end_line();
}

void write_status_text_and_buffer(int no, const char *string, const char *buffer, size_t len,
                                  int wrap) {
  if (!statusfp || !status_currently_allowed(no)) {
    return;
  }
  // Bytes up to the limit are escaped; wrap -1 lets the blank through.
  unsigned lower_limit = ' ';
  if (wrap == -1) {
    lower_limit--;
    wrap = 0;
  }
  const char *keyword = get_status_string(no);
  std::fprintf(statusfp, "[ORVIX:] %s ", keyword);
  size_t count = 0;
  if (string) {
    std::fputs(string, statusfp);
    // The string counts toward the first line: with wrap 250 and a string of 10 characters, 240
    // bytes of buffer follow before the first split.
    count = std::strlen(string);
  }
  for (size_t i = 0; i < len; i++) {
    // Counts input bytes, not their escaped width. With wrap 4 and no string, 10 bytes make lines
    // of 4, 4 and 2; continuation lines repeat the keyword but not the string.
    if (wrap > 0 && count + 1 > static_cast<size_t>(wrap)) {
      std::putc('\n', statusfp);
      std::fprintf(statusfp, "[ORVIX:] %s ", keyword);
      count = 0;
    }
    const unsigned c = static_cast<unsigned char>(buffer[i]);
    // The percent sign is escaped too, so a reader can undo the escaping: "a b%" becomes
    // "a%20b%25", or "a b%25" with wrap -1.
    if (c == '%' || c <= lower_limit || c == 0x7f) {
      std::fprintf(statusfp, "%%%02X", c);
    } else {
      std::putc(static_cast<int>(c), statusfp);
    }
    count++;
  }
  end_line();
}

void write_status_buffer(int no, const char *buffer, size_t len, int wrap) {
  write_status_text_and_buffer(no, nullptr, buffer, len, wrap);
}

void progress_cb(void *what, int c) {
  char buf[50];
  // A line feed is reported as "X 100 100"; another character appears as itself, so "primegen" and
  // '.' give "primegen . 0 0". The label is cut at 20 characters, which keeps both forms well
  // within buf.
  if (c == '\n') {
    std::snprintf(buf, sizeof buf, "%.20s X 100 100", static_cast<const char *>(what));
  } else {
    std::snprintf(buf, sizeof buf, "%.20s %c 0 0", static_cast<const char *>(what), c);
  }
  write_status_text(STATUS_PROGRESS, buf);
}
