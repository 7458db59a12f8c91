// The compression, text, digest and progress filters on memory streams, the
// copy of clear-signed text, the data file of a detached signature and its
// hashing, and the name field of new literal packets.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "filter-helpers.h"
#include "filter/filter.h"
#include "filter/hash-ahead-local.h"
#include "pipe-feeder.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "status-pipe.h"
#include "tempdir.h"
#include "util.h"

using filter_test::read_all;
using filter_test::source;
using filter_test::temp_contents;

namespace {

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    errors_ = log_get_errorcount(0);
  }
  void TearDown() override { opt = saved_; }
  int new_errors() const { return log_get_errorcount(0) - errors_; }
  ovx_options saved_;
  int errors_ = 0;
};

std::string random_text(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) {
    c = static_cast<char>(gen() % 7 ? 'a' + gen() % 26 : '\n');
  }
  return s;
}

// Compresses data written in one piece; the bytes of the packet.
std::string compress(const std::string &data, int algo) {
  compress_filter_context_t zfx{};
  IOBUF t = iobuf_temp();
  EXPECT_EQ(push_compress_filter(t, &zfx, algo), 0);
  EXPECT_EQ(iobuf_write(t, data.data(), data.size()), 0);
  std::string out = temp_contents(t);
  EXPECT_EQ(iobuf_close(t), 0);
  return out;
}

// Decompresses the body of a compressed packet; *rc gets the stream's error.
std::string decompress(const std::string &body, int algo, size_t bufsize = 8192, int *rc = nullptr) {
  auto *zfx = static_cast<compress_filter_context_t *>(xmalloc_clear(sizeof(compress_filter_context_t)));
  zfx->release = release_context;
  IOBUF a = source(body, bufsize, 1000);
  EXPECT_EQ(push_compress_filter(a, zfx, algo), 0);
  std::string out = read_all(a);
  if (rc) {
    *rc = a->error;
  }
  EXPECT_EQ(iobuf_close(a), 0);
  return out;
}

TEST_F(FilterTest, CompressionRoundTripsEveryAlgorithmAndLevel) {
  const std::string data = random_text(100000, 1);
  for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB, COMPRESS_ALGO_BZIP2}) {
    for (int level : {-1, 1, 6, 9}) {
      opt.compress_level = opt.bz2_compress_level = level;
      const std::string packet = compress(data, algo);
      ASSERT_GE(packet.size(), 2u);
      // An old-format header of indeterminate length, then the algorithm.
      EXPECT_EQ(static_cast<byte>(packet[0]), 0xA3);
      EXPECT_EQ(packet[1], algo);
      EXPECT_LT(packet.size(), data.size());
      for (size_t bufsize : {16u, 8192u, 65536u}) {
        EXPECT_EQ(decompress(packet.substr(2), algo, bufsize), data) << algo << " " << level << " " << bufsize;
      }
    }
  }
  EXPECT_EQ(new_errors(), 0);
}

// Incompressible data under ZIP's 8 KB window: zlib may store a block only
// while the whole block lies in the window, and the blocks end early enough
// for that, so that a reader copies them instead of decoding them. The
// packet is barely longer than the data (stored blocks cost 5 bytes in 8 KB,
// coded ones of random bytes some 0.2 %), and raw inflate limited to that
// window reads it, as it reads compressible data.
TEST_F(FilterTest, IncompressibleZipDataAreStoredInTheSmallWindow) {
  std::mt19937 gen(7);
  std::string noise(1 << 20, '\0');
  for (auto &c : noise) {
    c = static_cast<char>(gen());
  }
  const std::string text = random_text(300000, 2);
  for (int level : {-1, 9}) {
    opt.compress_level = level;
    EXPECT_LT(compress(noise, COMPRESS_ALGO_ZIP).size(), noise.size() + noise.size() / 1000) << level;
    EXPECT_LT(compress(text, COMPRESS_ALGO_ZIP).size(), text.size() * 2 / 3) << level;
    for (const std::string *data : {static_cast<const std::string *>(&noise), &text}) {
      const std::string body = compress(*data, COMPRESS_ALGO_ZIP).substr(2);
      z_stream zs{};
      ASSERT_EQ(inflateInit2(&zs, -13), Z_OK);
      std::string out(data->size() + 1, '\0');
      zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
      zs.avail_in = static_cast<uInt>(body.size());
      zs.next_out = reinterpret_cast<Bytef *>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
      out.resize(zs.total_out);
      inflateEnd(&zs);
      EXPECT_EQ(out, *data) << level;
    }
  }
}

