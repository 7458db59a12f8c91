// OpenPGP partial-length bodies: the byte layouts the writer produces, the
// length forms of RFC 4880 (4.2.2, with the examples of 4.2.3), a round trip
// of random sizes checked against a separate model of the chunking rule, and
// truncated or hostile length headers fed to the reader.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "iobuf-helpers.h"
#include "iobuf-local.h"

using namespace iobuf_test;

namespace {

std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(((from + i) * 7 + 3) & 0xff);
  }
  return s;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) {
    s += static_cast<char>(c);
  }
  return s;
}

// Feeds the pieces to a writing block filter as separate flushes, then ends
// the body; returns what it wrote.
std::string encode_pieces(const std::vector<size_t> &pieces) {
  auto *ctx = static_cast<block_filter_ctx_t *>(xmalloc_clear(sizeof(block_filter_ctx_t)));
  ctx->use = 2;
  ctx->partial = 1;
  IOBUF t = iobuf_temp();
  size_t off = 0;
  for (size_t n : pieces) {
    std::string data = pattern(n, off);
    size_t len = n;
    EXPECT_EQ(block_filter(ctx, IOBUFCTRL_FLUSH, t, reinterpret_cast<byte *>(data.data()), &len), 0);
    off += n;
  }
  size_t dummy = 0;
  EXPECT_EQ(block_filter(ctx, IOBUFCTRL_FREE, t, nullptr, &dummy), 0);
  std::string out = as_string(t->d.buf, t->d.len);
  EXPECT_EQ(iobuf_close(t), 0);
  return out;
}

TEST(IobufBlockWriter, ByteLayouts) {
  struct Case {
    std::vector<size_t> pieces;
    std::vector<std::pair<std::string, size_t>> want;  // length header, body bytes after it
  };
  const Case cases[] = {
      {{100}, {{bytes({0x64}), 100}}},
      {{600}, {{bytes({0xE9}), 512}, {bytes({0x58}), 88}}},
      {{8192}, {{bytes({0xED}), 8192}, {bytes({0x00}), 0}}},
      {{200}, {{bytes({0xC0, 0x08}), 200}}},
      {{300, 300}, {{bytes({0xE9}), 512}, {bytes({0x58}), 88}}},
      {{511}, {{bytes({0xC1, 0x3F}), 511}}},
      {{512}, {{bytes({0xE9}), 512}, {bytes({0x00}), 0}}},
      {{}, {{bytes({0x00}), 0}}},
      {{8192, 8192, 1500}, {{bytes({0xED}), 8192}, {bytes({0xED}), 8192}, {bytes({0xEA}), 1024},
                            {bytes({0xC1, 0x1C}), 476}}},
  };
  for (const Case &c : cases) {
    std::string want;
    size_t off = 0;
    for (const auto &[hdr, n] : c.want) {
      want += hdr + pattern(n, off);
      off += n;
    }
    SCOPED_TRACE(testing::Message() << "first piece " << (c.pieces.empty() ? 0 : c.pieces[0]));
    EXPECT_EQ(encode_pieces(c.pieces), want);
  }
}

// Decodes with a reading block filter whose chain holds `stream`, taking
// at most bufsize bytes per call; returns the data and the final result.
std::pair<std::string, int> decode(const std::string &stream, int first_c, size_t bufsize) {
  auto *ctx = static_cast<block_filter_ctx_t *>(xmalloc_clear(sizeof(block_filter_ctx_t)));
  ctx->use = 1;
  ctx->partial = 1;
  ctx->first_c = first_c;
  IOBUF chain = iobuf_temp_with_content(stream.data(), stream.size());
  std::vector<byte> buf(bufsize);
  std::string out;
  int rc;
  do {
    size_t len = bufsize;
    rc = block_filter(ctx, IOBUFCTRL_UNDERFLOW, chain, buf.data(), &len);
    EXPECT_LE(len, bufsize);
    out += as_string(buf.data(), len);
  } while (!rc);
  size_t dummy = 0;
  block_filter(ctx, IOBUFCTRL_FREE, chain, nullptr, &dummy);
  EXPECT_EQ(iobuf_close(chain), 0);
  return {out, rc};
}

// Collects the length bytes of a partial-length body as it streams by,
// skipping the chunk contents without keeping them.
struct LengthScanner {
  std::vector<int> headers;
  size_t skip = 0;   // chunk bytes still to pass
  bool done = false; // the final length was seen
};

int scan_lengths(void *opaque, int control, IOBUF, byte *buf, size_t *ret_len) {
  auto *s = static_cast<LengthScanner *>(opaque);
  if (control != IOBUFCTRL_FLUSH) {
    return 0;
  }
  for (size_t i = 0; i < *ret_len;) {
    if (s->skip) {
      const size_t k = std::min(s->skip, *ret_len - i);
      s->skip -= k;
      i += k;
      continue;
    }
    const int c = buf[i++];
    s->headers.push_back(c);
    if (c >= 0xe0 && c < 0xff) {
      s->skip = static_cast<size_t>(1) << (c & 0x1f);
    } else {
      s->done = true;  // the rest is the final chunk, one-byte length here
      s->skip = static_cast<size_t>(c);
    }
  }
  return 0;
}

