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
// A record's header after its owner name, and the CERT fields above.
constexpr size_t kMinRecord = 15;
// Largest IPGP data taken (fingerprint length, fingerprint, URL).
constexpr size_t kMaxIpgp = 1023;
// A DNS message is at most 65535 bytes; a larger buffer is never filled.
constexpr size_t kMaxMessage = 65535;

// Takes an IPGP record's data apart; false when it does not qualify.
bool take_ipgp(const byte *data, size_t len, byte **fpr, size_t *fpr_len, char **url) {
  if (!len || len >= kMaxIpgp || static_cast<size_t>(data[0]) + 1 > len || !fpr || !fpr_len || !url) {
    return false;
  }
  *fpr_len = data[0];
  if (*fpr_len) {
    *fpr = static_cast<byte *>(xmalloc(*fpr_len));
    std::memcpy(*fpr, data + 1, *fpr_len);
  } else {
    *fpr = nullptr;
  }
  const size_t urllen = len - 1 - *fpr_len;
  if (urllen) {
    *url = static_cast<char *>(xmalloc(urllen + 1));
    std::memcpy(*url, data + 1 + *fpr_len, urllen);
    (*url)[urllen] = 0;
  } else {
    *url = nullptr;
  }
  return true;
}

int walk_answer(const byte *answer, size_t len, IOBUF *iobuf, byte **fpr, size_t *fpr_len, char **url) {
  dns_header hdr;
  dns_cursor c = dns_open_answer(answer, len, &hdr);
  if (hdr.rcode || !hdr.ancount || !c.skip_name() || !c.skip(4)) {
    return -1;
  }
  for (unsigned n = hdr.ancount; n && c.left(); n--) {
    unsigned type, cls, dlen;
    if (!c.skip_name() || c.left() < kMinRecord || !c.get_u16(&type) || !c.get_u16(&cls) || cls != C_IN ||
        !c.skip(4) || !c.get_u16(&dlen) || dlen > c.left()) {
      return -1;
    }
    if (type != T_CERT) {
      c.skip(dlen);
      continue;
    }
    unsigned ctype;
    if (dlen < kCertHeader || !c.get_u16(&ctype) || !c.skip(3)) {
      return -1;
    }
    const byte *data = c.p;
    const size_t datalen = dlen - kCertHeader;
    if (ctype == kCertPgp && iobuf && datalen) {
      *iobuf = iobuf_temp_with_content(reinterpret_cast<const char *>(data), datalen);
      return 1;
    }
    if (ctype == kCertIpgp && take_ipgp(data, datalen, fpr, fpr_len, url)) {
      return 2;
    }
    c.skip(datalen);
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