TEST_F(FilterTest, NoDataNoPacket) {
  for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB, COMPRESS_ALGO_BZIP2}) {
    EXPECT_EQ(compress("", algo), "") << algo;
  }
  // Id 0 pushes nothing; a negative id is ZIP.
  EXPECT_EQ(compress("abc", COMPRESS_ALGO_NONE), "abc");
  EXPECT_EQ(compress("abc", -1).substr(0, 2), "\xa3\x01");
}

TEST_F(FilterTest, InvalidLevelsUseTheDefault) {
  const struct {
    int algo, level, errors;
  } cases[] = {{COMPRESS_ALGO_ZIP, 0, 1}, {COMPRESS_ALGO_ZLIB, 10, 1}, {COMPRESS_ALGO_BZIP2, -1, 0},
               {COMPRESS_ALGO_BZIP2, 0, 1}};
  for (const auto &c : cases) {
    opt.compress_level = opt.bz2_compress_level = c.level;
    const int before = log_get_errorcount(0);
    const std::string packet = compress("some data", c.algo);
    EXPECT_EQ(log_get_errorcount(0) - before, c.errors) << c.algo << " " << c.level;
    EXPECT_EQ(decompress(packet.substr(2), c.algo), "some data");
  }
}

TEST_F(FilterTest, DamagedCompressedDataIsAReadError) {
  const std::string data = random_text(50000, 2);
  for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB, COMPRESS_ALGO_BZIP2}) {
    const std::string body = compress(data, algo).substr(2);
    for (size_t cut : {size_t{0}, size_t{1}, body.size() / 2, body.size() - 1}) {
      int rc = 0;
      const std::string out = decompress(body.substr(0, cut), algo, 8192, &rc);
      EXPECT_EQ(rc, K27ERR_FILE_READ_ERROR) << algo << " cut at " << cut;
      // What came out before the damage is the data (with ZIP the dummy
      // byte after the input may spoil the last few).
      const size_t good = out.size() > 16 ? out.size() - 16 : 0;
      EXPECT_TRUE(out.compare(0, good, data, 0, good) == 0) << algo << " cut at " << cut;
    }
    std::string garbled = body;
    for (size_t i = 10; i < 60 && i < garbled.size(); i++) {
      garbled[i] = static_cast<char>(garbled[i] ^ 0xA5);
    }
    int rc = 0;
    decompress(garbled, algo, 8192, &rc);
    EXPECT_EQ(rc, K27ERR_FILE_READ_ERROR) << algo;
  }
}

int inner_reader(IOBUF a, void *opaque) {
  *static_cast<std::string *>(opaque) = read_all(a);
  return 0;
}

TEST_F(FilterTest, HandleCompressed) {
  std::string inner;
  PKT_compressed cd{};
  cd.algorithm = COMPRESS_ALGO_BZIP2;
  cd.buf = source(compress("payload", COMPRESS_ALGO_BZIP2).substr(2));
  IOBUF keep = cd.buf;
  EXPECT_EQ(handle_compressed(&cd, inner_reader, &inner), 0);
  EXPECT_EQ(inner, "payload");
  EXPECT_EQ(cd.buf, nullptr);
  EXPECT_EQ(iobuf_close(keep), 0);

  // A truncated stream comes back as the read error.
  cd.algorithm = COMPRESS_ALGO_ZLIB;
  cd.buf = keep = source(compress(random_text(20000, 3), COMPRESS_ALGO_ZLIB).substr(2, 3000));
  EXPECT_EQ(handle_compressed(&cd, inner_reader, &inner), K27ERR_FILE_READ_ERROR);
  EXPECT_EQ(iobuf_close(keep), 0);

  cd.algorithm = 5;
  cd.buf = keep = source("x");
  EXPECT_EQ(handle_compressed(&cd, inner_reader, &inner), K27ERR_UNKNOWN_COMPRESS_ALGORITHM);
  EXPECT_EQ(iobuf_close(keep), 0);
}