// A flush of more than 2^31 bytes is cut into 2^30-byte chunks: a length
// byte of 0xFF would be read back as the five-octet length form.
TEST(IobufBlockWriter, LargestPartialChunkIsTwoToThe30) {
  const size_t total = (static_cast<size_t>(1) << 31) + 5;
  // Untouched anonymous pages read as zeros without taking memory.
  void *mem = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  LengthScanner scan;
  IOBUF sink = iobuf_alloc(2, IOBUF_BUFFER_SIZE);  // a bottom layer writing to the scanner
  sink->filter = scan_lengths;
  sink->filter_ov = &scan;
  auto *ctx = static_cast<block_filter_ctx_t *>(xmalloc_clear(sizeof(block_filter_ctx_t)));
  ctx->use = 2;
  ctx->partial = 1;
  size_t len = total;
  EXPECT_EQ(block_filter(ctx, IOBUFCTRL_FLUSH, sink, static_cast<byte *>(mem), &len), 0);
  size_t dummy = 0;
  EXPECT_EQ(block_filter(ctx, IOBUFCTRL_FREE, sink, nullptr, &dummy), 0);
  EXPECT_EQ(iobuf_close(sink), 0);
  ::munmap(mem, total);
  EXPECT_EQ(scan.headers, (std::vector<int>{0xfe, 0xfe, 0x05}));
  EXPECT_TRUE(scan.done);
  EXPECT_EQ(scan.skip, 0u);
}

TEST(IobufBlockReader, LengthFormsOfRfc4880) {
  struct Case {
    const char *what;
    int first_c;
    std::string rest;
    size_t want;
  };
  const std::string rfc_partial = bytes({}) + pattern(32768) + bytes({0xE1}) + pattern(2, 32768) + bytes({0xE0}) +
                                  pattern(1, 32770) + bytes({0xF0}) + pattern(65536, 32771) +
                                  bytes({0xC5, 0xDD}) + pattern(1693, 98307);
  const Case cases[] = {
      {"one octet, 100", 0x64, pattern(100), 100},
      {"two octets, 1723", 0xC5, bytes({0xFB}) + pattern(1723), 1723},
      {"five octets, 100000", 0xFF, bytes({0x00, 0x01, 0x86, 0xA0}) + pattern(100000), 100000},
      {"partial chunks of the RFC example", 0xEF, rfc_partial, 100000},
      {"512 then 5", 0xE9, pattern(512) + bytes({0x05}) + pattern(5, 512), 517},
      {"five octets, 256", 0xE0, pattern(1) + bytes({0xFF, 0x00, 0x00, 0x01, 0x00}) + pattern(256, 1), 257},
      {"zero-length final chunk", 0xE9, pattern(512) + bytes({0x00}), 512},
  };
  for (const Case &c : cases) {
    for (size_t bufsize : {1, 7, 8192}) {
      SCOPED_TRACE(testing::Message() << c.what << ", buffer " << bufsize);
      auto [data, rc] = decode(c.rest + "after", c.first_c, bufsize);
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(data, pattern(c.want));
    }
  }
}

