// Answers to prompts: from the command descriptor (--command-fd), from a
// shared-memory coprocess (--run-as-shm-coprocess) or from the terminal.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "main.h"
#include "options.h"
#include "status-local.h"
#include "status.h"
#include "util.h"

namespace {

// ---- Command descriptor -------------------------------------------------

// End-of-file answers made up so far; after three the next one hangs up.
int eof_emmited;

// One read; end of file gives a CONTROL_D byte three times in the life of the
// process and then the hang-up signal.
int myread(int fd, void *buf, size_t count) {
  ssize_t rc;
  do {
    rc = ::read(fd, buf, count);
  } while (rc == -1 && errno == EINTR);
  if (!rc && count) {
    if (eof_emmited < 3) {
      *static_cast<char *>(buf) = CONTROL_D;
      rc = 1;
      eof_emmited++;
    } else {
      std::raise(SIGHUP);
      rc = 0;
    }
  }
  return static_cast<int>(rc);
}

// Asks one question over the command descriptor and reads one answer line,
// one byte per call so that nothing after its line feed is consumed.
char *do_get_from_fd(const char *keyword, int hidden, int getbool) {
  if (!status_is_stdout()) {
    std::fflush(stdout);
  }
  write_status_text(getbool ? STATUS_GET_BOOL : hidden ? STATUS_GET_HIDDEN : STATUS_GET_LINE, keyword);

  size_t size = 300;
  char *buf = static_cast<char *>(hidden ? xmalloc_secure(size) : xmalloc(size));
  size_t i = 0;
  for (;;) {
    if (i + 1 >= size) {
      const size_t newsize = size + 100;
      char *grown = static_cast<char *>(hidden ? xmalloc_secure(newsize) : xmalloc(newsize));
      std::memcpy(grown, buf, i);
      xfree(buf);
      buf = grown;
      size = newsize;
    }
    if (myread(opt.command_fd, buf + i, 1) != 1 || buf[i] == '\n') {
      break;
    }
    if (buf[i] == CONTROL_D) {
      buf[0] = CONTROL_D;
      i = 1;
      break;
    }
    i++;
  }
  buf[i] = 0;
  write_status(STATUS_GOT_IT);
  return buf;
}

// ---- Shared-memory coprocess ---------------------------------------------

// The reply area starts after the 34-byte control block.
constexpr unsigned kShmReplyOffset = 34;
constexpr unsigned kShmMaxReply = 4060;
constexpr unsigned long kShmMaxRequest = 2 * 4096;

int shm_id = -1;
volatile byte *shm_area;
size_t shm_size;
int shm_is_locked;

char *do_shm_get(const char *keyword, int hidden, int getbool) {
  if (!shm_area) {
    BUG();
  }
  shm_area[0] = 0;
  shm_area[1] = 32;
  shm_area[2] = 1;
  shm_area[3] = 0;
  write_status_text(getbool ? STATUS_SHM_GET_BOOL : hidden ? STATUS_SHM_GET_HIDDEN : STATUS_SHM_GET,
                    keyword);
  do {
    pause_on_sigusr(1);
    if (shm_area[0] || shm_area[1] != 32 || shm_area[2] != 1) {
      k27_log_fatal("client modified shm control block - abort\n");
    }
  } while (!shm_area[3]);
  shm_area[2] = 0;
  // The reply length is big-endian: byte 32 high, byte 33 low.
  const unsigned n = (static_cast<unsigned>(shm_area[32]) << 8) | shm_area[33];
  if (n > kShmMaxReply) {
    k27_log_fatal("client returns too large data (%u bytes)\n", n);
  }
  if (getbool) {
    return shm_area[kShmReplyOffset] ? xstrdup("y") : xstrdup("n");
  }
  char *p = static_cast<char *>(hidden ? xmalloc_secure(n + 1) : xmalloc(n + 1));
  for (unsigned i = 0; i < n; i++) {
    p[i] = static_cast<char>(shm_area[kShmReplyOffset + i]);
  }
  p[n] = 0;
  if (hidden) {
    for (unsigned i = 0; i < n; i++) {
      shm_area[kShmReplyOffset + i] = 0;
    }
  }
  return p;
}

// The answer from the command descriptor or the coprocess, or null when
// the terminal must be asked.
char *answer_from_peer(const char *keyword, int hidden, int getbool) {
  if (opt.command_fd != -1) {
    return do_get_from_fd(keyword, hidden, getbool);
  }
  if (opt.shm_coprocess) {
    return do_shm_get(keyword, hidden, getbool);
  }
  return nullptr;
}

// A yes answer from the peer: the command descriptor's line begins with Y
// or y; the coprocess's first reply byte is not 0 (do_shm_get gives "y").
bool peer_says_yes(const char *answer) { return *answer == 'y' || *answer == 'Y'; }

bool is_help_request(const char *p) { return p[0] == '?' && !p[1]; }

// A terminal question with a lone "?" showing the help and asking again;
// the answer is trimmed and the prompt cleared, for the answer judges.
char *tty_question(const char *keyword, const char *prompt) {
  for (;;) {
    char *p = tty_get(prompt);
    trim_spaces(p);
    if (is_help_request(p)) {
      xfree(p);
      display_online_help(keyword);
      continue;
    }
    cpr_kill_prompt();
    return p;
  }
}

// A yes/no question: the peer answers yes or no, a terminal answer is
// judged by the given answer-word matcher.
int ask_bool(const char *keyword, const char *prompt, int (*judge)(const char *)) {
  if (char *p = answer_from_peer(keyword, 0, 1)) {
    const int yes = peer_says_yes(p);
    xfree(p);
    return yes;
  }
  char *p = tty_question(keyword, prompt);
  const int answer = judge(p);
  xfree(p);
  return answer;
}

}  // namespace

