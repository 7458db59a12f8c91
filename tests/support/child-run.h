// Runs a piece of test code in a child process and collects what it writes
// to standard output and standard error and how it ends: for code that
// exits, such as the built-in help of the option parser. The child gets a
// temporary folder of its own, which goes when the child has ended: code
// that exits never runs the destructors that would remove what it made.
#ifndef ORVIX_TEST_CHILD_RUN_H
#define ORVIX_TEST_CHILD_RUN_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tempdir.h"

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// What fd gives up to its end; from a descriptor that does not block, what
// it holds now.
inline std::string read_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

namespace child_run_detail {
inline std::string drain(int fd) {
  std::string s = read_fd(fd);
  ::close(fd);
  return s;
}
}  // namespace child_run_detail

// A child whose code returns instead of exiting ends with status 99; status
// stays -1 when no child could be started.
template <typename F>
ChildResult run_in_child(F f) {
  int out[2], err[2];
  ChildResult r;
  if (::pipe(out) || ::pipe(err)) {
    return r;
  }
  const std::string scratch = make_temp_dir("child");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    remove_temp_dir(scratch);
    return r;
  }
  if (pid == 0) {
    if (!scratch.empty()) {
      ::setenv("TMPDIR", scratch.c_str(), 1);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(99);
  }
  ::close(out[1]);
  ::close(err[1]);
  r.out = child_run_detail::drain(out[0]);
  r.err = child_run_detail::drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  remove_temp_dir(scratch);
  return r;
}

#endif