TEST(IobufBlockReader, CutShortStreamsFailCleanly) {
  struct Case {
    int first_c;
    std::string rest;
    size_t delivered;  // bytes of pattern() handed out before the error
    const char *log;
  };
  const Case cases[] = {
      {0xE9, pattern(100), 100, "read error (size=8192,a->size=512)"},
      {0xE9, pattern(512), 512, "block_filter: 1st length byte missing"},
      {0xE9, pattern(512) + bytes({0xC5}), 512, "block_filter: 2nd length byte missing"},
      {0xE9, pattern(512) + bytes({0xFF, 0x00, 0x00}), 512, "block_filter: invalid 4 byte length"},
      {0xFF, bytes({0xFF, 0xFF, 0xFF, 0xFF}) + pattern(10), 10, "read error (size=8192,a->size=4294967295)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.log);
    std::pair<std::string, int> r;
    std::string log = stderr_of([&] { r = decode(c.rest, c.first_c, 8192); });
    EXPECT_EQ(r.second, K27ERR_FILE_READ_ERROR);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(r.first, pattern(c.delivered));
  }
}

TEST(IobufBlockReader, EveryTruncationAndRandomGarbageEndsInAnError) {
  const std::string full = pattern(512) + bytes({0xE0}) + pattern(1, 512) + bytes({0xFF, 0, 0, 0, 3}) +
                           pattern(3, 513) + "tail";
  const size_t body_end = full.size() - 4;
  const std::string data = pattern(516);
  testing::internal::CaptureStderr();
  for (size_t cut = 0; cut < body_end; cut++) {
    auto [got, rc] = decode(full.substr(0, cut), 0xE9, 100);
    EXPECT_EQ(rc, K27ERR_FILE_READ_ERROR) << "cut " << cut;
    EXPECT_EQ(got, data.substr(0, got.size())) << "cut " << cut;
  }
  std::mt19937 rng(20261221);
  for (int i = 0; i < 3000; i++) {
    std::string s(rng() % 3000, 0);
    for (char &ch : s) {
      // Mostly length bytes of the large forms, to reach every branch.
      ch = static_cast<char>(rng() % 4 ? rng() : 0xFF);
    }
    auto [got, rc] = decode(s, 224 + static_cast<int>(rng() % 31), 1 + rng() % 9000);
    EXPECT_TRUE(rc == -1 || rc == K27ERR_FILE_READ_ERROR);
    EXPECT_LE(got.size(), s.size());
  }
  testing::internal::GetCapturedStderr();
}

// What the writer must produce for a body of `total` bytes written through a
// layer with the default buffer: the layer hands over full buffers and, at
// the end, the rest; each flush emits the largest power-of-two chunks of at
// least 512 bytes and keeps what is left for the next one.
std::string model_encoding(const std::string &body) {
  const size_t total = body.size();
  std::vector<size_t> flushes;
  for (size_t done = 0; done < total;) {
    size_t n = total - done > IOBUF_BUFFER_SIZE ? IOBUF_BUFFER_SIZE : total - done;
    flushes.push_back(n);
    done += n;
  }
  std::string out;
  size_t pos = 0;
  size_t staged = 0;
  for (size_t f : flushes) {
    size_t pending = staged + f;
    while (pending >= 512) {
      size_t chunk = 512;
      int exp = 9;
      while (chunk * 2 <= pending) {
        chunk *= 2;
        exp++;
      }
      out += static_cast<char>(0xE0 + exp);
      out += body.substr(pos, chunk);
      pos += chunk;
      pending -= chunk;
    }
    staged = pending;
  }
  if (staged < 192) {
    out += static_cast<char>(staged);
  } else {
    out += static_cast<char>(192 + (staged - 192) / 256);
    out += static_cast<char>((staged - 192) % 256);
  }
  return out + body.substr(pos);
}

class IobufBlockRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/iobuf-block-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    name_ = tmpl;
  }
  void TearDown() override { ::unlink(name_.c_str()); }
  std::string name_;
};

TEST_F(IobufBlockRoundTrip, RandomSizesMatchTheModelAndReadBack) {
  std::mt19937 rng(4880);
  std::vector<size_t> sizes = {1, 100, 191, 192, 511, 512, 513, 600, 1023, 8191, 8192, 8193, 8703, 8704, 16384, 100000};
  for (int i = 0; i < 20; i++) {
    sizes.push_back(1 + rng() % 300000);
  }
  for (size_t total : sizes) {
    SCOPED_TRACE(testing::Message() << "body of " << total);
    std::string body = pattern(total);
    for (char &c : body) {
      c = static_cast<char>(c ^ rng());
    }
    IOBUF t = iobuf_temp();
    ASSERT_EQ(iobuf_push_filter(t, copy_filter, nullptr), 0);
    ASSERT_EQ(iobuf_set_partial_block_mode(t, 512), 0);
    for (size_t off = 0; off < total;) {
      size_t n = std::min<size_t>(1 + rng() % 20000, total - off);
      ASSERT_EQ(iobuf_write(t, body.data() + off, n), 0);
      off += n;
    }
    ASSERT_EQ(iobuf_set_partial_block_mode(t, 0), 0);
    std::string encoded = temp_contents(t);
    EXPECT_EQ(iobuf_close(t), 0);
    ASSERT_EQ(encoded, model_encoding(body));

    // Read back from a file, with the next packet's bytes behind the body.
    std::FILE *fp = std::fopen(name_.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fwrite(encoded.data(), 1, encoded.size(), fp);
    std::fputs("NEXT", fp);
    std::fclose(fp);
    iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(name_.c_str()));
    IOBUF in = iobuf_open(name_.c_str());
    ASSERT_NE(in, nullptr);
    int c = iobuf_get_byte(in);
    ASSERT_EQ(iobuf_set_partial_block_mode(in, static_cast<size_t>(c)), 0);
    EXPECT_TRUE(read_to_eof(in, total % 2 ? 1000 : 3 * IOBUF_BUFFER_SIZE) == body);
    EXPECT_EQ(read_to_eof(in), "NEXT");
    EXPECT_EQ(iobuf_close(in), 0);
  }
}

TEST(IobufBlockReader, PoppedInTheMiddleOfAChunkSaysSo) {
  IOBUF a = iobuf_alloc(1, 20000);
  std::string s = pattern(20000);
  std::memcpy(a->d.buf, s.data(), s.size());
  a->d.len = s.size();
  ASSERT_EQ(iobuf_set_partial_block_mode(a, 0xEF), 0);  // a chunk of 32768
  byte buf[10];
  EXPECT_EQ(iobuf_read(a, buf, sizeof buf), 10);
  std::string log = stderr_of([&] { EXPECT_EQ(iobuf_set_partial_block_mode(a, 0), 0); });
  EXPECT_NE(log.find("pop_filter called in set_partial_block_mode - please report"), std::string::npos);
  EXPECT_NE(log.find("block_filter: pending bytes!"), std::string::npos);
  EXPECT_EQ(iobuf_close(a), 0);
}

}  // namespace