void init_shm_coprocessing(unsigned long requested_size, int lock_mem) {
  std::atexit(remove_shmid);
  // Anything above 8k stays above it when rounded; checking first keeps a
  // huge request from wrapping around.
  if (requested_size > kShmMaxRequest) {
    k27_log_fatal("too much shared memory requested; only 8k are allowed\n");
  }
  requested_size = (requested_size + 4095) & ~4095UL;
  shm_size = 4096 + requested_size;

  shm_id = ::shmget(IPC_PRIVATE, shm_size, IPC_CREAT | 0700);
  if (shm_id == -1) {
    k27_log_fatal("can't get %uk of shared memory: %s\n", static_cast<unsigned>(shm_size / 1024),
                  std::strerror(errno));
  }
  if (lock_mem) {
    if (::shmctl(shm_id, SHM_LOCK, nullptr)) {
      k27_log_info("locking shared memory %d failed: %s\n", shm_id, std::strerror(errno));
    } else {
      shm_is_locked = 1;
    }
  }
  struct shmid_ds buf;
  if (::shmctl(shm_id, IPC_STAT, &buf)) {
    k27_log_fatal("shmctl IPC_STAT of %d failed: %s\n", shm_id, std::strerror(errno));
  }
  if (buf.shm_perm.uid != ::getuid()) {
    buf.shm_perm.uid = ::getuid();
    if (::shmctl(shm_id, IPC_SET, &buf)) {
      k27_log_fatal("shmctl IPC_SET of %d failed: %s\n", shm_id, std::strerror(errno));
    }
  }
  void *area = ::shmat(shm_id, nullptr, 0);
  if (area == reinterpret_cast<void *>(-1)) {
    k27_log_fatal("can't attach %uk shared memory: %s\n", static_cast<unsigned>(shm_size / 1024),
                  std::strerror(errno));
  }
  shm_area = static_cast<volatile byte *>(area);
  if (opt.debug) {
    k27_log_debug("mapped %uk shared memory at %p, id=%d\n", static_cast<unsigned>(shm_size / 1024),
                  area, shm_id);
  }
  char text[100];
  std::snprintf(text, sizeof text, "pv=1 pid=%d shmid=%d sz=%u lz=%u", static_cast<int>(::getpid()),
                shm_id, static_cast<unsigned>(shm_size),
                shm_is_locked ? static_cast<unsigned>(shm_size) : 0u);
  write_status_text(STATUS_SHM_INFO, text);
}

void remove_shmid(void) {
  if (shm_id != -1) {
    ::shmctl(shm_id, IPC_RMID, nullptr);
    shm_id = -1;
  }
}

int cpr_enabled(void) { return opt.command_fd != -1 || opt.shm_coprocess; }

int cpr_can_ask(void) {
  if (opt.batch) {
    return 0;
  }
  switch (tty_available()) {
    case 1:
      return 1;
    case 0:
      // --no-tty: nothing is shown, and only a coprocess can answer.
      return cpr_enabled();
    default:
      // No terminal at all: what would be shown has nowhere to go.
      return 0;
  }
}

char *cpr_get_no_help(const char *keyword, const char *prompt) {
  if (char *p = answer_from_peer(keyword, 0, 0)) {
    return p;
  }
  return tty_get(prompt);
}

char *cpr_get(const char *keyword, const char *prompt) {
  if (char *p = answer_from_peer(keyword, 0, 0)) {
    return p;
  }
  for (;;) {
    char *p = tty_get(prompt);
    if (is_help_request(p) && !(keyword && !*keyword)) {
      xfree(p);
      display_online_help(keyword);
      continue;
    }
    return p;
  }
}

char *cpr_get_utf8(const char *keyword, const char *prompt) {
  char *p = cpr_get(keyword, prompt);
  char *utf8 = native_to_utf8(p);
  xfree(p);
  return utf8;
}

char *cpr_get_hidden(const char *keyword, const char *prompt) {
  if (char *p = answer_from_peer(keyword, 1, 0)) {
    return p;
  }
  for (;;) {
    char *p = tty_get_hidden(prompt);
    if (is_help_request(p)) {
      xfree(p);
      display_online_help(keyword);
      continue;
    }
    return p;
  }
}

void cpr_kill_prompt(void) {
  if (cpr_enabled()) {
    return;
  }
  tty_kill_prompt();
}

char *get_answer(const char *keyword, const char *prompt) {
  char *answer = cpr_get(keyword, prompt);
  cpr_kill_prompt();
  trim_spaces(answer);
  return answer;
}

int cpr_get_answer_is_yes(const char *keyword, const char *prompt) {
  return ask_bool(keyword, prompt, answer_is_yes);
}

int cpr_get_answer_yes_no_quit(const char *keyword, const char *prompt) {
  return ask_bool(keyword, prompt, answer_is_yes_no_quit);
}

int cpr_get_answer_okay_cancel(const char *keyword, const char *prompt, int def_answer) {
  if (char *p = answer_from_peer(keyword, 0, 0)) {
    const int okay = answer_is_okay_cancel(p, def_answer);
    xfree(p);
    return okay;
  }
  char *p = tty_question(keyword, prompt);
  const int okay = answer_is_okay_cancel(p, def_answer);
  xfree(p);
  return okay;
}
