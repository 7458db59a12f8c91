// A scripted HTTP server on 127.0.0.1 for the client tests: it accepts one
// connection per scripted answer, keeps the request bytes exactly as they
// came (header and any Content-Length body), sends the answer as it is and
// closes the connection.
#ifndef ORVIX_TEST_LOOPBACK_SERVER_H
#define ORVIX_TEST_LOOPBACK_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Plays the answers back in order from one background thread, so connections are served one after
// another. The socket is already listening when the constructor returns, and the test reaches it
// through port(). serve() reads a request with read_request(), stores it, then sends the answer;
// the mutex guards requests_, which the test's thread may read meanwhile.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0, so the system picks a free port and getsockname reads it back.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ||
        ::listen(listen_fd_, 8) || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len)) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started in the body, when mu_ and requests_, declared after thread_, already exist.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown makes a blocked accept fail, which ends serve() when answers are left
  // over. Closing waits for the join, so the thread cannot meet a reused descriptor number.
  ~LoopbackServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  unsigned short port() const { return port_; }
  // The requests received so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Two seconds without data end the read; what has come so far is the request.
      if (::poll(&p, 1, 2000) <= 0) {
        break;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      req.append(buf, static_cast<size_t>(n));
      const size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        // A blank line found at 50 with "Content-Length: 10" gives 50 + 4 + 10 = 64 bytes.
        want = end + 4;
        const size_t cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) {
          want += std::strtoul(req.c_str() + cl + 16, nullptr, 10);
        }
      }
      if (want != std::string::npos && req.size() >= want) {
        break;
      }
    }
    return req;
  }

  void serve() {
    for (const std::string &answer : answers_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      std::string req = read_request(fd);
      {
        // Stored before answering, so a client holding its answer finds its request in requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(req));
      }
      size_t off = 0;
      while (off < answer.size()) {
        // If the client has gone, MSG_NOSIGNAL gives an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  std::vector<std::string> answers_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

#endif
