// ovxkeys_finger: the keyserver helper for "finger:user@host". It asks the
// host's finger service (TCP port 79) for the user and answers a GET with
// the first armored public key block of what comes back.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http.h"
#include "iobuf.h"
#include "ksutil.h"
#include "util.h"

namespace {

constexpr unsigned short kFingerPort = 79;

struct ks_run S;

FILE *console() { return S.console; }
FILE *output() { return S.output; }
const struct ks_options *opt() { return S.opt; }

constexpr struct ks_helper kHelper = {"ovxkeys_finger", nullptr, nullptr, nullptr};

// A socket connected to the first IPv4 address of name, or -1 after a
// message.
int connect_server(const char *name, unsigned short port) {
  const struct hostent *host = ::gethostbyname(name);
  if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) {
    std::fprintf(console(), "ovxkeys: host `%s' not found: %s\n", name,
                 host ? "no IPv4 address" : ::hstrerror(h_errno));
    return -1;
  }
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock == -1) {
    std::fprintf(console(), "ovxkeys: error creating socket: %s\n", std::strerror(errno));
    return -1;
  }
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);
  if (::connect(sock, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == -1) {
    std::fprintf(console(), "ovxkeys: error connecting `%s': %s\n", name, std::strerror(errno));
    ::close(sock);
    return -1;
  }
  return sock;
}

// Connects to the host of "user@host" and sends the user; 0 with *sock
// set, or the result code.
int send_request(const char *opaque, int *sock) {
  char *request = xtrystrdup(opaque);
  if (!request) {
    std::fprintf(console(), "ovxkeys: out of memory\n");
    return KS_ERR_NO_MEMORY;
  }
  char *at = std::strchr(request, '@');
  if (!at) {
    xfree(request);
    std::fprintf(console(), "ovxkeys: no name included in request\n");
    return KS_ERR_GENERAL;
  }
  *at = 0;
  int rc = 0;
  *sock = connect_server(at + 1, kFingerPort);
  if (*sock == -1) {
    rc = KS_ERR_UNREACHABLE;
  } else if (write_server(*sock, request, std::strlen(request)) || write_server(*sock, "\r\n", 2)) {
    ::close(*sock);
    *sock = -1;
    rc = KS_ERR_GENERAL;
  }
  xfree(request);
  return rc;
}

// Reads the answer through the key-block writer, which keeps the first
// public key block without carriage returns, and writes the keys in it
// that were asked for; 0 or the result code. The block is collected first:
// only the key that was asked for passes (unless the URI itself names the
// key), since anyone on the path can answer a finger request.
int read_answer(IOBUF in, const char *key) {
  struct ks_capture cap;
  if (ks_capture_open(&cap)) {
    return KS_ERR_NO_MEMORY;
  }
  const CURLcode res = curl_read_document(in, curl_writer, &cap.ctx, opt()->max_fetch);
  int rc = ks_capture_close(&cap, res == CURLE_OK);
  if (!rc && res == CURLE_FILESIZE_EXCEEDED) {
    std::fprintf(console(), "ovxkeys: the answer of finger:%s is too large (more than %zu bytes)\n", opt()->opaque,
                 opt()->max_fetch);
    rc = KS_ERR_TOO_LARGE;
  } else if (!rc && !cap.ctx.flags.done) {
    std::fprintf(console(), "ovxkeys: no key data found for finger:%s\n", opt()->opaque);
    rc = KS_ERR_KEY_NOT_FOUND;
  } else if (!rc) {
    struct ks_keyspec spec;
    rc = ks_deliver_block(output(), console(), cap.buf, cap.len, ks_item_keyspec(key, &spec), key);
  }
  ks_capture_free(&cap);
  return rc;
}

// The exit status is 0 whatever happened, except for an answer past the
// size bound, which fails the run.
int get_key(const char *key) {
  if (!std::strncmp(key, "0x", 2)) {
    key += 2;
  }
  std::fprintf(output(), "KEY 0x%s BEGIN\n", key);
  int sock;
  int rc = send_request(opt()->opaque, &sock);
  if (rc) {
    std::fprintf(output(), "KEY 0x%s FAILED %d\n", key, rc);
    return 0;
  }
  IOBUF in = iobuf_sockopen(sock, "r");
  if (!in) {
    ::close(sock);
    std::fprintf(output(), "KEY 0x%s FAILED %d\n", key, KS_ERR_INTERNAL);
    return 0;
  }
  rc = read_answer(in, key);
  (void)iobuf_close(in);  // a read stream: nothing to flush
  if (rc == KS_ERR_NO_MEMORY) {
    std::fprintf(console(), "ovxkeys: out of memory\n");
  }
  if (rc) {
    std::fprintf(output(), "KEY 0x%s FAILED %d\n", key, rc);
  } else {
    // The key-block writer ends a block with its end marker.
    std::fprintf(output(), "\nKEY 0x%s END\n", key);
  }
  return rc == KS_ERR_TOO_LARGE ? rc : 0;
}

int run_helper() {
  if (opt()->host) {
    std::fprintf(console(), "ovxkeys: finger://relay/user syntax is not supported.  Use finger:user instead.\n");
    return KS_ERR_NOT_SUPPORTED;
  }
  if (opt()->timeout && register_timeout() == -1) {
    std::fprintf(console(), "ovxkeys: unable to register timeout handler\n");
    return KS_ERR_INTERNAL;
  }
  if (opt()->action != KS_GET) {
    std::fprintf(console(), "ovxkeys: this keyserver type only supports key retrieval\n");
    return KS_ERR_INTERNAL;
  }
  STRLIST items = nullptr;
  if (ks_read_items(&S, &items)) {
    std::fprintf(console(), "ovxkeys: out of memory while building key list\n");
    free_strlist(items);
    return KS_ERR_NO_MEMORY;
  }
  if (!items || !opt()->opaque) {
    std::fprintf(console(), "ovxkeys: invalid keyserver instructions\n");
    free_strlist(items);
    return KS_ERR_INTERNAL;
  }
  ks_write_reply_header(&S, nullptr);
  if (opt()->verbose > 1) {
    std::fprintf(console(), "User:\t\t%s\n", opt()->opaque);
    std::fprintf(console(), "Command:\tGET\n");
  }
  arm_timeout(opt());
  const int rc = get_key(items->d);
  free_strlist(items);
  return rc;
}

}  // namespace

const char *strusage(int level) { return ks_helper_strusage(level, "ovxkeys_finger (Orvix)"); }

int main(int argc, char **argv) { return ks_helper_main(argc, argv, &kHelper, &S, run_helper, nullptr); }
