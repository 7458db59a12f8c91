// The agent protocol client: connecting to the agent's socket, reading and
// classifying its responses, and running one command to completion.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "taqlin-local.h"
#include "util.h"

namespace {

// Longest socket path taken: what fits the address with its NUL and a margin.
constexpr size_t kMaxSocketName = 106;

enum class Kind { Data, Status, Okay, Error, Inquire, End };

ssize_t simple_read(taqlin_context_t ctx, void *buffer, size_t size) {
  return ::read(ctx->inbound.fd, buffer, size);
}

// A peer that has gone away gives a write error, not SIGPIPE.
ssize_t simple_write(taqlin_context_t ctx, const void *buffer, size_t size) {
  return ::send(ctx->outbound.fd, buffer, size, MSG_NOSIGNAL);
}

constexpr taqlin_io kSocketIo = {simple_read, simple_write};

void free_context(taqlin_context_t ctx) {
  if (ctx->inbound.fd != -1) {
    ::close(ctx->inbound.fd);
  }
  // Lines may have carried passphrases or key data.
  wipememory(ctx, sizeof *ctx);
  xfree(ctx);
}

// "KEYWORD" alone or followed by a blank; *off is set behind it and its blanks.
bool keyword_line(const char *line, int linelen, const char *kw, int *off) {
  const int n = static_cast<int>(std::strlen(kw));
  if (linelen < n || std::memcmp(line, kw, static_cast<size_t>(n)) || (linelen > n && line[n] != ' ')) {
    return false;
  }
  for (*off = n; line[*off] == ' '; (*off)++) {
  }
  return true;
}

taqlin_error_t read_from_server(taqlin_context_t ctx, Kind *kind, int *off) {
  const char *line = ctx->inbound.line;
  int linelen;
  do {
    const taqlin_error_t rc = taqlin_read_line(ctx);
    if (rc) {
      return rc;
    }
    linelen = ctx->inbound.linelen;
  } while (*line == '#' || !linelen);

  if (linelen >= 2 && line[0] == 'D' && line[1] == ' ') {
    *kind = Kind::Data;
    *off = 2;
  } else if (keyword_line(line, linelen, "S", off)) {
    *kind = Kind::Status;
  } else if (keyword_line(line, linelen, "OK", off)) {
    *kind = Kind::Okay;
  } else if (keyword_line(line, linelen, "ERR", off)) {
    *kind = Kind::Error;
  } else if (keyword_line(line, linelen, "INQUIRE", off)) {
    *kind = Kind::Inquire;
  } else if (keyword_line(line, linelen, "END", off)) {
    *kind = Kind::End;
    *off = 3;
  } else {
    return TAQLIN_Invalid_Response;
  }
  return 0;
}

// Decodes "%XX" escapes in place; a "%" without two hex digits after it
// stays as it is. Returns the decoded length.
size_t unescape_data(char *text, size_t len) {
  char *d = text;
  for (size_t i = 0; i < len;) {
    const int c = text[i] == '%' && i + 2 < len ? hextobyte(text + i + 1) : -1;
    if (c >= 0) {
      *d++ = static_cast<char>(c);
      i += 3;
    } else {
      *d++ = text[i++];
    }
  }
  return static_cast<size_t>(d - text);
}

// The error number of an ERR line; below 100, absent or out of range: a
// server fault.
taqlin_error_t err_number(const char *text) {
  long long v = 0;
  if (*text < '0' || *text > '9') {
    return TAQLIN_Server_Fault;
  }
  for (; *text >= '0' && *text <= '9'; text++) {
    v = v * 10 + (*text - '0');
    if (v > INT_MAX) {
      return TAQLIN_Server_Fault;
    }
  }
  return v < 100 ? TAQLIN_Server_Fault : static_cast<taqlin_error_t>(v);
}

// An error after which the reply to the command can still be read to its
// end: the offending line has been consumed whole.
bool recoverable(taqlin_error_t rc) { return rc == TAQLIN_Line_Too_Long || rc == TAQLIN_Invalid_Response; }

// Ends a command that a transaction gives up on: reads and drops its
// remaining responses up to its closing OK or ERR, cancelling any further
// inquiry, so that the next transaction reads its own reply.  When that is
// not possible the connection is marked unusable.
void finish_command(taqlin_context_t ctx) {
  for (;;) {
    Kind kind;
    int off;
    const taqlin_error_t rc = read_from_server(ctx, &kind, &off);
    if (rc) {
      if (recoverable(rc)) {
        continue;
      }
      ctx->broken = rc;
      return;
    }
    wipememory(ctx->inbound.line, static_cast<size_t>(ctx->inbound.linelen));
    if (kind == Kind::Okay || kind == Kind::Error) {
      return;
    }
    if (kind == Kind::Inquire) {
      if (const taqlin_error_t wrc = taqlin_write_line_raw(ctx, "CAN")) {
        ctx->broken = wrc;
        return;
      }
    }
  }
}

// The end of a transaction that stops before the command's closing line.
taqlin_error_t abandon(taqlin_context_t ctx, taqlin_error_t rc) {
  finish_command(ctx);
  return rc;
}

}  // namespace

