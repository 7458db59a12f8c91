// Compressed data packets: the zlib filter for ZIP (raw deflate) and ZLIB,
// which compresses what is written through it behind a compressed packet's
// header and decompresses what is read through it; the push of the filter
// for an algorithm id and the driver's handler of a compressed packet.
#include <cstring>

#include <zlib.h>

#include "filter.h"
#include "main.h"
#include "mainproc.h"
#include "options.h"
#include "packet.h"
#include "services.h"
#include "util.h"

namespace {

// Reading a compressed packet starts in handle_compressed, which puts a filter on the packet's
// stream and then has the content parsed from it; writers push a filter on their output. For ZIP
// and ZLIB the stream then calls compress_filter, whose first call with work to do fixes the
// direction in status (1 inflates, 2 deflates) and creates the z_stream kept in zfx->opaque. Data
// runs through refill and do_uncompress, or through do_compress. The context must stay alive until
// the IOBUFCTRL_FREE call, which writes the end of the compressed data and frees the buffers.
constexpr unsigned kOutBufSize = 8192;  // compressed output per library call
constexpr unsigned kInBufSize = 2048;   // compressed input per refill

bool debug_filter() { return opt.debug & DBG_FILTER_VALUE; }

[[noreturn]] void zlib_problem(const z_stream *zs, int rc) {
  const char *msg = zs->msg;
  if (!msg) {
    msg = rc == Z_MEM_ERROR ? "out of core" : rc == Z_VERSION_ERROR ? "invalid lib version" : "unknown error";
  }
  k27_log_fatal("zlib problem: %s\n", msg);
}

void init_compress(compress_filter_context_t *zfx, z_stream *zs) {
  if (zfx->algo != COMPRESS_ALGO_ZIP && zfx->algo != COMPRESS_ALGO_ZLIB) {
    BUG();
  }
  int level = opt.compress_level;
  // -1 passes as zlib's own default. 0, which zlib would take as stored without compression, is
  // refused like 10 and replaced by the default.
  if (level != -1 && (level < 1 || level > 9)) {
    k27_log_error(_("invalid compression level; using default level\n"));
    level = Z_DEFAULT_COMPRESSION;
  }
  // ZIP is raw deflate with an 8 KB window, as PGP 2 reads it.
  const int rc = zfx->algo == COMPRESS_ALGO_ZIP
                     ? deflateInit2(zs, level, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY)
                     : deflateInit(zs, level);
  if (rc != Z_OK) {
    zlib_problem(zs, rc);
  }
  zfx->outbufsize = kOutBufSize;
  zfx->outbuf = static_cast<byte *>(xmalloc(zfx->outbufsize));
}

int do_compress(compress_filter_context_t *zfx, z_stream *zs, int flush, IOBUF a) {
  int zrc;
  // Each round offers the whole outbuf again, since the last round's output is already written.
  // Z_NO_FLUSH stops when the input is used up and may leave data inside zlib; Z_FINISH goes on
  // until Z_STREAM_END.
  do {
    zs->next_out = zfx->outbuf;
    zs->avail_out = zfx->outbufsize;
    if (debug_filter()) {
      k27_log_debug("enter deflate: avail_in=%u, avail_out=%u, flush=%d\n", zs->avail_in, zs->avail_out, flush);
    }
    zrc = deflate(zs, flush);
    if (!(zrc == Z_OK || (zrc == Z_STREAM_END && flush == Z_FINISH))) {
      if (zs->msg) {
        k27_log_fatal("zlib deflate problem: %s\n", zs->msg);
      }
      k27_log_fatal("zlib deflate problem: rc=%d\n", zrc);
    }
    const unsigned n = zfx->outbufsize - zs->avail_out;
    if (debug_filter()) {
      k27_log_debug("leave deflate: avail_in=%u, avail_out=%u, n=%u, zrc=%d\n", zs->avail_in, zs->avail_out, n,
                    zrc);
    }
    if (n && iobuf_write(a, zfx->outbuf, n)) {
      if (debug_filter()) {
        k27_log_debug("deflate: iobuf_write failed\n");
      }
      return K27ERR_FILE_WRITE_ERROR;
    }
  } while (zs->avail_in || (flush == Z_FINISH && zrc != Z_STREAM_END));
  return 0;
}

void init_uncompress(compress_filter_context_t *zfx, z_stream *zs) {
  // Raw deflate has no header that states its window size, so -15 allows the largest, 32 KB, which
  // also covers the 8 KB window written here. ZLIB data carries the size in its header.
  const int rc = zfx->algo == COMPRESS_ALGO_ZIP ? inflateInit2(zs, -15) : inflateInit(zs);
  if (rc != Z_OK) {
    zlib_problem(zs, rc);
  }
  zfx->inbufsize = kInBufSize;
  zfx->inbuf = static_cast<byte *>(xmalloc(zfx->inbufsize));
  zs->avail_in = 0;
  zs->next_in = zfx->inbuf;
}

// Tops the input buffer up from the stream below. At the end of the ZIP
// data one dummy byte follows, which raw inflate needs to finish.
void refill(compress_filter_context_t *zfx, z_stream *zs, IOBUF a) {
  if (zfx->eof_seen || zs->avail_in >= zfx->inbufsize) {
    return;
  }
  unsigned n = zs->avail_in;
  if (n) {
    std::memmove(zfx->inbuf, zs->next_in, n);
  }
  zs->next_in = zfx->inbuf;
  const unsigned want = zfx->inbufsize - n;
  const int got = iobuf_read(a, zfx->inbuf + n, want);
  const unsigned count = got > 0 ? static_cast<unsigned>(got) : 0;
  n += count;
  if (count < want) {
    zfx->eof_seen = 1;
    if (zfx->algo == COMPRESS_ALGO_ZIP) {
      // This always fits, because the read came up short: with 48 bytes kept and 1999 of the 2000
      // wanted, n is 2047 and the byte takes the last place of 2048.
      zfx->inbuf[n++] = 0xFF;
    }
  }
  zs->avail_in = n;
}

int do_uncompress(compress_filter_context_t *zfx, z_stream *zs, IOBUF a, size_t *ret_len) {
  int rc = 0;
  bool first = true;
  if (debug_filter()) {
    k27_log_debug("begin inflate: avail_in=%u, avail_out=%u, inbuf=%u\n", zs->avail_in, zs->avail_out,
                  zfx->inbufsize);
  }
  for (;;) {
    if (!first || !zs->avail_in) {
      refill(zfx, zs, a);
    }
    first = false;
    const unsigned in_before = zs->avail_in, out_before = zs->avail_out;
    if (debug_filter()) {
      k27_log_debug("enter inflate: avail_in=%u, avail_out=%u\n", zs->avail_in, zs->avail_out);
    }
    const int zrc = inflate(zs, Z_SYNC_FLUSH);
    if (debug_filter()) {
      k27_log_debug("leave inflate: avail_in=%u, avail_out=%u, zrc=%d\n", zs->avail_in, zs->avail_out, zrc);
    }
    if (zrc == Z_STREAM_END) {
      rc = -1;
      break;
    }
    // Z_BUF_ERROR only says that this round could not move on; the next round brings more input or
    // finds the end.
    if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
      // Garbled data from outside ends this stream, not the program.
      if (zs->msg) {
        k27_log_error("zlib inflate problem: %s\n", zs->msg);
      } else {
        k27_log_error("zlib inflate problem: rc=%d\n", zrc);
      }
      rc = K27ERR_FILE_READ_ERROR;
      break;
    }
    if (!zs->avail_out) {
      break;
    }
    // A round that took the last input may still have been useful, so the end is declared only
    // after one that started without input and produced nothing. For ZIP the dummy byte is used up
    // first.
    if (zfx->eof_seen && !zs->avail_in && in_before == zs->avail_in && out_before == zs->avail_out) {
      // The input ended inside the deflate data.
      k27_log_error(_("unexpected EOF in zlib\n"));
      rc = K27ERR_FILE_READ_ERROR;
      break;
    }
  }
  *ret_len = zfx->outbufsize - zs->avail_out;
  if (debug_filter()) {
    k27_log_debug("do_uncompress: returning %u bytes\n", static_cast<unsigned>(*ret_len));
  }
  return rc;
}

