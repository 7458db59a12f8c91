// Pieces of DNS messages for the tests that craft answers (RFC 1035, 3.1
// and 4.1): big-endian 16-bit fields and domain names as labels.
#ifndef ORVIX_TEST_DNS_WIRE_H
#define ORVIX_TEST_DNS_WIRE_H

#include <string>
#include <vector>

#include "types.h"

namespace dns_wire {

using Bytes = std::vector<byte>;

inline void put16(Bytes &b, unsigned v) {
  b.push_back(static_cast<byte>(v >> 8));
  b.push_back(static_cast<byte>(v));
}

inline Bytes name_bytes(const std::string &name) {
  Bytes b;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      dot = name.size();
    }
    b.push_back(static_cast<byte>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

}  // namespace dns_wire

#endif