taqlin_error_t taqlin_socket_connect(taqlin_context_t *r_ctx, const char *name, pid_t) {
  if (!r_ctx || !name) {
    return TAQLIN_Invalid_Value;
  }
  *r_ctx = nullptr;
  const char *path = (name[0] && name[1] == ':') ? name + 2 : name;
  if (*path != '/' || std::strlen(name) > kMaxSocketName) {
    return TAQLIN_Invalid_Value;
  }
  auto ctx = static_cast<taqlin_context_t>(xmalloc_clear(sizeof(taqlin_context_s)));
  ctx->inbound.fd = ctx->outbound.fd = -1;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == -1) {
    std::fprintf(stderr, "can't create socket: %s\n", std::strerror(errno));
    free_context(ctx);
    return TAQLIN_General_Error;
  }
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, std::strlen(name) + 1);
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(name));
  if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == -1) {
    std::fprintf(stderr, "can't connect to `%s': %s\n", name, std::strerror(errno));
    ::close(fd);
    free_context(ctx);
    return TAQLIN_Connect_Failed;
  }
  // Passphrases and key data pass over this socket: talk only to a peer
  // that runs under our own user id.
  struct ucred cred = {};
  socklen_t credlen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) == -1 || credlen != sizeof cred ||
      cred.uid != ::geteuid()) {
    std::fprintf(stderr, "can't connect to `%s': peer is not running under our user id\n", name);
    ::close(fd);
    free_context(ctx);
    return TAQLIN_Connect_Failed;
  }
  ctx->inbound.fd = ctx->outbound.fd = fd;
  ctx->io = &kSocketIo;

  Kind kind;
  int off;
  taqlin_error_t rc = read_from_server(ctx, &kind, &off);
  if (rc) {
    std::fprintf(stderr, "can't connect to server: %s\n", taqlin_strerror(rc));
  } else if (kind != Kind::Okay) {
    std::fputs("can't connect to server: `", stderr);
    taqlin_log_sanitized(stderr, ctx->inbound.line);
    std::fputs("'\n", stderr);
    rc = TAQLIN_Connect_Failed;
  }
  if (rc) {
    taqlin_disconnect(ctx);
    return rc;
  }
  *r_ctx = ctx;
  return 0;
}

void taqlin_disconnect(taqlin_context_t ctx) {
  if (!ctx) {
    return;
  }
  taqlin_write_line_raw(ctx, "BYE");
  free_context(ctx);
}

taqlin_error_t taqlin_transact(taqlin_context_t ctx, const char *command, taqlin_data_cb_t data_cb,
                               void *data_cb_arg, taqlin_inquire_cb_t inquire_cb, void *inquire_cb_arg,
                               taqlin_status_cb_t status_cb, void *status_cb_arg) {
  return taqlin_transact2(ctx, command, data_cb, data_cb_arg, inquire_cb, inquire_cb_arg, status_cb,
                          status_cb_arg, nullptr, nullptr);
}

taqlin_error_t taqlin_transact2(taqlin_context_t ctx, const char *command, taqlin_data_cb_t data_cb,
                                void *data_cb_arg, taqlin_inquire_cb_t inquire_cb, void *inquire_cb_arg,
                                taqlin_status_cb_t status_cb, void *status_cb_arg, taqlin_okay_cb_t okay_cb,
                                void *okay_cb_arg) {
  if (ctx && ctx->broken) {
    return ctx->broken;
  }
  taqlin_error_t rc = taqlin_write_line(ctx, command);
  if (rc) {
    if (ctx) {
      ctx->broken = rc;  // part of the line may have gone out
    }
    return rc;
  }
  if (!*command || *command == '#') {
    return 0;  // a comment gets no response
  }
  char *line = ctx->inbound.line;
  for (;;) {
    Kind kind;
    int off;
    rc = read_from_server(ctx, &kind, &off);
    if (rc) {
      if (recoverable(rc)) {
        return abandon(ctx, rc);
      }
      ctx->broken = rc;
      return rc;
    }
    char *text = line + off;
    switch (kind) {
      case Kind::Error:
        return err_number(text);
      case Kind::Okay:
        if (!okay_cb) {
          return 0;
        }
        rc = okay_cb(okay_cb_arg, text);
        wipememory(text, std::strlen(text));
        return rc;
      case Kind::Data:
        if (!data_cb) {
          return abandon(ctx, TAQLIN_No_Data_Callback);
        }
        rc = data_cb(data_cb_arg, text,
                     unescape_data(text, static_cast<size_t>(ctx->inbound.linelen - off)));
        break;
      case Kind::Inquire:
        if (!inquire_cb) {
          if (const taqlin_error_t wrc = taqlin_write_line_raw(ctx, "END")) {
            ctx->broken = wrc;
            return wrc;
          }
          return abandon(ctx, TAQLIN_No_Inquire_Callback);
        }
        rc = inquire_cb(inquire_cb_arg, text);
        if (rc) {
          // The agent waits for the answer: cancel the inquiry.
          if (const taqlin_error_t wrc = taqlin_write_line_raw(ctx, "CAN")) {
            ctx->broken = wrc;
            return rc;
          }
          return abandon(ctx, rc);
        }
        rc = taqlin_send_data(ctx, nullptr, 0);
        if (rc) {
          ctx->broken = rc;
          return rc;
        }
        break;
      case Kind::Status:
        if (status_cb) {
          rc = status_cb(status_cb_arg, text);
        }
        break;
      case Kind::End:
        if (!data_cb) {
          return abandon(ctx, TAQLIN_No_Data_Callback);
        }
        rc = data_cb(data_cb_arg, nullptr, 0);
        break;
    }
    if (rc) {
      return abandon(ctx, rc);
    }
  }
}
