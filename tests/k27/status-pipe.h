// The status stream of ovx through a pipe, for the tests that read the
// status lines the code under test writes (with read_fd of child-run.h).
#ifndef ORVIX_TESTS_K27_STATUS_PIPE_H
#define ORVIX_TESTS_K27_STATUS_PIPE_H

#include <fcntl.h>
#include <unistd.h>

#include "child-run.h"
#include "runtime/status.h"

namespace status_pipe {

// Makes the write end of a new pipe (fds) the status stream, on a
// descriptor number from *next_fd on: one not used before, so that the
// stream is not reopened on the number it was last opened on. The read end
// does not block. pipe's result; nothing else is done when it fails.
inline int open(int fds[2], int *next_fd) {
  const int rc = ::pipe(fds);
  if (rc) {
    return rc;
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int fd = ::fcntl(fds[1], F_DUPFD, *next_fd);
  *next_fd = fd + 1;
  ::close(fds[1]);
  set_status_fd(fd);
  return 0;
}

}  // namespace status_pipe

#endif