// Writes the header of a compressed packet of indeterminate length.
int write_compressed_header(IOBUF a, int algo) {
  PKT_compressed cd{};
  cd.algorithm = static_cast<byte>(algo);
  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_COMPRESSED;
  pkt.pkt.compressed = &cd;
  if (build_packet(a, &pkt)) {
    k27_log_error("build_packet(PKT_COMPRESSED) failed\n");
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

}  // namespace

// The part buf plays depends on control: it receives plain data on a read, holds plain data on a
// write and takes a string pointer for IOBUFCTRL_DESC.
int compress_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *zfx = static_cast<compress_filter_context_t *>(opaque);
  auto *zs = static_cast<z_stream *>(zfx->opaque);
  int rc = 0;
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      if (!zfx->status) {
        zs = static_cast<z_stream *>(xmalloc_clear(sizeof *zs));
        zfx->opaque = zs;
        init_uncompress(zfx, zs);
        zfx->status = 1;
      }
      zs->next_out = buf;
      zs->avail_out = static_cast<uInt>(*ret_len);
      zfx->outbufsize = static_cast<unsigned>(*ret_len);
      return do_uncompress(zfx, zs, a, ret_len);
    case IOBUFCTRL_FLUSH:
      // This also keeps do_compress from calling deflate without input, which can give
      // Z_BUF_ERROR, a fatal result there.
      if (!*ret_len) {
        return 0;  // no data, no packet
      }
      if (!zfx->status) {
        if ((rc = write_compressed_header(a, zfx->algo))) {
          return rc;
        }
        zs = static_cast<z_stream *>(xmalloc_clear(sizeof *zs));
        zfx->opaque = zs;
        init_compress(zfx, zs);
        zfx->status = 2;
      }
      zs->next_in = buf;
      zs->avail_in = static_cast<uInt>(*ret_len);
      return do_compress(zfx, zs, Z_NO_FLUSH, a);
    case IOBUFCTRL_FREE:
      if (zfx->status == 1) {
        inflateEnd(zs);
        xfree(zs);
        zfx->opaque = nullptr;
        xfree(zfx->inbuf);
        zfx->inbuf = nullptr;
      } else if (zfx->status == 2) {
        zs->next_in = nullptr;
        zs->avail_in = 0;
        rc = do_compress(zfx, zs, Z_FINISH, a);
        deflateEnd(zs);
        xfree(zs);
        zfx->opaque = nullptr;
        xfree(zfx->outbuf);
        zfx->outbuf = nullptr;
      }
      // Comes last, since release may free zfx itself, as release_context does; rc is a local and
      // survives.
      if (zfx->release) {
        zfx->release(zfx);
      }
      return rc;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "compress_filter";
      return 0;
    default:
      return 0;
  }
}

