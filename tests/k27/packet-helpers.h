// Building packet streams and reading them back, for the packet-layer tests.
#ifndef ORVIX_TESTS_K27_PACKET_HELPERS_H
#define ORVIX_TESTS_K27_PACKET_HELPERS_H

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "iobuf.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

// A byte string from a literal, embedded zero bytes included.
#define B(s) std::string(s, sizeof(s) - 1)

namespace pkt_test {

// Secret key parameters are read into secure memory: the pool must exist.
inline const int secure_pool_ready = secmem_init(32768);

// An input stream over the bytes of s, able to take the partial-length
// filter (a plain memory stream cannot).
inline IOBUF mem_input(const std::string &s) {
  IOBUF a = iobuf_alloc(1, s.size() ? s.size() : 1);
  std::memcpy(a->d.buf, s.data(), s.size());
  a->d.len = s.size();
  return a;
}

inline std::string be(unsigned long v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) {
    s += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return s;
}

// A packet with a new-format header and the shortest definite length.
inline std::string new_pkt(int type, const std::string &body) {
  std::string s(1, static_cast<char>(0xC0 | type));
  size_t n = body.size();
  if (n < 192) {
    s += static_cast<char>(n);
  } else if (n < 8384) {
    s += static_cast<char>(((n - 192) >> 8) + 192);
    s += static_cast<char>((n - 192) & 0xff);
  } else {
    s += '\xff';
    s += be(n, 4);
  }
  return s + body;
}

// A packet with an old-format header and a length of lenbytes (1, 2 or 4).
inline std::string old_pkt(int type, const std::string &body, int lenbytes = 1) {
  int form = lenbytes == 1 ? 0 : lenbytes == 2 ? 1 : 2;
  return std::string(1, static_cast<char>(0x80 | type << 2 | form)) + be(body.size(), lenbytes) + body;
}

// A signature subpacket with a one-byte length (the type may carry the
// critical bit).
inline std::string sub(int type, const std::string &data) {
  return std::string(1, static_cast<char>(data.size() + 1)) + static_cast<char>(type) + data;
}

// The packet the tables put behind the one under test: when it is read
// next, the stream stood at the following packet.
inline std::string next_pkt() { return old_pkt(PKT_USER_ID, "NEXT"); }

inline bool reads_next(IOBUF a) {
  PACKET pkt;
  init_packet(&pkt);
  int rc = parse_packet(a, &pkt);
  bool ok = !rc && pkt.pkttype == PKT_USER_ID && std::string(pkt.pkt.user_id->name) == "NEXT";
  free_packet(&pkt);
  return ok;
}

// The bytes of an opaque MPI.
inline std::string opaque_bytes(MPI a) {
  unsigned n = 0;
  const char *p = static_cast<const char *>(mpi_get_opaque(a, &n));
  return std::string(p, n);
}

template <typename F>
std::string stderr_of(F f) {
  testing::internal::CaptureStderr();
  f();
  std::fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// What f lists with list mode on. The listing stream is standard output
// (chosen at the first switch, as --list-packets does).
template <typename F>
std::string listing_of(F f) {
  opt.list_packets = 2;
  int old = set_packet_list_mode(1);
  opt.list_packets = 0;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  set_packet_list_mode(old);
  return out;
}

// Parses the first packet of s; the stream stays open in *a for more reads.
struct parsed {
  iobuf_ptr in;
  IOBUF a = nullptr;
  PACKET pkt;
  int rc = 0;
  std::string log;

  explicit parsed(const std::string &s) : in(mem_input(s)), a(in.get()) {
    init_packet(&pkt);
    log = stderr_of([&] { rc = parse_packet(a, &pkt); });
  }
  ~parsed() { free_packet(&pkt); }
  parsed(const parsed &) = delete;
  parsed &operator=(const parsed &) = delete;
};

}  // namespace pkt_test

#endif