// Reads text through the text filter offered blocks of bufsize bytes,
// checking that no call delivers more than the block minus two bytes.
int capped_text(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  const size_t size = *ret_len;
  const int rc = text_filter(opaque, control, a, buf, ret_len);
  if (control == IOBUFCTRL_UNDERFLOW) {
    EXPECT_LE(*ret_len, size - 2);
  }
  return rc;
}

std::string through_text_filter(const std::string &in, size_t bufsize = 8192) {
  text_filter_context_t tfx{};
  IOBUF a = source(in, bufsize);
  EXPECT_EQ(iobuf_push_filter(a, capped_text, &tfx), 0);
  std::string out = read_all(a);
  EXPECT_EQ(iobuf_close(a), 0);
  return out;
}

TEST_F(FilterTest, TextFilterCanonicalLines) {
  const struct {
    const char *in;
    const char *out;
    const char *out_rfc2440;
  } cases[] = {{"a b  \n", "a b  \r\n", "a b\r\n"},
               {"one\r\ntwo\n", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
               {"last line  ", "last line  ", "last line"},
               {"cr\r\r\n\t\n", "cr\r\n\t\r\n", "cr\r\n\r\n"},
               {"", "", ""}};
  for (const auto &c : cases) {
    opt.rfc2440_text = 0;
    EXPECT_EQ(through_text_filter(c.in), c.out) << c.in;
    opt.rfc2440_text = 1;
    EXPECT_EQ(through_text_filter(c.in), c.out_rfc2440) << c.in;
  }
  opt.rfc2440_text = 0;
  // Small blocks see the same text.
  const std::string text = random_text(20000, 4);
  std::string want;
  for (char ch : text) {
    want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  EXPECT_EQ(through_text_filter(text, 11), want);
}

TEST_F(FilterTest, TextFilterReportsCutLines) {
  const std::string out = through_text_filter(std::string(30000, 'x') + "\nshort\n");
  EXPECT_LT(out.size(), 30000u);
  EXPECT_EQ(out.substr(out.size() - 7), "short\r\n");
  EXPECT_EQ(new_errors(), 1);
}

// The bytes hashed by copy_clearsig_text, as SHA-256.
std::string sha256(const std::string &data) {
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA256, 0);
  md_write(md, reinterpret_cast<const byte *>(data.data()), data.size());
  md_final(md);
  std::string out(reinterpret_cast<const char *>(md_read(md, DIGEST_ALGO_SHA256)), 32);
  md_close(md);
  return out;
}

struct ClearsigCopy {
  std::string out;
  std::string digest;
  int rc;
};

ClearsigCopy copy_clearsig(const std::string &in, int escape_dash, int escape_from, int pgp2mode = 0) {
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA256, 0);
  IOBUF inp = source(in);
  IOBUF t = iobuf_temp();
  ClearsigCopy r;
  r.rc = copy_clearsig_text(t, inp, md, escape_dash, escape_from, pgp2mode);
  r.out = temp_contents(t);
  md_final(md);
  r.digest.assign(reinterpret_cast<const char *>(md_read(md, DIGEST_ALGO_SHA256)), 32);
  md_close(md);
  EXPECT_EQ(iobuf_close(t), 0);
  EXPECT_EQ(iobuf_close(inp), 0);
  return r;
}

TEST_F(FilterTest, CopyClearsigText) {
  const struct {
    const char *in;
    int escape_dash, escape_from, pgp2mode;
    const char *out;
    const char *hashed;
  } cases[] = {
      {"a \nb\n", 1, 0, 0, "a \nb\n", "a\r\nb"},
      {"-dash\nFrom here\nFrom\n", 1, 0, 0, "- -dash\nFrom here\nFrom\n", "-dash\r\nFrom here\r\nFrom"},
      {"-dash\nFrom here\nFrom\n", 1, 1, 0, "- -dash\n- From here\nFrom\n", "-dash\r\nFrom here\r\nFrom"},
      {"no end", 1, 0, 0, "no end\n", "no end"},
      {"", 1, 0, 0, "\n", ""},
      {"tab\t \n", 1, 0, 1, "tab\t \n", "tab\t"},
      {"tab\t \n", 1, 0, 0, "tab\t \n", "tab"},
      {"-x \nno end", 0, 1, 0, "-x \nno end\n", "-x \nno end\n"},
  };
  for (const auto &c : cases) {
    const ClearsigCopy r = copy_clearsig(c.in, c.escape_dash, c.escape_from, c.pgp2mode);
    EXPECT_EQ(r.rc, 0) << c.in;
    EXPECT_EQ(r.out, c.out) << c.in;
    EXPECT_EQ(r.digest, sha256(c.hashed)) << c.in;
  }
  // PGP 2 handling only with the workarounds.
  opt.pgp2_workarounds = 0;
  EXPECT_EQ(copy_clearsig("tab\t \n", 1, 0, 1).digest, sha256("tab"));
}