// For contexts on the heap only. The z_stream in opaque is not freed here; the IOBUFCTRL_FREE call
// has done that before it calls release.
void release_context(compress_filter_context_t *ctx) {
  if (!ctx) {
    return;
  }
  xfree(ctx->inbuf);
  xfree(ctx->outbuf);
  xfree(ctx);
}

int push_compress_filter(IOBUF out, compress_filter_context_t *zfx, int algo) {
  return push_compress_filter2(out, zfx, algo, 0);
}

// A negative algo selects ZIP, and the choice is stored because the filter reads zfx->algo later.
// COMPRESS_ALGO_NONE pushes nothing and returns 0, so no IOBUFCTRL_FREE call comes for zfx.
int push_compress_filter2(IOBUF out, compress_filter_context_t *zfx, int algo, int rel) {
  zfx->algo = algo < 0 ? COMPRESS_ALGO_ZIP : algo;
  switch (zfx->algo) {
    case COMPRESS_ALGO_NONE:
      return 0;
    case COMPRESS_ALGO_ZIP:
    case COMPRESS_ALGO_ZLIB:
      return iobuf_push_filter2(out, compress_filter, zfx, rel);
    case COMPRESS_ALGO_BZIP2:
      return iobuf_push_filter2(out, compress_filter_bz2, zfx, rel);
    default:
      BUG();
  }
}

// The content goes to callback, or to proc_packets when there is none. Once the algorithm is
// accepted, cd->buf is null on each return, so the caller cannot go on using the stream through
// the packet.
int handle_compressed(void *procctx, PKT_compressed *cd, int (*callback)(IOBUF, void *), void *passthru) {
  if (check_compress_algo(cd->algorithm)) {
    return K27ERR_UNKNOWN_COMPRESS_ALGORITHM;
  }
  auto *cfx = static_cast<compress_filter_context_t *>(xmalloc_clear(sizeof(compress_filter_context_t)));
  // The context belongs to the filter once it is pushed, so it lives on the heap and is freed by
  // the filter's own last call.
  cfx->release = release_context;
  cfx->algo = cd->algorithm;
  int rc = 0;
  if (cd->algorithm == COMPRESS_ALGO_NONE) {
    // Stored data: nothing to undo, and no filter to free the context.
    release_context(cfx);
  } else if ((rc = push_compress_filter(cd->buf, cfx, cd->algorithm))) {
    cd->buf = nullptr;
    return rc;
  }
  rc = callback ? callback(cd->buf, passthru) : proc_packets(procctx, cd->buf);
  cd->buf = nullptr;
  return rc;
}
