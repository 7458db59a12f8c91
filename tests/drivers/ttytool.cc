// Test driver for the terminal module: runs its arguments as a list of
// steps and reports each reply on standard output as hex, so that a test can
// compare exact bytes while it plays the user on a pseudo-terminal.
//   batch | notty        switch batch or no-terminal mode on
//   available            tty_available; prints "available:N"
//   get PROMPT           tty_get; prints "line:HEX"
//   hidden PROMPT        tty_get_hidden; prints "hidden:HEX secure=N"
//   kill                 tty_kill_prompt
//   yes PROMPT           tty_get_answer_is_yes; prints "yes:N"
//   printf TEXT          tty_printf("%s", TEXT)
//   print HEX            tty_print_string of the bytes, then a newline
//   charset NAME         set_native_charset
//   utf8 HEX MAX         tty_print_utf8_string2 of the bytes, then a newline
// SIGTERM restores the terminal as a program's signal handler does and ends
// the driver with status 3.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "util.h"

namespace {

void on_term(int) {
  tty_cleanup_after_signal();
  ::_exit(3);
}

void print_hex(const char *label, const char *s) {
  std::printf("%s:", label);
  for (const char *p = s; *p; p++) {
    std::printf("%02x", static_cast<unsigned char>(*p));
  }
}

// Decodes hex pairs into out up to max bytes or the first pair that is not hex.
size_t from_hex(const char *hex, byte *out, size_t max) {
  size_t n = 0;
  for (int v; n < max && (v = hextobyte(hex)) >= 0; hex += 2) {
    out[n++] = static_cast<byte>(v);
  }
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  log_set_name("ttytool");
  secmem_init(32768);
  std::signal(SIGTERM, on_term);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  for (int i = 1; i < argc; i++) {
    const char *cmd = argv[i];
    const char *arg = i + 1 < argc ? argv[i + 1] : "";
    if (!std::strcmp(cmd, "batch")) {
      tty_batchmode(1);
    } else if (!std::strcmp(cmd, "notty")) {
      tty_no_terminal(1);
    } else if (!std::strcmp(cmd, "available")) {
      std::printf("available:%d\n", tty_available());
    } else if (!std::strcmp(cmd, "kill")) {
      tty_kill_prompt();
    } else if (!std::strcmp(cmd, "get")) {
      char *line = tty_get(arg);
      print_hex("line", line);
      std::printf("\n");
      xfree(line);
      i++;
    } else if (!std::strcmp(cmd, "hidden")) {
      char *line = tty_get_hidden(arg);
      print_hex("hidden", line);
      std::printf(" secure=%d\n", m_is_secure(line));
      xfree(line);
      i++;
    } else if (!std::strcmp(cmd, "yes")) {
      std::printf("yes:%d\n", tty_get_answer_is_yes(arg));
      i++;
    } else if (!std::strcmp(cmd, "printf")) {
      tty_printf("%s", arg);
      i++;
    } else if (!std::strcmp(cmd, "print")) {
      byte buf[256];
      size_t n = from_hex(arg, buf, sizeof buf);
      tty_print_string(buf, n);
      tty_printf("\n");
      i++;
    } else if (!std::strcmp(cmd, "charset")) {
      if (set_native_charset(arg)) {
        std::fprintf(stderr, "ttytool: unknown charset `%s'\n", arg);
        return 1;
      }
      i++;
    } else if (!std::strcmp(cmd, "utf8") && i + 2 < argc) {
      byte buf[256];
      size_t n = from_hex(arg, buf, sizeof buf);
      tty_print_utf8_string2(buf, n, std::strtoul(argv[i + 2], nullptr, 10));
      tty_printf("\n");
      i += 2;
    } else {
      std::fprintf(stderr, "ttytool: unknown step `%s'\n", cmd);
      return 1;
    }
  }
  return 0;
}