TEST_F(FilterTest, CopyClearsigTextRefusesLongLines) {
  const ClearsigCopy r = copy_clearsig(std::string(25000, 'x') + "\n", 1, 0);
  EXPECT_EQ(r.rc, K27ERR_RESOURCE_LIMIT);
  EXPECT_EQ(new_errors(), 1);
}

TEST_F(FilterTest, DigestFilter) {
  md_filter_context_t mfx{};
  mfx.md = md_open(DIGEST_ALGO_SHA256, 0);
  mfx.md2 = md_open(DIGEST_ALGO_SHA256, 0);
  mfx.maxbuf_size = 100;
  const std::string data = random_text(10000, 5);
  IOBUF a = source(data);
  ASSERT_EQ(iobuf_push_filter(a, md_filter, &mfx), 0);
  EXPECT_EQ(read_all(a), data);
  EXPECT_EQ(iobuf_close(a), 0);
  md_final(mfx.md);
  md_final(mfx.md2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(mfx.md, DIGEST_ALGO_SHA256)), 32), sha256(data));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(mfx.md2, DIGEST_ALGO_SHA256)), 32), sha256(data));
  free_md_filter_context(&mfx);
  EXPECT_EQ(mfx.md, nullptr);
}

class StatusPipe {
 public:
  StatusPipe() {
    static int next_fd = 150;
    EXPECT_EQ(status_pipe::open(fds_, &next_fd), 0);
  }
  ~StatusPipe() {
    set_status_fd(-1);
    ::close(fds_[0]);
  }
  std::string take() { return read_fd(fds_[0]); }

 private:
  int fds_[2];
};

TEST_F(FilterTest, ProgressLines) {
  StatusPipe status;
  opt.enable_progress_filter = 1;
  opt.set_filesize = 777;
  progress_filter_context_t pfx{};
  IOBUF a = source(std::string(5000, 'p'));
  handle_progress(&pfx, a, nullptr);
  EXPECT_EQ(read_all(a).size(), 5000u);
  EXPECT_EQ(iobuf_close(a), 0);
  // The first line at the push, the last one with every byte counted.
  const std::string lines = status.take();
  EXPECT_EQ(lines.rfind("[ORVIX:] PROGRESS stdin ? 0 777\n", 0), 0u) << lines;
  EXPECT_NE(lines.find("[ORVIX:] PROGRESS stdin ? 5000 777\n"), std::string::npos) << lines;
  EXPECT_EQ(pfx.what, nullptr);

  // Without the option nothing is pushed.
  opt.enable_progress_filter = 0;
  IOBUF b = source("x");
  handle_progress(&pfx, b, "name");
  EXPECT_EQ(b->chain, nullptr);
  EXPECT_EQ(iobuf_close(b), 0);
  EXPECT_EQ(status.take(), "");
}

