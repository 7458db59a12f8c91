// A pipe that a thread of its own fills with data, in pieces of at most a
// given size, and then closes: a reader of its other end meets the short
// reads of a real pipe. A reader that stops early holds the writer up for
// kStallMs at most.
#ifndef ORVIX_TEST_PIPE_FEEDER_H
#define ORVIX_TEST_PIPE_FEEDER_H

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

class pipe_feeder {
 public:
  static constexpr int kStallMs = 10000;

  // data must outlive the feeder.
  pipe_feeder(const std::string &data, size_t piece) {
    int fds[2];
    if (::pipe(fds)) {
      return;
    }
    read_end_ = fds[0];
    writer_ = std::thread([&data, piece, fd = fds[1]] {
      for (size_t off = 0; off < data.size();) {
        // Room in the pipe and a reader still there, within the time.
        pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, kStallMs) != 1 || (p.revents & POLLERR)) {
          break;
        }
        const ssize_t n = ::write(fd, data.data() + off, std::min(piece, data.size() - off));
        if (n <= 0) {
          break;
        }
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  pipe_feeder(const pipe_feeder &) = delete;
  pipe_feeder &operator=(const pipe_feeder &) = delete;
  ~pipe_feeder() { join(); }

  // The reading end, for the reader to take and close; -1 when no pipe
  // could be made.
  int read_end() const { return read_end_; }
  // Waits until every byte is written (or the reader gave up).
  void join() {
    if (writer_.joinable()) {
      writer_.join();
    }
  }

 private:
  int read_end_ = -1;
  std::thread writer_;
};

#endif
