// A stand-in agent for the protocol client's tests. It listens on a
// Unix-domain socket, takes one connection and plays a script:
//   > TEXT   send TEXT and a line feed
//   >| TEXT  send TEXT alone
//   < TEXT   the client's next line must be TEXT
//   eof      the client must close without sending anything more
//   close    close the connection here
//   accept   close the connection and take the next one (a client that
//            connects once per request)
//   open     take the next connection beside this one and play the lines
//            that follow on it (a client that opens a second connection
//            for one request)
//   back     close that connection and go back to the first
// Blank lines and lines starting with "#" are skipped. TEXT may hold the
// escapes \r \n \t \\ and \xHH. Usage: fake-agent SOCKET SCRIPT [UID]; with
// a UID the agent runs under that user id. It prints "ready" once it
// listens, and exits 0 when the whole script went as written.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Gives up on a client that stops talking.
constexpr unsigned kTimeoutSeconds = 20;

std::string unescape(const std::string &s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      r += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'r') {
      r += '\r';
    } else if (c == 'n') {
      r += '\n';
    } else if (c == 't') {
      r += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      r += c;
    }
  }
  return r;
}

std::string printable(const std::string &s) {
  std::string r;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      r += b;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

struct Peer {
  int fd;
  std::string pending;
  // The next line without its line feed; false at end of file.
  bool read_line(std::string *line) {
    for (;;) {
      const size_t lf = pending.find('\n');
      if (lf != std::string::npos) {
        *line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return true;
      }
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        *line = pending;
        return false;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  bool send(const std::string &s) { return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
};

int fail(int lineno, const std::string &what) {
  std::fprintf(stderr, "fake-agent: script line %d: %s\n", lineno, what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: fake-agent SOCKET SCRIPT [UID]\n");
    return 2;
  }
  FILE *script = std::fopen(argv[2], "r");
  if (!script) {
    std::perror(argv[2]);
    return 2;
  }
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  ::unlink(argv[1]);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr)) {
    std::perror("fake-agent: bind");
    return 2;
  }
  // The client sees the credentials in force at listen().
  if (argc == 4 && ::setuid(static_cast<uid_t>(std::atoi(argv[3])))) {
    std::perror("fake-agent: setuid");
    return 2;
  }
  if (::listen(lfd, 4)) {
    std::perror("fake-agent: listen");
    return 2;
  }
  ::alarm(kTimeoutSeconds);
  ::signal(SIGPIPE, SIG_IGN);  // a client that hung up shows at the next read
  std::printf("ready\n");
  std::fflush(stdout);
  Peer peer{::accept(lfd, nullptr, nullptr), {}};
  if (peer.fd < 0) {
    std::perror("fake-agent: accept");
    return 2;
  }
  Peer first{-1, {}};  // the first connection while "open" plays another
  char buf[8192];
  int lineno = 0;
  int rc = 0;
  while (!rc && std::fgets(buf, sizeof buf, script)) {
    lineno++;
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.rfind(">| ", 0) == 0) {
      peer.send(unescape(line.substr(3)));
    } else if (line.rfind("> ", 0) == 0 || line == ">") {
      peer.send(unescape(line.size() > 2 ? line.substr(2) : "") + "\n");
    } else if (line.rfind("< ", 0) == 0 || line == "<") {
      const std::string want = unescape(line.size() > 2 ? line.substr(2) : "");
      std::string got;
      if (!peer.read_line(&got)) {
        rc = fail(lineno, "expected `" + printable(want) + "', got end of file");
      } else if (got != want) {
        rc = fail(lineno, "expected `" + printable(want) + "', got `" + printable(got) + "'");
      }
    } else if (line == "eof") {
      std::string got;
      if (peer.read_line(&got) || !got.empty()) {
        rc = fail(lineno, "expected end of file, got `" + printable(got) + "'");
      }
    } else if (line == "close") {
      break;
    } else if (line == "open" && first.fd < 0) {
      first = peer;
      peer = Peer{::accept(lfd, nullptr, nullptr), {}};
      if (peer.fd < 0) {
        std::perror("fake-agent: accept");
        return 2;
      }
    } else if (line == "back" && first.fd >= 0) {
      ::close(peer.fd);
      peer = first;
      first.fd = -1;
    } else if (line == "accept") {
      ::close(peer.fd);
      peer = Peer{::accept(lfd, nullptr, nullptr), {}};
      if (peer.fd < 0) {
        std::perror("fake-agent: accept");
        return 2;
      }
    } else {
      rc = fail(lineno, "bad script line");
    }
  }
  ::close(peer.fd);
  if (first.fd >= 0) {
    ::close(first.fd);
  }
  ::unlink(argv[1]);
  return rc;
}