TEST_F(FilterTest, HashDatafilesWithTwoDigests) {
  const std::string dir = make_temp_dir("orvix-filters");
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/data";
  FILE *f = std::fopen(file.c_str(), "wb");
  std::fputs("x\ny\rz\r\n", f);
  std::fclose(f);
  STRLIST files = nullptr;
  append_to_strlist(&files, file.c_str());
  MD_HANDLE md = md_open(DIGEST_ALGO_SHA256, 0), md2 = md_open(DIGEST_ALGO_SHA256, 0);
  EXPECT_EQ(hash_datafiles(md, md2, files, nullptr, 0), 0);
  md_final(md);
  md_final(md2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(md, DIGEST_ALGO_SHA256)), 32), sha256("x\ny\rz\r\n"));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(md2, DIGEST_ALGO_SHA256)), 32),
            sha256("x\r\ny\r\nz\r\n"));
  md_close(md);
  md_close(md2);

  // Text mode hashes what the text filter makes of the file.
  md = md_open(DIGEST_ALGO_SHA256, 0);
  EXPECT_EQ(hash_datafiles(md, nullptr, files, nullptr, 1), 0);
  md_final(md);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(md, DIGEST_ALGO_SHA256)), 32), sha256("x\r\ny\rz\r\n"));
  md_close(md);

  append_to_strlist(&files, (dir + "/missing").c_str());
  md = md_open(DIGEST_ALGO_SHA256, 0);
  EXPECT_EQ(hash_datafiles(md, nullptr, files, nullptr, 0), K27ERR_FILE_OPEN_ERROR);
  EXPECT_EQ(hash_datafiles(md, nullptr, nullptr, nullptr, 0), K27ERR_FILE_OPEN_ERROR);
  md_close(md);
  free_strlist(files);
  EXPECT_TRUE(remove_temp_dir(dir));
}

// Hashes data as a detached data file, written to a fresh folder that is
// removed again; -1 when the folder cannot be made.
int hash_data_file(const std::string &data, MD_HANDLE md, MD_HANDLE md2) {
  const std::string dir = make_temp_dir("orvix-filters");
  if (dir.empty()) {
    return -1;
  }
  const std::string file = dir + "/data";
  FILE *f = std::fopen(file.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  STRLIST files = nullptr;
  append_to_strlist(&files, file.c_str());
  const int rc = hash_datafiles(md, md2, files, nullptr, 0);
  free_strlist(files);
  EXPECT_TRUE(remove_temp_dir(dir));
  return rc;
}

// Long data are hashed on helper threads beside the reading (one per
// digest, one for the CR LF form), short data in the reader's thread: the
// digests are those of the data written at once, whatever the pieces the
// data come in and wherever a CR LF pair falls.
TEST_F(FilterTest, LiteralAndDetachedDataHashedOnThreadsAsInOnePiece) {
  const int algos[] = {DIGEST_ALGO_RMD160, DIGEST_ALGO_SHA1, DIGEST_ALGO_MD5, DIGEST_ALGO_SHA256};
  const auto one_shot = [](int algo, const std::string &s) {
    md_ptr md(md_open(algo, 0));
    md_write(md.get(), reinterpret_cast<const byte *>(s.data()), s.size());
    md_final(md.get());
    return std::string(reinterpret_cast<const char *>(md_read(md.get(), algo)),
                       static_cast<size_t>(md_digest_length(algo)));
  };
  const auto crlf = [](const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) {
        out += '\r';
      } else if (s[i] != '\n' && i && s[i - 1] == '\r') {
        out += '\n';
      }
      out += s[i];
    }
    return out;
  };
  const auto check = [&](MD_HANDLE md, MD_HANDLE md2, const std::string &data) {
    md_final(md);
    md_final(md2);
    for (int algo : algos) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(md, algo)),
                            static_cast<size_t>(md_digest_length(algo))),
                one_shot(algo, "x" + data))
          << algo << " over " << data.size();
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(md2, DIGEST_ALGO_SHA256)), 32),
              sha256(crlf(data)));
  };
  const auto open_digests = [&](MD_HANDLE *md, MD_HANDLE *md2) {
    *md = md_open(0, 0);
    for (int algo : algos) {
      md_enable(*md, algo);
    }
    md_putc(*md, 'x');  // a byte waiting in the handle is hashed first
    *md2 = md_open(DIGEST_ALGO_SHA256, 0);
  };
  std::string text;
  for (size_t i = 0; text.size() < (3u << 20) + 17; i++) {
    text += i % 7 ? "line\r\n" : i % 5 ? "line\n" : "\r";
  }
  for (size_t size : {size_t{100000}, text.size()}) {
    for (size_t piece : {size_t{1000}, SIZE_MAX}) {
      const std::string data = text.substr(0, size);
      for (int partial : {0, 1}) {
        PKT_plaintext *pt = static_cast<PKT_plaintext *>(xmalloc_clear(sizeof(PKT_plaintext)));
        pt->mode = 'b';
        pt->is_partial = partial;
        pt->len = partial ? 0 : static_cast<u32>(data.size());
        pt->buf = source(data, 8192, piece);
        md_filter_context_t mfx{};
        open_digests(&mfx.md, &mfx.md2);
        IOBUF buf = pt->buf;
        EXPECT_EQ(handle_plaintext(pt, &mfx, 1, 0), 0);
        check(mfx.md, mfx.md2, data);
        free_md_filter_context(&mfx);
        (void)iobuf_close(buf);
        xfree(pt);
      }
    }
  }
  // Detached data from a file.
  MD_HANDLE md, md2;
  open_digests(&md, &md2);
  EXPECT_EQ(hash_data_file(text, md, md2), 0);
  check(md, md2, text);
  md_close(md);
  md_close(md2);
}

