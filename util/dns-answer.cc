// The resolver seam and the reader that the DNS lookups walk answers with.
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

// A null fn puts system_query back, so query_function is never null and dns_query can call it
// unchecked.
void dns_set_query_function(dns_query_fn fn) { query_function = fn ? fn : system_query; }

int dns_query(const char *name, int type, byte *answer, int anslen) {
  return query_function(name, C_IN, type, answer, anslen);
}

bool dns_reader::skip_name() {
  // The -1 for a malformed name must be caught before the cast, which would turn it into a huge
  // length.
  const int n = dn_skipname(c.data(), c.data() + c.left());
  return n >= 0 && c.skip(static_cast<size_t>(n));
}

int dns_reader::expand_name(char *dst, int dstsize) {
  // Compression pointers count from the message start, hence msg; n counts encoded bytes at the
  // cursor, not the text in dst.
  const int n = dn_expand(msg, msg + msglen, c.data(), dst, dstsize);
  if (n < 0 || !c.skip(static_cast<size_t>(n))) {
    return -1;
  }
  return n;
}

bool dns_reader::read_rr(dns_rr *rr) {
  return skip_name() && c.get_u16(&rr->type) && c.get_u16(&rr->cls) && c.skip(4) && c.get_u16(&rr->rdlength);
}

bool dns_open_answer(const byte *answer, size_t len, dns_header *hdr, dns_reader *r) {
  byte_cursor c(answer, len);
  u16 flags, qdcount, ancount;
  // 2 + 2 + 2 + 2 + 4 makes the 12 header bytes; hdr and r stay untouched on failure.
  if (!c.skip(2) || !c.get_u16(&flags) || !c.get_u16(&qdcount) || !c.get_u16(&ancount) || !c.skip(4)) {
    return false;
  }
  // The low four bits hold the response code: flags 0x8183 give 3.
  hdr->rcode = flags & 0x0f;
  hdr->qdcount = qdcount;
  hdr->ancount = ancount;
  r->msg = answer;
  r->msglen = len;
  r->c = c;
  return true;
}
