// Signals: a fatal signal wipes the secure pool, restores the terminal and
// removes the lock files before the process dies of it; a broken pipe is
// ignored; SIGUSR1 wakes the wait for the shared-memory coprocess.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "main.h"
#include "util.h"

namespace {

volatile std::sig_atomic_t caught_fatal_sig;
volatile std::sig_atomic_t caught_sigusr1;

void write_stderr(const char *s) {
  size_t n = std::strlen(s);
  while (n) {
    const ssize_t w = ::write(2, s, n);
    if (w <= 0) {
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void init_one_signal(int sig, void (*handler)(int), int check_ign) {
  struct sigaction oact;
  if (check_ign && !::sigaction(sig, nullptr, &oact) && oact.sa_handler == SIG_IGN) {
    return;  // started with the signal ignored: keep ignoring it
  }
  struct sigaction nact;
  std::memset(&nact, 0, sizeof nact);
  nact.sa_handler = handler ? handler : SIG_DFL;
  sigemptyset(&nact.sa_mask);
  nact.sa_flags = 0;
  ::sigaction(sig, &nact, nullptr);
}

// Everything here is async-signal-safe: plain wipe loops, tcsetattr,
// unlink of lock-file names made when the locks were created, and write.
void got_fatal_signal(int sig) {
  const int save_errno = errno;
  if (caught_fatal_sig) {
    std::raise(sig);
  }
  caught_fatal_sig = 1;

  secmem_wipe_on_signal();
  tty_restore_on_signal();

  write_stderr("\n");
  write_stderr(log_get_name());
  write_stderr(": signal ");
  char num[3] = {'?', 0, 0};
  if (sig >= 0 && sig <= 99) {
    if (sig >= 10) {
      num[0] = static_cast<char>('0' + sig / 10);
      num[1] = static_cast<char>('0' + sig % 10);
    } else {
      num[0] = static_cast<char>('0' + sig);
    }
  }
  write_stderr(num);
  write_stderr(" caught ... exiting\n");

  init_one_signal(sig, nullptr, 0);
  remove_lockfiles_on_signal();
  std::raise(sig);
  errno = save_errno;
}

void got_usr_signal(int) { caught_sigusr1 = 1; }

}  // namespace

void init_signals(void) {
  init_one_signal(SIGINT, got_fatal_signal, 1);
  init_one_signal(SIGHUP, got_fatal_signal, 1);
  init_one_signal(SIGTERM, got_fatal_signal, 1);
  init_one_signal(SIGQUIT, got_fatal_signal, 1);
  init_one_signal(SIGSEGV, got_fatal_signal, 1);
  init_one_signal(SIGUSR1, got_usr_signal, 0);
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

void pause_on_sigusr(int which) {
  if (which != 1) {
    BUG();
  }
  sigset_t mask, oldmask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &mask, &oldmask);
  while (!caught_sigusr1) {
    ::sigsuspend(&oldmask);
  }
  caught_sigusr1 = 0;
  ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);
}
