// Decompression of old-format indeterminate compressed packets for
// ovxsplit --uncompress: ZIP (raw deflate, RFC 1951) and ZLIB (RFC 1950)
// through zlib, BZIP2 through libbz2. The compressed data runs to the end
// of the input; the decompressed bytes go to the output.
#include <bzlib.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "split.h"
#include "util.h"

namespace {

constexpr size_t INBUF_SIZE = 2048;
constexpr size_t OUTBUF_SIZE = 8192;

// The input side shared by both decompressors: a buffer that is topped up
// from the stream whenever it is not full, until the stream ends.
struct input_buffer {
  byte buf[INBUF_SIZE];
  const byte *next = buf;  // first byte not yet taken by the decompressor
  size_t avail = 0;        // bytes from next on
  bool eof = false;
  bool dummy = false;  // a 0xFF was appended after the last input byte

  // 0, or -1 when the stream reports a read error.
  int refill(FILE *in, bool append_dummy) {
    if (eof || avail == INBUF_SIZE) {
      return 0;
    }
    std::memmove(buf, next, avail);
    next = buf;
    const size_t want = INBUF_SIZE - avail;
    const size_t got = std::fread(buf + avail, 1, want, in);
    avail += got;
    if (got < want) {
      if (std::ferror(in)) {
        return -1;
      }
      eof = true;
      // Some raw deflate streams of old writers need one byte beyond the
      // end before the inflater reports their end.
      if (append_dummy && avail < INBUF_SIZE) {
        buf[avail++] = 0xff;
        dummy = true;
      }
    }
    return 0;
  }

  // Input left over after the end of the compressed stream, not counting
  // the appended byte.
  size_t leftover(size_t avail_now) const { return avail_now - (dummy && avail_now ? 1 : 0); }
};

int write_chunk(FILE *out, const byte *p, size_t n) {
  return n && std::fwrite(p, 1, n, out) != n ? 1 : 0;
}

const char *zlib_init_error(const z_stream &zs, int rc) {
  if (zs.msg) {
    return zs.msg;
  }
  if (rc == Z_MEM_ERROR) {
    return "out of core";
  }
  if (rc == Z_VERSION_ERROR) {
    return "invalid lib version";
  }
  return "unknown error";
}

}  // namespace

int handle_zlib(int algo, FILE *in, FILE *out) {
  input_buffer ib;
  byte outbuf[OUTBUF_SIZE];
  z_stream zs{};
  // Raw deflate is inflated with the largest window: streams made with a
  // smaller one (PGP used 13 bits) inflate the same.
  const int rc0 = algo == 1 ? inflateInit2(&zs, -MAX_WBITS) : inflateInit(&zs);
  if (rc0 != Z_OK) {
    k27_log_fatal("zlib problem: %s\n", zlib_init_error(zs, rc0));
  }
  int result = 0;
  for (;;) {
    if (ib.refill(in, algo == 1)) {
      result = SPLIT_DECOMP_READ_FAILURE;
      break;
    }
    zs.next_in = const_cast<byte *>(ib.next);
    zs.avail_in = static_cast<uInt>(ib.avail);
    zs.next_out = outbuf;
    zs.avail_out = sizeof outbuf;
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    ib.next = zs.next_in;
    ib.avail = zs.avail_in;
    if (write_chunk(out, outbuf, sizeof outbuf - zs.avail_out)) {
      result = 1;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (ib.leftover(ib.avail)) {
        result = SPLIT_DECOMP_READ_FAILURE;
      }
      break;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress is possible: the input ended inside the stream.
      result = SPLIT_DECOMP_READ_FAILURE;
      break;
    }
    if (rc != Z_OK) {
      if (zs.msg) {
        k27_log_fatal("zlib inflate problem: %s\n", zs.msg);
      }
      k27_log_fatal("zlib inflate problem: rc=%d\n", rc);
    }
  }
  const int saved = errno;
  inflateEnd(&zs);
  errno = saved;
  return result;
}

int handle_bzip2(int /*algo*/, FILE *in, FILE *out) {
  input_buffer ib;
  char outbuf[OUTBUF_SIZE];
  bz_stream bs{};
  const int rc0 = BZ2_bzDecompressInit(&bs, 0, 0);
  if (rc0 != BZ_OK) {
    k27_log_fatal("bz2lib problem: %d\n", rc0);
  }
  int result = 0;
  for (;;) {
    if (ib.refill(in, false)) {
      result = SPLIT_DECOMP_READ_FAILURE;
      break;
    }
    bs.next_in = reinterpret_cast<char *>(const_cast<byte *>(ib.next));
    bs.avail_in = static_cast<unsigned>(ib.avail);
    bs.next_out = outbuf;
    bs.avail_out = sizeof outbuf;
    const int rc = BZ2_bzDecompress(&bs);
    ib.next = reinterpret_cast<const byte *>(bs.next_in);
    ib.avail = bs.avail_in;
    const size_t produced = sizeof outbuf - bs.avail_out;
    if (write_chunk(out, reinterpret_cast<const byte *>(outbuf), produced)) {
      result = 1;
      break;
    }
    if (rc == BZ_STREAM_END || rc == BZ_PARAM_ERROR) {
      if (ib.leftover(ib.avail)) {
        result = SPLIT_DECOMP_READ_FAILURE;
      }
      break;
    }
    if (rc != BZ_OK) {
      k27_log_fatal("bz2lib inflate problem: %d\n", rc);
    }
    if (ib.eof && !ib.avail && !produced) {
      // The input ended inside the stream.
      result = SPLIT_DECOMP_READ_FAILURE;
      break;
    }
  }
  const int saved = errno;
  BZ2_bzDecompressEnd(&bs);
  errno = saved;
  return result;
}
