// Private to the DNS lookups: the query seam and a bounds-checked cursor over
// a raw answer (RFC 1035, 4.1), numbers read big-endian byte by byte.
#ifndef ORVIX_DNS_ANSWER_H
#define ORVIX_DNS_ANSWER_H

#include <cstddef>

#include "types.h"

// Sends one query of class IN through the current query function.
int dns_query(const char *name, int type, byte *answer, int anslen);

struct dns_cursor {
  const byte *msg;  // start of the message, for compressed names
  const byte *eom;  // one past its end
  const byte *p;    // read position

  size_t left() const { return static_cast<size_t>(eom - p); }
  bool skip(size_t n);
  bool get_u16(unsigned *v);
  bool skip_name();
  // Expands a name into dst; returns its encoded length, or -1.
  int expand_name(char *dst, int dstsize);
};

// The parts of the 12-byte header that the lookups use.
struct dns_header {
  unsigned rcode;
  unsigned qdcount;
  unsigned ancount;
};

// Reads the header of an answer of len bytes (at least 12) and leaves the
// cursor behind it.
dns_cursor dns_open_answer(const byte *answer, size_t len, dns_header *hdr);

#endif