// One digest has nothing to run beside: it is hashed in the reader's
// thread, no helper started, and comes out as the data hashed at once, from
// a literal packet read as a stream and from a detached data file.
TEST_F(FilterTest, OneDigestHashedInlineAsInOnePiece) {
  md_ptr one(md_open(DIGEST_ALGO_SHA256, 0));
  EXPECT_EQ(hash_ahead_start(one.get(), {}), nullptr);
  md_ptr two(md_open(DIGEST_ALGO_SHA256, 0));
  md_enable(two.get(), DIGEST_ALGO_SHA1);
  hash_ahead *ha = hash_ahead_start(two.get(), {});
  EXPECT_NE(ha, nullptr);
  if (ha) {
    hash_ahead_finish(ha);
  }

  std::string data(3u << 20, '\0');
  std::mt19937 rng(37);
  for (char &c : data) {
    c = static_cast<char>(rng());
  }
  const auto digest = [](MD_HANDLE md) {
    md_final(md);
    return std::string(reinterpret_cast<const char *>(md_read(md, DIGEST_ALGO_SHA256)), 32);
  };
  for (int partial : {0, 1}) {
    PKT_plaintext *pt = static_cast<PKT_plaintext *>(xmalloc_clear(sizeof(PKT_plaintext)));
    pt->mode = 'b';
    pt->is_partial = partial;
    pt->len = partial ? 0 : static_cast<u32>(data.size());
    pt->buf = source(data, 8192, 1000);
    md_filter_context_t mfx{};
    mfx.md = md_open(DIGEST_ALGO_SHA256, 0);
    IOBUF buf = pt->buf;
    EXPECT_EQ(handle_plaintext(pt, &mfx, 1, 0), 0);
    EXPECT_EQ(digest(mfx.md), sha256(data)) << partial;
    free_md_filter_context(&mfx);
    (void)iobuf_close(buf);
    xfree(pt);
  }
  md_ptr md(md_open(DIGEST_ALGO_SHA256, 0));
  EXPECT_EQ(hash_data_file(data, md.get(), nullptr), 0);
  EXPECT_EQ(digest(md.get()), sha256(data));
}

// Passes the bytes of the layer below through, noting where it was asked
// to put them; after the first block it may cut the file under it short.
struct block_recorder {
  size_t calls = 0;
  size_t off_page = 0;  // blocks filled that did not start on a page boundary
  const char *shrink = nullptr;  // the file to cut short, or none
  off_t shrink_to = 0;
};

int record_blocks(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len) {
  auto *r = static_cast<block_recorder *>(opaque);
  if (control == IOBUFCTRL_DESC) {
    *reinterpret_cast<const char **>(buf) = "record_blocks";
  }
  if (control != IOBUFCTRL_UNDERFLOW) {
    return 0;
  }
  if (r->calls++ == 1 && r->shrink) {
    EXPECT_EQ(::truncate(r->shrink, r->shrink_to), 0);
  }
  const int n = iobuf_read(chain, buf, static_cast<unsigned>(*ret_len));
  r->off_page += n > 0 && reinterpret_cast<uintptr_t>(buf) % 4096 != 0;
  *ret_len = n == -1 ? 0 : static_cast<size_t>(n);
  return n == -1 ? -1 : 0;
}

