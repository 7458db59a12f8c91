// The resolver seam and the cursor that the DNS lookups walk answers with.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include "dns-answer.h"
#include "srv.h"

namespace {

int system_query(const char *dname, int cls, int type, unsigned char *answer, int anslen) {
  return res_query(dname, cls, type, answer, anslen);
}

dns_query_fn query_function = system_query;

}  // namespace

void dns_set_query_function(dns_query_fn fn) { query_function = fn ? fn : system_query; }

int dns_query(const char *name, int type, byte *answer, int anslen) {
  return query_function(name, C_IN, type, answer, anslen);
}

bool dns_cursor::skip(size_t n) {
  if (n > left()) {
    return false;
  }
  p += n;
  return true;
}

bool dns_cursor::get_u16(unsigned *v) {
  if (left() < 2) {
    return false;
  }
  *v = static_cast<unsigned>(p[0]) << 8 | p[1];
  p += 2;
  return true;
}

bool dns_cursor::skip_name() {
  const int n = dn_skipname(p, eom);
  return n >= 0 && skip(static_cast<size_t>(n));
}

int dns_cursor::expand_name(char *dst, int dstsize) {
  const int n = dn_expand(msg, eom, p, dst, dstsize);
  if (n < 0 || !skip(static_cast<size_t>(n))) {
    return -1;
  }
  return n;
}

dns_cursor dns_open_answer(const byte *answer, size_t len, dns_header *hdr) {
  hdr->rcode = answer[3] & 0x0f;
  hdr->qdcount = static_cast<unsigned>(answer[4]) << 8 | answer[5];
  hdr->ancount = static_cast<unsigned>(answer[6]) << 8 | answer[7];
  return dns_cursor{answer, answer + len, answer + 12};
}
