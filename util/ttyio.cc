// Terminal input and output: prompts, typed lines and passphrases go to and
// come from the controlling terminal, so that standard input and output stay
// free for data.  In batch mode output goes to standard error and any request
// for input ends the program.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "util.h"

namespace {

// Holds the dialogue with the user on the controlling terminal. The stream is opened on first use
// by init_ttyfp and then shared, with its descriptor, the mode flags and the saved terminal
// settings, as file-wide state. Batch mode has to be chosen before that first use, because the
// stream is not switched afterwards. Replies are read byte by byte in do_get, with echo off for
// hidden ones, and a running length lets tty_kill_prompt blank the prompt again.
constexpr size_t LINE_STEP = 50;  // initial size and growth of a reply buffer

FILE *ttyfp;
int ttyfd = -1;  // descriptor of ttyfp, for the signal clean-up
int initialized;
char name[L_ctermid];
int got_name;
int batchmode;
int no_terminal;
// Bytes printed through tty_vprintf plus those typed at a visible prompt; do_get starts it afresh.
int last_prompt_len;
struct termios termsave;
// Nonzero from just before echo goes off until the settings are put back; termsave is valid during
// that time. The type allows access from a signal handler.
volatile std::sig_atomic_t restore_termios;

void restore_terminal() {
  if (restore_termios) {
    restore_termios = 0;
    if (::tcsetattr(ttyfd, TCSAFLUSH, &termsave)) {
      k27_log_error("tcsetattr() failed: %s\n", std::strerror(errno));
    }
  }
}

void init_ttyfp() {
  if (initialized) {
    return;
  }
  if (batchmode) {
    ttyfp = stderr;
  } else {
    ttyfp = std::fopen(tty_get_ttyname(), "r+");
    if (!ttyfp) {
      k27_log_error(_("cannot open `%s': %s\n"), tty_get_ttyname(), std::strerror(errno));
      std::exit(2);
    }
  }
  ttyfd = ::fileno(ttyfp);
  // An exit in the middle of a hidden prompt must still turn echo back on.
  std::atexit(restore_terminal);
  initialized = 1;
}

void tty_vprintf(const char *fmt, va_list ap) {
  init_ttyfp();
  int n = std::vfprintf(ttyfp, fmt, ap);
  if (n > 0) {
    last_prompt_len += n;
  }
  // A prompt usually has no line feed, and do_get reads the descriptor directly, so without the
  // flush the user might wait at an empty line.
  std::fflush(ttyfp);
}

// Stores C at position I of *BUF (of *SIZE bytes), growing it so that one
// byte always stays free for the terminating NUL.
void store_byte(char **buf, size_t *size, size_t *i, char c) {
  // With a size of 50, indexes 0 to 48 are filled as they are; at 49 the buffer grows to 100.
  if (*i >= *size - 1) {
    *size += LINE_STEP;
    *buf = static_cast<char *>(xrealloc(*buf, *size));
  }
  (*buf)[(*i)++] = c;
}

char *do_get(const char *prompt, int hidden) {
  if (batchmode) {
    k27_log_error("Sorry, we are in batchmode - can't get input\n");
    std::exit(2);
  }
  if (no_terminal) {
    k27_log_error("Sorry, no terminal at all requested - can't get input\n");
    std::exit(2);
  }
  init_ttyfp();
  last_prompt_len = 0;

  size_t size = LINE_STEP;
  char *buf = static_cast<char *>(hidden ? xmalloc_secure(size) : xmalloc(size));

  if (hidden) {
    if (::tcgetattr(ttyfd, &termsave)) {
      k27_log_fatal("tcgetattr() failed: %s\n", std::strerror(errno));
    }
    // Must follow tcgetattr, which fills termsave, and precede the change, so that an exit or
    // signal in between still restores the terminal.
    restore_termios = 1;
    struct termios term = termsave;
    term.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH drops unread input, so keys typed ahead are not taken for the passphrase. The
    // prompt appears only once echo is off.
    if (::tcsetattr(ttyfd, TCSAFLUSH, &term)) {
      k27_log_fatal("tcsetattr() failed: %s\n", std::strerror(errno));
    }
  }

  tty_printf("%s", prompt);

  size_t i = 0;
  unsigned char c = 0;
  int got_newline = 0;
  while (::read(ttyfd, &c, 1) == 1) {
    if (c == '\n') {
      got_newline = 1;
      break;
    }
    // Counted before filtering, so characters that are dropped below still count towards the
    // blanking.
    if (!hidden) {
      last_prompt_len++;
    }
    if (c == CONTROL_D) {
      k27_log_info("control d found\n");
      continue;
    }
    // A tab becomes a blank and other control characters are dropped. Bytes above 0xa0 skip the
    // iscntrl test, so non-ASCII text is kept whatever the locale says.
    if (c == '\t') {
      c = ' ';
    } else if (c <= 0xa0 && std::iscntrl(c)) {
      continue;
    }
    store_byte(&buf, &size, &i, static_cast<char>(c));
  }
  wipememory(&c, sizeof c);
  // End of file or a read error discards what was typed and returns CONTROL_D as the only
  // character, which callers can tell from an empty line.
  if (!got_newline) {
    buf[0] = CONTROL_D;
    i = 1;
  }

  if (hidden) {
    if (::tcsetattr(ttyfd, TCSAFLUSH, &termsave)) {
      k27_log_error("tcsetattr() failed: %s\n", std::strerror(errno));
    }
    restore_termios = 0;
  }
  buf[i] = 0;
  return buf;
}

}  // namespace

