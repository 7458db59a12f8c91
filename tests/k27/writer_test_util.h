// Helpers shared by the packet writer's tests: byte strings, packets built
// into memory, and a small independent decoder of packet headers and
// partial-length bodies (RFC 4880, 4.2) to check what the writer produced.
#ifndef ORVIX_TESTS_K27_WRITER_TEST_UTIL_H
#define ORVIX_TESTS_K27_WRITER_TEST_UTIL_H

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iobuf.h"
#include "mpi.h"
#include "packet/packet.h"
#include "util.h"

namespace writer_test {

inline std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) {
    s += static_cast<char>(c);
  }
  return s;
}

inline std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Hex digits to bytes; blanks between them are for the reader.
inline std::string unhex(const char *h) {
  std::string out;
  while (*h) {
    if (*h == ' ') {
      h++;
      continue;
    }
    out += static_cast<char>(hextobyte(h));
    h += 2;
  }
  return out;
}

// Everything written to a temporary stream, its filters popped first.
inline std::string temp_contents(IOBUF temp) {
  EXPECT_EQ(iobuf_flush_temp(temp), 0);
  return std::string(reinterpret_cast<const char *>(temp->d.buf), temp->d.len);
}

// Passes written bytes on unchanged.
inline int pass_filter(void *, int control, IOBUF chain, byte *buf, size_t *ret_len) {
  if (control == IOBUFCTRL_FLUSH) {
    return iobuf_write(chain, buf, *ret_len) ? K27ERR_FILE_WRITE_ERROR : 0;
  }
  if (control == IOBUFCTRL_DESC) {
    *reinterpret_cast<const char **>(buf) = "pass_filter";
  }
  return 0;
}

// A memory stream that writes like an output file (partial-length mode can
// only be pushed onto output streams); temp_contents collects its bytes.
inline IOBUF memory_out() {
  IOBUF t = iobuf_temp();
  EXPECT_EQ(iobuf_push_filter(t, pass_filter, nullptr), 0);
  return t;
}

// A memory stream that reads like an input file, so that the parser can
// push its partial-length filter onto it.
inline IOBUF memory_in(const std::string &s) {
  IOBUF in = iobuf_temp_with_content(s.data(), s.size());
  in->use = 1;
  return in;
}

// The bytes build_packet writes for pkt.
inline std::string built(PACKET *pkt) {
  IOBUF t = memory_out();
  EXPECT_EQ(build_packet(t, pkt), 0);
  std::string s = temp_contents(t);
  EXPECT_EQ(iobuf_close(t), 0);
  return s;
}

inline MPI opaque_mpi(const std::string &s) {
  void *p = xmalloc(s.size() ? s.size() : 1);
  std::memcpy(p, s.data(), s.size());
  return mpi_set_opaque(nullptr, p, static_cast<unsigned>(s.size()));
}

// The data of a notation subpacket (RFC 4880, 5.2.3.16): the flags (human
// readable or not), the lengths, the name and the value.
inline std::string notation_data(const std::string &name, const std::string &value, bool human = true) {
  std::string d = std::string(1, human ? '\x80' : 0) + std::string(3, 0);
  d += static_cast<char>(name.size() >> 8);
  d += static_cast<char>(name.size());
  d += static_cast<char>(value.size() >> 8);
  d += static_cast<char>(value.size());
  return d + name + value;
}

// A zeroed body of type T on the heap, as the parser would allocate it.
template <typename T>
T *new_body(size_t extra = 0) {
  return static_cast<T *>(xmalloc_clear(sizeof(T) + extra));
}

// Owns a packet and releases it with free_packet.
struct Packet {
  PACKET p{};
  Packet() = default;
  Packet(pkttype_t type, void *body) {
    p.pkttype = type;
    p.pkt.generic = body;
  }
  Packet(const Packet &) = delete;
  Packet &operator=(const Packet &) = delete;
  ~Packet() { free_packet(&p); }
  PACKET *operator->() { return &p; }
  PACKET *get() { return &p; }
};

// One decoded packet header.
struct Header {
  bool ok = false;
  bool new_format = false;
  int type = -1;
  size_t hdrlen = 0;  // CTB and length bytes
  long len = -1;      // -1: indeterminate (old) or partial (new)
};

