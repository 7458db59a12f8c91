// Asks the front end's prompt questions one after the other, for the script
// tests of the command descriptor and the shared-memory coprocess:
//
//   prompt-tool [--status-fd N] [--command-fd N] [--shm SIZE] [--tty]
//               [--batch] [--yes] [--no] [--dry-run] [--output NAME] STEP...
//
// Steps: bool:KEY, yesnoquit:KEY, line:KEY, hidden:KEY, okcancel:KEY:DEFAULT,
// outname (ask_outfile_name without a default), outfile:INPUT:MODE
// (open_outfile), marker (the session marker), mkhome:DIR (try_make_homedir).
// Without --tty the terminal is never used. Each step prints one line:
// the step name, a blank and the result (answers in hex, so that 0x04 and
// blanks show).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

void print_hex_answer(const char *step, const char *answer) {
  std::printf("%s ", step);
  if (!answer) {
    std::printf("(none)");
  } else if (!*answer) {
    std::printf("(empty)");
  }
  for (const char *p = answer; p && *p; p++) {
    std::printf("%02x", static_cast<unsigned char>(*p));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  log_set_name("prompt-tool");
  secmem_init(32768);
  init_signals();
  bool use_tty = false;
  unsigned long shm = 0;
  bool use_shm = false;
  int i = 1;
  for (; i < argc && !std::strncmp(argv[i], "--", 2); i++) {
    const char *a = argv[i];
    if (!std::strcmp(a, "--status-fd") && i + 1 < argc) {
      set_status_fd(std::atoi(argv[++i]));
    } else if (!std::strcmp(a, "--command-fd") && i + 1 < argc) {
      opt.command_fd = std::atoi(argv[++i]);
    } else if (!std::strcmp(a, "--shm") && i + 1 < argc) {
      shm = std::strtoul(argv[++i], nullptr, 10);
      use_shm = true;
    } else if (!std::strcmp(a, "--output") && i + 1 < argc) {
      opt.outfile = argv[++i];
    } else if (!std::strcmp(a, "--tty")) {
      use_tty = true;
    } else if (!std::strcmp(a, "--batch")) {
      opt.batch = 1;
    } else if (!std::strcmp(a, "--yes")) {
      opt.answer_yes = 1;
    } else if (!std::strcmp(a, "--no")) {
      opt.answer_no = 1;
    } else if (!std::strcmp(a, "--dry-run")) {
      opt.dry_run = 1;
    } else {
      std::fprintf(stderr, "prompt-tool: unknown option %s\n", a);
      return 2;
    }
  }
  if (!use_tty) {
    tty_no_terminal(1);
  }
  if (use_shm) {
    opt.shm_coprocess = 1;
    init_shm_coprocessing(shm, 1);
  }

  for (; i < argc; i++) {
    char *step = argv[i];
    char *arg = std::strchr(step, ':');
    if (arg) {
      *arg++ = 0;
    }
    if (!std::strcmp(step, "bool")) {
      std::printf("bool %d\n", cpr_get_answer_is_yes(arg, "yes? "));
    } else if (!std::strcmp(step, "yesnoquit")) {
      std::printf("yesnoquit %d\n", cpr_get_answer_yes_no_quit(arg, "yes, no or quit? "));
    } else if (!std::strcmp(step, "okcancel")) {
      char *def = std::strchr(arg, ':');
      *def++ = 0;
      std::printf("okcancel %d\n", cpr_get_answer_okay_cancel(arg, "okay? ", std::atoi(def)));
    } else if (!std::strcmp(step, "line") || !std::strcmp(step, "hidden")) {
      const bool hidden = step[0] == 'h';
      char *p = hidden ? cpr_get_hidden(arg, "secret? ") : cpr_get(arg, "line? ");
      print_hex_answer(step, p);
      if (hidden && !m_is_secure(p)) {
        std::printf("hidden answer outside secure memory\n");
      }
      xfree(p);
    } else if (!std::strcmp(step, "outname")) {
      char *p = ask_outfile_name(nullptr, 0);
      print_hex_answer(step, p);
      xfree(p);
    } else if (!std::strcmp(step, "outfile")) {
      char *mode = std::strchr(arg, ':');
      *mode++ = 0;
      IOBUF out;
      const int rc = open_outfile(*arg ? arg : nullptr, std::atoi(mode), &out);
      std::printf("outfile %d %s\n", rc, out ? (iobuf_get_real_fname(out) ? iobuf_get_real_fname(out) : "[stdout]") : "(none)");
      if (out && iobuf_close(out)) {
        std::printf("close failed\n");
      }
    } else if (!std::strcmp(step, "mkhome")) {
      try_make_homedir(arg);
      std::printf("mkhome done\n");
    } else if (!std::strcmp(step, "marker")) {
      size_t n;
      const byte *m = get_session_marker(&n);
      const byte *again = get_session_marker(&n);
      std::printf("marker ");
      for (size_t k = 0; k < n; k++) {
        std::printf("%02x", m[k]);
      }
      std::printf(" %s\n", m == again && n == 8 ? "stable" : "changed");
    } else {
      std::fprintf(stderr, "prompt-tool: unknown step %s\n", step);
      k27_exit(2);
    }
    std::fflush(stdout);
  }
  k27_exit(0);
}
