// The HTTP/1.0 client: connecting (SRV targets, proxy), sending one request
// with its header lines, and reading the status line and header of the
// response.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http.h"
#include "radix64.h"
#include "srv.h"
#include "util.h"

namespace {

const char *method_word(HTTP_REQ_TYPE t) {
  switch (t) {
    case HTTP_REQ_GET:
      return "GET";
    case HTTP_REQ_HEAD:
      return "HEAD";
    case HTTP_REQ_POST:
      return "POST";
  }
  return "OOPS";
}

// "<prefix>Basic <base64 of the unescaped user information>\r\n".
char *basic_auth_line(const char *prefix, const char *auth) {
  char *plain = xstrdup(auth);
  const int n = remove_escapes(plain);
  char *b64 = make_radix64_string(reinterpret_cast<const byte *>(plain), n < 0 ? std::strlen(plain) : n, true);
  char *line = xasprintf("%sBasic %s\r\n", prefix, b64);
  wipememory(plain, std::strlen(plain));
  xfree(plain);
  xfree(b64);
  return line;
}

// Frees a header line that may carry credentials.
void free_secret(char *s) {
  if (s) {
    wipememory(s, std::strlen(s));
    xfree(s);
  }
}

// Tries every address of one target; the socket, -1 when it did not
// connect (*resolve_error the resolver's error when the name did not
// resolve), or -2 when no socket could be made.
int connect_target(const char *target, unsigned short port, bool *resolved, int *resolve_error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  const int gai = ::getaddrinfo(target, nullptr, &hints, &res);
  if (gai || !res) {
    *resolve_error = gai ? gai : EAI_NONAME;
    return -1;
  }
  *resolved = true;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock == -1) {
    const int err = errno;
    k27_log_error("error creating socket: %s\n", std::strerror(err));
    ::freeaddrinfo(res);
    errno = err;
    return -2;
  }
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    sockaddr_in addr;
    std::memcpy(&addr, ai->ai_addr, sizeof addr);
    addr.sin_port = htons(port);
    if (!::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr)) {
      ::freeaddrinfo(res);
      return sock;
    }
  }
  const int err = errno;
  ::freeaddrinfo(res);
  ::close(sock);
  errno = err;
  return -1;
}

// connect_server, keeping in *resolve_error the resolver's error when no
// name resolved (else 0).
int connect_server_to(const char *server, unsigned short port, const char *srvtag, int *resolve_error) {
  *resolve_error = 0;
  srventry *srvlist = nullptr;
  int srvcount = 0;
  if (srvtag && std::strlen(srvtag) + std::strlen(server) + 8 <= HTTP_MAX_SRVNAME + 1) {
    char *name = xasprintf("_%s._tcp.%s", srvtag, server);
    srvcount = getsrv(name, &srvlist);
    xfree(name);
  }
  if (srvcount <= 0) {
    std::free(srvlist);
    srvlist = static_cast<srventry *>(std::calloc(1, sizeof *srvlist));
    if (!srvlist) {
      return -1;
    }
    std::snprintf(srvlist->target, sizeof srvlist->target, "%s", server);
    srvlist->port = port;
    srvcount = 1;
  }
  bool resolved = false;
  int gai = 0;
  int sock = -1;
  for (int i = 0; i < srvcount && sock == -1; i++) {
    sock = connect_target(srvlist[i].target, srvlist[i].port, &resolved, &gai);
    if (sock == -2) {
      std::free(srvlist);
      return -1;
    }
  }
  std::free(srvlist);
  if (sock == -1) {
    const int err = errno;
    if (resolved) {
      k27_log_error("%s: %s\n", server, std::strerror(err));
    } else {
      *resolve_error = gai;
      k27_log_error("%s: Host not found: %s\n", server, ::gai_strerror(gai));
    }
    errno = err;
  }
  return sock;
}

