// Lock files made by hard links: "<file>.lock" is a second link to the
// handle's temporary file, which holds our process id and host name. A link
// fails when the name exists, so exactly one process gets the lock.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "util.h"

namespace {

// Length of the "%10d\n" pid line that starts every lock file.
constexpr size_t kPidLineLen = 11;
// Waits grow by a second per try up to this many seconds.
constexpr unsigned kMaxWaitSeconds = 11;

int never_lock;
DOTLOCK volatile all_lockfiles;  // walked by the fatal-signal handler
bool cleanup_registered;

void real_wait(unsigned seconds) {
  struct timeval tv = {static_cast<time_t>(seconds), 0};
  ::select(0, nullptr, nullptr, nullptr, &tv);
}

void (*wait_function)(unsigned) = real_wait;

void unlink_from_list(DOTLOCK h) {
  if (all_lockfiles == h) {
    all_lockfiles = h->next;
    return;
  }
  for (DOTLOCK p = all_lockfiles; p; p = p->next) {
    if (p->next == h) {
      p->next = h->next;
      return;
    }
  }
}

// Removes the handle's files and frees it; the handle is off the list.
void free_handle(DOTLOCK h) {
  if (!h->disable) {
    if (h->locked && h->lockname) {
      ::unlink(h->lockname);
    }
    if (h->tname) {
      ::unlink(h->tname);
    }
  }
  xfree(h->tname);
  xfree(h->lockname);
  xfree(h);
}

bool write_all(int fd, const char *p, size_t n) {
  return ::write(fd, p, n) == static_cast<ssize_t>(n);
}

// Returns the process id in the handle's lock file, or -1 with errno kept
// for a file that cannot be opened (and cleared for a bad one). same_node
// tells whether the file names this host in the form we write.
int read_lockfile(DOTLOCK h, int *same_node) {
  *same_node = 0;
  const size_t expected = 12 + h->nodename_len;
  // One byte more than we write shows a file that is too long.
  char stackbuf[82];
  char *buffer = expected + 1 <= sizeof stackbuf ? stackbuf : static_cast<char *>(xmalloc(expected + 1));
  auto done = [&](int rc) {
    if (buffer != stackbuf) {
      xfree(buffer);
    }
    return rc;
  };
  const int fd = ::open(h->lockname, O_RDONLY);
  if (fd == -1) {
    const int e = errno;
    k27_log_info("error opening lockfile `%s': %s\n", h->lockname, std::strerror(e));
    errno = e;
    return done(-1);
  }
  size_t nread = 0;
  while (nread < expected + 1) {
    const ssize_t n = ::read(fd, buffer + nread, expected + 1 - nread);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      k27_log_info("error reading lockfile `%s'\n", h->lockname);
      ::close(fd);
      errno = 0;
      return done(-1);
    }
    if (n == 0) {
      break;
    }
    nread += static_cast<size_t>(n);
  }
  ::close(fd);
  if (nread < kPidLineLen) {
    k27_log_info("invalid size of lockfile `%s'\n", h->lockname);
    errno = 0;
    return done(-1);
  }
  int pid = -1;
  if (buffer[10] == '\n') {
    buffer[10] = 0;
    pid = std::atoi(buffer);
    buffer[10] = '\n';
  }
  // Zero and negative ids would make the liveness probe signal groups.
  if (pid <= 0) {
    k27_log_error("invalid pid %d in lockfile `%s'\n", pid, h->lockname);
    errno = 0;
    return done(-1);
  }
  if (nread == expected && !std::memcmp(buffer + kPidLineLen, h->tname + h->nodename_off, h->nodename_len) &&
      buffer[kPidLineLen + h->nodename_len] == '\n') {
    *same_node = 1;
  }
  return done(pid);
}

// Another handle of this process holds its lock: waiting may never end.
bool maybe_deadlock(DOTLOCK h) {
  for (DOTLOCK r = all_lockfiles; r; r = r->next) {
    if (r != h && r->locked) {
      return true;
    }
  }
  return false;
}

}  // namespace

void dotlock_set_wait_function(void (*wait)(unsigned seconds)) {
  wait_function = wait ? wait : real_wait;
}

void disable_dotlock(void) { never_lock = 1; }

