// The entropy gatherer: reads the kernel's devices, /dev/random for level 2
// and /dev/urandom below, and hands the bytes to the pool in chunks.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher.h"
#include "rndpool.h"

namespace {

// Upper limit of one read, and the size of the stack buffer. A request for 2000 bytes takes at
// least three reads: 768, 768 and 464.
constexpr size_t READ_CHUNK = 768;
constexpr int WAIT_MSECS = 3000;

// -1 means not opened yet. Each device is opened on first use and its descriptor kept for later
// calls.
int fd_random = -1;
int fd_urandom = -1;

int open_device(const char *name, int /* minor */) {
  int fd = ::open(name, O_RDONLY);
  if (fd == -1) {
    k27_log_fatal("can't open %s: %s\n", name, std::strerror(errno));
  }
  struct stat sb;
  if (::fstat(fd, &sb)) {
    k27_log_fatal("stat() off %s failed: %s\n", name, std::strerror(errno));
  }
  return fd;
}

// Waits until FD is readable, telling the user once per call when the
// device stays silent.
void wait_readable(int fd, size_t still_needed, int *warned) {
  struct pollfd pfd;
  pfd.fd = fd;
  pfd.events = POLLIN;
  for (;;) {
    pfd.revents = 0;
    // A positive result also covers error conditions on the descriptor; the read that follows then
    // reports them.
    int rc = ::poll(&pfd, 1, WAIT_MSECS);
    if (rc > 0) {
      return;
    }
    if (!rc) {
      // The flag belongs to the caller, so a request that needs many chunks prints the notice
      // once, after the first silent 3 seconds.
      if (!*warned) {
        tty_printf(_("\nNot enough random bytes available.  Please do some other work to give\n"
                     "the OS a chance to collect more entropy! (Need %d more bytes)\n"),
                   static_cast<int>(still_needed));
        *warned = 1;
      }
    } else {
      tty_printf("select() error: %s\n", std::strerror(errno));
    }
  }
}

}  // namespace

// Blocks until all of length has been delivered, then returns 0. A length of zero still opens the
// device but never calls add.
int rndlinux_gather_random(random_add_fn add, int requester, size_t length, int level) {
  int fd;
  if (level >= 2) {
    if (fd_random == -1) {
      fd_random = open_device("/dev/random", 8);
    }
    fd = fd_random;
  } else {
    if (fd_urandom == -1) {
      fd_urandom = open_device("/dev/urandom", 9);
    }
    fd = fd_urandom;
  }

  byte buffer[READ_CHUNK];
  int warned = 0;
  while (length) {
    wait_readable(fd, length, &warned);
    size_t nbytes = length < sizeof buffer ? length : sizeof buffer;
    ssize_t n;
    // A signal may interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    do {
      n = ::read(fd, buffer, nbytes);
    } while (n == -1 && errno == EINTR);
    if (n < 0) {
      k27_log_fatal("read error on random device: %s\n", std::strerror(errno));
    }
    // End of file sets no errno, hence the fixed text.
    if (!n) {
      k27_log_fatal("read error on random device: %s\n", "end of file");
    }
    // A count above nbytes would make add read past the buffer and length wrap below zero.
    if (static_cast<size_t>(n) > nbytes) {
      k27_log_error("bogus read from random device (n=%d)\n", static_cast<int>(n));
      n = static_cast<ssize_t>(nbytes);
    }
    add(buffer, static_cast<size_t>(n), requester);
    // Short reads are normal: with 1000 bytes wanted and 100 read, 900 remain for the next round.
    length -= static_cast<size_t>(n);
  }
  // The buffer still holds bytes that went to add, so they are cleared from the stack.
  wipememory(buffer, sizeof buffer);
  return 0;
}