// A data file is read straight into the hashing blocks, which start on page
// boundaries, those of one digest hashed inline and those handed to the
// threads of several: the kernel copies into a block off a cache line
// several times slower, which made a detached verification slower than its
// digest. The digest is that of the bytes the file held, from a regular
// file, a pipe, an empty file, and a file cut short while it is read (whose
// later bytes are never seen).
TEST_F(FilterTest, DataFilesAreHashedFromPageAlignedBlocks) {
  const std::string dir = make_temp_dir("ovx-blocks");
  ASSERT_FALSE(dir.empty());
  std::string data(3u << 20, '\0');
  std::mt19937 rng(44);
  for (char &c : data) {
    c = static_cast<char>(rng());
  }
  const struct {
    const char *what;
    size_t size;
    bool piped;
    off_t shrink_to;  // 0: the file keeps its size
  } cases[] = {
      {"regular file", data.size(), false, 0},
      {"pipe", data.size(), true, 0},
      {"empty file", 0, false, 0},
      {"file cut short while read", data.size(), false, 200000},
  };
  for (const auto &c : cases) {
    for (int second : {0, DIGEST_ALGO_SHA1}) {
      const std::string content = data.substr(0, c.size);
      const std::string name = dir + "/data";
      std::ofstream(name, std::ios::binary | std::ios::trunc) << content;
      std::unique_ptr<pipe_feeder> feeder;
      IOBUF fp;
      if (c.piped) {
        feeder = std::make_unique<pipe_feeder>(content, 5000);
        ASSERT_NE(feeder->read_end(), -1);
        fp = iobuf_fdopen(feeder->read_end(), "rb");
      } else {
        fp = open_data_file(name.c_str());
      }
      ASSERT_NE(fp, nullptr) << c.what;
      block_recorder r;
      if (c.shrink_to) {
        r.shrink = name.c_str();
        r.shrink_to = c.shrink_to;
      }
      ASSERT_EQ(iobuf_push_filter(fp, record_blocks, &r), 0);
      md_ptr md(md_open(DIGEST_ALGO_SHA256, 0));
      if (second) {
        md_enable(md.get(), second);
      }
      EXPECT_EQ(do_hash(md.get(), nullptr, fp, 0), 0) << c.what;
      (void)iobuf_close(fp);
      md_final(md.get());
      const std::string seen = c.shrink_to ? content.substr(0, static_cast<size_t>(c.shrink_to)) : content;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(md.get(), DIGEST_ALGO_SHA256)), 32), sha256(seen))
          << c.what;
      EXPECT_GT(r.calls, 0u) << c.what;
      EXPECT_EQ(r.off_page, 0u) << c.what << ", digests: " << (second ? 2 : 1) << ": blocks off a page boundary";
    }
  }
  EXPECT_TRUE(remove_temp_dir(dir));
}

TEST_F(FilterTest, SignatureDataFiles) {
  const std::string dir = make_temp_dir("ovx-sigfile");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/doc.txt") << "signed data";
  for (const char *suffix : {".sign", ".sig", ".asc"}) {
    IOBUF a = open_sigfile((dir + "/doc.txt" + suffix).c_str(), nullptr);
    ASSERT_NE(a, nullptr) << suffix;
    EXPECT_EQ(std::string(iobuf_get_real_fname(a)), dir + "/doc.txt");
    EXPECT_EQ(iobuf_close(a), 0);
  }
  EXPECT_EQ(open_sigfile((dir + "/doc.txt.ovx").c_str(), nullptr), nullptr);
  EXPECT_EQ(open_sigfile((dir + "/other.sig").c_str(), nullptr), nullptr);
  EXPECT_EQ(open_sigfile("-", nullptr), nullptr);
  remove_temp_dir(dir);
}

TEST_F(FilterTest, PlaintextNames) {
  const struct {
    const char *filename;
    const char *set_filename;
    const char *name;
  } cases[] = {{nullptr, nullptr, ""}, {"dir/sub/file.txt", nullptr, "file.txt"}, {"plain", nullptr, "plain"},
               {"dir/file", "other/given", "given"}, {nullptr, "given", "given"}};
  for (const auto &c : cases) {
    opt.set_filename = c.set_filename;
    IOBUF a = source("");
    PKT_plaintext *pt = setup_plaintext_name(c.filename, a);
    EXPECT_EQ(std::string(pt->name, static_cast<size_t>(pt->namelen)), c.name);
    xfree(pt);
    EXPECT_EQ(iobuf_close(a), 0);
  }
}

}  // namespace
