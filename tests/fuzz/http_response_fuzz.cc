// Fuzz target: a server's answer through the HTTP client's response parser
// and body reader, and the same bytes as a URL and as request lines.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "http.h"
#include "ksutil.h"
#include "util.h"

namespace {

void answer(const std::uint8_t *data, std::size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) {
    return;
  }
  // Inputs are small; the socket buffer takes them whole.
  const int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (::write(sv[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(sv[0]);
    ::close(sv[1]);
    return;
  }
  ::close(sv[1]);
  struct http_context hd;
  std::memset(&hd, 0, sizeof hd);
  hd.initialized = 1;
  hd.sock = sv[0];
  hd.in_data = 1;  // the request was sent
  unsigned status = 0;
  if (!http_wait_response(&hd, &status)) {
    char buf[4096];
    while (iobuf_read(hd.fp_read, buf, sizeof buf) > 0) {
    }
  }
  http_close(&hd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  answer(data, size);
  const std::string text(reinterpret_cast<const char *>(data), size);
  PARSED_URI uri;
  if (!parse_uri(&uri, text.c_str())) {
    xfree(build_rel_path(uri));
    release_parsed_uri(uri);
  }
  struct ks_options *opt = init_ks_options();
  parse_ks_options(text.c_str(), opt);
  free_ks_options(opt);
  const char *s = text.c_str();
  classify_ks_search(&s);
  return 0;
}