DOTLOCK create_dotlock(const char *file_to_lock) {
  if (!cleanup_registered) {
    std::atexit(remove_lockfiles);
    cleanup_registered = true;
  }
  if (!file_to_lock) {
    return nullptr;
  }
  DOTLOCK h = static_cast<DOTLOCK>(xmalloc_clear(sizeof *h));
  if (never_lock) {
    h->disable = 1;
    h->next = all_lockfiles;
    all_lockfiles = h;
    return h;
  }
  char pidstr[16];
  std::snprintf(pidstr, sizeof pidstr, "%10d\n", static_cast<int>(::getpid()));
  struct utsname uts;
  const char *nodename = ::uname(&uts) < 0 ? "unknown" : uts.nodename;
  const char *slash = std::strrchr(file_to_lock, '/');
  const char *dirpart = slash ? file_to_lock : ".";
  const int dirlen = slash ? static_cast<int>(slash - file_to_lock) : 1;

  h->next = all_lockfiles;
  all_lockfiles = h;

  const size_t tsize = static_cast<size_t>(dirlen) + std::strlen(nodename) + 46 + 1;
  h->tname = static_cast<char *>(xmalloc(tsize));
  const int off = std::snprintf(h->tname, tsize, "%.*s/.#lk%p.", dirlen, dirpart, static_cast<void *>(h));
  h->nodename_off = static_cast<size_t>(off);
  h->nodename_len = std::strlen(nodename);
  std::snprintf(h->tname + off, tsize - static_cast<size_t>(off), "%s.%d", nodename, static_cast<int>(::getpid()));

  int fd;
  do {
    errno = 0;
    fd = ::open(h->tname, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IRGRP | S_IROTH | S_IWUSR);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) {
    unlink_from_list(h);
    k27_log_error("failed to create temporary file `%s': %s\n", h->tname, std::strerror(errno));
    xfree(h->tname);
    xfree(h);
    return nullptr;
  }
  if (!write_all(fd, pidstr, kPidLineLen) || !write_all(fd, nodename, h->nodename_len) || !write_all(fd, "\n", 1) ||
      ::close(fd) != 0) {
    const int e = errno;
    unlink_from_list(h);
    k27_log_error("error writing to `%s': %s\n", h->tname, std::strerror(e));
    ::close(fd);
    ::unlink(h->tname);
    xfree(h->tname);
    xfree(h);
    return nullptr;
  }
  const size_t n = std::strlen(file_to_lock);
  h->lockname = static_cast<char *>(xmalloc(n + 6));
  std::memcpy(h->lockname, file_to_lock, n);
  std::memcpy(h->lockname + n, ".lock", 6);
  return h;
}

int make_dotlock(DOTLOCK h, long timeout) {
  if (h->disable) {
    return 0;
  }
  if (h->locked) {
    k27_log_debug("oops, `%s' is already locked\n", h->lockname);
    return 0;
  }
  unsigned backoff = 0;
  for (;;) {
    if (!::link(h->tname, h->lockname)) {
      h->locked = 1;
      return 0;
    }
    if (errno != EEXIST) {
      k27_log_error("lock not made: link() failed: %s\n", std::strerror(errno));
      return -1;
    }
    int same_node;
    const int pid = read_lockfile(h, &same_node);
    if (pid == -1) {
      if (errno == ENOENT) {
        k27_log_info("lockfile disappeared\n");
        continue;
      }
      k27_log_info("cannot read lockfile\n");
      return -1;
    }
    if (pid == ::getpid() && same_node) {
      k27_log_info("Oops: lock already held by us\n");
      h->locked = 1;
      return 0;
    }
    if (same_node && ::kill(pid, 0) && errno == ESRCH) {
      k27_log_info(_("removing stale lockfile (created by %d)\n"), pid);
      ::unlink(h->lockname);
      continue;
    }
    if (timeout != -1) {
      return -1;
    }
    k27_log_info("waiting for lock (held by %d%s) %s...\n", pid, "", maybe_deadlock(h) ? "(deadlock?) " : "");
    wait_function(1 + backoff);
    if (backoff < kMaxWaitSeconds - 1) {
      backoff++;
    }
  }
}

int release_dotlock(DOTLOCK h) {
  if (!all_lockfiles) {
    return 0;  // the exit clean-up has run and freed every handle
  }
  if (h->disable) {
    return 0;
  }
  if (!h->locked) {
    k27_log_debug("oops, `%s' is not locked\n", h->lockname);
    return 0;
  }
  int same_node;
  const int pid = read_lockfile(h, &same_node);
  if (pid == -1) {
    k27_log_error("release_dotlock: lockfile error\n");
    return -1;
  }
  if (pid != ::getpid() || !same_node) {
    k27_log_error("release_dotlock: not our lock (pid=%d)\n", pid);
    return -1;
  }
  if (::unlink(h->lockname)) {
    k27_log_error("release_dotlock: error removing lockfile `%s'\n", h->lockname);
    return -1;
  }
  h->locked = 0;
  return 0;
}

void destroy_dotlock(DOTLOCK h) {
  if (!h) {
    return;
  }
  unlink_from_list(h);
  free_handle(h);
}

void remove_lockfiles(void) {
  DOTLOCK h = all_lockfiles;
  all_lockfiles = nullptr;
  while (h) {
    DOTLOCK next = h->next;
    free_handle(h);
    h = next;
  }
}

void remove_lockfiles_on_signal(void) {
  for (DOTLOCK h = all_lockfiles; h; h = h->next) {
    if (h->disable) {
      continue;
    }
    if (h->locked && h->lockname) {
      ::unlink(h->lockname);
    }
    if (h->tname) {
      ::unlink(h->tname);
    }
  }
}
