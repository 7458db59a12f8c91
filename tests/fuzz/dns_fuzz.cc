// DNS answers from outside: the SRV, CERT and PKA readers walk any byte
// string handed to them as a resolver's answer without crashing or reading
// past it, and what they return is well formed.
#include <cstdlib>
#include <cstring>

#include "iobuf.h"
#include "srv.h"
#include "util.h"

namespace {

const byte *answer;
size_t answer_len;

int fake_query(const char *, int, int, unsigned char *buf, int anslen) {
  const size_t n = answer_len < static_cast<size_t>(anslen) ? answer_len : static_cast<size_t>(anslen);
  std::memcpy(buf, answer, n);
  // Like res_query, report the full length even when the buffer was short.
  return static_cast<int>(answer_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (size > 70000) {
    return 0;
  }
  answer = data;
  answer_len = size;
  dns_set_query_function(fake_query);

  struct srventry *list = nullptr;
  const int n = getsrv("_pgpkey-ldap._tcp.example.test", &list);
  if ((n <= 0) != !list) {
    __builtin_trap();
  }
  for (int i = 0; i < n; i++) {
    if (!std::memchr(list[i].target, 0, sizeof list[i].target) || !list[i].target[0]) {
      __builtin_trap();
    }
  }
  std::free(list);

  IOBUF io = nullptr;
  byte *fpr = nullptr;
  size_t fpr_len = 0;
  char *url = nullptr;
  const int rc = get_cert("alice.example.test", 16384, &io, &fpr, &fpr_len, &url);
  if ((rc == 1) != !!io || (rc != 2 && (fpr || url)) || (rc == 2 && !fpr != !fpr_len)) {
    __builtin_trap();
  }
  if (io && (io->d.len == 0 || iobuf_close(io))) {
    __builtin_trap();
  }
  xfree(fpr);
  xfree(url);

  byte pka_fpr[20];
  char *uri = get_pka_info("alice@example.test", pka_fpr);
  xfree(uri);
  dns_set_query_function(nullptr);
  return 0;
}