const char *tty_get_ttyname(void) {
  if (!got_name) {
    if (!::ctermid(name) || !*name) {
      std::strcpy(name, "/dev/tty");
    }
    got_name = 1;
  }
  return name;
}

int tty_batchmode(int onoff) {
  int old = batchmode;
  // Passing -1 asks for the mode without changing it.
  if (onoff != -1) {
    batchmode = onoff;
  }
  return old;
}

int tty_no_terminal(int onoff) {
  int old = no_terminal;
  no_terminal = onoff ? 1 : 0;
  return old;
}

// Gives 0 when the terminal is switched off, 1 when it can be used and -1 when it cannot be
// opened, so a plain truth test does not tell the last two apart.
int tty_available(void) {
  if (no_terminal) {
    return 0;
  }
  // In batch mode the open stream is standard error, which proves nothing about a terminal, so the
  // device is tried instead.
  if (initialized && !batchmode) {
    return 1;
  }
  const int fd = ::open(tty_get_ttyname(), O_RDWR | O_NOCTTY);
  if (fd == -1) {
    return -1;
  }
  ::close(fd);
  return 1;
}

void tty_printf(const char *fmt, ...) {
  if (no_terminal) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  tty_vprintf(fmt, ap);
  va_end(ap);
}

// A null fp selects the terminal.
void tty_fprintf(FILE *fp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (fp) {
    std::vfprintf(fp, fmt, ap);
  } else if (!no_terminal) {
    tty_vprintf(fmt, ap);
  }
  va_end(ap);
}

void tty_print_string(const byte *p, size_t n) {
  if (no_terminal) {
    return;
  }
  init_ttyfp();
  for (; n; n--, p++) {
    if (std::iscntrl(*p)) {
      std::putc('\\', ttyfp);
      if (*p == '\n') {
        std::putc('n', ttyfp);
      } else if (!*p) {
        std::putc('0', ttyfp);
      } else {
        std::fprintf(ttyfp, "x%02x", *p);
      }
    } else {
      std::putc(*p, ttyfp);
    }
  }
}

void tty_print_utf8_string2(const byte *p, size_t n, size_t max_n) {
  if (no_terminal) {
    return;
  }
  init_ttyfp();
  size_t i = 0;
  while (i < n && !(p[i] & 0x80)) {
    i++;
  }
  if (i == n) {
    tty_print_string(p, max_n && n > max_n ? max_n : n);
    return;
  }
  // Delimiter 0: control characters come out escaped.
  char *buf = utf8_to_native(reinterpret_cast<const char *>(p), n, 0);
  if (max_n && std::strlen(buf) > max_n) {
    buf[max_n] = 0;
  }
  // The text goes through "%s" so that a percent sign in it is not taken for a format.
  tty_printf("%s", buf);
  xfree(buf);
}

void tty_print_utf8_string(const byte *p, size_t n) { tty_print_utf8_string2(p, n, 0); }

char *tty_get(const char *prompt) { return do_get(prompt, 0); }

char *tty_get_hidden(const char *prompt) { return do_get(prompt, 1); }

void tty_kill_prompt(void) {
  if (no_terminal) {
    return;
  }
  init_ttyfp();
  if (batchmode) {
    last_prompt_len = 0;
  }
  if (!last_prompt_len) {
    return;
  }
  // Returns to the line start, overwrites the counted characters with blanks and returns again,
  // ready for new output.
  std::fputc('\r', ttyfp);
  for (int i = 0; i < last_prompt_len; i++) {
    std::fputc(' ', ttyfp);
  }
  std::fputc('\r', ttyfp);
  std::fflush(ttyfp);
  last_prompt_len = 0;
}

int tty_get_answer_is_yes(const char *prompt) {
  char *p = tty_get(prompt);
  tty_kill_prompt();
  int yes = answer_is_yes(p);
  xfree(p);
  return yes;
}

void tty_cleanup_after_signal(void) { restore_terminal(); }

// Does the same as restore_terminal but without strerror or logging, since tcsetattr may be called
// from a signal handler and strerror may not.
void tty_restore_on_signal(void) {
  if (restore_termios) {
    restore_termios = 0;
    ::tcsetattr(ttyfd, TCSAFLUSH, &termsave);
  }
}
