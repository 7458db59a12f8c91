// CERT lookups (RFC 4398): a key carried in a PGP record, or a fingerprint
// and URL in an IPGP record.
#include <arpa/nameser.h>
#include <cstring>
#include <netinet/in.h>

#include "dns-answer.h"
#include "srv.h"
#include "util.h"

namespace {

constexpr unsigned kCertPgp = 3;
constexpr unsigned kCertIpgp = 6;
// Certificate type, key tag and algorithm before the certificate data.
constexpr unsigned kCertHeader = 5;
// Largest IPGP data taken (fingerprint length, fingerprint, URL).
constexpr size_t kMaxIpgp = 1023;
// A DNS message is at most 65535 bytes; a larger buffer is never filled.
constexpr size_t kMaxMessage = 65535;

// Takes an IPGP record's data apart (fingerprint length, fingerprint, URL);
// false when it does not qualify.
bool take_ipgp(byte_cursor data, byte **fpr, size_t *fpr_len, char **url) {
  byte flen;
  byte_cursor fp;
  if (data.empty() || data.left() >= kMaxIpgp || !fpr || !fpr_len || !url || !data.get_u8(&flen) ||
      !data.get_sub(flen, &fp)) {
    return false;
  }
  *fpr_len = flen;
  *fpr = nullptr;
  if (flen) {
    *fpr = static_cast<byte *>(xmalloc(flen));
    std::memcpy(*fpr, fp.data(), flen);
  }
  *url = nullptr;
  if (const size_t urllen = data.left()) {
    *url = static_cast<char *>(xmalloc(urllen + 1));
    std::memcpy(*url, data.data(), urllen);
    (*url)[urllen] = 0;
  }
  return true;
}

int walk_answer(const byte *answer, size_t len, IOBUF *iobuf, byte **fpr, size_t *fpr_len, char **url) {
  dns_header hdr;
  dns_reader r;
  if (!dns_open_answer(answer, len, &hdr, &r) || hdr.rcode || !hdr.ancount || !r.skip_question()) {
    return -1;
  }
  for (unsigned n = hdr.ancount; n && r.c.left(); n--) {
    dns_rr rr;
    byte_cursor rdata;
    if (!r.read_rr(&rr) || rr.cls != C_IN || !r.c.get_sub(rr.rdlength, &rdata)) {
      return -1;
    }
    if (rr.type != T_CERT) {
      continue;
    }
    u16 ctype;
    if (rdata.left() < kCertHeader || !rdata.get_u16(&ctype) || !rdata.skip(3)) {
      return -1;
    }
    if (ctype == kCertPgp && iobuf && !rdata.empty()) {
      *iobuf = iobuf_temp_with_content(reinterpret_cast<const char *>(rdata.data()), rdata.left());
      return 1;
    }
    if (ctype == kCertIpgp && take_ipgp(rdata, fpr, fpr_len, url)) {
      return 2;
    }
  }
  return -1;
}

}  // namespace

int get_cert(const char *name, size_t max_size, IOBUF *iobuf, byte **fpr, size_t *fpr_len, char **url) {
  if (fpr) {
    *fpr = nullptr;
  }
  if (url) {
    *url = nullptr;
  }
  const size_t size = max_size < kMaxMessage ? max_size : kMaxMessage;
  byte *answer = static_cast<byte *>(xmalloc(size ? size : 1));
  const int r = dns_query(name, T_CERT, answer, static_cast<int>(size));
  int rc = -1;
  if (r >= 12 && static_cast<size_t>(r) <= size) {
    rc = walk_answer(answer, static_cast<size_t>(r), iobuf, fpr, fpr_len, url);
  }
  xfree(answer);
  return rc;
}
