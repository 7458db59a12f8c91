// PKA lookups: the TXT record "v=pka1;fpr=<40 hex digits>[;uri=<location>]"
// published under "<local part>._pka.<domain>" for a mail address.
#include <arpa/nameser.h>
#include <cstring>
#include <netinet/in.h>

#include "dns-answer.h"
#include "srv.h"
#include "util.h"

namespace {

// Size of the answer buffer; a longer answer counts as a failed query.
constexpr int kAnswerSize = 512;
constexpr int kFprLen = 20;

// Reads the fingerprint from the PKA text and leaves the URI, or the empty
// string, in its place; -1 when the text is not a valid record.
int parse_txt_record(char *buffer, unsigned char *fpr) {
  char *pend = std::strchr(buffer, ';');
  if (!pend) {
    return -1;
  }
  *pend++ = 0;
  if (std::strcmp(buffer, "v=pka1")) {
    return -1;
  }
  char *p = pend;
  pend = std::strchr(p, ';');
  if (pend) {
    *pend++ = 0;
  }
  if (std::strncmp(p, "fpr=", 4)) {
    return -1;
  }
  p += 4;
  int i = 0;
  for (int b; i < kFprLen && (b = hextobyte(p)) >= 0; i++, p += 2) {
    fpr[i] = static_cast<unsigned char>(b);
  }
  if (i < kFprLen) {
    return -1;
  }
  if (!pend || !*pend) {
    *buffer = 0;
    return 0;
  }
  if (std::strncmp(pend, "uri=", 4)) {
    return -1;
  }
  std::memmove(buffer, pend + 4, std::strlen(pend + 4) + 1);
  return 0;
}

// The text of the answer's single TXT record, its character strings joined
// (a string cut short by the record's end is taken as far as it goes), or
// NULL.
char *txt_of_answer(const byte *answer, size_t len) {
  dns_header hdr;
  dns_reader r;
  if (!dns_open_answer(answer, len, &hdr, &r) || hdr.rcode || !hdr.ancount) {
    return nullptr;
  }
  for (unsigned n = hdr.qdcount; n && r.c.left(); n--) {
    if (!r.skip_question()) {
      return nullptr;
    }
  }
  dns_rr rr;
  if (hdr.ancount > 1 || !r.read_rr(&rr) || rr.type != T_TXT || rr.cls != C_IN) {
    return nullptr;
  }
  byte_cursor rdata;
  if (!r.c.get_sub(rr.rdlength < r.c.left() ? rr.rdlength : r.c.left(), &rdata)) {
    return nullptr;
  }
  char *buffer = static_cast<char *>(xmalloc(rdata.left() + 1));
  size_t out = 0;
  byte n;
  while (rdata.get_u8(&n)) {
    const size_t take = n < rdata.left() ? n : rdata.left();
    rdata.get_bytes(reinterpret_cast<byte *>(buffer) + out, take);
    out += take;
  }
  buffer[out] = 0;
  return buffer;
}

}  // namespace

char *get_pka_info(const char *address, unsigned char *fpr) {
  const char *at = std::strrchr(address, '@');
  if (!at || at == address || !at[1]) {
    return nullptr;
  }
  const size_t local = static_cast<size_t>(at - address);
  char *name = static_cast<char *>(xmalloc(std::strlen(address) + 7));
  std::memcpy(name, address, local);
  std::strcpy(name + local, "._pka.");
  std::strcpy(name + local + 6, at + 1);
  byte answer[kAnswerSize];
  const int r = dns_query(name, T_TXT, answer, sizeof answer);
  xfree(name);
  if (r < 12 || r > kAnswerSize) {
    return nullptr;
  }
  char *buffer = txt_of_answer(answer, static_cast<size_t>(r));
  if (buffer && parse_txt_record(buffer, fpr)) {
    xfree(buffer);
    return nullptr;
  }
  return buffer;
}