int send_request(HTTP_HD hd, const char *auth, const char *proxy, const char *srvtag, STRLIST headers) {
  const char *server = *hd->uri->host ? hd->uri->host : "localhost";
  const unsigned short port = hd->uri->port ? hd->uri->port : 80;
  char *proxy_authstr = nullptr;
  char *authstr = nullptr;
  const bool use_proxy = proxy && *proxy;
  if (use_proxy) {
    PARSED_URI puri;
    const int rc = parse_uri(&puri, proxy);
    if (rc) {
      char *shown = http_redact_url(proxy);
      k27_log_error("invalid HTTP proxy (%s): %s\n", shown, k27_errstr(rc));
      xfree(shown);
      return K27ERR_NETWORK_ERROR;
    }
    hd->sock = connect_server_to(*puri->host ? puri->host : "localhost", puri->port ? puri->port : 80, nullptr,
                                 &hd->resolve_error);
    if (puri->auth) {
      proxy_authstr = basic_auth_line("Proxy-Authorization: ", puri->auth);
    }
    release_parsed_uri(puri);
  } else {
    hd->sock = connect_server_to(server, port, srvtag, &hd->resolve_error);
  }
  if (hd->sock == -1) {
    const int err = errno;
    free_secret(proxy_authstr);
    errno = err;
    return K27ERR_NETWORK_ERROR;
  }
  if (auth || hd->uri->auth) {
    authstr = basic_auth_line("Authorization: ", auth ? auth : hd->uri->auth);
  }
  char *p = build_rel_path(hd->uri);
  const char *slash = *p == '/' ? "" : "/";
  char *request;
  if (use_proxy) {
    request = xasprintf("%s http://%s:%hu%s%s HTTP/1.0\r\n%s%s", method_word(hd->req_type), server, port, slash, p,
                        authstr ? authstr : "", proxy_authstr ? proxy_authstr : "");
  } else {
    char portstr[8] = "";
    if (port != 80) {
      std::snprintf(portstr, sizeof portstr, ":%u", port);
    }
    request = xasprintf("%s %s%s HTTP/1.0\r\nHost: %s%s\r\n%s", method_word(hd->req_type), slash, p, server, portstr,
                        authstr ? authstr : "");
  }
  xfree(p);
  free_secret(authstr);
  free_secret(proxy_authstr);
  int rc = write_server(hd->sock, request, std::strlen(request));
  free_secret(request);
  for (STRLIST h = headers; h && !rc; h = h->next) {
    rc = write_server(hd->sock, h->d, std::strlen(h->d));
    if (!rc) {
      rc = write_server(hd->sock, "\r\n", 2);
    }
  }
  return rc;
}

// The next header line into the context's buffer, taking every byte it
// read, kept or dropped, from *left; its length, or 0 at the end of input
// (or with nothing left). *cut tells that the line passed the line limit
// or ran into the end of *left.
unsigned read_header_line(HTTP_HD hd, size_t *left, bool *cut) {
  unsigned maxlen = HTTP_MAX_LINE;
  const unsigned len = iobuf_read_line_bounded(hd->fp_read, &hd->buffer, &hd->buffer_size, &maxlen, left);
  *cut = !maxlen;
  return len;
}

bool is_word_end(char c) { return !c || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The status line and the header lines together hold at most
// HTTP_MAX_HEADER bytes: a server that sends more, a status line over
// HTTP_MAX_LINE bytes or a line that never ends included, fails at once
// with HTTP_ERR_HEADER_TOO_LONG.
int parse_response(HTTP_HD hd) {
  size_t left = HTTP_MAX_HEADER;
  unsigned len;
  bool cut;
  do {
    len = read_header_line(hd, &left, &cut);
    if (cut || (!len && !left)) {
      return HTTP_ERR_HEADER_TOO_LONG;
    }
    if (!len) {
      return -1;
    }
  } while (!hd->buffer[0]);
  char *line = reinterpret_cast<char *>(hd->buffer);
  const char *slash = std::strchr(line, '/');
  if (!slash || slash - line != 4 || std::strncmp(line, "HTTP", 4)) {
    return 0;  // no status line: the first line is taken as body and lost
  }
  // Past the version word to the status field.
  const char *p = slash + 1;
  while (!is_word_end(*p)) {
    p++;
  }
  if (*p != ' ' && *p != '\t') {
    return 0;
  }
  p += std::strspn(p, " \t");
  if (is_word_end(*p)) {
    return 0;
  }
  size_t n = 0;
  while (!is_word_end(p[n])) {
    n++;
  }
  if (n != 3 || !(p[0] >= '0' && p[0] <= '9') || !(p[1] >= '0' && p[1] <= '9') || !(p[2] >= '0' && p[2] <= '9')) {
    hd->is_http_0_9 = 1;
    hd->status_code = 200;
    return 0;
  }
  hd->status_code = static_cast<unsigned>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
  // Header lines are read and dropped up to the empty line; one over the
  // line limit is dropped too, while the header limit holds.
  for (;;) {
    len = read_header_line(hd, &left, &cut);
    if (!len) {
      return left ? -1 : HTTP_ERR_HEADER_TOO_LONG;
    }
    line = reinterpret_cast<char *>(hd->buffer);
    if (!cut && (!std::strcmp(line, "\r\n") || !std::strcmp(line, "\n"))) {
      return 0;
    }
    if (!left) {
      return HTTP_ERR_HEADER_TOO_LONG;
    }
  }
}

}  // namespace

