// A scripted reader back end for the unit tests: it records every command
// sent to its slot and answers from a queue of responses.
#ifndef ORVIX_TESTS_FAKE_READER_H
#define ORVIX_TESTS_FAKE_READER_H

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "card/reader.h"

namespace fake_reader {

typedef std::vector<unsigned char> bytes;

inline bytes from_hex(const std::string &hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string to_hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const bytes &b) { return to_hex(b.data(), b.size()); }

struct state {
  std::vector<bytes> sent;         // every command, in order
  std::deque<bytes> replies;       // answers, data and SW1 SW2; empty: 90 00
  std::vector<size_t> capacities;  // the response capacity of each send
  int fail_with = 0;               // a back-end error for every send
};

inline state &the() {
  static state s;
  return s;
}

inline int send(int, unsigned char *apdu, size_t apdulen, unsigned char *buffer, size_t *buflen,
                struct pininfo_s *) {
  state &s = the();
  s.sent.emplace_back(apdu, apdu + apdulen);
  s.capacities.push_back(*buflen);
  if (s.fail_with) {
    return s.fail_with;
  }
  bytes r = {0x90, 0x00};
  if (!s.replies.empty()) {
    r = s.replies.front();
    s.replies.pop_front();
  }
  // A real back end never writes past the capacity it was given.
  if (r.size() > *buflen) {
    return SW_HOST_INVALID_VALUE;
  }
  std::memcpy(buffer, r.data(), r.size());
  *buflen = r.size();
  return 0;
}

inline int close(int slot) {
  reader_table[slot].used = 0;
  return 0;
}

// Takes a slot and makes it ours; t0 selects the T=0 rules.
inline int open(bool t0) {
  the() = state();
  int slot = new_reader_slot();
  reader_table[slot].send_apdu_reader = send;
  reader_table[slot].close_reader = close;
  reader_table[slot].is_t0 = t0;
  reader_table[slot].atrlen = 1;
  return slot;
}

inline void reply(const std::string &hex) { the().replies.push_back(from_hex(hex)); }
inline void reply(const bytes &b) { the().replies.push_back(b); }

inline std::vector<std::string> sent_hex() {
  std::vector<std::string> v;
  for (const bytes &b : the().sent) {
    v.push_back(to_hex(b));
  }
  return v;
}

}  // namespace fake_reader

#endif