inline Header decode_header(const std::string &s, size_t off = 0) {
  Header h;
  auto at = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[off + i])); };
  if (off >= s.size() || !(at(0) & 0x80)) {
    return h;
  }
  const size_t avail = s.size() - off;
  h.new_format = at(0) & 0x40;
  if (!h.new_format) {
    h.type = (at(0) >> 2) & 15;
    static const size_t nlen[4] = {1, 2, 4, 0};
    const size_t n = nlen[at(0) & 3];
    if (avail < 1 + n) {
      return h;
    }
    h.hdrlen = 1 + n;
    if (n) {
      h.len = 0;
      for (size_t i = 0; i < n; i++) {
        h.len = h.len << 8 | at(1 + i);
      }
    }
    h.ok = true;
    return h;
  }
  h.type = at(0) & 0x3f;
  if (avail < 2) {
    return h;
  }
  const unsigned c = at(1);
  if (c < 192) {
    h.len = c, h.hdrlen = 2;
  } else if (c < 224) {
    if (avail < 3) {
      return h;
    }
    h.len = ((c - 192) << 8) + at(2) + 192, h.hdrlen = 3;
  } else if (c == 255) {
    if (avail < 6) {
      return h;
    }
    h.len = static_cast<long>(at(2)) << 24 | at(3) << 16 | at(4) << 8 | at(5), h.hdrlen = 6;
  } else {
    h.hdrlen = 1;  // a partial length: the chunks follow from here
  }
  h.ok = true;
  return h;
}

// Joins a partial-length body that starts at off; the chunk lengths go to
// *chunks (the definite last one included). Returns false when malformed.
inline bool dechunk(const std::string &s, size_t off, std::string *body, std::vector<size_t> *chunks,
                    size_t *end = nullptr) {
  body->clear();
  chunks->clear();
  for (;;) {
    if (off >= s.size()) {
      return false;
    }
    const unsigned c = static_cast<unsigned char>(s[off]);
    size_t len;
    bool last = true;
    if (c < 192) {
      len = c, off += 1;
    } else if (c < 224) {
      if (off + 1 >= s.size()) {
        return false;
      }
      len = ((c - 192) << 8) + static_cast<unsigned char>(s[off + 1]) + 192, off += 2;
    } else if (c == 255) {
      if (off + 5 > s.size()) {
        return false;
      }
      len = 0;
      for (int i = 1; i <= 4; i++) {
        len = len << 8 | static_cast<unsigned char>(s[off + i]);
      }
      off += 5;
    } else {
      len = static_cast<size_t>(1) << (c & 0x1f), off += 1, last = false;
    }
    if (off + len > s.size()) {
      return false;
    }
    body->append(s, off, len);
    chunks->push_back(len);
    off += len;
    if (last) {
      if (end) {
        *end = off;
      }
      return true;
    }
  }
}

// One packet of a stream as it is on the wire.
struct RawPacket {
  Header h;
  std::string body;            // partial chunks joined
  std::vector<size_t> chunks;  // the chunk lengths of a partial body
};

// Splits a whole stream into its packets; false when it is malformed. An
// indeterminate length runs to the end of the stream.
inline bool split_packets(const std::string &s, std::vector<RawPacket> *out) {
  out->clear();
  size_t off = 0;
  while (off < s.size()) {
    RawPacket p;
    p.h = decode_header(s, off);
    if (!p.h.ok) {
      return false;
    }
    off += p.h.hdrlen;
    if (p.h.len >= 0) {
      if (off + static_cast<size_t>(p.h.len) > s.size()) {
        return false;
      }
      p.body = s.substr(off, static_cast<size_t>(p.h.len));
      off += static_cast<size_t>(p.h.len);
    } else if (p.h.new_format) {
      if (!dechunk(s, off, &p.body, &p.chunks, &off)) {
        return false;
      }
    } else {
      p.body = s.substr(off);
      off = s.size();
    }
    out->push_back(std::move(p));
  }
  return true;
}

}  // namespace writer_test

#endif