int connect_server(const char *server, unsigned short port, unsigned, const char *srvtag) {
  int resolve_error;
  return connect_server_to(server, port, srvtag, &resolve_error);
}

int write_server(int sock, const char *data, size_t length) {
  while (length) {
    const ssize_t n = ::send(sock, data, length, MSG_NOSIGNAL);
    if (n == -1) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        timeval tv{0, 50000};
        ::select(0, nullptr, nullptr, nullptr, &tv);
        continue;
      }
      const int err = errno;
      k27_log_info("write failed: %s\n", std::strerror(err));
      errno = err;
      return K27ERR_NETWORK_ERROR;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int http_open(HTTP_HD hd, HTTP_REQ_TYPE reqtype, const char *url, const char *auth, unsigned flags, const char *proxy,
              const char *srvtag, STRLIST headers) {
  if (reqtype != HTTP_REQ_GET && reqtype != HTTP_REQ_POST) {
    return K27ERR_INVALID_ARGUMENT;
  }
  std::memset(hd, 0, sizeof *hd);
  hd->sock = -1;
  hd->initialized = 1;
  hd->req_type = reqtype;
  hd->flags = flags;
  int rc = parse_uri(&hd->uri, url);
  if (!rc) {
    rc = send_request(hd, auth, proxy, srvtag, headers);
  }
  if (!rc) {
    hd->fp_write = iobuf_sockopen(hd->sock, "w");
    if (!hd->fp_write) {
      rc = K27ERR_GENERAL_ERROR;
    }
  }
  if (rc) {
    const int err = errno;
    http_close(hd);
    errno = err;
  }
  return rc;
}

int http_start_data(HTTP_HD hd) {
  int rc = hd->fp_write ? iobuf_flush(hd->fp_write) : 0;
  if (!rc && !hd->in_data) {
    rc = write_server(hd->sock, "\r\n", 2);
    hd->in_data = 1;
  }
  return rc ? K27ERR_NETWORK_ERROR : 0;
}

int http_wait_response(HTTP_HD hd, unsigned *ret_status) {
  int rc = http_start_data(hd);
  if (hd->fp_write) {
    // Closing sends the rest of the body; the socket stays for the reply.
    iobuf_ioctl(hd->fp_write, 1, 1, nullptr);
    const int crc = iobuf_close(hd->fp_write);
    hd->fp_write = nullptr;
    if (!rc && crc) {
      rc = K27ERR_NETWORK_ERROR;
    }
  }
  hd->in_data = 0;
  if (rc) {
    return rc;
  }
  hd->fp_read = iobuf_sockopen(hd->sock, "r");
  if (!hd->fp_read) {
    return K27ERR_GENERAL_ERROR;
  }
  rc = parse_response(hd);
  if (!rc && ret_status) {
    *ret_status = hd->status_code;
  }
  return rc;
}

int http_open_document(HTTP_HD hd, const char *document, const char *auth, unsigned flags, const char *proxy,
                       const char *srvtag, STRLIST headers) {
  int rc = http_open(hd, HTTP_REQ_GET, document, auth, flags, proxy, srvtag, headers);
  if (rc) {
    return rc;
  }
  rc = http_wait_response(hd, nullptr);
  if (rc) {
    http_close(hd);
  }
  return rc;
}

void http_close(HTTP_HD hd) {
  if (!hd || !hd->initialized) {
    return;
  }
  // A stream that is open owns the socket, unless it was told to keep it.
  const bool owned = hd->fp_read || hd->fp_write;
  if (!owned && hd->sock != -1) {
    ::close(hd->sock);
  }
  // Nothing that may still be pending matters on a dropped connection.
  const int read_rc = iobuf_close(hd->fp_read);
  const int write_rc = iobuf_close(hd->fp_write);
  (void)read_rc;
  (void)write_rc;
  hd->fp_read = hd->fp_write = nullptr;
  hd->sock = -1;
  release_parsed_uri(hd->uri);
  hd->uri = nullptr;
  xfree(hd->buffer);
  hd->buffer = nullptr;
  hd->buffer_size = 0;
  hd->initialized = 0;
}
