// Test driver: one SRV, CERT or PKA lookup through the system resolver,
// printed in a form the end-to-end test compares.
//   dns-lookup srv NAME    -> "count N", then "PRIO WEIGHT PORT TARGET" lines
//   dns-lookup cert NAME   -> "rc 1 key HEX", "rc 2 fpr HEX url URL" or "rc -1"
//   dns-lookup pka ADDRESS -> "fpr HEX uri URI" or "NULL"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iobuf.h"
#include "srv.h"
#include "util.h"

namespace {

std::string hex(const byte *p, size_t n) {
  if (!n) {
    return "-";
  }
  std::string s(2 * n + 1, '\0');
  bin2hex(p, n, s.data());
  s.pop_back();
  return s;
}

int do_srv(const char *name) {
  srventry *list;
  const int n = getsrv(name, &list);
  std::printf("count %d\n", n);
  for (int i = 0; i < n; i++) {
    std::printf("%u %u %u %s\n", list[i].priority, list[i].weight, list[i].port, list[i].target);
  }
  std::free(list);
  return 0;
}

int do_cert(const char *name) {
  IOBUF io = nullptr;
  byte *fpr;
  size_t fpr_len = 0;
  char *url;
  const int rc = get_cert(name, 16384, &io, &fpr, &fpr_len, &url);
  std::printf("rc %d", rc);
  if (rc == 1) {
    std::string key;
    byte buf[1024];
    int n;
    while ((n = iobuf_read(io, buf, sizeof buf)) > 0) {
      key += hex(buf, static_cast<size_t>(n));
    }
    std::printf(" key %s", key.c_str());
  } else if (rc == 2) {
    std::printf(" fpr %s url %s", hex(fpr, fpr_len).c_str(), url ? url : "-");
  }
  std::printf("\n");
  const int close_rc = iobuf_close(io);
  xfree(fpr);
  xfree(url);
  return close_rc ? 1 : 0;
}

int do_pka(const char *address) {
  byte fpr[20];
  char *uri = get_pka_info(address, fpr);
  if (!uri) {
    std::printf("NULL\n");
    return 0;
  }
  std::printf("fpr %s uri %s\n", hex(fpr, sizeof fpr).c_str(), *uri ? uri : "-");
  xfree(uri);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && !std::strcmp(argv[1], "srv")) {
    return do_srv(argv[2]);
  }
  if (argc == 3 && !std::strcmp(argv[1], "cert")) {
    return do_cert(argv[2]);
  }
  if (argc == 3 && !std::strcmp(argv[1], "pka")) {
    return do_pka(argv[2]);
  }
  std::fprintf(stderr, "usage: dns-lookup srv|cert|pka NAME\n");
  return 2;
}
