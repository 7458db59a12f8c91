// Private to the DNS lookups: the query seam and the reader of a raw answer
// (RFC 1035, 4.1), a bounds-checked cursor with the message start kept for
// compressed names.
#ifndef ORVIX_DNS_ANSWER_H
#define ORVIX_DNS_ANSWER_H

#include <cstddef>

#include "cursor.h"
#include "types.h"

// Sends one query of class IN through the current query function.
int dns_query(const char *name, int type, byte *answer, int anslen);

// The fixed fields of a resource record that follow its owner name.
struct dns_rr {
  u16 type;
  u16 cls;
  u16 rdlength;
};

struct dns_reader {
  const byte *msg = nullptr;  // start of the message, for compressed names
  size_t msglen = 0;
  byte_cursor c;              // the unread rest

  // Steps over an encoded name (labels and pointers are checked).
  bool skip_name();
  // Expands a name into dst; returns its encoded length, or -1.
  int expand_name(char *dst, int dstsize);
  // Steps over one question: its name, type and class.
  bool skip_question() { return skip_name() && c.skip(4); }
  // Reads the owner name (skipped), type, class, TTL (skipped) and data
  // length of the next record, leaving the cursor on its data.
  bool read_rr(dns_rr *rr);
};

// The parts of the 12-byte header that the lookups use.
struct dns_header {
  unsigned rcode;
  unsigned qdcount;
  unsigned ancount;
};

// Reads the header of an answer of len bytes and leaves the reader behind
// it; false when the answer is shorter than a header.
bool dns_open_answer(const byte *answer, size_t len, dns_header *hdr, dns_reader *r);

#endif
